// Loads a shared library by path and finds its symbols, naming each failure
// the way the system reports it.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace platform {

class DynamicLibrary {
 public:
  // Loads `path`. On failure returns null and sets `error` to the system's
  // reason.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path, std::string* error);

  // Unloads the library; every pointer obtained from it becomes invalid.
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of an exported symbol, or null when it is not exported.
  void* Symbol(const char* name) const;

  const std::string& Path() const { return m_path; }

 private:
  DynamicLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
  void* m_handle;
  std::string m_path;
};

// The folder that holds the running executable, with a trailing separator.
std::string ExecutableDirectory();

// The file name a shared library of this base name has on this system.
std::string SharedLibraryFileName(const std::string& baseName);

}  // namespace platform
