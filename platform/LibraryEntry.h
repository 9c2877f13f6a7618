// The load and unload notifications of a shared library. The build links an
// OS-specific entry point into the module (DllMain on Windows, a library
// constructor and destructor elsewhere) that calls these two functions, which
// the module implements.
#pragma once

#include "platform/ExtensionModule.h"

namespace platform {

// Process attach. False fails the load where the system allows it.
bool OnModuleLoad(ModuleHandle instance);

// Process detach.
void OnModuleUnload();

}  // namespace platform
