// Loads a policy module and checks that it speaks the policy interface.
#pragma once

#include <memory>
#include <string>

#include "module/ModuleInterface.h"
#include "platform/DynamicLibrary.h"

enum class ModuleLoadFailure {
  kCannotLoad,      // the system refused the file
  kSymbolMissing,   // one of the three exports is absent
  kWrongInterface,  // the descriptor does not announce "IPolicy"
};

struct ModuleLoadError {
  ModuleLoadFailure kind;
  std::string message;  // names the file and what is wrong with it
};

class LoadedModule {
 public:
  // The loaded module, or null with `error` filled.
  static std::unique_ptr<LoadedModule> Load(const std::string& path, ModuleLoadError* error);

  // Where the module is expected when no path is given: beside the program,
  // else in lib/fomon beside its bin folder (an installation).
  static std::string DefaultPath();

  const InterfaceDescriptor& Descriptor() const { return *m_descriptor; }
  const std::string& Path() const { return m_library->Path(); }

  GetInterfaceListFn getInterfaceList = nullptr;
  QuerySupportedCommandFn querySupportedCommand = nullptr;
  CreateObjectFn createObject = nullptr;

 private:
  explicit LoadedModule(std::unique_ptr<platform::DynamicLibrary> library)
      : m_library(std::move(library)) {}
  std::unique_ptr<platform::DynamicLibrary> m_library;
  const InterfaceDescriptor* m_descriptor = nullptr;
};
