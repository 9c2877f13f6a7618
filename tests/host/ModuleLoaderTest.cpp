// The loader names each way a module can fail to be a policy module.
#include <gtest/gtest.h>

#include "host/ModuleLoader.h"
#include "platform/DynamicLibrary.h"

namespace {

// The two parts are joined without a separator, so the directory has to end in one.
std::string BesideTests(const std::string& baseName) {
  return platform::ExecutableDirectory() + platform::SharedLibraryFileName(baseName);
}

// One way to fail: the module to load, the kind of error expected, and a text the message must
// contain besides the path.
struct FailureCase {
  const char* module;
  ModuleLoadFailure kind;
  const char* mentions;
};

class ModuleLoaderFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ModuleLoaderFailures, NamesTheFileAndTheFault) {
  const FailureCase& c = GetParam();
  const std::string path = BesideTests(c.module);
  ModuleLoadError error{};
  EXPECT_EQ(LoadedModule::Load(path, &error), nullptr);
  EXPECT_EQ(error.kind, c.kind);
  EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
  EXPECT_NE(error.message.find(c.mentions), std::string::npos) << error.message;
}

// The cases go step by step: no file to load, a library without the GetInterfaceList symbol, and a
// library whose interface is not the expected IPolicy.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModuleLoaderFailures,
    testing::Values(
        FailureCase{"no_such_module", ModuleLoadFailure::kCannotLoad, "cannot load"},
        FailureCase{"fixture_no_exports", ModuleLoadFailure::kSymbolMissing, "GetInterfaceList"},
        FailureCase{"fixture_wrong_interface", ModuleLoadFailure::kWrongInterface, "IPolicy"}));

// Needs the built policy module at DefaultPath. The interface name is a C string, so it is
// compared by its characters and not by address.
TEST(ModuleLoader, LoadsThePolicyModuleBesideTheProgram) {
  ModuleLoadError error{};
  auto module = LoadedModule::Load(LoadedModule::DefaultPath(), &error);
  ASSERT_NE(module, nullptr) << error.message;
  EXPECT_STREQ(module->Descriptor().interfaceName, "IPolicy");
  EXPECT_NE(module->createObject, nullptr);
}

}  // namespace
