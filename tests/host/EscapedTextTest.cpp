// Text from outside shown on a terminal or written as one line: what could
// move the cursor, change the terminal or forge a line is shown escaped.
#include <gtest/gtest.h>

#include "host/EscapedText.h"

namespace {

// The name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

// PrintToStringParamName prints the parameter through this operator, which yields the bare name.
std::ostream& operator<<(std::ostream& out, const EscapeCase& c) { return out << c.name; }

class EscapedTextShows : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedTextShows, ControlsAndBadBytesVisibly) {
  EXPECT_EQ(EscapedText(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapedTextShows,
    testing::Values(
        EscapeCase{"Plain", "/srv/a b.txt", "/srv/a b.txt"},
        EscapeCase{"PrintableUtf8Kept", "/srv/报告-ärger-\xF0\x9F\x98\x80",
                   "/srv/报告-ärger-\xF0\x9F\x98\x80"},
        EscapeCase{"TerminalTitleAndClear", "a\x1B]0;owned\x07\x1B[2Jb",
                   "a\\x1b]0;owned\\x07\\x1b[2Jb"},
        EscapeCase{"NewlineAndReturn", "a\r\nD /etc/shadow", "a\\x0d\\x0aD /etc/shadow"},
        EscapeCase{"TabNulDelete", std::string("a\tb\0c\x7F", 6), "a\\x09b\\x00c\\x7f"},
        EscapeCase{"BackslashDoubled", "a\\x1b", "a\\\\x1b"},
        EscapeCase{"NotUtf8", "a\xFF\xC3(\xE2\x82", "a\\xff\\xc3(\\xe2\\x82"},
        EscapeCase{"OverlongAndSurrogate", "\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        EscapeCase{"C1ControlSuchAsCsi",
                   "a\xC2\x9B"
                   "2Jb\xC2\x85",
                   "a\\u009b2Jb\\u0085"},
        // Reorders what follows it: "txt.exe" would read "exe.txt".
        EscapeCase{"BidiOverride", "a\xE2\x80\xAEtxt.exe", "a\\u202etxt.exe"},
        EscapeCase{"BidiIsolatesAndMarks", "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
                   "\\u2066\\u2069\\u200f\\u061c"},
        EscapeCase{"LineAndParagraphSeparators",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9",
                   "a\\u2028b\\u2029"}),
    testing::PrintToStringParamName());

}  // namespace
