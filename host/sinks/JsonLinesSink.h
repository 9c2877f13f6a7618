// JSON Lines: one object per report, every field of the record under its
// field name, plus the receive time and the policy id. Format in
// docs/json-lines.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host/StoredReport.h"
#include "host/sinks/SinkOptions.h"
#include "host/sinks/WriteFailures.h"
#include "platform/OutputFile.h"

// One report as one line of JSON, without the line end. A text that is not
// valid UTF-8 is written as {"base64": "..."} of its bytes, so nothing is lost.
std::string ReportToJsonLine(const StoredReport& stored);
// `text` as a JSON string, or as {"base64": "..."} where it is not UTF-8.
void AppendJsonString(std::string& out, std::string_view text);
// The encoding of the fields most reports share, kept to be reused.
class JsonHeadCache;
// The same line and its line end, appended to `out`; with `cache`, the
// shared fields' encoding is reused where they are as in its last report.
void AppendJsonLine(std::string& out, const StoredReport& stored, JsonHeadCache* cache = nullptr);

// Callers only queue the lines; a writer thread of the sink writes whatever
// has gathered with one system call, so the event thread never waits on the
// disk. A line is in the file whole or not at all, even on a full disk; what
// could not be written is counted and logged.
class JsonLinesSink final : public IReportSink {
 public:
  // The longest a line waits for more to fill its batch before it is written.
  static constexpr std::chrono::milliseconds kFlushBound{50};

  static std::unique_ptr<JsonLinesSink> StandardOutput(SinkOptions options = {});
  // Appends to the file at `path`, created when missing (see OutputFile::Open);
  // null with `error` set when it cannot be opened.
  static std::unique_ptr<JsonLinesSink> Open(const std::string& path, std::string* error,
                                             SinkOptions options = {});
  // Writes everything queued first.
  ~JsonLinesSink() override;

  // Queues the lines; blocks only while a few megabytes already wait for a
  // slow disk or reader (never drops).
  void Write(const std::vector<StoredReport>& reports) override;
  // Returns once everything queued before the call is written.
  void Flush() override;

  // Writes what is queued to the open file, then opens the path again and
  // writes there from now on; logs it with `why`.
  void Reopen(const std::string& why);
  // Reopens once the path no longer names the open file (logrotate moved it
  // away, or it was deleted).
  void ReopenIfMoved();
  // True once the reader of the pipe it writes to has gone.
  bool Closed() const { return m_closed; }

 private:
  JsonLinesSink(std::unique_ptr<platform::OutputFile> file, SinkOptions options);
  void Say(const std::string& text) const;
  void Run();
  // With m_fileMutex held: writes what is queued.
  void WriteQueuedLocked();
  void ReopenLocked(const std::string& why);

  // Held while writing: the file, its failures and m_writing. Taken before
  // m_queueMutex, never after it.
  std::mutex m_fileMutex;
  std::unique_ptr<platform::OutputFile> m_file;
  const SinkOptions m_options;
  WriteFailures m_failures;
  bool m_reopenFailing = false;  // said once, until a reopen works
  std::string m_writing;         // the batch being written

  std::mutex m_queueMutex;
  std::condition_variable m_work;  // the writer waits for lines, a full batch or stop
  std::condition_variable m_room;  // Write waits while too much is queued
  std::string m_queued;            // whole lines, each ending in '\n'
  // The callers', under the queue's lock. Not one per thread: mingw-w64
  // frees a thread's own variables before their destructors run, at the
  // end of each watcher thread.
  std::unique_ptr<JsonHeadCache> m_head;
  uint64_t m_notWrittenSinceClosed = 0;
  bool m_stopping = false;

  std::atomic<bool> m_closed{false};
  std::thread m_writer;
};
