// The file-operation monitor policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "framework/CPolicyBase.h"
#include "policys/FileMonRecord.h"
#include "policys/IFileMonComponent.h"

inline constexpr char kFileOperationPolicyId[] = "policy.win.monitor.fileoperation";

class CPolicy : public CPolicyBase {
 public:
  CPolicy();
  ~CPolicy() override;

  // 200 for this policy's own identifier, -1 for any other text.
  int32_t QuerySupport(std::string id) override;
  // Builds the watch rules and starts the host's file-monitor component with
  // them. 0, or -1 without host services.
  int32_t Exec(int32_t value) override;
  // Stops the file-monitor component. 0, or -1 without host services.
  int32_t done(std::string text) override;
  // Static texts in the display language (1: Chinese, GBK; else English);
  // null outside 0 to 4.
  const char* GetDisplayString(int32_t index) override;

  // Appends one rule per "filelist" record of the policy configuration, in
  // configuration order, to `rules`. Always 0.
  int32_t LoadWatchRules(std::list<FileMonRecord>& rules);
  // The same, taking the rules' list nodes from `spare` while it has any, so
  // that their texts keep their storage.
  void LoadWatchRules(std::list<FileMonRecord>& rules, std::list<FileMonRecord>& spare);
  // True when the report's file lies in a user profile's local
  // application-data folders, which are not reported.
  bool IsProfileCachePath(const PolicyReport& report);

  int32_t m_nMonitorMode = 2;
  std::string m_strPolicyContent;           // copied into reports; under m_configMutex
  std::list<FileMonRecord> m_lstRules;      // the watch rules, in rule order
  FileMonConfig m_config{0, nullptr};       // handed to the component by address
  IFileMonComponent* m_pFileMon = nullptr;  // lent by the host, never released
};

// The live policy the file-event function reports for: the most recently
// constructed one still alive, or null. Guarded by the live-policy lock.
extern CPolicy* g_pPolicy;

// For the file-event function: g_pPolicy (or null), marked as used by the
// calling thread's event until ReleaseEventPolicy; its destructor waits for
// that unless it runs on this thread. One event at a time.
CPolicy* AcquireEventPolicy();
void ReleaseEventPolicy();

// Set while an Exec is under way.
extern std::atomic<bool> g_bExecBusy;
