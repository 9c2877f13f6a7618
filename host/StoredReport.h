// A report as the host keeps it: a deep copy of the module's record, its
// texts in UTF-8 where they convert, with when and under which policy the
// host received it, and what the component knew of the event it reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// What most reports of one policy share, all but the receive time, the items
// and the marks: the sinks encode it once and again only when it changes.
// The texts in record order, the policy id first; then the numbers.
constexpr size_t kSharedTexts = 19;
inline std::array<const std::string*, kSharedTexts> SharedTexts(const StoredReport& stored) {
  const PolicyReport& r = stored.report;
  const PolicyCommParams& c = r.commParams;
  return {&stored.policyId, &r.category, &r.description, &r.policyContent, &r.auxText1,
          &r.rank,          &r.auxText2, &r.auxText3,    &r.auxText4,      &r.auxText5,
          &c.paramVersion,  &c.account,  &c.accountId,   &c.orgId,         &c.orgName,
          &c.userName,      &c.userId,   &c.authType,    &c.bsid};
}
inline std::array<int32_t, 3> SharedNumbers(const StoredReport& stored) {
  return {stored.report.auxNumber1, stored.report.typeCode, stored.report.auxNumber2};
}

// Receives copies of reports. Write must not block its caller for long: it
// runs on the file-monitor component's event thread.
class IReportSink {
 public:
  virtual ~IReportSink() = default;
  virtual void Write(const std::vector<StoredReport>& reports) = 0;
  // Makes everything written so far durable; at orderly stop.
  virtual void Flush() = 0;
};
