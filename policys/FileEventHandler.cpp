#include "policys/FileEventHandler.h"

#include <exception>
#include <iterator>
#include <list>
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
// instead of turning into 1901 after January 2038. It counts whole seconds,
// so the text is formatted once a second and reused until the clock moves
// (a change of the local time zone shows from the next second on). Guarded
// by the event lock.
void StampHostTime(int32_t hostTime, std::string& time) {
  static bool stamped = false;
  static int32_t stampedTime = 0;
  static std::string stampedText;
  if (!stamped || hostTime != stampedTime) {
    stamped = false;  // until the text is made
    platform::FormatLocalTimestamp(static_cast<int64_t>(static_cast<uint32_t>(hostTime)),
                                   stampedText);
    stampedTime = hostTime;
    stamped = true;
  }
  time.assign(stampedText);
}

// The list handed to the host, kept from one event to the next so that its
// texts keep their storage instead of being allocated for every report.
// Guarded by the event lock.
std::list<PolicyReport>& ReportList() {
  static std::list<PolicyReport> reports;
  return reports;
}

// One report in `reports` with every field as a newly made report has it,
// whatever the last host call did to the list.
PolicyReport& FreshReport(std::list<PolicyReport>& reports) {
  static const PolicyReport kFresh;
  if (reports.empty()) return reports.emplace_back();
  reports.erase(std::next(reports.begin()), reports.end());
  PolicyReport& r = reports.front();
  // Assigned from a fresh one, the strings keep their storage; the items
  // are set afresh by ItemWriter, over the nodes already there.
  std::list<CNotifyInfo> items;
  items.swap(r.items);
  r = kFresh;
  r.items.swap(items);
  return r;
}

// Sets the report's items one after another, reusing the items already in
// the list; Finish drops those left over.
class ItemWriter {
 public:
  explicit ItemWriter(std::list<CNotifyInfo>& items) : m_items(items), m_next(items.begin()) {}
  void Add(std::string_view name, std::string_view value) {
    if (m_next == m_items.end()) {
      m_items.emplace_back(std::string(name), std::string(value));
      return;
    }
    m_next->name.assign(name);
    m_next->value.assign(value);
    ++m_next;
  }
  void Finish() { m_items.erase(m_next, m_items.end()); }

 private:
  std::list<CNotifyInfo>& m_items;
  std::list<CNotifyInfo>::iterator m_next;
};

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
  std::list<PolicyReport>& reports = ReportList();
  PolicyReport& report = FreshReport(reports);
  report.category = "HARDWARE";
  const char* description = policy->GetDisplayString(4);
  if (description) report.description = description;
  report.typeCode = 101;
  {
    std::shared_lock lock(policy->m_configMutex);
    report.policyContent = policy->m_strPolicyContent;
  }
  report.rank = event.rank;

  if (host) {
    step = Step::kGetHostTime;
    const int32_t hostTime = host->GetHostTime();
    step = Step::kBuildingReport;
    StampHostTime(hostTime, event.time);
  }

  ItemWriter items(report.items);
  items.Add("checktime", event.time);
  items.Add("FilePath", event.path);
  for (const OperationCode& known : kOperationCodes)
    if (event.operation == known.operation) items.Add("OperationName", known.code);
  items.Finish();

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
