// The system's service manager: telling it how the agent stands, so that
// what depends on the agent can wait until the watches hold (systemd's
// notification socket, $NOTIFY_SOCKET, on Linux; the service's status on
// Windows), and, on Windows, registering the agent as a service and running
// as one. Where no manager asked, nothing is told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// The agent is ready: what it watches is watched. False, with why in
// `error`, when a manager asked and could not be told.
bool TellServiceReady(std::string& error);
// The agent is stopping; a failure to tell is not worth a word.
void TellServiceStopping();
// The start goes on: the manager is to wait up to `more` from now before it
// takes the start for failed (systemd's EXTEND_TIMEOUT_USEC; a start-pending
// status with that wait on Windows). False, with why in `error`, when a
// manager asked and could not be told.
bool TellServiceStartGoesOn(std::chrono::milliseconds more, std::string& error);

// While it lives, tells the manager every `interval`, the first time at once,
// that the start goes on for up to `more`: arming a large tree scans it for
// minutes, which a start timeout must not take for a hung start. The first
// failure to tell goes to `log`.
class StartGoesOn {
 public:
  StartGoesOn(std::chrono::milliseconds interval, std::chrono::milliseconds more,
              std::function<void(const std::string&)> log)
      : m_thread([this, interval, more, log = std::move(log)] {
          bool said = false;
          std::unique_lock lock(m_mutex);
          do {
            if (std::string why; !TellServiceStartGoesOn(more, why) && !said) {
              said = true;
              log(why);
            }
          } while (!m_wake.wait_for(lock, interval, [this] { return m_done; }));
        }) {}
  ~StartGoesOn() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  StartGoesOn(const StartGoesOn&) = delete;
  StartGoesOn& operator=(const StartGoesOn&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  std::thread m_thread;  // last: it starts once the rest is made
};

// What the service control manager starts (Windows).
struct ServiceDefinition {
  std::string name;         // the service's key name, such as "fomon"
  std::string displayName;  // as the services console lists it
  std::string description;
  std::string commandLine;  // the program and its arguments, quoted as they must be
};

// Registers the service to start at boot, as LocalSystem, restarted when it
// fails. False with `error` naming why (not an administrator, installed
// already). Linux: always false; the package installs a systemd unit.
bool InstallService(const ServiceDefinition& service, std::string& error);
// Stops the service if it runs, waiting for it, and removes it.
bool UninstallService(const std::string& name, std::string& error);
// Runs `body` as the service `name`, as the manager started it: it is told
// the agent starts, TellServiceReady tells it the agent runs, a stop or the
// system's shutdown asks the agent to stop (as Ctrl-C does), and `body`'s
// return ends it with that code. -1 with `error` set when the process was
// not started by the manager.
int RunAsService(const std::string& name, const std::function<int()>& body, std::string& error);

}  // namespace platform
