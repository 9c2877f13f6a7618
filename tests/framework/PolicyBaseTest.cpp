/*
 * Checks the state CPolicyBase keeps for a policy: parameters, identities, flags, the host pointer
 * and the two configuration lists. Parameters accumulate in the order added and are removed a
 * section at a time, while setting a configuration replaces the whole list. Configuration is
 * copied on the way in and out, so callers may change or drop their lists afterwards. The tests
 * compare such lists in depth with SameNodes, usually against a fresh SampleConfig.
 */
#include <gtest/gtest.h>

#include "framework/CPolicyBase.h"
#include "tests/support/FakeHost.h"
#include "tests/support/PolicyConfigBuilders.h"

namespace {

using testing_support::GroupNode;
using testing_support::ValueNode;

// Compares two lists in depth and in order, from nodes through child groups and records down to
// the entries.
bool SameNodes(const std::list<PolicyConfigNode>& a, const std::list<PolicyConfigNode>& b) {
  auto sameEntry = [](const PolicyParamEntry& x, const PolicyParamEntry& y) {
    return x.section == y.section && x.key == y.key && x.value == y.value;
  };
  auto sameRecord = [&](const PolicyParamRecord& x, const PolicyParamRecord& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameEntry);
  };
  auto sameNode = [&](const PolicyConfigNode& x, const PolicyConfigNode& y) {
    // The child counts must be compared before the loop below, which checks only the first
    // iterator against its end and would run past a shorter second container.
    if (x.section != y.section || x.key != y.key || x.value != y.value || x.kind != y.kind ||
        x.children.size() != y.children.size())
      return false;
    for (auto i = x.children.begin(), j = y.children.begin(); i != x.children.end(); ++i, ++j)
      if (i->first != j->first || !std::equal(i->second.begin(), i->second.end(), j->second.begin(),
                                              j->second.end(), sameRecord))
        return false;
    return true;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameNode);
}

// Builds a new list on every call, so a test can alter its own copy and still compare with the
// original content.
std::list<PolicyConfigNode> SampleConfig() {
  return {ValueNode("Account", "acct"),
          GroupNode("filelist",
                    {{{"", "file", "c:\\a.txt"}, {"", "rank", "1"}}, {{"", "file", "d:\\*.doc"}}})};
}

struct Base : CPolicyBase {};

// Pins the answers of an object that nobody has configured. ReservedG stands out with 1 where the
// other numeric calls give 0, and display strings are empty but never null for the indexes tried,
// including the negative one.
TEST(PolicyBase, FreshObjectAnswersTheFixedResults) {
  Base b;
  EXPECT_EQ(b.GetParam("s", "k"), "");
  for (int32_t index : {-1, 0, 4, 5, 1000}) {
    ASSERT_NE(b.GetDisplayString(index), nullptr);
    EXPECT_STREQ(b.GetDisplayString(index), "") << index;
  }
  EXPECT_EQ(b.ReservedB(3), "");
  EXPECT_EQ(b.ReservedG(), 1);
  EXPECT_EQ(b.QuerySupport("policy.win.monitor.fileoperation"), 0);
  EXPECT_EQ(b.done(""), 0);
  EXPECT_EQ(b.ReservedA(1, 2), 0);
  EXPECT_EQ(b.Exec(0), 0);
  EXPECT_EQ(b.ReservedC(), 0);
  EXPECT_EQ(b.ReservedD(), 0);
  EXPECT_EQ(b.ReservedE(9), 0);
  EXPECT_EQ(b.ReservedF("a", "b", "c", "d", "e"), 0);
  EXPECT_EQ(b.m_pHostServices.load(), nullptr);
  EXPECT_EQ(b.m_nMark, 0);
  EXPECT_FALSE(b.m_bSwitch);
  EXPECT_TRUE(b.m_lstParams.empty() && b.m_lstPolicyConfig.empty() && b.m_lstAuxConfig.empty());
}

// GetParam returns the oldest duplicate. GetParamList appends to the caller's list and returns its
// total size, not the number of matches: three held values plus two found give 5, and one held
// value with no match gives 1.
TEST(PolicyBase, DuplicateParametersAccumulateOldestFirst) {
  Base b;
  EXPECT_EQ(b.AddParam("s", "k", "1"), 0);
  EXPECT_EQ(b.AddParam("s", "k", "2"), 0);
  EXPECT_EQ(b.GetParam("s", "k"), "1");

  std::list<std::string> values;
  EXPECT_EQ(b.GetParamList("s", "k", values), 2);
  EXPECT_EQ(values, (std::list<std::string>{"1", "2"}));

  std::list<std::string> held{"x", "y", "z"};
  EXPECT_EQ(b.GetParamList("s", "k", held), 5);
  EXPECT_EQ(held, (std::list<std::string>{"x", "y", "z", "1", "2"}));

  std::list<std::string> none{"x"};
  EXPECT_EQ(b.GetParamList("s", "other", none), 1);
}

TEST(PolicyBase, ParameterSectionsAndKeysMatchCaseSensitively) {
  Base b;
  b.AddParam("s", "k", "1");
  EXPECT_EQ(b.GetParam("S", "k"), "");
  EXPECT_EQ(b.GetParam("s", "K"), "");
  EXPECT_EQ(b.GetParam("s ", "k"), "");
}

