// The Windows services the module probes, as the running system answers.
#include <gtest/gtest.h>

#include <string>

#include "platform/SystemApi.h"

namespace {

platform::ISystemApi& Native() { return platform::NativeSystemApi(); }

TEST(WindowsSystemApi, TheExtendedVersionRecordIsGiven) {
  OSVERSIONINFOEXA info{};
  // GetVersionExA reads this field to tell the extended record from the short one, so it must be
  // set before the call.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(Native().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)));
  EXPECT_EQ(info.dwPlatformId, 2u);
  EXPECT_GE(info.dwMajorVersion, 5u);
}

TEST(WindowsSystemApi, ComputerNamesAreGiven) {
  WCHAR wide[1024] = {};
  DWORD size = 1024;
  ASSERT_TRUE(Native().GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, wide, &size));
  EXPECT_GT(size, 0u);
  char narrow[256] = {};
  // The size was overwritten by the call before, so it must be set to the room in this buffer. On
  // return it is the length without the terminator.
  size = sizeof narrow;
  ASSERT_TRUE(Native().GetComputerNameA(narrow, &size));
  EXPECT_EQ(std::string(narrow).size(), size);
}

}  // namespace
