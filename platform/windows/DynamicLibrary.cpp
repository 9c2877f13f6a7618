/*
 * Wraps LoadLibraryA, GetProcAddress and FreeLibrary so that an opened library is released with
 * its DynamicLibrary object, and finds the program's own directory.
 */
#include "platform/DynamicLibrary.h"

#include <windows.h>

#include "platform/windows/SystemMessage.h"

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
  // No error dialog boxes: a host that cannot load a module must say so and go on.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = LoadLibraryA(path.c_str());
  // Read before the error mode is restored, since a later system call could overwrite the code.
  const DWORD code = GetLastError();
  SetErrorMode(previous);
  if (!handle) {
    if (error) *error = SystemMessage(code);
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

DynamicLibrary::~DynamicLibrary() { FreeLibrary(static_cast<HMODULE>(m_handle)); }

void* DynamicLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

std::string ExecutableDirectory() {
  char buffer[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A length of MAX_PATH means the path was cut off, so the current directory is given instead of
  // a wrong one.
  if (length == 0 || length >= MAX_PATH) return ".\\";
  std::string path(buffer, length);
  // Either kind of slash ends the directory and is kept: C:\fomon\fomon.exe gives C:\fomon\.
  return path.substr(0, path.find_last_of("\\/") + 1);
}

std::string SharedLibraryFileName(const std::string& baseName) { return baseName + ".dll"; }

}  // namespace platform
