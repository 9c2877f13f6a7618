// The kernel's process events (the process-event connector, over netlink):
// forks, execs and changes of user, told as they happen, to every listener.
// They come while a process is new, before its file events can be read.
// Listening needs CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct ProcessEvent {
  enum class Kind { kFork, kExec, kUser, kExit };
  Kind kind = Kind::kFork;
  int32_t pid = 0;     // the process (for a fork, the child)
  int32_t parent = 0;  // a fork's parent
  uint32_t uid = 0;    // a change of user: the real user now
};

// Calls `each` for every process event in `buffer`, one read of the
// connector's socket; the forks and exits of threads, and what else the
// connector tells, are left out.
void ForEachProcessEvent(std::string_view buffer,
                         const std::function<void(const ProcessEvent&)>& each);

class ProcessEvents {
 public:
  ProcessEvents() = default;
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;
  ~ProcessEvents() { Close(); }

  // Starts listening; false, with the reason in `error`, where it cannot.
  bool Open(std::string& error);
  void Close();
  // To wait on for events; -1 when not listening.
  int Descriptor() const { return m_socket; }
  // Hands over what has come, without waiting. False, with the reason in
  // `error`, when the kernel dropped events since the last call (those
  // after are read still).
  bool Drain(const std::function<void(const ProcessEvent&)>& each, std::string& error);

 private:
  int m_socket = -1;
};
