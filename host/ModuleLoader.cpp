/*
 * Loads a policy module in stages, each needed by the next: open the library, resolve its three
 * exports, then call one of them for the descriptor and compare the interface name. A failing
 * stage fills the error with its own kind and returns null, so a caller gets either a fully
 * checked module or none.
 */
#include "host/ModuleLoader.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

template <typename Fn>
bool Resolve(const platform::DynamicLibrary& library, const char* name, Fn* out,
             ModuleLoadError* error) {
  *out = reinterpret_cast<Fn>(library.Symbol(name));
  if (*out) return true;
  *error = {ModuleLoadFailure::kSymbolMissing,
            library.Path() + ": the module does not export " + name};
  return false;
}

}  // namespace

std::string LoadedModule::DefaultPath() {
  // Both candidates are joined by plain concatenation, so this text has to end with a separator.
  const std::string folder = platform::ExecutableDirectory();
  const std::string name = platform::SharedLibraryFileName(kModuleBaseName);
  // Beside the program in a build; where an installation puts it
  // (lib/fomon beside bin) when it is not there.
  const std::string beside = folder + name;
  std::error_code ignored;
  if (std::filesystem::exists(beside, ignored)) return beside;
  const std::string installed = folder + "../lib/fomon/" + name;
  // With neither file present the path beside the program is returned, so a failed load names that
  // one.
  return std::filesystem::exists(installed, ignored)
             ? std::filesystem::path(installed).lexically_normal().string()
             : beside;
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, ModuleLoadError* error) {
  ModuleLoadError ignored;
  if (!error) error = &ignored;

  std::string reason;
  auto library = platform::DynamicLibrary::Open(path, &reason);
  if (!library) {
    *error = {ModuleLoadFailure::kCannotLoad, path + ": cannot load the module: " + reason};
    return nullptr;
  }
  // make_unique cannot reach the private constructor. The module now owns the library, so each
  // early return below destroys both.
  std::unique_ptr<LoadedModule> module(new LoadedModule(std::move(library)));
  const platform::DynamicLibrary& lib = *module->m_library;
  if (!Resolve(lib, kGetInterfaceListName, &module->getInterfaceList, error) ||
      !Resolve(lib, kQuerySupportedCommandName, &module->querySupportedCommand, error) ||
      !Resolve(lib, kCreateObjectName, &module->createObject, error))
    return nullptr;

  const InterfaceDescriptor* descriptor = nullptr;
  const int32_t count = module->getInterfaceList(&descriptor);
  if (count != 1 || !descriptor || !descriptor->interfaceName ||
      std::strcmp(descriptor->interfaceName, "IPolicy") != 0) {
    *error = {ModuleLoadFailure::kWrongInterface,
              path + ": the module does not offer the interface IPolicy"};
    return nullptr;
  }
  // Kept as a pointer, not copied, and set only after the checks, since Descriptor() dereferences
  // it unconditionally.
  module->m_descriptor = descriptor;
  return module;
}
