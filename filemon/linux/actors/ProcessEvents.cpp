/*
 * Subscribes to the kernel's process connector over netlink and turns its messages into
 * ProcessEvent values for forks, execs, user changes and exits. Open binds the socket and sends
 * the request to listen, Drain empties the socket without waiting, and ForEachProcessEvent unpacks
 * each datagram. Events of single threads are left out where the kernel tells them apart, so that
 * the listener hears of processes. Drain returns false when events were lost, though it has still
 * delivered those it could read.
 */
#include "filemon/linux/actors/ProcessEvents.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kReceiveBytes = 8 * 1024 * 1024;  // a burst of forks while the listener waits

// The connector's message, as the kernel packs it after the netlink header.
template <typename T>
bool Read(std::string_view bytes, size_t at, T& out) {
  // `at` is compared first, since the subtraction would wrap for an offset past the end.
  if (at > bytes.size() || bytes.size() - at < sizeof out) return false;
  std::memcpy(&out, bytes.data() + at, sizeof out);
  return true;
}

}  // namespace

void ForEachProcessEvent(std::string_view buffer,
                         const std::function<void(const ProcessEvent&)>& each) {
  size_t at = 0;
  while (buffer.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, buffer.data() + at, sizeof header);
    // With a length that does not hold, the next message cannot be found, so the rest of the
    // datagram is dropped.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > buffer.size() - at) return;
    const std::string_view message =
        buffer.substr(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    at += NLMSG_ALIGN(header.nlmsg_len);
    // NLMSG_DONE is not skipped: connector messages come with that type.
    if (header.nlmsg_type == NLMSG_NOOP || header.nlmsg_type == NLMSG_ERROR) continue;
    cn_msg connector;
    proc_event event;
    if (!Read(message, 0, connector) || connector.id.idx != CN_IDX_PROC ||
        connector.id.val != CN_VAL_PROC)
      continue;
    // Only what the event's kind holds need be there.
    std::memset(&event, 0, sizeof event);
    // The smaller of the length announced and the bytes present; the copy is also held to
    // proc_event's size, as the kernel's may be longer or shorter than the one built with. Fields
    // not sent stay zero.
    const size_t length = std::min<size_t>(connector.len, message.size() - sizeof connector);
    std::memcpy(&event, message.data() + sizeof connector, std::min(length, sizeof event));
    ProcessEvent told;
    switch (event.what) {
      case proc_event::PROC_EVENT_FORK:
        // The kernel reports new threads as forks too. A child with pid 501 in group 500 is a
        // thread; one with 501 and 501 is a process.
        if (event.event_data.fork.child_pid != event.event_data.fork.child_tgid)
          continue;  // a thread
        told.kind = ProcessEvent::Kind::kFork;
        told.pid = event.event_data.fork.child_tgid;
        told.parent = event.event_data.fork.parent_tgid;
        break;
      case proc_event::PROC_EVENT_EXEC:
        told.kind = ProcessEvent::Kind::kExec;
        // Not compared with the thread's id as the other kinds are: an exec replaces the whole
        // process, whichever thread calls it.
        told.pid = event.event_data.exec.process_tgid;
        break;
      case proc_event::PROC_EVENT_UID:
        if (event.event_data.id.process_pid != event.event_data.id.process_tgid) continue;
        told.kind = ProcessEvent::Kind::kUser;
        told.pid = event.event_data.id.process_tgid;
        told.uid = event.event_data.id.r.ruid;
        break;
      case proc_event::PROC_EVENT_EXIT:
        // The exit of the thread whose id is the process's stands for the process's exit; those of
        // other threads are passed over.
        if (event.event_data.exit.process_pid != event.event_data.exit.process_tgid) continue;
        told.kind = ProcessEvent::Kind::kExit;
        told.pid = event.event_data.exit.process_tgid;
        break;
      default: continue;
    }
    each(told);
  }
}

bool ProcessEvents::Open(std::string& error) {
  Close();
  m_socket = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (m_socket < 0) {
    error = std::string("cannot open the process events: ") + std::strerror(errno);
    return false;
  }
  // Root may raise the buffer past the system's limit; others keep its default.
  int bytes = kReceiveBytes;
  if (setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // The field is a mask in which group n is bit n - 1. CN_IDX_PROC is 1, and the mask of group 1
  // is also 1, so the number serves as it is.
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;  // the kernel gives the socket its port
  // A netlink header, the connector's header, and the operation.
  nlmsghdr header{};
  cn_msg connector{};
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  char listen[sizeof header + sizeof connector + sizeof op];
  // The whole message, header included: 16 + 20 + 4 = 40 bytes. The connector's own `len` below
  // counts only the 4 of the operation.
  header.nlmsg_len = sizeof listen;
  header.nlmsg_type = NLMSG_DONE;
  connector.id.idx = CN_IDX_PROC;
  connector.id.val = CN_VAL_PROC;
  connector.len = sizeof op;
  std::memcpy(listen, &header, sizeof header);
  std::memcpy(listen + sizeof header, &connector, sizeof connector);
  std::memcpy(listen + sizeof header + sizeof connector, &op, sizeof op);
  // Bound before the request is sent, so the socket is in the group by the time the kernel starts
  // to tell events.
  if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(m_socket, listen, sizeof listen, 0) < 0) {
    error = std::string("cannot listen to the process events: ") + std::strerror(errno) +
            (errno == EPERM ? " (it needs CAP_NET_ADMIN)" : "");
    // After the text is made, since closing may change errno.
    Close();
    return false;
  }
  return true;
}

void ProcessEvents::Close() {
  if (m_socket < 0) return;
  close(m_socket);
  m_socket = -1;
}

bool ProcessEvents::Drain(const std::function<void(const ProcessEvent&)>& each,
                          std::string& error) {
  bool whole = true;
  alignas(nlmsghdr) char buffer[64 * 1024];
  for (;;) {
    const ssize_t length = recv(m_socket, buffer, sizeof buffer, 0);
    if (length > 0) {
      ForEachProcessEvent(std::string_view(buffer, static_cast<size_t>(length)), each);
      continue;
    }
    if (length < 0 && errno == EINTR) continue;
    // The kernel reports the loss once and the socket stays usable, so reading goes on with what
    // is still queued. The caller learns from the false result that its picture of the processes
    // may have gaps.
    if (length < 0 && errno == ENOBUFS) {
      whole = false;
      error = "the kernel dropped process events (its buffer was full)";
      continue;
    }
    // EAGAIN only means that the queue is empty, which is the usual way out.
    if (length < 0 && errno != EAGAIN) {
      whole = false;
      error = std::string("cannot read the process events: ") + std::strerror(errno);
    }
    return whole;
  }
}
