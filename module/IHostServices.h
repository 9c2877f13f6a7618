// The agent host's services object as the policy uses it. The host owns it;
// the policy keeps the pointer uncounted. Calls come from the host's thread
// and from the file-monitor component's thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "platform/ComBase.h"
#include "report/PolicyReport.h"

struct IHostServices : public IUnknown {
  // Fills `*content` (the caller's) with the policy content text.
  virtual int32_t GetPolicyContent(std::string policyId, std::string* content) = 0;  // slot 3
  // The component of that name, lent uncounted; null when there is none.
  virtual void* GetComponent(const char* name) = 0;  // slot 4
  virtual int32_t Reserved5() = 0;
  virtual int32_t Reserved6() = 0;
  virtual int32_t Reserved7() = 0;
  // The policy passes no arguments after `format`.
  virtual int32_t WriteLog(int32_t level, const char* tag, const char* format, ...) = 0;  // slot 8
  virtual int32_t Reserved9() = 0;
  virtual int32_t Reserved10() = 0;
  // `reports` stays the caller's and is destroyed after the call: the host
  // copies what it keeps before returning.
  virtual int32_t SubmitReports(std::string policyId, std::list<PolicyReport>* reports) = 0;
  virtual int32_t Reserved12() = 0;
  virtual int32_t Reserved13() = 0;
  virtual int32_t Reserved14() = 0;
  virtual int32_t Reserved15() = 0;
  // Seconds since 1970 (slot 16).
  virtual int32_t GetHostTime() = 0;
};

// For hosts: the reserved slots answered with 0, since no policy calls them.
class HostServicesBase : public IHostServices {
 public:
  int32_t Reserved5() override { return 0; }
  int32_t Reserved6() override { return 0; }
  int32_t Reserved7() override { return 0; }
  int32_t Reserved9() override { return 0; }
  int32_t Reserved10() override { return 0; }
  int32_t Reserved12() override { return 0; }
  int32_t Reserved13() override { return 0; }
  int32_t Reserved14() override { return 0; }
  int32_t Reserved15() override { return 0; }
};
