/*
 * Passes load and unload on to the module's hooks; FALSE on process attach makes Windows refuse
 * the load.
 */
#include <windows.h>

#include "platform/LibraryEntry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: return platform::OnModuleLoad(instance) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH: platform::OnModuleUnload(); return TRUE;
    default:  // thread attach and detach need nothing
      return TRUE;
  }
}
