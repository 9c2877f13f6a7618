#include "platform/StopSignal.h"

#include <windows.h>

namespace platform {
namespace {

HANDLE g_stopRequested = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_stopRequested);
      // On closing, Windows ends the process when the handler returns: give
      // the agent time to stop in order.
      if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4000);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void PrepareForStopRequests() {
  g_stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // A process started in a group of its own ignores Ctrl-C until it says
  // otherwise: an agent started that way must still stop on it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RequestStop() { SetEvent(g_stopRequested); }

// Windows has no pipe signal: a write to a closed pipe fails as it is.
void IgnoreClosedPipes() {}

// Nothing asks a Windows agent to reopen its files: they cannot be moved
// while it holds them open.
AgentRequest WaitForRequest(std::chrono::milliseconds limit) {
  return WaitForSingleObject(g_stopRequested, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0
             ? AgentRequest::kStop
             : AgentRequest::kNone;
}

}  // namespace platform
