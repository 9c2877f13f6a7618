// Running the agent: load the module, configure and execute the policy,
// deliver its reports to the sinks until a stop is requested, then stop in
// order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host/HostConfig.h"
#include "host/HostServices.h"
#include "platform/OutputFile.h"
#include "platform/StopSignal.h"
#include "policys/IFileMonComponent.h"

// The host's own file-monitor component, which it lends to the policy.
class AgentComponent {
 public:
  virtual ~AgentComponent() = default;
  virtual IFileMonComponent* Interface() = 0;
  // Ends monitoring; returns when no event callback runs or will run.
  virtual void StopAndWait() = 0;
  // Why the policy's start of it failed; empty when it did not.
  virtual std::string StartFailure() const { return {}; }
};

// Builds the component for a run (null: the host has none to lend).
using ComponentFactory =
    std::function<std::unique_ptr<AgentComponent>(const HostConfig&, HostLog&)>;

// What the agent waits on between its checks of the outputs: a stop, a
// reopen (SIGHUP), or nothing within `limit`.
using RequestWait = std::function<platform::AgentRequest(std::chrono::milliseconds limit)>;

// Runs until `waitForRequest` asks it to stop, or until no output is left to
// write to. Reopens the log and the JSON Lines file when asked to, and on
// its own once their paths no longer name the open files. Stops with done,
// then the component, then the last release of the policy, then the sinks,
// then the module. The outputs it creates get `access`. Returns the process
// exit code; on failure `error` says why. A component that cannot start
// fails the run: the agent would watch nothing.
int RunAgent(const HostConfig& config, const ComponentFactory& makeComponent,
             const RequestWait& waitForRequest, HostLog& log, const platform::OutputAccess& access,
             std::string* error);
