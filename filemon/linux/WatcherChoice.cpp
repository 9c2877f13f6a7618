// Which Linux watcher watches: fanotify where the agent can use it, since
// it names the process that acted; inotify where it cannot. Either may be
// asked for by name. The choice is said at each start.
#include <memory>
#include <utility>

#include "filemon/linux/LinuxWatchers.h"

namespace {

constexpr const char* kNamesActors = "each report names the process that acted";
constexpr const char* kNamesNoOne = "reports do not name the process that acted";

void Say(const FileMonitorOptions& options, const std::string& text) {
  if (options.log) options.log(text);
}

// Tries fanotify at each start, and watches with inotify where it cannot.
class ChosenWatcher final : public FileMonitor {
 public:
  explicit ChosenWatcher(FileMonitorOptions options)
      : m_options(options),
        m_fanotify(CreateFanotifyMonitor(options, true)),
        m_inotify(CreateInotifyMonitor(std::move(options))) {}

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    m_fanotify->StopAndWait();
    m_inotify->StopAndWait();
    if (m_fanotify->Start(callback, config) == 0) {
      m_active = m_fanotify.get();
      Say(m_options, std::string("file events from fanotify: ") + kNamesActors);
      SetStartFailure("");
      return 0;
    }
    Say(m_options, "file events from inotify: fanotify cannot be used (" +
                       m_fanotify->StartFailure() + "); " + kNamesNoOne);
    m_active = m_inotify.get();
    const int32_t started = m_inotify->Start(callback, config);
    SetStartFailure(m_inotify->StartFailure());
    return started;
  }
  void StopAndWait() override {
    if (m_active) m_active->StopAndWait();
  }
  FileMonitorState State() const override {
    return m_active ? m_active->State() : FileMonitorState{};
  }

 private:
  const FileMonitorOptions m_options;
  const std::unique_ptr<FileMonitor> m_fanotify, m_inotify;
  FileMonitor* m_active = nullptr;  // the one started last
};

// One asked for by name says so at each start.
class NamedWatcher final : public FileMonitor {
 public:
  NamedWatcher(std::unique_ptr<FileMonitor> watcher, FileMonitorOptions options, std::string said)
      : m_watcher(std::move(watcher)), m_options(std::move(options)), m_said(std::move(said)) {}
  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    const int32_t started = m_watcher->Start(callback, config);
    SetStartFailure(m_watcher->StartFailure());
    if (started == 0) Say(m_options, m_said);
    return started;
  }
  void StopAndWait() override { m_watcher->StopAndWait(); }
  FileMonitorState State() const override { return m_watcher->State(); }

 private:
  const std::unique_ptr<FileMonitor> m_watcher;
  const FileMonitorOptions m_options;
  const std::string m_said;
};

}  // namespace

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions options) {
  switch (options.watcher) {
    case FileMonitorOptions::Watcher::kFanotify:
      return std::make_unique<NamedWatcher>(
          CreateFanotifyMonitor(options), options,
          std::string("file events from fanotify, as configured: ") + kNamesActors);
    case FileMonitorOptions::Watcher::kInotify:
      return std::make_unique<NamedWatcher>(
          CreateInotifyMonitor(options), options,
          std::string("file events from inotify, as configured: ") + kNamesNoOne);
    case FileMonitorOptions::Watcher::kAuto: break;
  }
  return std::make_unique<ChosenWatcher>(std::move(options));
}
