/*
 * Covers the way from configured file patterns to the ordered rule list: converting a pattern,
 * comparing two, sorting a list and loading rules from the configuration. The comparison is not a
 * consistent ordering, so the result depends on the sorting algorithm as well as on the rules. For
 * that reason a model of the merge sort is kept here, and SortWatchRules must agree with it for
 * every list length tried. Loading converts and appends but does not sort.
 */
#include <gtest/gtest.h>

#include "policys/CPolicy.h"
#include "policys/WatchRules.h"
#include "tests/support/FakeSystemApi.h"
#include "tests/support/PolicyConfigBuilders.h"

namespace {

using namespace testing_support;

// Only the path is filled; the other five fields stay empty.
std::list<FileMonRecord> Rules(std::initializer_list<const char*> paths) {
  std::list<FileMonRecord> rules;
  for (const char* path : paths) rules.push_back({path, "", "", "", "", ""});
  return rules;
}

std::vector<std::string> Paths(const std::list<FileMonRecord>& rules) {
  std::vector<std::string> out;
  for (const FileMonRecord& rule : rules) out.push_back(rule.path);
  return out;
}

std::vector<std::string> Sorted(std::initializer_list<const char*> paths) {
  std::list<FileMonRecord> rules = Rules(paths);
  SortWatchRules(rules);
  return Paths(rules);
}

struct Conversion {
  const char* file;
  const char* pattern;
};

class PatternConversion : public testing::TestWithParam<Conversion> {};

TEST_P(PatternConversion, AsTheComponentReadsIt) {
  EXPECT_EQ(ConvertWatchPattern(GetParam().file), GetParam().pattern);
}

// Surrounding white space goes, letters become lower case and each "*" becomes ".*". Dots are
// escaped only in a pattern that holds a "*": "C:\Windows\*.EXE" gives "c:\windows\.*\.exe", but
// "C:\Boot.ini" keeps its plain dot. The dot that a "*" brings in is not escaped, and backslashes
// are not doubled.
INSTANTIATE_TEST_SUITE_P(
    Examples, PatternConversion,
    testing::Values(Conversion{"C:\\Windows\\*.EXE", "c:\\windows\\.*\\.exe"},
                    Conversion{"D:\\Data\\Report.doc ", "d:\\data\\report.doc"},
                    Conversion{"*", ".*"}, Conversion{"c:\\a.b\\*", "c:\\a\\.b\\.*"},
                    Conversion{"  C:\\Temp\\*.Log\t ", "c:\\temp\\.*\\.log"},
                    Conversion{"C:\\Boot.ini", "c:\\boot.ini"},
                    Conversion{"c:\\a?b\\*", "c:\\a?b\\.*"},  // "?" is no wildcard
                    Conversion{"**", ".*.*"}, Conversion{"", ""}, Conversion{" \r\n\v\f\t", ""},
                    Conversion{"\xE4\xB8\xAD\\A*", "\xE4\xB8\xAD\\a.*"}));

TEST(PatternConversion, TrailBytesOfDoubleByteCharactersAreNotLetters) {
  FakeSystemApi system;
  // With these lead bytes, the "A" after 0x81 and the "Z" after 0x82 belong to the character
  // before them and keep their case, while "B.TXT" is lowered.
  system.leadBytes = {0x81, 0x82};
  ScopedSystemApi installed(system);
  // 0x81 0x41 is one double-byte character whose trail byte reads as "A".
  EXPECT_EQ(ConvertWatchPattern("C:\\\x81"
                                "A\x82Z\\B.TXT"),
            "c:\\\x81"
            "A\x82Z\\b.txt");
  // The literal is split because a hex escape takes in every hex digit that follows, and "A" is
  // one.
  EXPECT_EQ(ConvertWatchPattern("\x83"
                                "A"),
            "\x83"
            "a")
      << "0x83 leads nothing here";
}

// The comparison gives -1 when the first pattern goes before the second and 1 when it does not;
// equal patterns also give 1, never 0.
struct Ordering {
  const char* first;
  const char* second;
  int compare;  // ComparePatterns(first, second)
  std::vector<std::string> sorted;
};

class WorkedOrderings : public testing::TestWithParam<Ordering> {};

TEST_P(WorkedOrderings, CompareAndSort) {
  const Ordering& o = GetParam();
  EXPECT_EQ(ComparePatterns(o.first, o.second), o.compare);
  EXPECT_EQ(Sorted({o.first, o.second}), o.sorted);
}

// Every row compares as 1, so the sorted column tells the cases apart. In the first two rows
// neither pattern goes before the other and the given order stays; in the other six the second
// goes before the first and they swap. For the lone "*" row, the stars stand at offsets 4 and 9,
// and the pattern with the earlier star sorts last.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkedOrderings,
    testing::Values(
        // same length, same first byte: neither before the other
        Ordering{"c:\\temp\\a.txt", "c:\\temp\\b.txt", 1, {"c:\\temp\\a.txt", "c:\\temp\\b.txt"}},
        // equal keys
        Ordering{"c:\\temp\\a.txt", "c:\\temp\\a.doc", 1, {"c:\\temp\\a.txt", "c:\\temp\\a.doc"}},
        // the shorter key ends first, no shared "*"
        Ordering{"c:\\temp\\a.txt", "c:\\temp\\.*", 1, {"c:\\temp\\.*", "c:\\temp\\a.txt"}},
        Ordering{
            "c:\\temp\\.*\\.txt", "c:\\temp\\a.txt", 1, {"c:\\temp\\a.txt", "c:\\temp\\.*\\.txt"}},
        // the first lone "*" decides
        Ordering{
            "c:\\.*\\x\\.doc", "c:\\temp\\.*\\.txt", 1, {"c:\\temp\\.*\\.txt", "c:\\.*\\x\\.doc"}},
        // a shared "*" puts the longer key first
        Ordering{"c:\\.*\\a\\.txt", "c:\\.*\\ab\\.txt", 1, {"c:\\.*\\ab\\.txt", "c:\\.*\\a\\.txt"}},
        // same length: the smaller first byte
        Ordering{"e:\\x.txt", "c:\\y.txt", 1, {"c:\\y.txt", "e:\\x.txt"}},
        // an empty key against a longer one
        Ordering{"d:\\data\\report.doc", ".*", 1, {".*", "d:\\data\\report.doc"}}));

