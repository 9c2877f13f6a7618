// The policy base: what a host needs to drive any policy. It holds the host
// services, identity strings, two flags, a parameter store and two
// configuration lists, and embeds the two adapters through which the host
// reaches the object's operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "framework/CIAComponent.h"
#include "framework/PolicyConfig.h"
#include "module/ICommonControl.h"
#include "module/IHostServices.h"
#include "module/IPolicy.h"
#include "report/PolicyReport.h"

class CPolicyBase : public CIAComponent {
 public:
  CPolicyBase() = default;
  ~CPolicyBase() override = default;

  IPolicy* GetMainInterface() override;            // adds one reference
  ICommonControl* GetControlInterface() override;  // adds none

  // Entry points whose meaning belongs to the concrete policy.
  virtual int32_t QuerySupport(std::string id);
  virtual int32_t done(std::string text);
  virtual int32_t ReservedA(int32_t a, int32_t b);
  virtual std::string ReservedB(int32_t a);
  // A static text the caller must not free; the base has none to give.
  virtual const char* GetDisplayString(int32_t index);
  // Kept uncounted; the host's object.
  virtual int32_t SetHostServices(IHostServices* host);
  virtual int32_t Exec(int32_t value);
  virtual int32_t ReservedC();
  virtual int32_t ReservedD();
  virtual int32_t ReservedE(int32_t a);
  virtual int32_t ReservedF(std::string a, std::string b, std::string c, std::string d,
                            std::string e);

  // Texts are copied; a null text counts as the empty one.
  virtual int32_t SetIdentity(const char* text);
  virtual int32_t SetIdentityPair(const char* first, const char* second);

  // The parameter store: exact, case-sensitive matches; duplicates kept in
  // insertion order.
  virtual int32_t RemoveParams(const char* section);
  virtual int32_t AddParam(const char* section, const char* key, const char* value);
  // The oldest matching value, or the empty text.
  virtual std::string GetParam(const char* section, const char* key);
  // Appends every matching value to `values`; answers its size afterwards.
  virtual int32_t GetParamList(const char* section, const char* key,
                               std::list<std::string>& values);

  virtual int32_t ReservedG();
  virtual void Mark();
  virtual int32_t SetSwitch(bool flag);

  // Whole lists, always deep copies; a null list is ignored.
  virtual void SetPolicyConfig(const std::list<PolicyConfigNode>* nodes);
  virtual void SetAuxConfig(const std::list<PolicyConfigNode>* nodes);
  virtual void GetPolicyConfig(std::list<PolicyConfigNode>* nodes);
  virtual void GetAuxConfig(std::list<PolicyConfigNode>* nodes);
  virtual void ClearPolicyConfig();
  virtual void ClearAuxConfig();

  // Lookups in the stored configuration: a linear scan in list order, first
  // match wins, nothing cached. Keys of value nodes and record entries match
  // without regard to the case of a to z; child names of group nodes exactly.
  // A lookup that finds nothing answers the empty text or 0.
  virtual std::string GetConfigValue(const std::string& key,
                                     const std::list<PolicyConfigNode>& nodes);
  virtual std::string GetPolicyConfigValue(const std::string& key);
  virtual std::string GetAuxConfigValue(const std::string& key);
  virtual std::string GetParamValue(const std::string& key, const PolicyParamRecord& record);
  // Replaces `out` by a copy of the records under `name` in the first group
  // node that holds the name (even when it holds none); answers their count.
  virtual int32_t GetConfigRecords(const std::string& name, std::list<PolicyParamRecord>& out,
                                   const std::list<PolicyConfigNode>& nodes);
  virtual int32_t GetPolicyConfigRecords(const std::string& name,
                                         std::list<PolicyParamRecord>& out);
  virtual int32_t GetAuxConfigRecords(const std::string& name, std::list<PolicyParamRecord>& out);
  // The records GetConfigRecords would copy, read in place; null when no
  // group node holds the name. Valid until the list changes.
  static const std::list<PolicyParamRecord>* FindConfigRecords(
      const std::string& name, const std::list<PolicyConfigNode>& nodes);

  // Copies the "PolicyCommParam" values of the policy configuration into the
  // report's common parameters; the last occurrence of a key wins.
  virtual void FillCommonParams(PolicyReport& report);

  // The host-facing adapters. Each holds nothing but its method table and
  // forwards every call after the three of IUnknown to the operation of the
  // same name on the object that embeds it.
  class XCommonControl final : public ICommonControl {
   public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    int32_t QuerySupport(std::string id) override;
    int32_t done(std::string text) override;
    int32_t ReservedA(int32_t a, int32_t b) override;
    int32_t GetAuxValue() override;
    std::string ReservedB(int32_t a) override;
    std::string GetComponentText() override;
    int32_t SetLanguage(int32_t language) override;
    int32_t RegisterService(int32_t id, void* service, uintptr_t extra) override;
    int32_t UnregisterService(int32_t id, uintptr_t extra) override;
    int32_t HandleCommand(std::string command) override;
    int32_t SetAuxValue2(int32_t value) override;
    bool GetOsVersionCode(OsVersionCode* code, int32_t* servicePack) override;
    std::string GetMachineName() override;

   private:
    CPolicyBase& Owner();
  };

  class XPolicy final : public IPolicy {
   public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    int32_t SetHostServices(IHostServices* host) override;
    int32_t Exec(int32_t value) override;
    int32_t ReservedC() override;
    int32_t ReservedD() override;
    int32_t SetIdentity(const char* text) override;
    int32_t SetIdentityPair(const char* first, const char* second) override;
    int32_t RemoveParams(const char* section) override;
    int32_t AddParam(const char* section, const char* key, const char* value) override;
    int32_t ReservedG() override;
    void Mark() override;
    int32_t SetSwitch(bool flag) override;
    void SetPolicyConfig(const std::list<PolicyConfigNode>* nodes) override;
    void SetAuxConfig(const std::list<PolicyConfigNode>* nodes) override;
    void GetPolicyConfig(std::list<PolicyConfigNode>* nodes) override;
    void GetAuxConfig(std::list<PolicyConfigNode>* nodes) override;
    void ClearPolicyConfig() override;
    void ClearAuxConfig() override;
    // Two slots beyond IPolicy, reachable only by a host that knows them.
    virtual int32_t ReservedE(int32_t a);
    virtual int32_t ReservedF(std::string a, std::string b, std::string c, std::string d,
                              std::string e);

   private:
    CPolicyBase& Owner();
  };

  // Read on the file-event thread while the host may replace it.
  std::atomic<IHostServices*> m_pHostServices{nullptr};
  std::string m_strIdentity;
  std::string m_strIdentityFirst;
  std::string m_strIdentitySecond;
  int32_t m_nMark = 0;
  bool m_bSwitch = false;
  std::list<PolicyParamEntry> m_lstParams;
  std::list<PolicyConfigNode> m_lstAuxConfig;
  std::list<PolicyConfigNode> m_lstPolicyConfig;
  // Guards both configuration lists, which the file-event thread reads while
  // the host may replace them: the host's setters write under it, every
  // reader reads (or copies) under it shared. No host call is made under it.
  mutable std::shared_mutex m_configMutex;
  // Declared last, so destruction empties the policy configuration, the
  // auxiliary configuration, the store and the identities in that order.
  XCommonControl m_xCommonControl;
  XPolicy m_xPolicy;
};
