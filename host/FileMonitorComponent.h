// The host's file-monitor component, built for a run: the system's watcher,
// told which files are the agent's own and where to log.
#pragma once

#include <memory>

#include "host/Agent.h"

// Null where the system has no watcher yet.
std::unique_ptr<AgentComponent> MakeFileMonitorComponent(const HostConfig& config, HostLog& log);
