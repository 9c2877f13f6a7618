// JSON Lines: one object per report, every field of the record under its
// field name, plus the receive time and the policy id. Format in
// docs/json-lines.md.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "host/StoredReport.h"

// One report as one line of JSON, without the line end. A text that is not
// valid UTF-8 is written as {"base64": "..."} of its bytes, so nothing is lost.
std::string ReportToJsonLine(const StoredReport& stored);

class JsonLinesSink final : public IReportSink {
 public:
  // Writes to `out` (not owned, left open), or to a file it opens.
  explicit JsonLinesSink(std::FILE* out);
  static std::unique_ptr<JsonLinesSink> Open(const std::string& path, std::string* error);
  ~JsonLinesSink() override;

  void Write(const std::vector<StoredReport>& reports) override;
  void Flush() override;

 private:
  std::mutex m_mutex;
  std::FILE* m_out;
  bool m_owned = false;
};
