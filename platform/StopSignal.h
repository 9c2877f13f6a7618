// The agent runs until the user or the system asks it to stop: SIGINT or
// SIGTERM on POSIX, Ctrl-C, Ctrl-Break or closing the console on Windows.
#pragma once

namespace platform {

// Call first thing in main, before any thread starts: from then on the stop
// requests wait for WaitForStopRequest instead of ending the process.
void PrepareForStopRequests();

// Blocks until a stop is requested.
void WaitForStopRequest();

}  // namespace platform
