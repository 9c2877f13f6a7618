// The root of every component: the reference count and the two operations
// that hand out the component's interfaces.
#pragma once

#include <cstdint>

#include "module/ICommonControl.h"
#include "platform/ComBase.h"

class CCommon {
 public:
  CCommon() = default;
  CCommon(const CCommon&) = delete;
  CCommon& operator=(const CCommon&) = delete;

  // The component's own interface, with one reference added.
  virtual IUnknown* GetMainInterface() = 0;
  // The control interface; holds no reference.
  virtual ICommonControl* GetControlInterface() = 0;
  virtual ~CCommon() = default;

  // Changed only by the main interface's AddRef and Release.
  int32_t m_nRefCount = 0;
};
