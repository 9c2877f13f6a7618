// A POSIX shared library has no entry function; a constructor and destructor
// run at load and unload instead. A constructor cannot refuse the load, so a
// failed attach is reported on the debugger output and the module stays
// unregistered.
#include "platform/LibraryEntry.h"

#include <dlfcn.h>

#include "platform/SystemApi.h"

namespace {

platform::ModuleHandle ThisModule() {
  Dl_info info{};
  static const int anchor = 0;
  return dladdr(&anchor, &info) ? info.dli_fbase : nullptr;
}

__attribute__((constructor)) void LoadModule() {
  if (!platform::OnModuleLoad(ThisModule()))
    platform::CurrentSystemApi().OutputDebugStringA("extension module initialisation failed\n");
}

__attribute__((destructor)) void UnloadModule() { platform::OnModuleUnload(); }

}  // namespace
