// A report as the host keeps it: a deep copy of the module's record, its
// texts in UTF-8 where they convert, with when and under which policy the
// host received it, and what the component knew of the event it reports.
#pragma once

#include <string>
#include <vector>

#include "filemon/EventMarks.h"
#include "report/PolicyReport.h"

struct StoredReport {
  std::string receivedAt;  // ISO 8601 in UTC, such as "2026-12-22T10:00:00.123Z"
  std::string policyId;
  PolicyReport report;  // a text that is not valid UTF-8 keeps its bytes
  EventMarks marks;     // UTF-8, as the component holds paths
};

// Receives copies of reports. Write must not block its caller for long: it
// runs on the file-monitor component's event thread.
class IReportSink {
 public:
  virtual ~IReportSink() = default;
  virtual void Write(const std::vector<StoredReport>& reports) = 0;
  // Makes everything written so far durable; at orderly stop.
  virtual void Flush() = 0;
};
