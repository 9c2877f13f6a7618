#include "filemon/linux/inotify/NotificationReading.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Beyond this backlog the reader waits and lets the kernel's queue overflow;
// the rescan then accounts for what was dropped.
constexpr size_t kMaxBufferedBytes = 32u << 20;
constexpr size_t kReadBytes = NotificationReading::kReadBytes;
// A read this full means the kernel holds a backlog: the reader thread
// takes over.
constexpr size_t kBurstBytes = kReadBytes / 2;
// A watcher busy this long with one read, while the kernel holds more (a
// slow delivery, a large folder to read), leaves the reading to the reader
// thread, which looks this often.
constexpr auto kStall = std::chrono::milliseconds(25);
// After a read that found only a few notifications (less than kFewBytes),
// the watcher lets more gather this long before it reads again: one wake-up
// then serves many notifications, not one or two, at the cost of this much
// latency. The reader does so after any read short of kBurstBytes: it reads
// only while the watcher is behind, with a backlog to handle meanwhile, and
// so the chunks it hands over stay large. Each chunk costs the watcher a
// lock and a wake-up; chunks of a few notifications each doubled its cost
// per notification, so that it never caught up.
constexpr int kGatherMs = 2;
constexpr size_t kFewBytes = 4096;

}  // namespace

void NotificationReading::Reset(int inotify, int stopEvent) {
  m_inotify = inotify;
  m_stopEvent = stopEvent;
  m_fds[0] = {inotify, POLLIN, 0};
  m_fds[1] = {stopEvent, POLLIN, 0};
  m_buffered.clear();
  m_bufferedBytes = 0;
  m_readBytes = 0;
  m_aheadCounted = 0;
  m_goneAhead.Clear();
  m_lastOwnRead = 0;
  m_stopping = m_readingEnded = false;
  m_readerReads = m_options.reading == FileMonitorOptions::Reading::kReaderOnly;
}

void NotificationReading::Stop() {
  {
    std::lock_guard lock(m_bufferMutex);
    m_stopping = true;
  }
  m_bufferRoom.notify_one();
  m_readerWake.notify_one();
  m_bufferReady.notify_one();
  const uint64_t one = 1;
  if (write(m_stopEvent, &one, sizeof one) < 0)
    m_log(std::string("cannot signal the reader to stop: ") + std::strerror(errno));
}

uint64_t NotificationReading::Horizon() {
  std::lock_guard lock(m_bufferMutex);
  return m_readBytes + KernelHolds();
}

size_t NotificationReading::Queued() {
  std::lock_guard lock(m_bufferMutex);
  return m_bufferedBytes + KernelHolds();
}

bool NotificationReading::Adaptive() const {
  return m_options.reading == FileMonitorOptions::Reading::kAdaptive;
}

// With m_bufferMutex held.
void NotificationReading::MoveReading(bool toReader) {
  m_readerReads = toReader;
  if (m_options.onReadingMoved) m_options.onReadingMoved(toReader);
  if (toReader)
    m_readerWake.notify_one();
  else
    m_bufferReady.notify_one();
}

// The watcher's state for the reader thread to judge: odd while it
// handles what it has, even while it waits for more.
void NotificationReading::Waiting() { m_watcherPhase.fetch_add(1, std::memory_order_relaxed); }
void NotificationReading::Busy() { m_watcherPhase.fetch_add(1, std::memory_order_relaxed); }

