// The policy's control interface. Slot order is part of the binary interface.
// All operations after the three of IUnknown are plain virtual calls.
// Texts by value are copies the callee owns; results are the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComBase.h"

// The running Windows release: 100 to 111, -1 when undetermined.
using OsVersionCode = int32_t;

struct ICommonControl : public IUnknown {
  // QueryInterface yields this same pointer; AddRef and Release hold no
  // reference and return the current count: the pointer is valid only while
  // the host holds the policy through IPolicy.

  virtual int32_t QuerySupport(std::string id) = 0;  // 200: the policy's own id
  virtual int32_t done(std::string text) = 0;        // stops the policy
  virtual int32_t ReservedA(int32_t a, int32_t b) = 0;
  virtual int32_t GetAuxValue() = 0;
  virtual std::string ReservedB(int32_t a) = 0;
  virtual std::string GetComponentText() = 0;
  virtual int32_t SetLanguage(int32_t language) = 0;  // 1: Chinese texts
  // Stores `service` unchanged (never counted, called or freed).
  virtual int32_t RegisterService(int32_t id, void* service, uintptr_t extra) = 0;
  virtual int32_t UnregisterService(int32_t id, uintptr_t extra) = 0;
  virtual int32_t HandleCommand(std::string command) = 0;
  virtual int32_t SetAuxValue2(int32_t value) = 0;
  // Both outputs are the caller's; false when the system gives no version.
  virtual bool GetOsVersionCode(OsVersionCode* code, int32_t* servicePack) = 0;
  virtual std::string GetMachineName() = 0;
};
