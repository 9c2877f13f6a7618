/*
 * Feeds one process table from two sides: a thread drains the kernel's process events as they
 * come, while the watcher's calls bring exec events and ask for names. Both sides hold m_mutex
 * across a whole drain, so events enter the table in socket order whichever side reads them. For
 * each batch of file events CatchUp comes first, then Executed and Who in the events' order. Where
 * Start gives up, these calls still work, from exec events and /proc alone.
 */
#include "filemon/linux/actors/ProcessWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {
// The kernel's first pid namespace, as /proc names namespaces.
constexpr const char* kFirstPidNamespace = "pid:[4026531836]";
}  // namespace

void ProcessWatch::Start(const std::function<void(const std::string&)>& log) {
  // Run uses m_log and m_dropSaid, so the old thread is joined before they change; assigning over
  // a joinable m_thread would also end the program.
  Stop();
  m_log = log;
  m_dropSaid = m_programSaid = false;
  // The kernel tells its process events only in its first pid namespace.
  char own[64] = {};
  // readlink adds no terminator: the zeroed array, one byte longer than asked for, supplies it.
  if (readlink("/proc/self/ns/pid", own, sizeof own - 1) > 0 &&
      std::string(own) != kFirstPidNamespace) {
    m_log(
        std::string("the agent runs in a pid namespace of its own (a container): the kernel's "
                    "process events do not reach it, and a process that ends before its file "
                    "events are read is named by its program alone, without its parent, user "
                    "or arguments"));
    return;
  }
  std::string error;
  if (!m_events.Open(error)) {
    m_log(error +
          "; a process that ends before its file events are read is named only "
          "by its program, without its parent, user or arguments");
    return;
  }
  m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopEvent < 0) {
    m_log(std::string("cannot follow the process events: ") + std::strerror(errno));
    m_events.Close();
    return;
  }
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& failed) {
    m_log(std::string("cannot follow the process events: ") + failed.what());
    m_events.Close();
  }
}

void ProcessWatch::Stop() {
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    if (write(m_stopEvent, &one, sizeof one) < 0)
      m_log(std::string("cannot stop following the process events: ") + std::strerror(errno));
    // Joined without m_mutex, which Run may need for its last drain, and before the descriptors it
    // polls are closed.
    m_thread.join();
  }
  if (m_stopEvent >= 0) close(m_stopEvent);
  m_stopEvent = -1;
  m_events.Close();
}

void ProcessWatch::Run() {
  prctl(PR_SET_NAME, "process-events");
  pollfd fds[2] = {{m_events.Descriptor(), POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      m_log(std::string("cannot wait for process events: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents & POLLIN) return;
    std::lock_guard lock(m_mutex);
    // CatchUp may have emptied the socket since the poll, or a signal ended the wait: Drain does
    // not block, so finding nothing does no harm.
    DrainLocked();
  }
}

void ProcessWatch::DrainLocked() {
  if (m_events.Descriptor() < 0) return;
  std::string error;
  const bool whole = m_events.Drain(
      [this](const ProcessEvent& event) {
        switch (event.kind) {
          case ProcessEvent::Kind::kFork: m_table.Forked(event.parent, event.pid); break;
          case ProcessEvent::Kind::kExec: m_table.ExecSeen(event.pid); break;
          case ProcessEvent::Kind::kUser: m_table.UserChanged(event.pid, event.uid); break;
          case ProcessEvent::Kind::kExit: m_table.Exited(event.pid); break;
        }
      },
      error);
  // Said once: under a storm of forks it would be said at every read.
  if (!whole && !m_dropSaid) {
    m_dropSaid = true;
    // The log is called with m_mutex held, here and in Who: calling back into this object from it
    // would deadlock.
    m_log(error + "; processes that ended unseen are not named");
  }
}

void ProcessWatch::CatchUp() {
  std::lock_guard lock(m_mutex);
  // First, so that an exit drained below is stamped with the new batch: stamped 2, its entry stays
  // through batches 3 and 4 and goes at 5.
  m_table.BatchRead();
  DrainLocked();
}

void ProcessWatch::Executed(int32_t pid, const std::string& program,
                            const std::optional<std::string>& loader) {
  std::lock_guard lock(m_mutex);
  m_table.Executed(pid, program, loader);
}

size_t ProcessWatch::Known() {
  std::lock_guard lock(m_mutex);
  return m_table.Size();
}

std::shared_ptr<const Actor> ProcessWatch::Who(int32_t pid) {
  std::lock_guard lock(m_mutex);
  auto actor = m_table.Who(pid);
  if (m_table.TakeProgramUnread() && !m_programSaid) {
    m_programSaid = true;
    m_log(std::string("the programs of processes the agent may not trace are not named (") +
          (geteuid() == 0 ? "it lacks CAP_SYS_PTRACE" : "it does not run as root") +
          "): their reports name the process without its program, unless it was started "
          "while the agent ran");
  }
  return actor;
}
