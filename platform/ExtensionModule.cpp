/*
 * Keeps one process-wide linked list of extension-module entries behind a mutex. Loading fills the
 * module's record first, then constructs an entry that puts itself at the head; unloading takes
 * the record's entries out and deletes them. That order is the caller's to keep, because the
 * entry's constructor does not check the record.
 */
#include "platform/ExtensionModule.h"

#include <mutex>

namespace {

// Guards the chain: modules load and unload on whatever thread the host uses.
std::mutex& ChainMutex() {
  static std::mutex mutex;
  return mutex;
}

CDynLinkLibrary* g_pChainHead = nullptr;

}  // namespace

bool AfxInitExtensionModule(ExtensionModuleRecord& record, platform::ModuleHandle instance) {
  if (!instance) return false;
  std::lock_guard lock(ChainMutex());
  if (record.initialized) return true;
  record.instance = instance;
  record.initialized = true;
  return true;
}

CDynLinkLibrary::CDynLinkLibrary(ExtensionModuleRecord& record) : m_pRecord(&record) {
  std::lock_guard lock(ChainMutex());
  m_pNextDLL = g_pChainHead;
  g_pChainHead = this;
}

CDynLinkLibrary::~CDynLinkLibrary() = default;

void AfxTermExtensionModule(ExtensionModuleRecord& record) {
  CDynLinkLibrary* removed = nullptr;
  {
    std::lock_guard lock(ChainMutex());
    // `link` addresses the pointer that leads to the entry, so removing the head needs no special
    // case. After a removal it stays put, because that pointer now leads to the next untested
    // entry.
    for (CDynLinkLibrary** link = &g_pChainHead; *link;) {
      CDynLinkLibrary* entry = *link;
      if (entry->m_pRecord == &record) {
        *link = entry->m_pNextDLL;
        entry->m_pNextDLL = removed;
        removed = entry;
      } else {
        link = &entry->m_pNextDLL;
      }
    }
    record.initialized = false;
    record.instance = nullptr;
  }
  // Deleted outside the lock: a destructor may itself touch the chain.
  while (removed) {
    // Read before the delete, which takes the field with it.
    CDynLinkLibrary* next = removed->m_pNextDLL;
    delete removed;
    removed = next;
  }
}

namespace platform {

size_t LinkedLibraryCount(const ExtensionModuleRecord* record) {
  std::lock_guard lock(ChainMutex());
  size_t count = 0;
  for (const CDynLinkLibrary* entry = g_pChainHead; entry; entry = entry->NextInChain())
    if (!record || &entry->Record() == record) ++count;
  return count;
}

}  // namespace platform
