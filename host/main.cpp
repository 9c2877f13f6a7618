// fomon: the agent host. For now it loads the policy module and describes it.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/ModuleLoader.h"
#include "platform/TextEncoding.h"

namespace {

void PrintEntry(const char* label, const char* text) {
  std::printf("  %-15s %s\n", label, text ? text : "(none)");
}

int Describe(const std::string& path) {
  ModuleLoadError error;
  auto module = LoadedModule::Load(path, &error);
  if (!module) {
    std::fprintf(stderr, "fomon: %s\n", error.message.c_str());
    return 1;
  }
  const InterfaceDescriptor& d = module->Descriptor();
  std::printf("module %s\n", module->Path().c_str());
  PrintEntry("interface", d.interfaceName);
  PrintEntry("version", d.version);
  PrintEntry("reserved", d.reserved);
  PrintEntry("identifier", d.identifier);
  PrintEntry("description", d.description);
  const auto author =
      d.author ? platform::CodePageToUtf8(d.author, platform::kCodePageGbk) : std::nullopt;
  PrintEntry("author", author ? author->c_str() : "(not valid GBK)");
  PrintEntry("build date", d.buildDate);
  std::printf("  %-15s %d\n", "commands", module->querySupportedCommand(std::string()));

  ICommonControl* control = nullptr;
  IPolicy* policy = module->createObject(d.interfaceName, &control, nullptr);
  if (!policy || !control) {
    std::fprintf(stderr, "fomon: %s: CreateObject(\"%s\") made no object\n", path.c_str(),
                 d.interfaceName);
    return 1;
  }
  const char* policyId = "policy.win.monitor.fileoperation";
  std::printf("  %-15s %s -> %d\n", "QuerySupport", policyId, control->QuerySupport(policyId));
  policy->Release();
  return 0;
}

void Usage() { std::fprintf(stderr, "usage: fomon describe [MODULE]\n"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "describe") != 0 || argc > 3) {
    Usage();
    return 2;
  }
  return Describe(argc == 3 ? argv[2] : LoadedModule::DefaultPath());
}
