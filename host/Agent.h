// Running the agent: load the module, configure and execute the policy,
// deliver its reports to the sinks until a stop is requested, then stop in
// order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/HostConfig.h"
#include "host/HostServices.h"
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

// Runs until `waitForStop` returns. Stops with done, then the component,
// then the last release of the policy, then the sinks, then the module.
// Returns the process exit code; on failure `error` says why. A component
// that cannot start fails the run: the agent would watch nothing.
int RunAgent(const HostConfig& config, const ComponentFactory& makeComponent,
             const std::function<void()>& waitForStop, HostLog& log, std::string* error);
