// Who acted, for a watcher whose file events carry pids: the process table,
// fed by the file events' exec events in order with them, and by the
// kernel's process events on a thread of its own, which reads them while
// the processes are new, however far the watcher lags.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "filemon/linux/actors/ProcessEvents.h"
#include "filemon/linux/actors/ProcessTable.h"

class ProcessWatch {
 public:
  explicit ProcessWatch(ProcessSource& source = SystemProcesses()) : m_table(source) {}
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch() { Stop(); }

  // Starts listening to the process events. Without them (logged through
  // `log`), processes are named from their exec events and while they live.
  void Start(const std::function<void(const std::string&)>& log);
  void Stop();

  // After file events were read, before they are handled: the pid counter
  // and the process events up to now.
  void CatchUp();
  void Executed(int32_t pid, const std::string& program, const std::optional<std::string>& loader);
  std::shared_ptr<const Actor> Who(int32_t pid);
  size_t Known();

 private:
  void Run();
  void DrainLocked();

  std::function<void(const std::string&)> m_log;
  std::mutex m_mutex;
  ProcessTable m_table;  // under m_mutex
  ProcessEvents m_events;
  bool m_dropSaid = false, m_programSaid = false;
  int m_stopEvent = -1;
  std::thread m_thread;
};
