// The services the agent lends the policy. Safe to call from the host's
// thread and the file-monitor component's thread at once.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/StoredReport.h"
#include "host/sinks/WriteFailures.h"
#include "module/IHostServices.h"
#include "platform/OutputFile.h"
#include "policys/IFileMonComponent.h"

// The agent's log: one line per entry, "TIME level=N [TAG] TEXT", with
// tag and text escaped (EscapedText) so that no text can forge a line.
class HostLog {
 public:
  // Null `out` discards every line.
  explicit HostLog(std::FILE* out) : m_out(out) {}
  // The log file at `path`, appended to, created as the outputs are (see
  // OutputFile::Open); null with `error` set when it cannot be opened.
  static std::unique_ptr<HostLog> Open(const std::string& path,
                                       const platform::OutputAccess& access, std::string* error);
  ~HostLog();
  void Write(int level, const std::string& tag, const std::string& text);

  // A log file opens its path again (after logrotate) and says so with `why`.
  void Reopen(const std::string& why);
  // Reopens once the path no longer names the open file.
  void ReopenIfMoved();

 private:
  HostLog(std::unique_ptr<platform::OutputFile> file);
  void WriteLocked(const std::string& line);
  void ReopenLocked(const std::string& why);

  std::mutex m_mutex;
  std::FILE* m_out = nullptr;  // not owned
  std::unique_ptr<platform::OutputFile> m_file;
  // What the log file could not take is said on standard error.
  std::unique_ptr<WriteFailures> m_failures;
  bool m_reopenFailing = false;
};

// While one lives, the reports the policy submits on this thread come from
// the event the component is delivering, and carry its marks. The policy
// submits its report within the delivery, on the same thread.
class MarkedDelivery {
 public:
  explicit MarkedDelivery(const EventMarks& marks);
  ~MarkedDelivery();
  MarkedDelivery(const MarkedDelivery&) = delete;
  MarkedDelivery& operator=(const MarkedDelivery&) = delete;

 private:
  const EventMarks* m_outer;  // a delivery within a delivery restores it
};

// "2026-12-22T10:00:00.123Z": now, in UTC.
std::string UtcTimestampNow();

class HostServices final : public HostServicesBase {
 public:
  // `policyContent` in the ANSI code page; `language` tells which texts of a
  // report are GBK (1: the display strings). Sinks and log are not owned.
  HostServices(HostLog& log, std::string policyContent, int32_t language,
               std::vector<IReportSink*> sinks);

  // The component GetComponent("IAFileMon") lends; null until there is one.
  void SetComponent(IFileMonComponent* component) { m_component = component; }

  // The host owns this object: counting is a formality.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  int32_t GetPolicyContent(std::string policyId, std::string* content) override;
  void* GetComponent(const char* name) override;
  // The text is logged as it stands: it is never used as a format.
  int32_t WriteLog(int32_t level, const char* tag, const char* format, ...) override;
  int32_t SubmitReports(std::string policyId, std::list<PolicyReport>* reports) override;
  int32_t GetHostTime() override;

 private:
  HostLog& m_log;
  const std::string m_policyContent;
  const int32_t m_language;
  const std::vector<IReportSink*> m_sinks;
  IFileMonComponent* m_component = nullptr;
  // Copies of earlier calls' reports to copy the next into, one for each
  // call at once. Not one per thread: mingw-w64 frees a thread's own
  // variables before their destructors run, at the end of each watcher
  // thread.
  std::mutex m_copiesMutex;
  std::vector<std::vector<StoredReport>> m_spareCopies;
};

// The host's copy of a module report: texts converted to UTF-8 where they
// convert (display strings from GBK when `language` is 1, the rest from the
// ANSI code page), raw bytes kept where they do not. `policyId` is kept as
// given: the caller converts it once for all the reports of a call.
StoredReport StoreReport(const PolicyReport& report, const std::string& policyId, int32_t language,
                         const std::string& receivedAt);
// The same into `stored`, reusing what its strings hold; marks untouched.
void StoreReportInto(StoredReport& stored, const PolicyReport& report, const std::string& policyId,
                     int32_t language, const std::string& receivedAt);
