/*
 * Checks the upper-casing helper and the lookups CPolicyBase offers over its two configuration
 * lists. Value lookups and GetParamValue ignore the case of ASCII letters, while group names in
 * record lookups must match exactly. Both kinds of lookup take the first match and filter on the
 * node kind. The forms bound to the policy or auxiliary list go through the virtual general
 * lookups, so overriding those changes all four.
 */
#include <gtest/gtest.h>

#include "framework/CPolicyBase.h"
#include "framework/StringToUpper.h"
#include "tests/support/PolicyConfigBuilders.h"

namespace {

using namespace testing_support;

struct Base : CPolicyBase {};

TEST(StringToUpper, OnlyTheLettersAToZChange) {
  struct Case {
    std::string in, out;
  };
  // The literals are split before "a" because a hex escape would otherwise swallow that letter as
  // another hex digit. The last case gives its length explicitly so that the text after the NUL
  // byte is kept.
  for (const Case& c : {Case{"account", "ACCOUNT"}, Case{"MiXeD09", "MIXED09"},
                        Case{"c:\\a b\\x-y_z.~", "C:\\A B\\X-Y_Z.~"},
                        Case{"\xE4\xB8\xAD"
                             "a\x80\xFF",
                             "\xE4\xB8\xAD"
                             "A\x80\xFF"},
                        Case{"\xE0\xE9", "\xE0\xE9"},  // Latin-1 small letters stay
                        Case{"", ""}, Case{std::string("a\0b", 3), std::string("A\0B", 3)}}) {
    std::string text = c.in;
    StringToUpper(text);
    EXPECT_EQ(text, c.out);
  }
}

// Asking for "rank" meets "Rank" with 3 before "RANK" with 4, so record order decides. A trailing
// blank in the requested key is not trimmed.
TEST(ConfigLookups, ParamValueKeysMatchWithoutCase) {
  Base b;
  const PolicyParamRecord record = Record({{"file", "c:\\x"}, {"Rank", "3"}, {"RANK", "4"}});
  EXPECT_EQ(b.GetParamValue("FILE", record), "c:\\x");
  EXPECT_EQ(b.GetParamValue("file", record), "c:\\x");
  EXPECT_EQ(b.GetParamValue("rank", record), "3") << "the earlier of two spellings wins";
  EXPECT_EQ(b.GetParamValue("operate", record), "");
  EXPECT_EQ(b.GetParamValue("file ", record), "");
}

TEST(ConfigLookups, MissingKeyAndEmptyValueLookTheSame) {
  Base b;
  EXPECT_EQ(b.GetParamValue("operate", Record({{"file", "x"}})), "");
  EXPECT_EQ(b.GetParamValue("operate", Record({{"operate", ""}})), "");
}

// The keys differ only in their second byte, 0x89 against 0xA9, which are the capital and small
// forms of one accented letter in UTF-8. Case folding stops at ASCII, so they stay different.
TEST(ConfigLookups, KeysDifferingInBytesAboveAsciiNeverMatch) {
  Base b;
  EXPECT_EQ(b.GetParamValue("\xC3\x89t\xC3\xA9", Record({{"\xC3\xA9t\xC3\xA9", "v"}})), "");
}

// The group and the kind 2 node carry the same key and stand first, so only their kind can rule
// them out. Of the two value nodes left, the earlier one answers.
TEST(ConfigLookups, ValueLookupSkipsGroupAndOtherNodes) {
  Base b;
  PolicyConfigNode group = GroupNode("x", {});
  group.key = "Account";
  group.value = "from group";
  PolicyConfigNode other = ValueNode("Account", "from kind 2");
  other.kind = 2;
  std::list<PolicyConfigNode> nodes{group, other, ValueNode("Account", "value"),
                                    ValueNode("ACCOUNT", "later")};
  b.SetPolicyConfig(&nodes);
  EXPECT_EQ(b.GetPolicyConfigValue("account"), "value");
  EXPECT_EQ(b.GetPolicyConfigValue("aCCouNT"), "value");
  EXPECT_EQ(b.GetAuxConfigValue("Account"), "");
  EXPECT_EQ(b.GetPolicyConfigValue("Missing"), "");
}

// The first two nodes hold a matching child group, but their kind excludes them. The result is the
// number of records delivered, and the miss on "FILELIST" also empties the list filled by the call
// before.
TEST(ConfigLookups, RecordLookupSkipsValueNodesAndMatchesNamesExactly) {
  Base b;
  PolicyConfigNode valueWithChildren = GroupNode("filelist", {Rule("wrong")});
  valueWithChildren.kind = kPolicyConfigValueNode;
  PolicyConfigNode kind2 = GroupNode("filelist", {Rule("wrong")}, 2);
  std::list<PolicyConfigNode> nodes{valueWithChildren, kind2,
                                    GroupNode("filelist", {Rule("a"), Rule("b")})};
  b.SetPolicyConfig(&nodes);
  std::list<PolicyParamRecord> out;
  EXPECT_EQ(b.GetPolicyConfigRecords("filelist", out), 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(b.GetParamValue("file", out.front()), "a");
  EXPECT_EQ(b.GetPolicyConfigRecords("FILELIST", out), 0);
  EXPECT_TRUE(out.empty());
}

// The empty "filelist" group ends the search with 0 records, hiding the later group that has one.
TEST(ConfigLookups, FirstGroupHoldingTheNameWinsEvenWhenEmpty) {
  Base b;
  std::list<PolicyConfigNode> nodes{GroupNode("other", {Rule("x")}), GroupNode("filelist", {}),
                                    GroupNode("filelist", {Rule("a")})};
  b.SetPolicyConfig(&nodes);
  std::list<PolicyParamRecord> out{Rule("stale")};
  EXPECT_EQ(b.GetPolicyConfigRecords("filelist", out), 0);
  EXPECT_TRUE(out.empty());

  // Removes the empty group, the second node. The list has to be set again because the base works
  // on its own copy.
  nodes.erase(std::next(nodes.begin()));
  b.SetPolicyConfig(&nodes);
  EXPECT_EQ(b.GetPolicyConfigRecords("filelist", out), 1);
}

// The output list is replaced, not appended to, even when nothing is found. This differs from
// GetParamList, which adds to what the caller holds.
TEST(ConfigLookups, RecordLookupEmptiesTheCallersListFirst) {
  Base b;
  std::list<PolicyParamRecord> out{Rule("stale"), Rule("stale")};
  EXPECT_EQ(b.GetPolicyConfigRecords("filelist", out), 0);
  EXPECT_TRUE(out.empty());
  out.push_back(Rule("stale"));
  std::list<PolicyConfigNode> nodes{GroupNode("filelist", {Rule("a")})};
  b.SetAuxConfig(&nodes);
  EXPECT_EQ(b.GetAuxConfigRecords("filelist", out), 1);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(b.GetPolicyConfigRecords("filelist", out), 0) << "the policy configuration is empty";
}

// Both overrides return results that empty lists could not produce, which proves that the bound
// forms dispatch virtually.
TEST(ConfigLookups, BoundFormsGoThroughTheGeneralLookups) {
  struct Overriding : CPolicyBase {
    std::string GetConfigValue(const std::string&, const std::list<PolicyConfigNode>&) override {
      return "overridden";
    }
    int32_t GetConfigRecords(const std::string&, std::list<PolicyParamRecord>& out,
                             const std::list<PolicyConfigNode>&) override {
      out.assign(3, PolicyParamRecord{});
      return 3;
    }
  } b;
  std::list<PolicyParamRecord> out;
  EXPECT_EQ(b.GetPolicyConfigValue("k"), "overridden");
  EXPECT_EQ(b.GetAuxConfigValue("k"), "overridden");
  EXPECT_EQ(b.GetPolicyConfigRecords("n", out), 3);
  EXPECT_EQ(b.GetAuxConfigRecords("n", out), 3);
}

}  // namespace
