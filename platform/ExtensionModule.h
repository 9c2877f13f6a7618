// A small class-library layer for extension modules: each extension module
// keeps one record, initialises it at load, links a CDynLinkLibrary into the
// process's chain of extension modules and ends its registration at unload.
// The same code serves Windows (where mingw ships no class library) and POSIX.
#pragma once

#include <cstddef>

namespace platform {
using ModuleHandle = void*;  // the module's instance handle (HINSTANCE on Windows)
}  // namespace platform

// One per extension module, static in that module.
struct ExtensionModuleRecord {
  bool initialized = false;
  platform::ModuleHandle instance = nullptr;
};

// Records the module's instance handle. Fails for a null handle; succeeds
// without change for a record that is already initialised.
bool AfxInitExtensionModule(ExtensionModuleRecord& record, platform::ModuleHandle instance);

// Unlinks and deletes every CDynLinkLibrary of this record, leaving the other
// modules' entries in place, and marks the record uninitialised.
void AfxTermExtensionModule(ExtensionModuleRecord& record);

// A module's entry in the chain. Construct it with new: the constructor links
// it in, and from then on the chain owns it and deletes it at
// AfxTermExtensionModule. The record must outlive it.
class CDynLinkLibrary {
 public:
  explicit CDynLinkLibrary(ExtensionModuleRecord& record);
  virtual ~CDynLinkLibrary();
  CDynLinkLibrary(const CDynLinkLibrary&) = delete;
  CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;

  const ExtensionModuleRecord& Record() const { return *m_pRecord; }
  const CDynLinkLibrary* NextInChain() const { return m_pNextDLL; }

 private:
  friend void AfxTermExtensionModule(ExtensionModuleRecord&);
  ExtensionModuleRecord* m_pRecord;
  CDynLinkLibrary* m_pNextDLL = nullptr;
};

namespace platform {
// How many chain entries belong to `record` (to every record when null).
size_t LinkedLibraryCount(const ExtensionModuleRecord* record = nullptr);
}  // namespace platform
