// The Linux watcher on fanotify (see FanotifyFileMonitor.cpp), chosen by
// FileMonitorOptions::watcher.
#pragma once

#include <memory>

#include "filemon/FileMonitor.h"

std::unique_ptr<FileMonitor> CreateFanotifyMonitor(FileMonitorOptions options);
