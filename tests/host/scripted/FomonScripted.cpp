// fomon with the scripted component: the test build's agent.
#include <cstdlib>

#include "host/Cli.h"
#include "platform/StandardStreams.h"
#include "platform/StopSignal.h"
#include "tests/host/scripted/ScriptedComponent.h"

int main(int argc, char** argv) {
  platform::OpenClosedStandardStreams();  // before anything opens a file
  platform::PrepareForStopRequests();
  const char* script = std::getenv("FOMON_TEST_SCRIPT");
  ComponentFactory scripted;
  if (script)
    scripted = [script](const HostConfig&, HostLog& log) -> std::unique_ptr<AgentComponent> {
      return std::make_unique<ScriptedComponent>(script, log);
    };
  return FomonMain(argc, argv, scripted);
}