// The rules ending in a bare ".*" come ahead of the plain files, and those with a "*" further
// inside come last. a.txt and b.txt keep their given order, as neither goes before the other.
TEST(RuleOrder, SevenRuleExample) {
  EXPECT_EQ(
      Sorted({"c:\\temp\\a.txt", "c:\\temp\\.*\\.txt", "c:\\temp\\.*", "d:\\data\\report.doc", ".*",
              "c:\\temp\\b.txt", "c:\\.*\\x\\.doc"}),
      (std::vector<std::string>{".*", "c:\\temp\\.*", "c:\\temp\\a.txt", "c:\\temp\\b.txt",
                                "d:\\data\\report.doc", "c:\\temp\\.*\\.txt", "c:\\.*\\x\\.doc"}));
}

// Each pattern claims to go before the other, so the sort swaps the pair whichever way it is
// given. Standard sorting functions require an ordering without such pairs, so std::list::sort
// cannot simply replace SortWatchRules.
TEST(RuleOrder, EmptyKeyAgainstAOneByteKeyCountsAsBeforeBothWays) {
  EXPECT_EQ(ComparePatterns(".*", "a.txt"), -1);
  EXPECT_EQ(ComparePatterns("a.txt", ".*"), -1);
  EXPECT_EQ(Sorted({".*", "a.txt"}), (std::vector<std::string>{"a.txt", ".*"}));
  EXPECT_EQ(Sorted({"a.txt", ".*"}), (std::vector<std::string>{".*", "a.txt"}));
}

// An empty pattern goes before a longer one, but not before ".*" or another empty one.
TEST(RuleOrder, EmptyPatterns) {
  EXPECT_EQ(ComparePatterns("", "c:\\x.txt"), -1);
  EXPECT_EQ(ComparePatterns("", ".*"), 1);
  EXPECT_EQ(ComparePatterns("", ""), 1);
}