// The section appears first, and twice in a row at the end, so skipping an element after an erase
// would leave one behind. Removing an absent section also returns 0.
TEST(PolicyBase, RemoveParamsTakesEveryEntryOfTheSection) {
  Base b;
  for (const char* section : {"s", "t", "s", "s"}) b.AddParam(section, "k", section);
  EXPECT_EQ(b.RemoveParams("s"), 0);
  ASSERT_EQ(b.m_lstParams.size(), 1u);
  EXPECT_EQ(b.m_lstParams.front().section, "t");
  EXPECT_EQ(b.RemoveParams("s"), 0);
  EXPECT_EQ(b.m_lstParams.size(), 1u);
}

// Removing the entries keyed 2 and 4 must leave "135", which a removal that moves the last entry
// into the gap would not.
TEST(PolicyBase, RemoveParamsKeepsTheOrderOfTheRest) {
  Base b;
  b.AddParam("a", "1", "");
  b.AddParam("x", "2", "");
  b.AddParam("b", "3", "");
  b.AddParam("x", "4", "");
  b.AddParam("c", "5", "");
  b.RemoveParams("x");
  std::string keys;
  for (const auto& e : b.m_lstParams) keys += e.key;
  EXPECT_EQ(keys, "135");
}

// The host pointer is only stored, and passing null takes it away again.
TEST(PolicyBase, IdentitiesFlagsAndHost) {
  Base b;
  testing_support::FakeHost host;
  EXPECT_EQ(b.SetIdentity("id"), 0);
  EXPECT_EQ(b.SetIdentityPair("first", "second"), 0);
  EXPECT_EQ(b.SetSwitch(true), 0);
  b.Mark();
  EXPECT_EQ(b.SetHostServices(&host), 0);
  EXPECT_EQ(b.m_strIdentity, "id");
  EXPECT_EQ(b.m_strIdentityFirst, "first");
  EXPECT_EQ(b.m_strIdentitySecond, "second");
  EXPECT_TRUE(b.m_bSwitch);
  EXPECT_EQ(b.m_nMark, 1);
  EXPECT_EQ(b.m_pHostServices.load(), &host);
  EXPECT_EQ(b.SetHostServices(nullptr), 0);
  EXPECT_EQ(b.m_pHostServices.load(), nullptr);
  EXPECT_TRUE(host.Calls().empty()) << "the base never calls the host";
}

// A null section is stored as an empty one. RemoveParams(nullptr) finding and removing that entry
// is the proof, since GetParam would give "" either way.
TEST(PolicyBase, NullTextsCountAsEmpty) {
  Base b;
  EXPECT_EQ(b.SetIdentity(nullptr), 0);
  EXPECT_EQ(b.SetIdentityPair(nullptr, nullptr), 0);
  EXPECT_EQ(b.AddParam(nullptr, "k", nullptr), 0);
  EXPECT_EQ(b.GetParam("", "k"), "");
  EXPECT_EQ(b.GetParam(nullptr, nullptr), "");
  EXPECT_EQ(b.RemoveParams(nullptr), 0);
  EXPECT_TRUE(b.m_lstParams.empty());
}

// Changes reach both a top-level value and a nested record entry, so a copy sharing its children
// would be caught. The stale nodes in the output list must vanish, and clearing that list must not
// touch the stored one.
TEST(PolicyBase, ConfigurationIsCopiedInAndOut) {
  Base b;
  std::list<PolicyConfigNode> mine = SampleConfig();
  b.SetPolicyConfig(&mine);
  mine.front().value = "changed";
  mine.back().children["filelist"].front().front().value = "changed";
  EXPECT_TRUE(SameNodes(b.m_lstPolicyConfig, SampleConfig()));

  std::list<PolicyConfigNode> out{ValueNode("stale", "x"), ValueNode("stale2", "y")};
  b.GetPolicyConfig(&out);
  EXPECT_TRUE(SameNodes(out, SampleConfig()));
  out.clear();
  EXPECT_TRUE(SameNodes(b.m_lstPolicyConfig, SampleConfig()));
}

// The second list is shorter than the first, so any node left over from the first would show.
TEST(PolicyBase, SettingReplacesTheWholeList) {
  Base b;
  std::list<PolicyConfigNode> first = SampleConfig();
  std::list<PolicyConfigNode> second{ValueNode("only", "one")};
  b.SetAuxConfig(&first);
  b.SetAuxConfig(&second);
  EXPECT_TRUE(SameNodes(b.m_lstAuxConfig, second));
}

// Both lists get the same content, so a clear that reached the wrong list or both would be
// noticed.
TEST(PolicyBase, EachClearLeavesTheOtherListAlone) {
  Base b;
  std::list<PolicyConfigNode> config = SampleConfig();
  b.SetPolicyConfig(&config);
  b.SetAuxConfig(&config);
  b.ClearPolicyConfig();
  EXPECT_TRUE(b.m_lstPolicyConfig.empty());
  EXPECT_TRUE(SameNodes(b.m_lstAuxConfig, config));

  b.SetPolicyConfig(&config);
  b.ClearAuxConfig();
  EXPECT_TRUE(b.m_lstAuxConfig.empty());
  EXPECT_TRUE(SameNodes(b.m_lstPolicyConfig, config));
}

// Setting null is not a way to clear: the list set before survives. Use ClearPolicyConfig or
// ClearAuxConfig for that.
TEST(PolicyBase, NullListsAreIgnored) {
  Base b;
  std::list<PolicyConfigNode> config = SampleConfig();
  b.SetPolicyConfig(&config);
  b.SetPolicyConfig(nullptr);
  b.GetPolicyConfig(nullptr);
  b.SetAuxConfig(nullptr);
  b.GetAuxConfig(nullptr);
  EXPECT_TRUE(SameNodes(b.m_lstPolicyConfig, config));
  EXPECT_TRUE(b.m_lstAuxConfig.empty());
}

}  // namespace
