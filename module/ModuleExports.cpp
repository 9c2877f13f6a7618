// The three functions the host finds by name.
#include "module/ModuleExports.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "module/InterfaceDescriptor.h"
#include "module/ModuleInterface.h"
#include "platform/ComBase.h"
#include "policys/CPolicy.h"

extern "C" {

PLATFORM_EXPORT int32_t GetInterfaceList(const InterfaceDescriptor** out) {
  *out = &ModuleInterfaceDescriptor();
  return 1;
}

PLATFORM_EXPORT int32_t QuerySupportedCommand(std::string) { return -1; }

PLATFORM_EXPORT IPolicy* CreateObject(const char* name, ICommonControl** controlOut,
                                      uintptr_t* context) {
  if (std::strcmp(name, ModuleInterfaceDescriptor().interfaceName) != 0) return nullptr;
  auto* policy = new CPolicy;
  if (context) {
    // A null first word leaves the slot empty; the object is made all the same.
    policy->RegisterService(0x100, reinterpret_cast<void*>(context[0]), context[1]);
  }
  if (controlOut) *controlOut = policy->GetControlInterface();
  return policy->GetMainInterface();
}

}  // extern "C"
