// JSON Lines: one object per report, every field of the record under its
// field name, plus the receive time and the policy id. Format in
// docs/json-lines.md.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/StoredReport.h"
#include "host/sinks/SinkOptions.h"
#include "host/sinks/WriteFailures.h"
#include "platform/OutputFile.h"

// One report as one line of JSON, without the line end. A text that is not
// valid UTF-8 is written as {"base64": "..."} of its bytes, so nothing is lost.
std::string ReportToJsonLine(const StoredReport& stored);

// Writes whole lines with one system call each batch: a line is in the file
// whole or not at all, even on a full disk; what could not be written is
// counted and logged.
class JsonLinesSink final : public IReportSink {
 public:
  static std::unique_ptr<JsonLinesSink> StandardOutput(SinkOptions options = {});
  // Appends to the file at `path`, created when missing (see OutputFile::Open);
  // null with `error` set when it cannot be opened.
  static std::unique_ptr<JsonLinesSink> Open(const std::string& path, std::string* error,
                                             SinkOptions options = {});
  ~JsonLinesSink() override;

  void Write(const std::vector<StoredReport>& reports) override;
  void Flush() override;

  // Opens the path again and writes there from now on; logs it with `why`.
  void Reopen(const std::string& why);
  // Reopens once the path no longer names the open file (logrotate moved it
  // away, or it was deleted).
  void ReopenIfMoved();
  // True once the reader of the pipe it writes to has gone.
  bool Closed() const;

 private:
  JsonLinesSink(std::unique_ptr<platform::OutputFile> file, SinkOptions options);
  void Say(const std::string& text) const;
  void ReopenLocked(const std::string& why);

  mutable std::mutex m_mutex;
  std::unique_ptr<platform::OutputFile> m_file;
  const SinkOptions m_options;
  WriteFailures m_failures;
  bool m_closed = false;
  uint64_t m_notWrittenSinceClosed = 0;
  bool m_reopenFailing = false;  // said once, until a reopen works
};