TEST(RuleOrder, APatternEndsAtAZeroByte) {
  // Found by fuzzing: what follows a zero byte takes no part in the order.
  EXPECT_EQ(ComparePatterns("", std::string("\0c", 2)), 1);
  // The explicit length 6 keeps the zero byte and the ".c" after it in the string; built from the
  // bare literal, it would already end at "a.b" and the check would prove nothing.
  EXPECT_EQ(ComparePatterns(std::string("a.b\0.c", 6), "a.x"), ComparePatterns("a.b", "a.x"));
}

// If a pattern went before itself, merging would reverse rules with equal patterns.
TEST(RuleOrder, APatternIsNotBeforeItself) {
  for (const char* p : {"", ".*", "c:\\temp\\a.txt", "c:\\.*\\x\\.doc", "*"}) {
    EXPECT_EQ(ComparePatterns(p, p), 1) << p;
    EXPECT_FALSE(PatternBefore({p, "", "", "", "", ""}, {p, "", "", "", "", ""})) << p;
  }
}

// Of the 40 rules, 26 share one pattern and 14 have their own. The number is stored in both
// operation and rank, so fields mixed between rules show up, and the seen list reveals a rule that
// was lost or doubled.
TEST(RuleOrder, SortKeepsEveryRuleWithItsFields) {
  std::list<FileMonRecord> rules;
  for (int i = 0; i < 40; ++i)
    rules.push_back({i % 3 ? "c:\\temp\\.*" : "c:\\x" + std::to_string(i) + ".txt", "",
                     std::to_string(i), "rank" + std::to_string(i), "", ""});
  SortWatchRules(rules);
  ASSERT_EQ(rules.size(), 40u);
  std::vector<bool> seen(40);
  for (const FileMonRecord& r : rules) {
    const int i = std::stoi(r.operation);
    EXPECT_EQ(r.rank, "rank" + std::to_string(i));
    seen[i] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 40);
  std::list<FileMonRecord> one = Rules({"c:\\only.txt"});
  SortWatchRules(one);
  EXPECT_EQ(Paths(one), std::vector<std::string>{"c:\\only.txt"});
  std::list<FileMonRecord> none;
  SortWatchRules(none);
  EXPECT_TRUE(none.empty());
}

// Each rule's number (kept in its operation field), in list order: rules with
// equal patterns stay told apart.
std::vector<std::string> Numbers(const std::list<FileMonRecord>& rules) {
  std::vector<std::string> out;
  for (const FileMonRecord& rule : rules) out.push_back(rule.operation);
  return out;
}

// The bin merge sort as the rule order defines it, on a list of runs: the
// sort must give its order for every count of rules, whatever the bits of
// the count (each set bit leaves a run for the final pass).
std::vector<std::string> ModelSort(std::list<FileMonRecord> rules) {
  // Merges two sorted runs into the first and leaves the second empty. The later run supplies the
  // next rule only if that rule goes before the earlier run's front, so ties keep their order. The
  // argument order matters, because some pairs go before each other both ways.
  const auto merge = [](std::list<FileMonRecord>& earlier, std::list<FileMonRecord>& later) {
    std::list<FileMonRecord> out;
    while (!earlier.empty() && !later.empty()) {
      auto& from = PatternBefore(later.front(), earlier.front()) ? later : earlier;
      out.splice(out.end(), from, from.begin());
    }
    out.splice(out.end(), earlier);
    out.splice(out.end(), later);
    earlier.swap(out);
  };
  // Works like a binary counter: bins[n] is either empty or holds a sorted run of 2^n rules. Six
  // rules end up as a run of two in bins[1] and a run of four in bins[2].
  std::vector<std::list<FileMonRecord>> bins;
  while (!rules.empty()) {
    std::list<FileMonRecord> carry;
    carry.splice(carry.end(), rules, rules.begin());
    size_t bin = 0;
    for (; bin < bins.size() && !bins[bin].empty(); ++bin) {
      // The bin was filled before the carry, so it is the earlier run. The swap then moves the
      // doubled run into the carry and leaves the bin empty for the next round.
      merge(bins[bin], carry);
      carry.swap(bins[bin]);
    }
    if (bin == bins.size()) bins.emplace_back();
    bins[bin].swap(carry);
  }
  // Higher bins hold older rules, so each is passed as the earlier run and gathers everything
  // below it. The last bin ends up with the whole list.
  for (size_t bin = 1; bin < bins.size(); ++bin) merge(bins[bin], bins[bin - 1]);
  return bins.empty() ? std::vector<std::string>{} : Numbers(bins.back());
}

