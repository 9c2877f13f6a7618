// What the host may use on any component: display language, two host values,
// a table of host services by numeric id, a command hook, and the system
// identity probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/CCommon.h"
#include "module/ICommonControl.h"

class CIAComponent : public CCommon {
 public:
  CIAComponent() = default;
  ~CIAComponent() override = default;

  virtual std::string GetComponentText();
  virtual int32_t SetLanguage(int32_t language);
  virtual int32_t GetAuxValue();
  // Stores `service` uncounted in the slot of `id`; -1 for a null service of a
  // known id. Ids without a slot store nothing and answer 0.
  virtual int32_t RegisterService(int32_t id, void* service, uintptr_t extra);
  virtual int32_t UnregisterService(int32_t id, uintptr_t extra);
  virtual int32_t Reserved1();
  virtual int32_t Reserved2(int32_t a, int32_t b);
  virtual int32_t GetLanguage();
  virtual int32_t SetAuxValue(int32_t value);
  virtual int32_t HandleCommand(std::string command);
  virtual int32_t SetAuxValue2(int32_t value);
  virtual bool GetOsVersionCode(OsVersionCode* code, int32_t* servicePack);
  virtual std::string GetMachineName();

  std::string m_strComponent;
  void* m_pService256 = nullptr;
  int32_t m_nReserved1 = 0;
  int32_t m_nReserved2 = 0;
  int32_t m_nReserved3 = 0;
  // 1 selects the Chinese display texts. Read on the file-event thread while
  // the host may set it, hence atomic.
  std::atomic<int32_t> m_nLanguage{0};
  int32_t m_nAuxValue = 0;
  int32_t m_nAuxValue2 = 0;
  void* m_pService512 = nullptr;
  void* m_pService768 = nullptr;
  void* m_pService1024 = nullptr;
  void* m_pService1280 = nullptr;
  void* m_pService1536 = nullptr;
  void* m_pService1792 = nullptr;
  void* m_pService2048 = nullptr;
  void* m_pService2304 = nullptr;
  void* m_pService4096 = nullptr;

 private:
  // The member that holds the service of `id`, or null for an id without one.
  void** ServiceSlot(int32_t id);
};
