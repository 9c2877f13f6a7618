/*
 * Runs a thread that reads reports from the queue in batches, sends each as a syslog message and
 * moves the cursor over what the collector confirmed. Three ids carry its progress: `sentThrough`
 * is where reading goes on, `confirmedThrough` trails it, and `saved` is what the store holds. A
 * new connection sets the first back to the second, so unconfirmed reports go out again and the
 * collector may see duplicates. Start fills the state before the thread runs; afterwards the
 * thread shares only the stop flag with the destructor, which sets it and joins.
 */
#include "host/forward/ReportForwarder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/forward/ForwardFormats.h"
#include "host/forward/ForwardQueue.h"
#include "host/forward/ForwardTransport.h"

#ifndef FOMON_VERSION
#define FOMON_VERSION "0"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What the syslog header may carry as HOSTNAME: printable ASCII, no space.
std::string HeaderName(std::string name) {
  // Works byte by byte: a two-byte UTF-8 letter becomes two dashes. Such bytes are caught whether
  // char is signed (below the space) or unsigned (above '~').
  for (char& c : name)
    if (c <= ' ' || c > '~') c = '-';
  // "-" is the syslog header's mark for a missing value, and 255 its limit for a host name.
  return name.empty() ? "-" : name.substr(0, 255);
}

}  // namespace

struct ReportForwarder::Impl {
  ForwardTarget target;
  std::string destination;
  SinkOptions options;
  Timing timing;
  std::unique_ptr<ForwardQueue> queue;
  std::unique_ptr<IForwardTransport> transport;
  ForwardOrigin origin;

  // Guards `stopping`; the rest of the state needs no lock.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  // The connection's state, the thread's alone.
  bool connected = false;
  std::deque<int64_t> unconfirmed;  // ids sent on this connection, oldest first
  // How many ids were taken off `unconfirmed`; compared with the transport's count, which also
  // starts at 0 on each connection.
  uint64_t confirmedOnConnection = 0;
  int64_t sentThrough = 0;  // the last id sent
  int64_t confirmedThrough = 0;
  int64_t saved = 0;
  Clock::time_point lastSave{};
  Clock::time_point lastSend{};
  // Zero means no failure since the last batch that went out whole.
  Clock::duration retryDelay{};
  Clock::time_point retryAt{};
  std::string failure;  // the last failure, until delivery works again
  std::string message;  // the one being sent, its room kept
  // When a confirmation last came or the backlog was last found empty; the stall is measured from
  // here.
  Clock::time_point progressAt = Clock::now();
  Clock::time_point stallSaidAt{};
  bool stallSaid = false;

