// The Linux watchers: on fanotify (see FanotifyFileMonitor.cpp), and on
// inotify (see InotifyFileMonitor.cpp); FileMonitor::Create chooses.
#pragma once

#include <memory>

#include "filemon/FileMonitor.h"

// `allOrNothing`: its start refuses, without a word in the log, where a
// root's file system cannot be marked, for another watcher to watch instead.
std::unique_ptr<FileMonitor> CreateFanotifyMonitor(FileMonitorOptions options,
                                                   bool allOrNothing = false);
std::unique_ptr<FileMonitor> CreateInotifyMonitor(FileMonitorOptions options);
