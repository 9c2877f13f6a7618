// Sends the stored reports on to a collector, at least once each: a thread
// of its own reads the store after its cursor, sends, and moves the cursor
// only over what the collector confirmed. The store is the queue, so the
// backlog is bounded by the disk and survives restarts on both sides.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/forward/ForwardTarget.h"
#include "host/sinks/SinkOptions.h"

// How long the forwarder waits for what (tests shorten them).
struct ForwardTiming {
  std::chrono::milliseconds poll{50};            // how often an idle forwarder looks for reports
  std::chrono::milliseconds idleClose{1000};     // quiet this long: close, to confirm the last
  std::chrono::milliseconds firstRetry{500};     // after a failed connection; doubled each time
  std::chrono::milliseconds mostRetry{30000};    // up to this
  std::chrono::milliseconds stallAfter{30000};   // no progress this long, reports waiting: said
  std::chrono::milliseconds stallRepeat{60000};  // and said again this often while it lasts
  std::chrono::milliseconds saveEvery{50};       // the cursor is written at most this often
  std::chrono::milliseconds stopLimit{3000};     // at stop, sending goes on this long at most
};

class ReportForwarder {
 public:
  using Timing = ForwardTiming;
  // The reports read from the store per pass.
  static constexpr size_t kBatch = 2000;

  // Starts forwarding the store at `storePath` (opened by the agent's SQLite
  // sink already); null with `error` set where the store or the target
  // cannot be used. Connection failures are not errors here: they are
  // logged and retried.
  static std::unique_ptr<ReportForwarder> Start(const std::string& storePath,
                                                const ForwardTarget& target,
                                                const SinkOptions& options, std::string* error,
                                                Timing timing = {});
  // Sends what is stored within the stop limit, closes the connection in
  // order and keeps the cursor; what was not confirmed is sent after the
  // next start.
  ~ReportForwarder();

 private:
  ReportForwarder();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
