// A service manager's notification socket ($NOTIFY_SOCKET), as a test
// stands in for systemd's: a datagram socket bound at a path, or at an
// abstract name for a name that begins with '@'; what is told read one
// datagram at a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace testing_support {

class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : m_name(std::move(name)) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    m_name.copy(address.sun_path, sizeof address.sun_path - 1);
    if (m_name[0] == '@') address.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_name.size());
    m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    if (m_fd >= 0) close(m_fd);
    if (m_bound && m_name[0] == '/') unlink(m_name.c_str());
  }
  bool Bound() const { return m_bound; }
  // The next datagram within `limit`; empty when none came.
  std::string Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd ready{m_fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return {};
    char text[4096];
    const ssize_t length = recv(m_fd, text, sizeof text, 0);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
  }

 private:
  std::string m_name;
  int m_fd = -1;
  bool m_bound = false;
};

}  // namespace testing_support
