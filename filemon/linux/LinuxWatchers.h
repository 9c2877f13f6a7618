// The Linux watcher (see InotifyFileMonitor.cpp): file events from inotify,
// and who acted from fanotify where it can be used (see actors/).
#pragma once

#include <memory>

#include "filemon/FileMonitor.h"

// Whether reports name who acted: never; where fanotify can be used (else
// the log says why not); or always, a start refusing where it cannot.
enum class Actors { kNone, kWhereAble, kRequired };

std::unique_ptr<FileMonitor> CreateInotifyMonitor(FileMonitorOptions options, Actors actors);
