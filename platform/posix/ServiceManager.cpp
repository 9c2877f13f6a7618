#include "platform/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One datagram to the socket $NOTIFY_SOCKET names: a path, or an abstract
// name written with a leading '@'. True where none is named.
bool Tell(const char* state, std::string& error) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (!socketName || !*socketName) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  // The name must be shorter than sun_path, which leaves at least one zero byte after a path.
  if (length >= sizeof address.sun_path || (socketName[0] != '/' && socketName[0] != '@')) {
    error = std::string("NOTIFY_SOCKET is no socket's name: ") + socketName;
    return false;
  }
  std::memcpy(address.sun_path, socketName, length);
  // Linux marks an abstract name by a leading zero byte, which takes the place of the '@' without
  // changing the length.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot tell the service manager: ") + std::strerror(errno);
    return false;
  }
  // The size covers just the name's own bytes: in an abstract name trailing zeros count, so
  // passing the whole structure would address a different socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&address), size) >= 0;
  // The text is built before close, which could change errno.
  if (!sent)
    error =
        std::string("cannot tell the service manager ") + socketName + ": " + std::strerror(errno);
  close(fd);
  return sent;
}

}  // namespace

namespace platform {

bool TellServiceReady(std::string& error) { return Tell("READY=1", error); }

void TellServiceStopping() {
  std::string ignored;
  Tell("STOPPING=1", ignored);
}

bool TellServiceStartGoesOn(std::chrono::milliseconds more, std::string& error) {
  const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(more).count();
  return Tell(("EXTEND_TIMEOUT_USEC=" + std::to_string(micro)).c_str(), error);
}

}  // namespace platform

namespace platform {

namespace {
constexpr const char* kNotHere =
    "a Windows service is for Windows; on Linux the package installs a systemd unit "
    "(docs/service.md)";
}  // namespace

bool InstallService(const ServiceDefinition&, std::string& error) {
  error = kNotHere;
  return false;
}

bool UninstallService(const std::string&, std::string& error) {
  error = kNotHere;
  return false;
}

// Returns without calling the body, so the caller must not take -1 for the agent's exit code.
int RunAsService(const std::string&, const std::function<int()>&, std::string& error) {
  error = kNotHere;
  return -1;
}

}  // namespace platform
