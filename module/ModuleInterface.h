// What a host needs to load the module: the interface descriptor and the
// shapes and names of the three exported functions (C linkage, undecorated).
#pragma once

#include <cstdint>
#include <string>

#include "module/ICommonControl.h"
#include "module/IPolicy.h"

// Read in place; static and unchanging while the module is loaded.
struct InterfaceDescriptor {
  const char* interfaceName;  // the name CreateObject accepts
  const char* version;
  const char* reserved;    // null
  const char* identifier;  // GUID in registry form, with braces
  const char* description;
  const char* author;     // GBK
  const char* buildDate;  // "Mmm dd yyyy", day padded with a blank
};

// Stores the descriptor's address in *out and returns 1.
using GetInterfaceListFn = int32_t (*)(const InterfaceDescriptor** out);
// Always -1: the module supports no commands.
using QuerySupportedCommandFn = int32_t (*)(std::string command);
// A new object's IPolicy with one reference the caller owns, or null.
// *controlOut, when given, receives its ICommonControl (no reference).
// context, when given, points at two words: a service and its extra word.
using CreateObjectFn = IPolicy* (*)(const char* name, ICommonControl** controlOut,
                                    uintptr_t* context);

inline constexpr const char kGetInterfaceListName[] = "GetInterfaceList";
inline constexpr const char kQuerySupportedCommandName[] = "QuerySupportedCommand";
inline constexpr const char kCreateObjectName[] = "CreateObject";
inline constexpr const char kModuleBaseName[] = "MonitorFileOperation";
