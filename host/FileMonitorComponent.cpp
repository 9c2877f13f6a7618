#include "host/FileMonitorComponent.h"

#include <filesystem>

#include "filemon/FileMonitor.h"

namespace {

class FileMonitorComponent final : public AgentComponent {
 public:
  explicit FileMonitorComponent(std::unique_ptr<FileMonitor> monitor)
      : m_monitor(std::move(monitor)) {}
  IFileMonComponent* Interface() override { return m_monitor.get(); }
  void StopAndWait() override { m_monitor->StopAndWait(); }

 private:
  std::unique_ptr<FileMonitor> m_monitor;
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
  // folder would otherwise report its own writes without end.
  for (const auto& output : {config.jsonLinesPath, config.sqlitePath, config.logPath})
    if (output && *output != "-") options.excludedPaths.push_back(WatchedForm(*output));
  options.excludePatterns = config.excludePatterns;
  options.aroundDelivery = [](FileMonRecord& event, const EventMarks& marks,
                              FileMonEventCallback policy) {
    MarkedDelivery delivery(marks);
    policy(&event);
  };
  options.log = [&log](const std::string& text) { log.Write(1, "IAFileMon", text); };
  auto monitor = FileMonitor::Create(std::move(options));
  if (!monitor) return nullptr;
  return std::make_unique<FileMonitorComponent>(std::move(monitor));
}