TEST(RuleOrder, EveryCountOfRulesSortsAsTheBinsDo) {
  // Patterns whose order is no strict weak order: stars at shared and lone
  // positions, equal lengths, empty keys, one-byte keys.
  const char* const patterns[] = {".*",
                                  "a.txt",
                                  "c:\\temp\\.*",
                                  "c:\\temp\\a.txt",
                                  "c:\\.*\\ab\\.txt",
                                  "c:\\.*\\a\\.txt",
                                  "e:\\x.txt",
                                  "c:\\y.txt",
                                  "",
                                  "d:\\.*\\.*\\x",
                                  "c:\\temp\\b.txt",
                                  "*.*",
                                  "c:\\temp\\.*\\.txt",
                                  "b",
                                  "c:\\.*\\x\\.doc"};
  // A fixed seed gives the same lists on every run, so a failing count can be repeated.
  uint32_t seed = 12345;
  // Going past 64 makes the carry run through six full bins into a seventh.
  for (size_t count = 0; count <= 70; ++count) {
    std::list<FileMonRecord> rules;
    for (size_t i = 0; i < count; ++i) {
      // Unsigned arithmetic wraps by definition. The pattern is picked from the upper bits, as the
      // low bits of such a generator repeat after a short period.
      seed = seed * 1103515245 + 12345;
      rules.push_back(
          {patterns[(seed >> 16) % std::size(patterns)], "", std::to_string(i), "", "", ""});
    }
    const std::vector<std::string> expected = ModelSort(rules);
    std::list<FileMonRecord> sorted = rules;
    SortWatchRules(sorted);
    EXPECT_EQ(Numbers(sorted), expected) << count << " rules";
  }
}

class LoadWatchRules : public testing::Test {
 protected:
  void Configure(std::list<PolicyConfigNode> nodes) { policy.SetPolicyConfig(&nodes); }
  CPolicy policy;
};

// Item names match in any letter case, an unknown item is ignored and a record without a file
// still counts. The rules stay in configuration order, as sorting is a separate step.
TEST_F(LoadWatchRules, OneRulePerRecordInConfigurationOrder) {
  Configure({GroupNode(
      "filelist",
      {Record({{"FILE", " C:\\Temp\\*.Log "}, {"Operate", "A,D"}, {"RANK", "3"}, {"other", "x"}}),
       Record({{"operate", "E"}}), Rule("D:\\B.TXT", "", "")})});
  std::list<FileMonRecord> rules;
  EXPECT_EQ(policy.LoadWatchRules(rules), 0);
  ASSERT_EQ(rules.size(), 3u);
  const FileMonRecord& first = rules.front();
  EXPECT_EQ(first.path, "c:\\temp\\.*\\.log");
  EXPECT_EQ(first.operation, "A,D");
  EXPECT_EQ(first.rank, "3");
  EXPECT_TRUE(first.time.empty() && first.extra1.empty() && first.extra2.empty());
  EXPECT_EQ(std::next(rules.begin())->path, "") << "a record without a file still gives a rule";
  EXPECT_EQ(std::next(rules.begin())->operation, "E");
  EXPECT_EQ(rules.back().path, "d:\\b.txt");
}

// Loading does not clear the list, so a caller that wants only the new rules must empty it first.
TEST_F(LoadWatchRules, AppendsToWhatTheListHeld) {
  Configure({GroupNode("filelist", {Rule("c:\\a.txt")})});
  std::list<FileMonRecord> rules = Rules({"kept"});
  policy.LoadWatchRules(rules);
  EXPECT_EQ(Paths(rules), (std::vector<std::string>{"kept", "c:\\a.txt"}));
}

// Unlike item names, the group name is case-sensitive: "FileList" is not "filelist". The result is
// still 0, so the return value does not tell whether any rules were found.
TEST_F(LoadWatchRules, NoFilelistLeavesTheListAlone) {
  Configure({GroupNode("FileList", {Rule("c:\\a.txt")})});
  std::list<FileMonRecord> rules = Rules({"kept"});
  EXPECT_EQ(policy.LoadWatchRules(rules), 0);
  EXPECT_EQ(Paths(rules), std::vector<std::string>{"kept"});
}

}  // namespace
