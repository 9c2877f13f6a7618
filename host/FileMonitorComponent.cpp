#include "host/FileMonitorComponent.h"

#include <filesystem>

#include "filemon/FileMonitor.h"

namespace {

class FileMonitorComponent final : public AgentComponent {
 public:
  FileMonitorComponent(std::unique_ptr<FileMonitor> monitor, HostLog& log)
      : m_monitor(std::move(monitor)), m_log(log) {}
  IFileMonComponent* Interface() override { return m_monitor.get(); }
  // What it watched, said at the stop: folders left out for the system's
  // limit of watches are a blind spot the log must show.
  void StopAndWait() override {
    m_monitor->StopAndWait();
    const FileMonitorState state = m_monitor->State();
    std::string text = "state: " + std::to_string(state.foldersWatched) + " folders watched, " +
                       std::to_string(state.foldersNotWatched) + " not watched";
    if (state.rootsAbsent)
      text += ", " + std::to_string(state.rootsAbsent) + " rule folders absent";
    // Where who acted is told: a folder watched but not marked names no one.
    if (state.foldersMarked)
      text += ", " + std::to_string(state.foldersMarked) + " marked for who acted";
    m_log.Write(1, "IAFileMon", text);
  }
  std::string StartFailure() const override { return m_monitor->StartFailure(); }

 private:
  std::unique_ptr<FileMonitor> m_monitor;
  HostLog& m_log;
};

// An output as the watcher sees paths: absolute, without "." or "..".
std::string WatchedForm(const std::string& path) {
  std::error_code failed;
  const auto absolute = std::filesystem::absolute(
      std::filesystem::path(std::u8string(path.begin(), path.end())), failed);
  if (failed) return path;
  // UTF-8, like the paths the watcher holds, on every system.
  const std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::unique_ptr<AgentComponent> MakeFileMonitorComponent(const HostConfig& config, HostLog& log) {
  FileMonitorOptions options;
  // The agent's own outputs are never reported: a store inside a watched
  // folder would otherwise report its own writes without end. The watcher
  // knows them by identity; the spelling is its fallback.
  for (const auto& output : {config.jsonLinesPath, config.sqlitePath, config.logPath})
    if (output && *output != "-") options.excludedPaths.push_back(WatchedForm(*output));
  options.excludePatterns = config.excludePatterns;
  if (config.hash == "sha256") options.hashLimit = config.hashLimit;
  if (config.watcher == "fanotify") options.watcher = FileMonitorOptions::Watcher::kFanotify;
  if (config.watcher == "inotify") options.watcher = FileMonitorOptions::Watcher::kInotify;
  if (config.copySources == "filesystems")
    options.copySources = FileMonitorOptions::CopySources::kFileSystems;
  if (config.statePath)
    options.stateFolder = WatchedForm(*config.statePath);
  else
    log.Write(1, "IAFileMon",
              "no \"state\" folder is configured: what changes while the agent is down "
              "will not be reported");
  options.aroundDelivery = [](FileMonRecord& event, const EventMarks& marks,
                              FileMonEventCallback policy) {
    MarkedDelivery delivery(marks);
    policy(&event);
  };
  options.log = [&log](const std::string& text) { log.Write(1, "IAFileMon", text); };
  auto monitor = FileMonitor::Create(std::move(options));
  if (!monitor) return nullptr;
  return std::make_unique<FileMonitorComponent>(std::move(monitor), log);
}
