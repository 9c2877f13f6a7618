// What systemd is told on its notification socket: a datagram socket bound
// by the test stands in for the one systemd names in $NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceManager.h"
#include "tests/support/posix/NotifySocket.h"

namespace {

using namespace std::chrono_literals;

// systemd's end of the socket, at a path or an abstract name ('@'). The
// tests set $NOTIFY_SOCKET while nothing tells, as systemd sets it before
// the agent starts.
using Manager = testing_support::NotifySocket;

std::string SocketPath() { return testing::TempDir() + "fomon-notify-" + std::to_string(getpid()); }

// Each state, as systemd reads it, at a path and at an abstract name.
TEST(ServiceManager, EachStateIsOneDatagramAsSystemdReadsIt) {
  const struct {
    const char* what;
    std::function<bool(std::string&)> tell;
    const char* datagram;
  } states[] = {
      {"ready", platform::TellServiceReady, "READY=1"},
      {"stopping",
       [](std::string&) {
         platform::TellServiceStopping();
         return true;
       },
       "STOPPING=1"},
      {"a minute more to start",
       [](std::string& error) { return platform::TellServiceStartGoesOn(60s, error); },
       "EXTEND_TIMEOUT_USEC=60000000"},
      {"1.5 s more to start",
       [](std::string& error) { return platform::TellServiceStartGoesOn(1500ms, error); },
       "EXTEND_TIMEOUT_USEC=1500000"},
  };
  for (const std::string& name : {SocketPath(), "@fomon-notify-" + std::to_string(getpid())}) {
    Manager manager(name);
    ASSERT_TRUE(manager.Bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    for (const auto& state : states) {
      SCOPED_TRACE(name + ": " + state.what);
      std::string error;
      EXPECT_TRUE(state.tell(error)) << error;
      EXPECT_EQ(manager.Next(), state.datagram);
    }
    unsetenv("NOTIFY_SOCKET");
  }
}

// Where no manager asked, there is no one to tell and no fault; a name that
// names no socket is a fault, said with the name.
TEST(ServiceManager, NoSocketIsNoFaultAndABadNameIsSaid) {
  unsetenv("NOTIFY_SOCKET");
  std::string error;
  EXPECT_TRUE(platform::TellServiceStartGoesOn(60s, error));
  EXPECT_EQ(error, "");
  const struct {
    const char* what;
    std::string name;
    std::string error;
  } cases[] = {
      {"neither a path nor an abstract name", "notify",
       "NOTIFY_SOCKET is no socket's name: notify"},
      {"a path no socket is bound to", SocketPath() + "-none",
       "cannot tell the service manager " + SocketPath() + "-none: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
    error.clear();
    EXPECT_FALSE(platform::TellServiceStartGoesOn(60s, error));
    EXPECT_EQ(error, c.error);
    unsetenv("NOTIFY_SOCKET");
  }
}

// While the start goes on, the manager is told so at once and again every
// interval; once it ends, nothing more.
TEST(ServiceManager, AStartInProgressIsExtendedUntilItEnds) {
  Manager manager(SocketPath());
  ASSERT_TRUE(manager.Bound());
  setenv("NOTIFY_SOCKET", SocketPath().c_str(), 1);
  std::vector<std::string> logged;
  const auto begun = std::chrono::steady_clock::now();
  std::optional<platform::StartGoesOn> starting(
      std::in_place, 500ms, 60s, [&](const std::string& text) { logged.push_back(text); });
  EXPECT_EQ(manager.Next(), "EXTEND_TIMEOUT_USEC=60000000");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 400ms) << "not told at once";
  for (int again = 0; again < 2; ++again) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.Next(), "EXTEND_TIMEOUT_USEC=60000000") << again;
    EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms) << "told too often";
  }
  starting.reset();
  EXPECT_EQ(manager.Next(800ms), "") << "told after the start ended";
  EXPECT_TRUE(logged.empty());
  unsetenv("NOTIFY_SOCKET");
}

// A manager that cannot be told is logged once, not at every interval, and
// told again once it listens.
TEST(ServiceManager, AnExtensionThatCannotBeToldIsLoggedOnce) {
  const std::string name = SocketPath();
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  std::mutex mutex;
  std::vector<std::string> logged;
  const auto loggedNow = [&] {
    std::lock_guard lock(mutex);
    return logged;
  };
  std::optional<platform::StartGoesOn> starting(std::in_place, 10ms, 60s,
                                                [&](const std::string& text) {
                                                  std::lock_guard lock(mutex);
                                                  logged.push_back(text);
                                                });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loggedNow().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // ten more intervals fail
  Manager manager(name);
  ASSERT_TRUE(manager.Bound());
  EXPECT_EQ(manager.Next(), "EXTEND_TIMEOUT_USEC=60000000");
  starting.reset();
  unsetenv("NOTIFY_SOCKET");
  const std::vector<std::string> said = loggedNow();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "cannot tell the service manager " + name + ": No such file or directory");
}

}  // namespace
