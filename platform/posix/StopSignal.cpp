#include "platform/StopSignal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

sigset_t RequestSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// Blocked in every thread (threads inherit the mask), so the signals stay
// pending until sigtimedwait takes them, on the agent's main thread and not
// in a signal handler.
void PrepareForStopRequests() {
  const sigset_t set = RequestSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreClosedPipes() { signal(SIGPIPE, SIG_IGN); }

// Blocked, so it waits for WaitForRequest as a SIGTERM from outside would.
void RequestStop() { kill(getpid(), SIGTERM); }

AgentRequest WaitForRequest(std::chrono::milliseconds limit) {
  const sigset_t set = RequestSignals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((limit - seconds).count() * 1000000)};
  const int signal = sigtimedwait(&set, nullptr, &timeout);
  if (signal == SIGHUP) return AgentRequest::kReopen;
  if (signal == SIGINT || signal == SIGTERM) return AgentRequest::kStop;
  return AgentRequest::kNone;  // the time passed, or another signal's handler ran
}

}  // namespace platform
