// The agent runs until the user or the system asks it to stop: SIGINT or
// SIGTERM on POSIX, Ctrl-C, Ctrl-Break or closing the console on Windows.
// On POSIX, SIGHUP (logrotate's signal) asks it to reopen its log and
// outputs instead.
#pragma once

#include <chrono>

namespace platform {

// Call first thing in main, before any thread starts: from then on the stop
// and reopen requests wait for WaitForRequest instead of ending the process.
void PrepareForStopRequests();

// From then on, writing to a pipe whose reader has gone fails with EPIPE
// instead of ending the process (SIGPIPE), so the agent can say so and go on
// with its other outputs. For `fomon run` only: a command such as
// `fomon reports | head` should end quietly as every other program does.
void IgnoreClosedPipes();

enum class AgentRequest { kNone, kStop, kReopen };

// Asks the agent to stop, as Ctrl-C or SIGTERM would: the service manager's
// stop, from a thread of its own.
void RequestStop();

// Blocks until a stop or a reopen is requested, or `limit` has passed (kNone).
AgentRequest WaitForRequest(std::chrono::milliseconds limit);

}  // namespace platform
