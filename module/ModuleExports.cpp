// The three functions the host finds by name.
#include <cstdint>
#include <cstring>
#include <string>

#include "module/InterfaceDescriptor.h"
#include "module/ModuleInterface.h"
#include "platform/ComBase.h"

extern "C" {

PLATFORM_EXPORT int32_t GetInterfaceList(const InterfaceDescriptor** out) {
  *out = &ModuleInterfaceDescriptor();
  return 1;
}

PLATFORM_EXPORT int32_t QuerySupportedCommand(std::string) { return -1; }

PLATFORM_EXPORT IPolicy* CreateObject(const char* name, ICommonControl**, uintptr_t*) {
  if (std::strcmp(name, ModuleInterfaceDescriptor().interfaceName) != 0) return nullptr;
  // The policy object is not built yet: nothing to hand out.
  return nullptr;
}

}  // extern "C"
