// fomon: the agent host.
#include "host/Cli.h"
#include "platform/StopSignal.h"

int main(int argc, char** argv) {
  platform::PrepareForStopRequests();  // before any thread starts
  // The file-monitor component arrives in a later release; until then the
  // policy is told there is none, and says so in the log.
  return FomonMain(argc, argv, nullptr);
}
