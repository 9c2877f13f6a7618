// What the module does when the system loads and unloads it: nothing but its
// registration in the class library's chain of extension modules.
#include "module/ModuleEntry.h"

#include "platform/LibraryEntry.h"

namespace {
ExtensionModuleRecord g_extensionModule;
}  // namespace

namespace platform {

bool OnModuleLoad(ModuleHandle instance) {
  if (!AfxInitExtensionModule(g_extensionModule, instance)) return false;
  new CDynLinkLibrary(g_extensionModule);  // owned by the chain from here on
  return true;
}

void OnModuleUnload() { AfxTermExtensionModule(g_extensionModule); }

}  // namespace platform

const ExtensionModuleRecord& ModuleExtensionRecord() { return g_extensionModule; }
