/*
 * Takes the reports a policy submits, copies them with their texts turned to UTF-8 and passes the
 * copies to each sink on the submitting thread; the policy's log lines go to the agent's log. A
 * MarkedDelivery leaves a pointer to the event's marks in a thread-local, which SubmitReports
 * reads, so it must still live, on that same thread, when the policy submits. In the log, Write,
 * Reopen and ReopenIfMoved take the mutex, and the helpers ending in Locked expect it held.
 */
#include "host/HostServices.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "host/EscapedText.h"
#include "platform/LocalTime.h"
#include "platform/TextEncoding.h"

namespace {

constexpr int32_t kChineseLanguage = 1;
// Copies of reports a thread keeps for its next call (see SubmitReports).
constexpr size_t kKeptCopies = 64;

// Null outside a delivery. It points at the caller's marks and copies nothing, so they must
// outlive the MarkedDelivery.
thread_local const EventMarks* t_delivering = nullptr;

bool IsAscii(const std::string& text) {
  // Eight bytes at a time: every text of every report passes here.
  uint64_t high = 0;
  size_t i = 0;
  // i never passes the size, so the subtraction cannot wrap. A text of 19 bytes takes two words
  // here and leaves three bytes to the loop below.
  for (; text.size() - i >= sizeof(uint64_t); i += sizeof(uint64_t)) {
    uint64_t word;
    // Copied rather than read through a cast pointer, as the text at i need not be aligned for a
    // 64-bit read.
    std::memcpy(&word, text.data() + i, sizeof word);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  // Bit 7 of any byte survives the ORs, and the mask tests it in all eight places, so byte order
  // does not matter.
  return (high & 0x8080808080808080) == 0;
}

std::string ToUtf8(const std::string& text) {
  auto converted = platform::AnsiToUtf8(text);
  return converted ? *converted : text;
}

// ASCII reads the same in every ANSI code page and in GBK: most texts of a
// report are, and stay as they are. The rest is converted where it converts.
void ToUtf8InPlace(std::string& text) {
  if (IsAscii(text)) return;
  if (auto converted = platform::AnsiToUtf8(text)) text = std::move(*converted);
}

}  // namespace

// Nested deliveries must end in reverse order, on the thread that began them, or the wrong marks
// are put back.
MarkedDelivery::MarkedDelivery(const EventMarks& marks) : m_outer(t_delivering) {
  t_delivering = &marks;
}

MarkedDelivery::~MarkedDelivery() { t_delivering = m_outer; }

std::string UtcTimestampNow() {
  using namespace std::chrono;
  return platform::FormatUtcMillis(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

HostLog::HostLog(std::unique_ptr<platform::OutputFile> file) : m_file(std::move(file)) {
  // Failures are counted with m_mutex held, so this callback must not write to the log itself: the
  // mutex is not recursive.
  m_failures = std::make_unique<WriteFailures>(
      "log " + m_file->Path(), "line(s)",
      [](const std::string& text) { std::fprintf(stderr, "fomon: %s\n", text.c_str()); });
}

std::unique_ptr<HostLog> HostLog::Open(const std::string& path,
                                       const platform::OutputAccess& access, std::string* error) {
  std::string warning;
  auto file = platform::OutputFile::Open(path, access, error, &warning);
  if (!file) return nullptr;
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<HostLog> log(new HostLog(std::move(file)));
  if (!warning.empty()) log->Write(1, "fomon", warning);
  return log;
}

HostLog::~HostLog() {
  if (m_failures) m_failures->Stopping();
}

void HostLog::Write(int level, const std::string& tag, const std::string& text) {
  // Neither pointer is reassigned after construction, so both can be tested before the lock.
  if (!m_out && !m_file) return;
  const std::string line = UtcTimestampNow() + " level=" + std::to_string(level) + " [" +
                           EscapedText(tag) + "] " + EscapedText(text) + "\n";
  std::lock_guard lock(m_mutex);
  WriteLocked(line);
}

// The caller holds m_mutex and has made sure that m_out or m_file is set.
void HostLog::WriteLocked(const std::string& line) {
  if (m_out) {
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
    return;
  }
  const platform::OutputFile::Appended appended = m_file->AppendLines(line);
  if (appended.error != 0) {
    m_failures->Failed(1, platform::ErrorText(appended.error));
  } else {
    m_failures->Succeeded();
  }
}

void HostLog::Reopen(const std::string& why) {
  std::lock_guard lock(m_mutex);
  ReopenLocked(why);
}

void HostLog::ReopenIfMoved() {
  std::lock_guard lock(m_mutex);
  if (m_file && !m_file->StillAtPath())
    ReopenLocked("as the path no longer names the file being written (moved away or deleted)");
}

// The caller holds m_mutex, so entries go through WriteLocked; Write would lock it again.
void HostLog::ReopenLocked(const std::string& why) {
  if (!m_file) return;
  std::string error, warning;
  const auto entry = [](const std::string& text) {
    return UtcTimestampNow() + " level=1 [fomon] " + EscapedText(text) + "\n";
  };
  if (!m_file->Reopen(&error, &warning)) {
    // Only the first of a run of failed reopenings is logged; a success clears the flag, so a
    // later failure is told again.
    if (!m_reopenFailing)
      WriteLocked(entry("log " + error + "; writing on to the file that was open"));
    m_reopenFailing = true;
    return;
  }
  m_reopenFailing = false;
  WriteLocked(entry("log " + m_file->Path() + ": reopened " + why));
  if (!warning.empty()) WriteLocked(entry(warning));
}

HostServices::HostServices(HostLog& log, std::string policyContent, int32_t language,
                           std::vector<IReportSink*> sinks)
    : m_log(log),
      m_policyContent(std::move(policyContent)),
      m_language(language),
      m_sinks(std::move(sinks)) {}

HRESULT STDMETHODCALLTYPE HostServices::QueryInterface(REFIID, void** object) {
  *object = static_cast<IHostServices*>(this);
  return 0;
}

// The policy id is ignored: each policy is given the same content.
int32_t HostServices::GetPolicyContent(std::string, std::string* content) {
  if (content) *content = m_policyContent;
  return 0;
}

// The pointer is an IFileMonComponent* turned into void*, so the caller must cast it back to
// exactly that type.
void* HostServices::GetComponent(const char* name) {
  if (!name || std::strcmp(name, "IAFileMon") != 0) return nullptr;
  return m_component;
}

// The variable arguments are never read: a "%d" in `format` reaches the log as those two
// characters.
int32_t HostServices::WriteLog(int32_t level, const char* tag, const char* format, ...) {
  m_log.Write(level, tag ? ToUtf8(tag) : "", format ? ToUtf8(format) : "");
  return 0;
}

int32_t HostServices::SubmitReports(std::string policyId, std::list<PolicyReport>* reports) {
  if (!reports || reports->empty()) return 0;
  const std::string receivedAt = UtcTimestampNow();
  ToUtf8InPlace(policyId);
  // The sinks take what they keep within Write: the copies are made into
  // the copies of an earlier call, whose strings and item nodes are reused,
  // instead of allocating every string of every report anew.
  std::vector<StoredReport> stored;
  {
    // Held only while a set is taken or given back. Copying and the sinks run outside it, so two
    // threads can be inside the same sink at once.
    std::lock_guard lock(m_copiesMutex);
    if (!m_spareCopies.empty()) {
      stored.swap(m_spareCopies.back());
      m_spareCopies.pop_back();
    }
  }
  stored.resize(reports->size());
  auto next = stored.begin();
  for (const PolicyReport& report : *reports) {
    StoreReportInto(*next, report, policyId, m_language, receivedAt);
    // Must be set for each report, even to empty marks: StoreReportInto leaves them alone, and a
    // reused copy would carry those of an earlier event.
    next->marks = t_delivering ? *t_delivering : EventMarks{};
    ++next;
  }
  for (IReportSink* sink : m_sinks) sink->Write(stored);
  // A burst's copies are let go of: an agent at rest keeps little memory.
  if (stored.size() <= kKeptCopies) {
    std::lock_guard lock(m_copiesMutex);
    // A call adds a set only when it found none spare, so the list grows no longer than the most
    // calls that ran at once.
    m_spareCopies.push_back(std::move(stored));
  }
  return 0;
}

// Seconds since 1970 in the 32 bits the policy reads (without sign: a
// clock past January 2038 keeps counting).
int32_t HostServices::GetHostTime() {
  return static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
}

StoredReport StoreReport(const PolicyReport& report, const std::string& policyId, int32_t language,
                         const std::string& receivedAt) {
  StoredReport stored;
  StoreReportInto(stored, report, policyId, language, receivedAt);
  return stored;
}

void StoreReportInto(StoredReport& stored, const PolicyReport& report, const std::string& policyId,
                     int32_t language, const std::string& receivedAt) {
  stored.receivedAt = receivedAt;
  stored.policyId = policyId;
  // The whole report is copied first and converted in the copy, so the policy's own report stays
  // as it was.
  stored.report = report;
  PolicyReport& r = stored.report;
  // A text field missing from this list reaches the sinks unconverted. The description is left out
  // because its encoding depends on `language`.
  for (std::string* text :
       {&r.category, &r.policyContent, &r.auxText1, &r.rank, &r.auxText2, &r.auxText3, &r.auxText4,
        &r.auxText5, &r.commParams.paramVersion, &r.commParams.account, &r.commParams.accountId,
        &r.commParams.orgId, &r.commParams.orgName, &r.commParams.userName, &r.commParams.userId,
        &r.commParams.authType, &r.commParams.bsid})
    ToUtf8InPlace(*text);
  for (CNotifyInfo& item : r.items) {
    ToUtf8InPlace(item.name);
    ToUtf8InPlace(item.value);
  }
  if (language != kChineseLanguage) {
    ToUtf8InPlace(r.description);
  } else if (!IsAscii(r.description)) {
    auto description = platform::CodePageToUtf8(r.description, platform::kCodePageGbk);
    if (description) r.description = std::move(*description);
  }
}
