// Executing the policy: the watch rules go to the file-monitor component,
// with the event function; done stops the component.
#include <atomic>

#include "policys/CPolicy.h"
#include "policys/FileEventHandler.h"
#include "policys/WatchRules.h"

namespace {
constexpr char kComponentName[] = "IAFileMon";
constexpr int32_t kLogLevel = 1;
constexpr int32_t kStopMonitoring = 2;
}  // namespace

std::atomic<bool> g_bExecBusy{false};

int32_t CPolicy::Exec(int32_t) {
  if (g_bExecBusy.exchange(true)) return 0;  // an Exec is already under way
  struct ClearBusy {
    ~ClearBusy() { g_bExecBusy = false; }  // however Exec ends
  } clearBusy;

  IHostServices* host = m_pHostServices.load();
  if (!host) return -1;  // nothing to execute for: no host to report to
  host->WriteLog(kLogLevel, "Check FileMonitor", "CPolicy::Exec, Begin Execute Policy");

  // The host fills a copy of the content text, not the text the event
  // thread reads; what it leaves there replaces the text afterwards.
  std::string content;
  {
    std::shared_lock lock(m_configMutex);
    content = m_strPolicyContent;
  }
  host->GetPolicyContent(kFileOperationPolicyId, &content);
  {
    std::unique_lock lock(m_configMutex);
    m_strPolicyContent.swap(content);
  }

  m_nMonitorMode = 2;
  // Emptied, its rules kept aside: the new ones take their place in memory,
  // so a policy executed again does not allocate every rule anew.
  std::list<FileMonRecord> previous;
  previous.swap(m_lstRules);
  LoadWatchRules(m_lstRules, previous);
  if (m_lstRules.empty()) return 0;
  SortWatchRules(m_lstRules);
  m_config.mode = m_nMonitorMode;
  m_config.rules = &m_lstRules;

  m_pFileMon = nullptr;
  if (void* component = host->GetComponent(kComponentName))
    m_pFileMon = static_cast<IFileMonComponent*>(component);
  else
    host->WriteLog(kLogLevel, "FileMon Get Componet IAFileMon Fail", "BBBB");
  if (m_pFileMon) m_pFileMon->Start(OnFileEvent, &m_config);
  return 0;
}

int32_t CPolicy::done(std::string) {
  IHostServices* host = m_pHostServices.load();
  if (!host) return -1;
  host->WriteLog(kLogLevel, "Check FileMonitor", "CPolicy::done!");
  if (!m_pFileMon) {
    if (void* component = host->GetComponent(kComponentName)) {
      m_pFileMon = static_cast<IFileMonComponent*>(component);
    } else {
      host->WriteLog(kLogLevel, "AAAA", "BBBB");
      return 0;
    }
  }
  m_pFileMon->Control(kStopMonitoring);
  return 0;
}
