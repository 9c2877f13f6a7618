// What a valid configuration's rules still cannot do: each said with the
// rule's position, the same for `fomon check` and `fomon run`.
#include <gtest/gtest.h>

#include <map>

#include "host/RuleWarnings.h"

namespace {

// Each rule lists its file pattern, then its operations, then a third text that none of the
// expected warnings depends on.
struct WarningCase {
  const char* name;
  std::vector<WatchRuleConfig> rules;
  std::vector<std::string> warnings;
};

// PrintToStringParamName builds the test's name from this output, so each name must be unique in
// its suite and hold only letters, digits and underscores.
std::ostream& operator<<(std::ostream& out, const WarningCase& c) { return out << c.name; }

// Folders on pseudo file systems, as the probe of a Linux machine finds them.
std::optional<std::string> FakeProbe(const std::string& folder) {
  static const std::map<std::string, std::string> kinds = {
      {"/proc", "proc"}, {"/proc/sys", "proc"}, {"/sys/kernel", "sysfs"}};
  const auto found = kinds.find(folder);
  if (found == kinds.end()) return std::nullopt;
  return found->second;
}

class RuleWarningsSay : public testing::TestWithParam<WarningCase> {};

TEST_P(RuleWarningsSay, WhatEachRuleCannotDoWithItsPosition) {
  HostConfig config;
  config.rules = GetParam().rules;
  // Compares the whole list, so an extra warning or another order fails too.
  EXPECT_EQ(RuleWarnings(config, FakeProbe), GetParam().warnings);
}

constexpr const char* kKnown = " (known: A, D, E, C, R or Add, Delete, Modify, Copy, Rename)";

// The text counts rules from 1 and the JSON pointer from 0, so the second rule is "rule 2
// (/rules/1/...)". With "A,Q" only Q is lost and the rule still reports; with no known operation
// left the warning adds that it never reports. An empty operation list gives no warning. When one
// rule has both faults, the file's comes before the operation's.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleWarningsSay,
    testing::Values(
        WarningCase{"NoneForRulesThatCanReport",
                    {{"/srv/*", "A,D", "1"}, {"/srv/x.txt", "", ""}, {"/*", "add rename", ""}},
                    {}},
        WarningCase{"UnknownLetterNamedAsWritten",
                    {{"/srv/*", "A", "1"}, {"/srv/x/*", "A,Q", "2"}},
                    {std::string("rule 2 (/rules/1/operate): unknown operation \"Q\"") + kKnown +
                     " admits nothing"}},
        WarningCase{"NoKnownOperationAtAll",
                    {{"/srv/*", "Move, copy2", "1"}},
                    {std::string("rule 1 (/rules/0/operate): unknown operations \"Move\", "
                                 "\"copy2\"") +
                     kKnown + " admit nothing; the rule never reports"}},
        WarningCase{"RootOnAPseudoFileSystem",
                    {{"/srv/*", "", ""}, {"/proc/*", "", ""}, {"/sys/kernel/*.txt", "", ""}},
                    {"rule 2 (/rules/1/file): /proc is on a proc pseudo file system, which the "
                     "file monitor does not watch; the rule never reports",
                     "rule 3 (/rules/2/file): /sys/kernel is on a sysfs pseudo file system, which "
                     "the file monitor does not watch; the rule never reports"}},
        WarningCase{"PathOnAPseudoFileSystem",
                    {{"/proc/sys/kernel_version", "E", ""}},
                    {"rule 1 (/rules/0/file): /proc/sys is on a proc pseudo file system, which "
                     "the file monitor does not watch; the rule never reports"}},
        WarningCase{"BothInOneRule",
                    {{"/proc/*", "x", ""}},
                    {"rule 1 (/rules/0/file): /proc is on a proc pseudo file system, which the "
                     "file monitor does not watch; the rule never reports",
                     std::string("rule 1 (/rules/0/operate): unknown operation \"x\"") + kKnown +
                         " admits nothing; the rule never reports"}}),
    testing::PrintToStringParamName());

}  // namespace