size_t NotificationReading::KernelHolds() const {
  int bytes = 0;
  return ioctl(m_inotify, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// Reads one chunk into `buffer` with m_bufferMutex held; the failure
// ends the reading. The length read, 0 when there was nothing.
size_t NotificationReading::ReadLocked(char* buffer) {
  const ssize_t length = read(m_inotify, buffer, kReadBytes);
  if (length > 0) m_readBytes += static_cast<uint64_t>(length);
  if (length < 0 && errno != EAGAIN && errno != EINTR) {
    m_log(std::string("cannot read file notifications: ") + std::strerror(errno) +
          "; watching ends");
    m_readingEnded = true;
    m_bufferReady.notify_one();
    return 0;
  }
  return length > 0 ? static_cast<size_t>(length) : 0;
}

// Waits for notifications or the stop event; false when waiting failed
// (logged; the reading ends) or stop was asked.
bool NotificationReading::AwaitNotifications(pollfd (&fds)[2], int timeoutMs, bool& ready) {
  ready = false;
  const int polled = poll(fds, 2, timeoutMs);
  if (polled < 0 && errno != EINTR) {
    m_log(std::string("cannot wait for file notifications: ") + std::strerror(errno) +
          "; watching ends");
    std::lock_guard lock(m_bufferMutex);
    m_readingEnded = true;
    m_bufferReady.notify_one();
    return false;
  }
  if (polled > 0 && (fds[1].revents & POLLIN)) return false;
  ready = polled > 0 && (fds[0].revents & POLLIN);
  return true;
}

// The reader thread: it waits its turn, looking every kStall whether the
// watcher is stuck on one read with more in the kernel; while it reads, it
// gives the reading back once the watcher waits for more and a read finds
// little, or nothing comes for a tick.
void NotificationReading::Read() {
  alignas(inotify_event) char buffer[kReadBytes];
  pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
  size_t lastRead = kReadBytes;
  std::unique_lock lock(m_bufferMutex);
  while (!m_stopping && !m_readingEnded) {
    if (!m_readerReads) {
      if (!Adaptive()) {
        m_readerWake.wait(lock, [&] { return m_stopping || m_readerReads; });
        continue;
      }
      const uint32_t phase = m_watcherPhase.load(std::memory_order_relaxed);
      if (m_readerWake.wait_for(lock, kStall, [&] { return m_stopping || m_readerReads; }))
        continue;
      if ((phase & 1) && m_watcherPhase.load(std::memory_order_relaxed) == phase &&
          KernelHolds() > 0)
        MoveReading(true);
      continue;
    }
    m_bufferRoom.wait(lock, [&] { return m_stopping || m_bufferedBytes < kMaxBufferedBytes; });
    if (m_stopping) break;
    lock.unlock();
    bool ready = false;
    const bool go = AwaitNotifications(fds, static_cast<int>(kTick.count()), ready);
    if (go && ready && m_options.beforeRead) m_options.beforeRead();
    lock.lock();
    if (!go || m_stopping) break;
    if (!ready) {
      if (Adaptive()) MoveReading(false);  // quiet
      continue;
    }
    if (lastRead < kBurstBytes) {
      if (!Gather(lock, fds) || m_stopping) break;
      if (!m_readerReads) continue;
    }
    const size_t length = ReadLocked(buffer);
    lastRead = length;
    if (length == 0) continue;
    const bool caughtUp = m_buffered.empty() && !(m_watcherPhase.load() & 1);
    m_buffered.emplace_back(buffer, buffer + length);
    m_bufferedBytes += length;
    m_bufferReady.notify_one();
    if (Adaptive() && caughtUp && length < kBurstBytes) MoveReading(false);
  }
  m_readingEnded = true;
  m_bufferReady.notify_one();
}

// The next notifications to handle, in the order the kernel gave them:
// those the reader thread holds first, then the watcher's own read.
// Empty after a tick without any; false once the reading has ended and
// all that was read is taken.
bool NotificationReading::NextChunk(std::string_view& chunk) {
  pollfd(&fds)[2] = m_fds;
  chunk = {};
  std::unique_lock lock(m_bufferMutex);
  for (;;) {
    if (!m_buffered.empty()) {
      // What the reader holds lies ahead of this chunk too: its names are
      // counted once, when first seen.
      for (; m_aheadCounted < m_buffered.size(); ++m_aheadCounted)
        m_goneAhead.Add({m_buffered[m_aheadCounted].data(), m_buffered[m_aheadCounted].size()});
      m_taken = std::move(m_buffered.front());
      m_buffered.pop_front();
      --m_aheadCounted;
      m_bufferedBytes -= m_taken.size();
      m_bufferRoom.notify_one();
      chunk = {m_taken.data(), m_taken.size()};
      return true;
    }
    if (m_stopping || m_readingEnded) return false;
    if (m_readerReads) {
      Waiting();
      const bool more = m_bufferReady.wait_for(lock, kTick, [&] {
        return !m_buffered.empty() || m_stopping || m_readingEnded || !m_readerReads;
      });
      Busy();
      if (!more) return true;
      continue;
    }
    // While notifications trickle in (the last read found a few), more
    // are only let gather before the next read: one sleep a read, not a
    // wait for the first notification and then one for more. A read that
    // finds none ends the trickle.
    const bool trickle = m_lastOwnRead > 0 && m_lastOwnRead < kFewBytes;
    if (!trickle) {
      lock.unlock();
      Waiting();
      bool ready = false;
      const bool go = AwaitNotifications(fds, static_cast<int>(kTick.count()), ready);
      Busy();
      if (go && ready && m_options.beforeRead) m_options.beforeRead();
      lock.lock();
      if (!go) {
        m_readingEnded = true;
        continue;
      }
      if (!ready) return true;
      // The reader may have taken over meanwhile: what it read comes first.
      if (m_readerReads || !m_buffered.empty() || m_stopping) continue;
    }
    if (m_lastOwnRead < kFewBytes) {
      Waiting();
      const bool go = Gather(lock, fds);
      Busy();
      if (!go) {
        m_readingEnded = true;
        continue;
      }
      if (trickle && m_options.beforeRead) {
        lock.unlock();
        m_options.beforeRead();
        lock.lock();
      }
      if (m_readerReads || !m_buffered.empty() || m_stopping) continue;
    }
    const size_t length = ReadLocked(m_own);
    m_lastOwnRead = length;
    if (length == 0) continue;
    if (Adaptive() && length >= kBurstBytes) MoveReading(true);
    chunk = {m_own, length};
    m_goneAhead.Add(chunk);
    return true;
  }
}

// Waits kGatherMs for more notifications to come, unless stop is asked:
// false then. Called with m_bufferMutex held, which it lets go of meanwhile.
bool NotificationReading::Gather(std::unique_lock<std::mutex>& lock, pollfd (&fds)[2]) {
  pollfd stop = fds[1];
  lock.unlock();
  const int polled = poll(&stop, 1, kGatherMs);
  lock.lock();
  return !(polled > 0 && (stop.revents & POLLIN));
}
