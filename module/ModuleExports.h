// The module's three exports, as the module itself declares them.
#pragma once

#include <cstdint>
#include <string>

#include "module/ModuleInterface.h"
#include "platform/ComBase.h"

extern "C" {
PLATFORM_EXPORT int32_t GetInterfaceList(const InterfaceDescriptor** out);
PLATFORM_EXPORT int32_t QuerySupportedCommand(std::string command);
PLATFORM_EXPORT IPolicy* CreateObject(const char* name, ICommonControl** controlOut,
                                      uintptr_t* context);
}
