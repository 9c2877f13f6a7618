// The policy's main interface. Slot order is part of the binary interface.
// All operations after the three of IUnknown are plain virtual calls. The
// policy copies every list it is given and every list it hands out.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "framework/PolicyConfig.h"
#include "module/IHostServices.h"
#include "platform/ComBase.h"

struct IPolicy : public IUnknown {
  // QueryInterface yields this same pointer without a reference; AddRef and
  // Release count the object, and the last Release deletes it.

  // Kept uncounted; must stay valid until the policy is released.
  virtual int32_t SetHostServices(IHostServices* host) = 0;
  virtual int32_t Exec(int32_t value) = 0;
  virtual int32_t ReservedC() = 0;
  virtual int32_t ReservedD() = 0;
  virtual int32_t SetIdentity(const char* text) = 0;
  virtual int32_t SetIdentityPair(const char* first, const char* second) = 0;
  virtual int32_t RemoveParams(const char* section) = 0;
  virtual int32_t AddParam(const char* section, const char* key, const char* value) = 0;
  virtual int32_t ReservedG() = 0;
  virtual void Mark() = 0;
  virtual int32_t SetSwitch(bool flag) = 0;
  // Copies the caller's list in.
  virtual void SetPolicyConfig(const std::list<PolicyConfigNode>* nodes) = 0;
  virtual void SetAuxConfig(const std::list<PolicyConfigNode>* nodes) = 0;
  // Replaces the caller's list by a copy.
  virtual void GetPolicyConfig(std::list<PolicyConfigNode>* nodes) = 0;
  virtual void GetAuxConfig(std::list<PolicyConfigNode>* nodes) = 0;
  virtual void ClearPolicyConfig() = 0;
  virtual void ClearAuxConfig() = 0;
};
