#include <gtest/gtest.h>

#include "filemon/WatchPattern.h"

namespace {

struct MatchCase {
  const char* pattern;  // as the policy converts it
  const char* path;     // lower-cased, as the component matches it
  bool matches;
};

class WatchPatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(WatchPatternMatch, Case) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(WatchPattern(c.pattern).Matches(c.path), c.matches) << c.pattern << " ~ " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchPatternMatch,
    testing::Values(
        // "*" matches any run, separators included
        MatchCase{"c:\\windows\\.*\\.exe", "c:\\windows\\system32\\cmd.exe", true},
        MatchCase{"c:\\windows\\.*\\.exe", "c:\\windows\\cmd.exe", true},
        MatchCase{"c:\\windows\\.*\\.exe", "c:\\windows\\cmd.exe.bak", false},
        MatchCase{"c:\\windows\\.*\\.exe", "c:\\windowsx\\cmd.exe", false},
        MatchCase{"/srv/share/.*", "/srv/share/a/b/c", true},
        MatchCase{"/srv/share/.*", "/srv/share/", true},
        MatchCase{"/srv/share/.*", "/srv/share", false}, MatchCase{".*", "", true},
        MatchCase{".*", "/anything/at/all", true},
        // "\." is a dot; without a wildcard the text matches itself exactly
        MatchCase{"/data/.*\\.txt", "/data/notes.txt", true},
        MatchCase{"/data/.*\\.txt", "/data/notesxtxt", false},
        MatchCase{"c:\\boot.ini", "c:\\boot.ini", true},
        MatchCase{"c:\\boot.ini", "c:\\bootxini", false},
        MatchCase{"c:\\.hidden", "c:\\.hidden", true},  // no wildcard: "\." stays as written
        // a configured "a\*" became "a\.*": a backslash, then the wildcard
        MatchCase{"a\\.*", "a\\b", true}, MatchCase{"a\\.*", "a.b", false},
        // a configured "a.*" became "a\..*": a dot, then the wildcard
        MatchCase{"a\\..*", "a.txt", true}, MatchCase{"a\\..*", "ab", false},
        // several wildcards, and runs that must not overlap
        MatchCase{"/x/.*/y/.*\\.txt", "/x/1/y/2.txt", true},
        MatchCase{"/x/.*/y/.*\\.txt", "/x//y/.txt", true},
        MatchCase{"/x/.*/y/.*\\.txt", "/x/y/.txt", false}, MatchCase{"ab.*ba", "aba", false},
        MatchCase{"ab.*ba", "abba", true}, MatchCase{".*aab.*", "aaab", true},
        MatchCase{".*abab.*", "aababaab", true}, MatchCase{".*a.*b.*a", "xaybza", true},
        MatchCase{".*a.*b.*a", "xaybz", false}));

TEST(WatchPattern, LongPathsAgainstManyWildcardsStayLinear) {
  // A backtracking matcher takes exponential time here; this one reads each
  // byte a bounded number of times.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += ".*a";
  pattern += ".*b";
  const std::string path(200000, 'a');
  EXPECT_FALSE(WatchPattern(pattern).Matches(path));
  EXPECT_TRUE(WatchPattern(pattern).Matches(path + "b"));
}

TEST(WatchPattern, LiteralPrefixIsTheTextBeforeTheFirstWildcard) {
  EXPECT_EQ(WatchPattern("/srv/share/.*\\.doc").LiteralPrefix(), "/srv/share/");
  EXPECT_EQ(WatchPattern("/srv/a\\.b/c.*").LiteralPrefix(), "/srv/a.b/c");
  EXPECT_EQ(WatchPattern("/home/a.txt").LiteralPrefix(), "/home/a.txt");
  EXPECT_FALSE(WatchPattern("/home/a.txt").HasWildcard());
  EXPECT_EQ(WatchPattern(".*").LiteralPrefix(), "");
}

TEST(WatchPattern, LowerAsciiChangesOnlyLetters) {
  EXPECT_EQ(LowerAscii("/Home/ÄB-1.TXT"), "/home/Äb-1.txt");
}

}  // namespace
