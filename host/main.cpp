// fomon: the agent host.
#include "host/Cli.h"
#include "host/FileMonitorComponent.h"
#include "platform/StandardStreams.h"
#include "platform/StopSignal.h"

int main(int argc, char** argv) {
  platform::OpenClosedStandardStreams();  // before anything opens a file
  platform::PrepareForStopRequests();     // before any thread starts
  return FomonMain(argc, argv, MakeFileMonitorComponent);
}
