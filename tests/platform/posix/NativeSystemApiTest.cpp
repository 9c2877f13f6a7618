// The POSIX emulation of the Windows services the module probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/SystemApi.h"

namespace {

platform::ISystemApi& Native() { return platform::NativeSystemApi(); }

// Keeps what stands before the first dot, so "box.lan" gives "box". Without a dot, find returns
// npos and substr keeps the whole name. The zeroed last byte ends the text even if gethostname
// cuts it short.
std::string ShortHostName() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  std::string name = buffer;
  return name.substr(0, name.find('.'));
}

TEST(PosixSystemApi, ThereIsNoWindowsVersion) {
  OSVERSIONINFOEXA info{};
  // The size is filled in properly, so the refusal cannot be put down to a badly prepared record.
  info.dwOSVersionInfoSize = sizeof info;
  EXPECT_FALSE(Native().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)));
}

TEST(PosixSystemApi, NetBiosNameIsTheShortHostNameInCapitals) {
  char buffer[256] = {};
  // Goes in as the room in the buffer and comes back as the length of the name without its
  // terminator.
  DWORD size = sizeof buffer;
  ASSERT_TRUE(Native().GetComputerNameA(buffer, &size));
  std::string expected = ShortHostName().substr(0, MAX_COMPUTERNAME_LENGTH);
  // Only ASCII letters are raised, by arithmetic, so the locale plays no part and digits and
  // hyphens stay as they are.
  for (char& c : expected)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(size, expected.size());
}

TEST(PosixSystemApi, NameQueriesReportTheSizeNeededWhenTheBufferIsSmall) {
  char narrow[1] = {};
  DWORD size = 1;
  EXPECT_FALSE(Native().GetComputerNameA(narrow, &size));
  // On failure the size includes the terminator, unlike on success: the name "box" needs 4 here
  // but reports 3 when it fits.
  EXPECT_EQ(size, ShortHostName().substr(0, MAX_COMPUTERNAME_LENGTH).size() + 1);

  WCHAR wide[1] = {};
  size = 1;
  EXPECT_FALSE(Native().GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, wide, &size));
  // The domain part depends on the machine, so only a lower bound can be expected.
  EXPECT_GT(size, 1u);
}

TEST(PosixSystemApi, FullyQualifiedNameStartsWithTheHostName) {
  WCHAR wide[1024] = {};
  DWORD size = 1024;
  ASSERT_TRUE(Native().GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, wide, &size));
  std::string narrow;
  // Keeps the low byte of each character, which is enough for a host name in ASCII.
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
  // Filling the buffer with 'x' proves that the terminator checked below was written by the call
  // and was not there before.
  std::memset(out, 'x', sizeof out);
  const int written = Native().WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, out, sizeof out,
                                                   nullptr, nullptr);
  // With a length of -1 the input is read up to its terminator, which is converted and counted
  // too: "host-1" gives 7.
  ASSERT_EQ(written, static_cast<int>(c.utf8.size() + 1));
  EXPECT_EQ(std::string(out, c.utf8.size()), c.utf8);
  EXPECT_EQ(out[c.utf8.size()], '\0');
}

// The texts need one, two, three and four bytes a character. The last has half a surrogate pair,
// which becomes the three-byte replacement character while the "a" after it survives. Its expected
// literal is split because "\xBDa" would be read as one hex escape.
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
  // Four letters and the terminator need 5 bytes: a buffer of 3 gives 0, and a null buffer of size
  // 0 asks for the number.
  EXPECT_EQ(Native().WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, out, 3, nullptr, nullptr), 0);
  EXPECT_EQ(Native().WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, nullptr, 0, nullptr, nullptr), 5);
}

// A file that does not exist reads as an empty string, which is what the cases that write no file
// expect.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Debugger output goes nowhere, as on Windows without a debugger, unless
// FOMON_DEBUG_OUTPUT names standard error or a file to append to; a file it
// cannot open is told on standard error, with the text.
TEST(PosixSystemApi, DebuggerOutputGoesOnlyWhereTheVariableSays) {
  namespace fs = std::filesystem;
  // mkdtemp writes the name it made over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/fomon-debug-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string file = (dir / "debugger.txt").string();
  // The folder in between is never created, so opening this path has to fail.
  const std::string missing = (dir / "no-such-folder" / "debugger.txt").string();
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string onStderr;
    std::string inFile;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "", ""},
      {"empty", "", "", ""},
      {"stderr", "stderr", "one\ntwo\n", ""},
      {"a file, appended to", file, "", "one\ntwo\n"},
      {"a file that cannot be opened", missing,
       "FOMON_DEBUG_OUTPUT: cannot open " + missing + ": No such file or directory\none\n" +
           "FOMON_DEBUG_OUTPUT: cannot open " + missing + ": No such file or directory\ntwo\n",
       ""},
  };
  const char* before = std::getenv("FOMON_DEBUG_OUTPUT");
  // The value is copied because the pointer from getenv may no longer hold once setenv or unsetenv
  // has run.
  const std::optional<std::string> previous =
      before ? std::optional<std::string>(before) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable)
      setenv("FOMON_DEBUG_OUTPUT", c.variable->c_str(), 1);
    else
      unsetenv("FOMON_DEBUG_OUTPUT");
    testing::internal::CaptureStderr();
    Native().OutputDebugStringA("one\n");
    Native().OutputDebugStringA("two\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.onStderr);
    EXPECT_EQ(Contents(file), c.inFile);
    // Each case must start without the file, or its text would show in the next case. Removing a
    // file that is not there is no error.
    fs::remove(file);
  }
  if (previous)
    setenv("FOMON_DEBUG_OUTPUT", previous->c_str(), 1);
  else
    unsetenv("FOMON_DEBUG_OUTPUT");
  fs::remove_all(dir);
}

}  // namespace
