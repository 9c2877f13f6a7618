// The built module, loaded from disk and driven only through its exports.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "host/ModuleLoader.h"
#include "platform/TextEncoding.h"

namespace {

class ModuleBoundary : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ModuleLoadError error;
    module = LoadedModule::Load(LoadedModule::DefaultPath(), &error).release();
    ASSERT_NE(module, nullptr) << error.message;
  }
  static void TearDownTestSuite() {
    delete module;
    module = nullptr;
  }
  static LoadedModule* module;
};

LoadedModule* ModuleBoundary::module = nullptr;

TEST_F(ModuleBoundary, GetInterfaceListHandsOutTheSameTableEveryTime) {
  const InterfaceDescriptor* first = nullptr;
  const InterfaceDescriptor* second = nullptr;
  EXPECT_EQ(module->getInterfaceList(&first), 1);
  EXPECT_EQ(module->getInterfaceList(&second), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
}

TEST_F(ModuleBoundary, DescriptorEntries) {
  const InterfaceDescriptor& d = module->Descriptor();
  EXPECT_STREQ(d.interfaceName, "IPolicy");
  EXPECT_STREQ(d.version, "1.0.0.0");
  EXPECT_EQ(d.reserved, nullptr);
  EXPECT_STREQ(d.identifier, "{61998000-AF6E-4BE2-AE69-2BB2C2C68E87}");
  EXPECT_STREQ(d.description, "Quelvar Brelt Security Policy.");
}

TEST_F(ModuleBoundary, AuthorIsAShortGbkText) {
  const char* author = module->Descriptor().author;
  ASSERT_NE(author, nullptr);
  const auto decoded = platform::CodePageToUtf8(author, platform::kCodePageGbk);
  ASSERT_TRUE(decoded.has_value()) << "author is not valid GBK";
  EXPECT_EQ(*decoded,
            "\xE7\xBB\x88\xE7\xAB\xAF\xE5\xAE\x89\xE5\x85\xA8"
            "\xE7\xA0\x94\xE5\x8F\x91\xE7\xBB\x84");  // 终端安全研发组
}

TEST_F(ModuleBoundary, BuildDateHasTheCompilerDateShape) {
  const char* date = module->Descriptor().buildDate;
  ASSERT_NE(date, nullptr);
  static const std::regex shape(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4}");
  EXPECT_TRUE(std::regex_match(date, shape)) << '"' << date << '"';
}

TEST_F(ModuleBoundary, NoCommandIsSupported) {
  for (const char* command : {"", "x", "policy.win.monitor.fileoperation", "IPolicy"})
    EXPECT_EQ(module->querySupportedCommand(command), -1) << '"' << command << '"';
}

TEST_F(ModuleBoundary, CreateObjectRefusesEveryOtherNameAndLeavesControlOutAlone) {
  for (const char* name :
       {"ipolicy", "IPOLICY", "IPolicy ", " IPolicy", "", "IPolic", "IPolicyX"}) {
    auto* sentinel = reinterpret_cast<ICommonControl*>(static_cast<uintptr_t>(0x5A5A));
    ICommonControl* control = sentinel;
    uintptr_t context[2] = {0x1234, 0x5678};
    EXPECT_EQ(module->createObject(name, &control, context), nullptr) << '"' << name << '"';
    EXPECT_EQ(control, sentinel) << '"' << name << '"';
  }
}

}  // namespace
