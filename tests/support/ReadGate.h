// Holds a watcher back before it reads (or handles) the system's
// notifications, at FileMonitorOptions::beforeRead, so a test can make the
// watcher lag: what the test does meanwhile waits in the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace testing_support {

struct ReadGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool stall = false, stalled = false;

  void BeforeRead() {
    std::unique_lock lock(mutex);
    if (!stall) return;
    stalled = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !stall; });
  }
  // Closes the gate and writes `wake` until the watcher waits at it: a write
  // brings it there, unless it was still reading when the write came.
  bool Hold(const std::filesystem::path& wake) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex);
    stall = true;
    stalled = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stalled && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      std::ofstream(wake, std::ios::binary) << "x";
      lock.lock();
      changed.wait_for(lock, 50ms, [&] { return stalled; });
    }
    return stalled;
  }
  void Open() {
    std::lock_guard lock(mutex);
    stall = false;
    changed.notify_all();
  }
};

}  // namespace testing_support
