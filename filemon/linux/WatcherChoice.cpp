// Which Linux watcher watches. The operations always come from inotify;
// who did them from fanotify where the agent can use it ("auto"), always
// ("fanotify", refused where it cannot), or never ("inotify"). The choice
// is said at each start.
#include <memory>
#include <utility>

#include "filemon/linux/LinuxWatchers.h"

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions options) {
  Actors actors = Actors::kWhereAble;
  switch (options.watcher) {
    case FileMonitorOptions::Watcher::kFanotify: actors = Actors::kRequired; break;
    case FileMonitorOptions::Watcher::kInotify: actors = Actors::kNone; break;
    case FileMonitorOptions::Watcher::kAuto: break;
  }
  return CreateInotifyMonitor(std::move(options), actors);
}
