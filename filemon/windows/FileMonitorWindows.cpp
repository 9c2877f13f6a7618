// The Windows watcher comes with ReadDirectoryChangesW in a later release.
#include "filemon/FileMonitor.h"

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions) { return nullptr; }