  void Say(const std::string& text) const {
    const std::string line = "forward to " + destination + ": " + text;
    if (options.log) options.log(line);
  }

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // Waits until `until` or a stop; true when stopping.
  bool Sleep(Clock::time_point until) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a stop set just before the call is not missed.
    return wake.wait_until(lock, until, [&] { return stopping; });
  }

  void TakeConfirmations() {
    if (!connected) return;
    const uint64_t now = transport->Confirmed();
    // Confirmations come in sending order, so a count is enough: with 5, 9 and 12 on the way and a
    // count of 2, 5 and 9 are taken off and `confirmedThrough` becomes 9.
    while (confirmedOnConnection < now && !unconfirmed.empty()) {
      confirmedThrough = unconfirmed.front();
      unconfirmed.pop_front();
      ++confirmedOnConnection;
      progressAt = Clock::now();
    }
  }

  void SaveCursor(bool now) {
    if (confirmedThrough <= saved) return;
    if (!now && Clock::now() - lastSave < timing.saveEvery) return;
    std::string error;
    // A failed write leaves `saved` and `lastSave` alone, so the next call tries again.
    if (!queue->Save(confirmedThrough, &error)) {
      Say("cannot keep the cursor (" + error + "); what was confirmed since may be sent again");
      return;
    }
    saved = confirmedThrough;
    lastSave = Clock::now();
  }

  void Disconnect(const std::string& why) {
    if (connected) {
      // Comes before `connected` and `unconfirmed` are cleared: without them what was confirmed
      // before the break could no longer be matched to ids.
      TakeConfirmations();
      transport->Close();  // broken already: nothing to wait for
    }
    connected = false;
    unconfirmed.clear();
    SaveCursor(true);
    Fail(why);
  }

  void Fail(const std::string& why) {
    // The same reason again and again is logged once, until a delivered batch clears it.
    if (failure.empty() || failure != why) Say(why + "; trying again");
    failure = why;
    // With the default timing the waits are 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s and then 30 s each
    // time.
    retryDelay = retryDelay == Clock::duration{}
                     ? Clock::duration(timing.firstRetry)
                     : std::min<Clock::duration>(retryDelay * 2, timing.mostRetry);
    retryAt = Clock::now() + retryDelay;
  }

  bool Connect() {
    std::string error;
    if (!transport->Connect(&error)) {
      Fail(error);
      return false;
    }
    // The retry delay is not reset here but after a whole batch, so a collector that accepts
    // connections and then drops them is still given longer and longer pauses.
    connected = true;
    confirmedOnConnection = 0;
    unconfirmed.clear();
    // What the last connection did not confirm is sent again.
    sentThrough = confirmedThrough;
    return true;
  }

  // Closes a quiet connection in order: its close confirms the last reports.
  void CloseConfirming() {
    // The close can raise the count, so it is read afterwards, and while `connected` is still
    // true, since TakeConfirmations does nothing otherwise.
    transport->Close();
    TakeConfirmations();
    // What the close did not confirm goes again on the next connection.
    connected = false;
    unconfirmed.clear();
    SaveCursor(true);
  }

  // Sends one batch; false when there was nothing to send.
  bool SendBatch(std::vector<StoredReport>& reports, std::vector<int64_t>& ids) {
    std::string error;
    // Reads on from what was sent, not from the cursor, which waits for confirmations.
    if (!queue->Next(sentThrough, kBatch, &reports, &ids, &error)) {
      Say("cannot read the store: " + error);
      return false;
    }
    if (reports.empty()) return false;
    for (size_t i = 0; i < reports.size(); ++i) {
      ForwardMessage(message, reports[i], ids[i], origin, target.format);
      if (!transport->Send(message, &error)) {
        Disconnect("connection lost: " + error);
        // True although the batch broke off, so that Run goes straight to the reconnect instead of
        // taking the store for drained.
        return true;
      }
      unconfirmed.push_back(ids[i]);
      sentThrough = ids[i];
    }
    lastSend = Clock::now();
    if (!failure.empty()) {
      Say("delivering again");
      failure.clear();
    }
    retryDelay = {};
    return true;
  }

  void CheckStall() {
    const auto now = Clock::now();
    if (now - progressAt < timing.stallAfter) {
      if (stallSaid && confirmedThrough > 0) {
        Say("delivery goes on");
        stallSaid = false;
      }
      return;
    }
    if (stallSaid && now - stallSaidAt < timing.stallRepeat) return;
    int64_t count = 0;
    std::string oldest, error;
    if (!queue->Backlog(&count, &oldest, &error)) {
      Say("cannot read the store: " + error);
      return;
    }
    // An empty backlog counts as progress; otherwise a quiet hour would pass for a stall.
    if (count == 0) {
      progressAt = now;
      return;
    }
    const std::string why = failure.empty() ? "no confirmation from the collector" : failure;
    Say("delivery stalled (" + why + "): " + std::to_string(count) +
        " report(s) waiting, the oldest received at " + oldest);
    stallSaid = true;
    stallSaidAt = now;
  }

  void Run() {
    std::vector<StoredReport> reports;
    std::vector<int64_t> ids;
    std::optional<Clock::time_point> stopBy;
    for (;;) {
      // The limit is set once, when the stop is first seen, and checked between batches: one
      // already under way is not cut short.
      if (!stopBy && Stopping()) stopBy = Clock::now() + timing.stopLimit;
      if (stopBy && Clock::now() >= *stopBy) break;
      if (!connected) {
        if (Clock::now() < retryAt) {
          if (stopBy) break;  // no connection to finish on
          Sleep(retryAt);
          continue;
        }
        // The check at the end of the loop is not reached without a connection, so a collector
        // that stays away is reported from here.
        if (!Connect()) {
          CheckStall();
          continue;
        }
      }
      const bool sent = SendBatch(reports, ids);
      TakeConfirmations();
      SaveCursor(false);
      CheckStall();
      if (sent) continue;
      if (stopBy) break;  // everything stored was sent
      // With nothing unconfirmed a quiet connection stays open, as closing it would tell nothing
      // new.
      if (connected && !unconfirmed.empty() && Clock::now() - lastSend >= timing.idleClose)
        CloseConfirming();
      Sleep(Clock::now() + timing.poll);
    }
    // The close can still confirm the last messages; what it does not confirm goes out after the
    // next start.
    if (connected) CloseConfirming();
    SaveCursor(true);
  }
};

ReportForwarder::ReportForwarder() : m_impl(std::make_unique<Impl>()) {}

std::unique_ptr<ReportForwarder> ReportForwarder::Start(const std::string& storePath,
                                                        const ForwardTarget& target,
                                                        const SinkOptions& options,
                                                        std::string* error, Timing timing) {
  std::unique_ptr<ReportForwarder> forwarder(new ReportForwarder());
  Impl& impl = *forwarder->m_impl;
  impl.target = target;
  impl.destination = target.Destination();
  impl.options = options;
  impl.timing = timing;
  // A file that cannot be read fails the start: every connection would fail.
  for (const std::string* file : {&target.tls.caFile, &target.tls.certFile, &target.tls.keyFile}) {
    if (file->empty()) continue;
    std::ifstream readable(*file, std::ios::binary);
    if (!readable) {
      *error =
          "forward to " + impl.destination + ": cannot read " + *file + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  std::string why;
  impl.transport = MakeForwardTransport(target, &why);
  if (!impl.transport) {
    *error = "forward to " + impl.destination + ": " + why;
    return nullptr;
  }
  impl.queue = ForwardQueue::Open(storePath, impl.destination, &why);
  if (!impl.queue) {
    *error = "forward to " + impl.destination + ": " + why;
    return nullptr;
  }
  if (!impl.queue->Warning().empty()) impl.Say(impl.queue->Warning());
  impl.Say(std::string("the stored reports go there from report ") +
           std::to_string(impl.queue->Cursor() + 1) + " on, format " + target.FormatName());
  impl.origin.hostname = HeaderName(ForwardingHostName());
  impl.origin.storeUid = impl.queue->StoreUid();
  impl.origin.version = FOMON_VERSION;
  impl.origin.pid = ForwardingProcessId();
  // Nothing is on the way yet, so all three start at the stored cursor.
  impl.confirmedThrough = impl.saved = impl.sentThrough = impl.queue->Cursor();
  Impl* started = &impl;
  // Started last, because the thread reads the fields above without a lock. It holds the Impl's
  // address, which stays the same when the returned pointer is moved.
  impl.thread = std::thread([started] { started->Run(); });
  return forwarder;
}

ReportForwarder::~ReportForwarder() {
  // No thread runs when Start gave up early.
  if (!m_impl || !m_impl->thread.joinable()) return;
  {
    // Setting the flag under the mutex keeps it from falling between Sleep's check and its wait,
    // where the wake-up would be lost.
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->wake.notify_all();
  m_impl->thread.join();
}
