#include "policys/FileEventHandler.h"

#include <string_view>

#include "platform/LocalTime.h"
#include "policys/CPolicy.h"

namespace {

struct OperationCode {
  std::string_view operation;
  const char* code;
};

constexpr OperationCode kOperationCodes[] = {
    {"Add", "A"}, {"Delete", "D"}, {"Modify", "E"}, {"Copy", "C"}, {"Rename", "R"},
};

// The last event that passed the repeat test; process-wide, it outlives
// every policy object. Guarded by the event lock.
FileMonRecord& LastEvent() {
  static FileMonRecord lastEvent;
  return lastEvent;
}

// The host's clock is a signed 32-bit count of seconds. A host clock never
// reads before 1970, so it is widened without its sign: valid until 2106
// instead of turning into 1901 after January 2038.
void StampHostTime(int32_t hostTime, std::string& time) {
  platform::FormatLocalTimestamp(static_cast<int64_t>(static_cast<uint32_t>(hostTime)), time);
}

void HandleEvent(FileMonRecord& event) {
  FileMonRecord& last = LastEvent();
  if (event.operation == last.operation && event.path == last.path && event.time == last.time)
    return;  // an immediate repeat
  last = event;

  CPolicy* policy = g_pPolicy;
  if (!policy) return;
  IHostServices* host = policy->m_pHostServices.load();

  // Built in place in the one-report list the host receives.
  std::list<PolicyReport> reports(1);
  PolicyReport& report = reports.front();
  report.category = "HARDWARE";
  const char* description = policy->GetDisplayString(4);
  report.description = description ? description : "";
  report.typeCode = 101;
  {
    std::shared_lock lock(policy->m_configMutex);
    report.policyContent = policy->m_strPolicyContent;
  }
  report.auxText1.clear();
  report.rank = event.rank;

  if (host) StampHostTime(host->GetHostTime(), event.time);

  report.items.emplace_back("checktime", event.time);
  report.items.emplace_back("FilePath", event.path);
  for (const OperationCode& known : kOperationCodes)
    if (event.operation == known.operation) report.items.emplace_back("OperationName", known.code);

  if (policy->IsProfileCachePath(report)) return;
  if (!host) return;

  policy->FillCommonParams(report);
  host->SubmitReports(kFileOperationPolicyId, &reports);
}

}  // namespace

std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}

void OnFileEvent(FileMonRecord* event) {
  if (!event) return;
  try {
    std::lock_guard lock(EventLock());
    HandleEvent(*event);
  } catch (...) {
    // Nothing may reach the component as an error it cannot handle; the
    // next event is handled afresh.
  }
}
