#include "host/HostServices.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "host/EscapedText.h"
#include "platform/LocalTime.h"
#include "platform/TextEncoding.h"

namespace {

constexpr int32_t kChineseLanguage = 1;

std::string ToUtf8(const std::string& text) {
  auto converted = platform::AnsiToUtf8(text);
  return converted ? *converted : text;
}

}  // namespace

std::string UtcTimestampNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  platform::ToUtcTime(static_cast<int64_t>(seconds), &utc);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

void HostLog::Write(int level, const std::string& tag, const std::string& text) {
  if (!m_out) return;
  const std::string line = UtcTimestampNow() + " level=" + std::to_string(level) + " [" +
                           EscapedText(tag) + "] " + EscapedText(text) + "\n";
  std::lock_guard lock(m_mutex);
  std::fwrite(line.data(), 1, line.size(), m_out);
  std::fflush(m_out);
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

int32_t HostServices::GetPolicyContent(std::string, std::string* content) {
  if (content) *content = m_policyContent;
  return 0;
}

void* HostServices::GetComponent(const char* name) {
  if (!name || std::strcmp(name, "IAFileMon") != 0) return nullptr;
  return m_component;
}

int32_t HostServices::WriteLog(int32_t level, const char* tag, const char* format, ...) {
  m_log.Write(level, tag ? ToUtf8(tag) : "", format ? ToUtf8(format) : "");
  return 0;
}

int32_t HostServices::SubmitReports(std::string policyId, std::list<PolicyReport>* reports) {
  if (!reports || reports->empty()) return 0;
  const std::string receivedAt = UtcTimestampNow();
  std::vector<StoredReport> stored;
  stored.reserve(reports->size());
  for (const PolicyReport& report : *reports)
    stored.push_back(StoreReport(report, policyId, m_language, receivedAt));
  for (IReportSink* sink : m_sinks) sink->Write(stored);
  return 0;
}

// Seconds since 1970 in the 32 bits the policy reads (without sign: a
// clock past January 2038 keeps counting).
int32_t HostServices::GetHostTime() {
  return static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
}

StoredReport StoreReport(const PolicyReport& report, const std::string& policyId, int32_t language,
                         const std::string& receivedAt) {
  StoredReport stored{receivedAt, ToUtf8(policyId), report};
  PolicyReport& r = stored.report;
  for (std::string* text :
       {&r.category, &r.policyContent, &r.auxText1, &r.rank, &r.auxText2, &r.auxText3, &r.auxText4,
        &r.auxText5, &r.commParams.paramVersion, &r.commParams.account, &r.commParams.accountId,
        &r.commParams.orgId, &r.commParams.orgName, &r.commParams.userName, &r.commParams.userId,
        &r.commParams.authType, &r.commParams.bsid})
    *text = ToUtf8(*text);
  for (CNotifyInfo& item : r.items) {
    item.name = ToUtf8(item.name);
    item.value = ToUtf8(item.value);
  }
  if (language == kChineseLanguage) {
    auto description = platform::CodePageToUtf8(r.description, platform::kCodePageGbk);
    if (description) r.description = *description;
  } else {
    r.description = ToUtf8(r.description);
  }
  return stored;
}
