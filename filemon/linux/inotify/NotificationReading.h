// Who reads inotify's notifications. The watcher thread reads them itself,
// makes events of them and delivers them, one at a time: while it keeps
// up, nothing wakes a second thread. When it falls behind (a read fills
// half its buffer, or it has handled one read for longer than kStall while
// the kernel holds more), a reader thread takes the reading over and only
// moves the notifications into memory, so the kernel's small queue (16384
// by default) is drained as fast as a bare reader drains it and bursts
// wait here instead; once the watcher has caught up, the reading is its
// own again. Every read is made under one lock, which also counts the
// bytes read: a notification's place among them orders it with what other
// sources tell (who acted, a rescan's backlog).
#pragma once

#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filemon/FileMonitor.h"
#include "filemon/linux/inotify/NamesGoneAhead.h"

class NotificationReading {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr size_t kReadBytes = 64 * 1024;
  // NextChunk gives an empty chunk after this long without notifications:
  // the watcher's tick.
  static constexpr std::chrono::milliseconds kTick{100};

  // `options` gives the reading asked for and the tests' hooks.
  NotificationReading(const FileMonitorOptions& options, Log log)
      : m_options(options), m_log(std::move(log)) {}

  // Before the threads start: what they read, and the event that stops them.
  void Reset(int inotify, int stopEvent);
  // Both end: the reader at once, the watcher once it has taken what was
  // read. False where the stop event could not be signalled (logged).
  void Stop();

  // The reader thread.
  void Read();
  // The watcher thread: the next notifications to handle, in the order the
  // kernel gave them. Empty after a tick without any; false once the
  // reading has ended and all that was read is taken.
  bool NextChunk(std::string_view& chunk);
  // The watcher begins to handle what it took.
  void Busy();
  // The names that notifications read but not yet handled take away.
  NamesGoneAhead& GoneAhead() { return m_goneAhead; }

  // How far the notifications reach now: the bytes read so far and those
  // the kernel holds.
  uint64_t Horizon();
  // What is queued behind what the watcher took: the reader's and the
  // kernel's.
  size_t Queued();

 private:
  bool Adaptive() const;
  void MoveReading(bool toReader);
  void Waiting();
  size_t KernelHolds() const;
  size_t ReadLocked(char* buffer);
  bool AwaitNotifications(pollfd (&fds)[2], int timeoutMs, bool& ready);
  bool Gather(std::unique_lock<std::mutex>& lock, pollfd (&fds)[2]);

  const FileMonitorOptions& m_options;
  const Log m_log;
  int m_inotify = -1, m_stopEvent = -1;
  pollfd m_fds[2] = {};  // the watcher's: the notifications and the stop event

  std::mutex m_bufferMutex;
  std::condition_variable m_bufferReady, m_bufferRoom, m_readerWake;
  std::deque<std::vector<char>> m_buffered;  // what the reader thread has read
  size_t m_bufferedBytes = 0;
  uint64_t m_readBytes = 0;  // from the kernel, since the start
  bool m_stopping = false, m_readingEnded = false;
  bool m_readerReads = false;  // the reader thread's turn, not the watcher's
  std::atomic<uint32_t> m_watcherPhase{0};
  std::vector<char> m_taken;   // the watcher's, from m_buffered
  size_t m_aheadCounted = 0;   // of m_buffered's chunks, from the first, in m_goneAhead
  NamesGoneAhead m_goneAhead;  // the watcher's
  alignas(inotify_event) char m_own[kReadBytes];  // the watcher's own reads
  size_t m_lastOwnRead = 0;
};
