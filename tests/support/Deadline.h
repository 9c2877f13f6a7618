// Runs a sequence that could deadlock on a thread of its own and waits for it
// with a deadline: a deadlock ends the test program with its name instead of
// hanging until the test runner's timeout.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace testing_support {

inline void FinishWithin(std::chrono::seconds deadline, const char* what,
                         const std::function<void()>& sequence) {
  std::packaged_task<void()> task(sequence);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish within %lld s\n", what,
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);  // the runner is stuck; nothing can join it
  }
  runner.join();
  done.get();  // rethrows what the sequence threw
}

}  // namespace testing_support
