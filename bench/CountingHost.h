// A host for the module's benches that only counts what it is given: its
// own work costs next to nothing beside the module's.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "policys/CPolicy.h"

class CountingHost final : public HostServicesBase {
 public:
  int64_t submitted = 0;
  int32_t now = 1291799103;
  bool realClock = false;  // else the clock goes a second on at every reading

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = this;
    return 0;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  int32_t GetPolicyContent(std::string, std::string*) override { return 0; }
  // No file-monitor component: Exec builds and orders the rules, then finds
  // nothing to start.
  void* GetComponent(const char*) override { return nullptr; }
  int32_t WriteLog(int32_t, const char*, const char*, ...) override { return 0; }
  int32_t SubmitReports(std::string, std::list<PolicyReport>* reports) override {
    submitted += static_cast<int64_t>(reports->size());
    return 0;
  }
  int32_t GetHostTime() override {
    return realClock ? static_cast<int32_t>(std::time(nullptr)) : now++;
  }
};
