/*
 * Wraps dlopen, dlsym and dlclose so that an opened library is released with its DynamicLibrary
 * object, and finds the program's own directory through /proc.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
  // Clears any older error, so that the text read after a failed dlopen belongs to that call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) {
      const char* reason = dlerror();
      *error = reason ? reason : "unknown error";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

DynamicLibrary::~DynamicLibrary() { dlclose(m_handle); }

void* DynamicLibrary::Symbol(const char* name) const { return dlsym(m_handle, name); }

std::string ExecutableDirectory() {
  char buffer[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "./";
  std::string path(buffer, static_cast<size_t>(length));
  // The slash is kept, so a file name can be appended directly: /usr/bin/fomon gives /usr/bin/.
  return path.substr(0, path.rfind('/') + 1);
}

std::string SharedLibraryFileName(const std::string& baseName) { return baseName + ".so"; }

}  // namespace platform
