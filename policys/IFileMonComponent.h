// The file-monitor component as the policy sees it. The host lends it; the
// policy never counts or releases it.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"
#include "policys/FileMonRecord.h"

// Called once per file event, on a thread of the component. The record is the
// component's and valid during the call only; the callee may overwrite `time`.
using FileMonEventCallback = void (*)(FileMonRecord* event);

struct IFileMonComponent : public IUnknown {
  // Starts watching with `config`, which stays the caller's (the component
  // may keep the pointer for as long as the caller's object lives).
  virtual int32_t Start(FileMonEventCallback callback, FileMonConfig* config) = 0;
  // Code 2 ends monitoring.
  virtual int32_t Control(int32_t code) = 0;
};
