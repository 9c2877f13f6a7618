#include "policys/FileEventHandler.h"

#include <exception>
#include <mutex>
#include <string_view>

#include "platform/LocalTime.h"
#include "platform/SystemApi.h"
#include "policys/CPolicy.h"

namespace {

struct OperationCode {
  std::string_view operation;
  const char* code;
};

constexpr OperationCode kOperationCodes[] = {
    {"Add", "A"}, {"Delete", "D"}, {"Modify", "E"}, {"Copy", "C"}, {"Rename", "R"},
};

// Serialises the handler; guards the last event.
std::mutex g_eventMutex;

// The last event that passed the repeat test, process-wide: it outlives
// every policy object. Two slots, so that an event whose handling fails can
// hand the place back to the one before it without a copy. Guarded by the
// event lock.
class LastEvent {
 public:
  const FileMonRecord& Get() const { return m_slots[m_last]; }
  void Replace(const FileMonRecord& event) {
    m_last ^= 1;
    m_slots[m_last] = event;  // reuses the slot's storage
  }
  void RestorePrevious() { m_last ^= 1; }

 private:
  FileMonRecord m_slots[2];
  int m_last = 0;
};

LastEvent& Last() {
  static LastEvent last;
  return last;
}

// The host's clock is a signed 32-bit count of seconds. A host clock never
// reads before 1970, so it is widened without its sign: valid until 2106
// instead of turning into 1901 after January 2038.
void StampHostTime(int32_t hostTime, std::string& time) {
  platform::FormatLocalTimestamp(static_cast<int64_t>(static_cast<uint32_t>(hostTime)), time);
}

// What the handler was doing, for the debugger line when it fails.
enum class Step { kBuildingReport, kGetHostTime, kSubmitReports };

void HandleEvent(FileMonRecord& event, Step& step) {
  CPolicy* const policy = AcquireEventPolicy();
  struct EndUse {
    ~EndUse() { ReleaseEventPolicy(); }
  } endUse;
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

  if (host) {
    step = Step::kGetHostTime;
    const int32_t hostTime = host->GetHostTime();
    step = Step::kBuildingReport;
    StampHostTime(hostTime, event.time);
  }

  report.items.emplace_back("checktime", event.time);
  report.items.emplace_back("FilePath", event.path);
  for (const OperationCode& known : kOperationCodes)
    if (event.operation == known.operation) report.items.emplace_back("OperationName", known.code);

  if (policy->IsProfileCachePath(report)) return;
  if (!host) return;

  policy->FillCommonParams(report);
  step = Step::kSubmitReports;
  host->SubmitReports(kFileOperationPolicyId, &reports);
}

// One line for the debugger: which call failed, why, and the event lost.
void TellDebugger(Step step, const char* reason, const std::string& path) {
  const char* what = step == Step::kGetHostTime     ? "the host's GetHostTime failed"
                     : step == Step::kSubmitReports ? "the host's SubmitReports failed"
                                                    : "building the report failed";
  std::string line;
  try {
    line.append("MonitorFileOperation: ")
        .append(what)
        .append(" (")
        .append(reason)
        .append("); the file event for ")
        .append(path)
        .append(" was not reported\n");
  } catch (...) {
    line.clear();  // no memory for the whole line: say the least
  }
  platform::CurrentSystemApi().OutputDebugStringA(
      line.empty() ? "MonitorFileOperation: a file event was not reported\n" : line.c_str());
}

}  // namespace

void OnFileEvent(FileMonRecord* event) {
  if (!event) return;
  std::lock_guard lock(g_eventMutex);
  LastEvent& last = Last();
  const FileMonRecord& previous = last.Get();
  if (event->operation == previous.operation && event->path == previous.path &&
      event->time == previous.time)
    return;  // an immediate repeat
  Step step = Step::kBuildingReport;
  // Nothing may reach the component as an error it cannot handle: a failure
  // drops this event only, and is told. The failed event is not the last
  // one, so its resend is handled afresh.
  try {
    last.Replace(*event);
    HandleEvent(*event, step);
  } catch (const std::exception& failure) {
    last.RestorePrevious();
    TellDebugger(step, failure.what(), event->path);
  } catch (...) {
    last.RestorePrevious();
    TellDebugger(step, "unknown exception", event->path);
  }
}
