// The version resource, read back from the built DLL by the system.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/ModuleLoader.h"

namespace {

// Each test gets its own copy of the whole version block, read in SetUp. VerQueryValueA hands back
// pointers into that block, so data must not be resized while such a pointer is in use.
class VersionResource : public testing::Test {
 protected:
  void SetUp() override {
    const std::string path = LoadedModule::DefaultPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests never
    // query an empty block.
    ASSERT_GT(size, 0u) << "no version resource in " << path;
    data.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));
  }

  // Looks a string up under the first language and code page pair the resource lists: 0x0409 with
  // 0x04b0 would give the key \StringFileInfo\040904b0\FileVersion. A failed lookup returns a
  // bracketed text, so the comparison fails readably.
  std::string Text(const std::string& name) {
    struct Translation {
      WORD language, codePage;
    }* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation))
      return "(no translation)";
    char key[128];
    snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
             translation->codePage, name.c_str());
    char* value = nullptr;
    if (!VerQueryValueA(data.data(), key, reinterpret_cast<void**>(&value), &length))
      return "(missing)";
    return value;
  }

  std::vector<char> data;
};

TEST_F(VersionResource, NumericVersionsAre1_0_0_1) {
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length));
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  // The high word is the major and the low word the minor number, so 0x00010000 with 0x00000001
  // reads 1.0.0.1.
  EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(info->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(info->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(info->dwProductVersionLS, 0x00000001u);
}

TEST_F(VersionResource, TextEntries) {
  EXPECT_EQ(Text("FileVersion"), "1, 3, 0, 0");
  EXPECT_EQ(Text("ProductVersion"), "1, 3, 0, 0");
  EXPECT_EQ(Text("InternalName"), "FileMonitor");
  EXPECT_EQ(Text("OriginalFilename"), "FileMonitor.DLL");
}

}  // namespace
