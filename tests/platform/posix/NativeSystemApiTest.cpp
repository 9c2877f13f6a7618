// The POSIX emulation of the Windows services the module probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/SystemApi.h"

namespace {

platform::ISystemApi& Native() { return platform::NativeSystemApi(); }

std::string ShortHostName() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  std::string name = buffer;
  return name.substr(0, name.find('.'));
}

TEST(PosixSystemApi, ThereIsNoWindowsVersion) {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof info;
  EXPECT_FALSE(Native().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)));
}

TEST(PosixSystemApi, NetBiosNameIsTheShortHostNameInCapitals) {
  char buffer[256] = {};
  DWORD size = sizeof buffer;
  ASSERT_TRUE(Native().GetComputerNameA(buffer, &size));
  std::string expected = ShortHostName().substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : expected)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(size, expected.size());
}

TEST(PosixSystemApi, NameQueriesReportTheSizeNeededWhenTheBufferIsSmall) {
  char narrow[1] = {};
  DWORD size = 1;
  EXPECT_FALSE(Native().GetComputerNameA(narrow, &size));
  EXPECT_EQ(size, ShortHostName().substr(0, MAX_COMPUTERNAME_LENGTH).size() + 1);

  WCHAR wide[1] = {};
  size = 1;
  EXPECT_FALSE(Native().GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, wide, &size));
  EXPECT_GT(size, 1u);
}

TEST(PosixSystemApi, FullyQualifiedNameStartsWithTheHostName) {
  WCHAR wide[1024] = {};
  DWORD size = 1024;
  ASSERT_TRUE(Native().GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, wide, &size));
  std::string narrow;
  for (DWORD i = 0; i < size; ++i) narrow.push_back(static_cast<char>(wide[i]));
  EXPECT_EQ(narrow.substr(0, narrow.find('.')), ShortHostName());
}

struct Conversion {
  std::u16string wide;
  std::string utf8;
};

class PosixWideToAnsi : public testing::TestWithParam<Conversion> {};

TEST_P(PosixWideToAnsi, TheAnsiCodePageIsUtf8) {
  const Conversion& c = GetParam();
  char out[64];
  std::memset(out, 'x', sizeof out);
  const int written = Native().WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, out, sizeof out,
                                                   nullptr, nullptr);
  ASSERT_EQ(written, static_cast<int>(c.utf8.size() + 1));
  EXPECT_EQ(std::string(out, c.utf8.size()), c.utf8);
  EXPECT_EQ(out[c.utf8.size()], '\0');
}

INSTANTIATE_TEST_SUITE_P(Texts, PosixWideToAnsi,
                         testing::Values(Conversion{u"", ""}, Conversion{u"host-1", "host-1"},
                                         Conversion{u"h\u00e9te", "h\xC3\xA9te"},
                                         Conversion{u"\u76d1\u89c6", "\xE7\x9B\x91\xE8\xA7\x86"},
                                         Conversion{u"\U0001F600", "\xF0\x9F\x98\x80"},
                                         Conversion{std::u16string(1, char16_t(0xD800)) + u"a",
                                                    "\xEF\xBF\xBD"
                                                    "a"}));

TEST(PosixWideToAnsi, TooSmallABufferFailsAndASizeQueryAnswersTheNeed) {
  char out[3] = {};
  EXPECT_EQ(Native().WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, out, 3, nullptr, nullptr), 0);
  EXPECT_EQ(Native().WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, nullptr, 0, nullptr, nullptr), 5);
}

}  // namespace
