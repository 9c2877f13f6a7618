/*
 * Checks how CPolicyBase copies the common parameters of a policy into a PolicyReport. Each test
 * builds a "PolicyCommParam" group node, hands it over through SetPolicyConfig or SetAuxConfig,
 * calls FillCommonParams and then reads report.commParams. The configuration has to be in place
 * before the fill, because the report receives the values held at that moment. Keys are compared
 * exactly here, unlike the case-blind lookups of GetParamValue.
 */
#include <gtest/gtest.h>

#include "framework/CPolicyBase.h"
#include "tests/support/PolicyConfigBuilders.h"

namespace {

using namespace testing_support;

// Takes the nodes by value so that tests can write them in braces. The list dies when Configure
// returns, so this works only because SetPolicyConfig copies what the pointer refers to.
struct Base : CPolicyBase {
  void Configure(std::list<PolicyConfigNode> nodes) { SetPolicyConfig(&nodes); }
};

const PolicyParamRecord kAllNine = Record({{"PolicyParamVesion", "v1"},
                                           {"Account", "acct"},
                                           {"AccountID", "acct-id"},
                                           {"AuthType", "auth"},
                                           {"OrgID", "org-id"},
                                           {"OrgName", "Org"},
                                           {"UserID", "user-id"},
                                           {"UserName", "User"},
                                           {"Bsid", "bsid-1"}});

// Category and items are filled beforehand to show that the fill leaves them alone; typeCode is
// not set by the test and must still read 100.
TEST(CommonParams, AllNineKeysFillTheirFieldsAndNothingElse) {
  Base b;
  b.Configure({GroupNode("PolicyCommParam", {kAllNine})});
  PolicyReport report;
  report.category = "HARDWARE";
  report.items.emplace_back("FilePath", "c:\\a");
  b.FillCommonParams(report);
  const PolicyCommParams& p = report.commParams;
  EXPECT_EQ(p.paramVersion, "v1");
  EXPECT_EQ(p.account, "acct");
  EXPECT_EQ(p.accountId, "acct-id");
  EXPECT_EQ(p.orgId, "org-id");
  EXPECT_EQ(p.orgName, "Org");
  EXPECT_EQ(p.userName, "User");
  EXPECT_EQ(p.userId, "user-id");
  EXPECT_EQ(p.authType, "auth");
  EXPECT_EQ(p.bsid, "bsid-1");
  EXPECT_EQ(report.category, "HARDWARE");
  EXPECT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.typeCode, 100);
}

// Later entries overwrite earlier ones: "second" from the second record replaces "first", and
// inside the first record "o2" replaces "o1".
TEST(CommonParams, LastOccurrenceWinsAcrossRecordsAndWithinOne) {
  Base b;
  b.Configure({GroupNode("PolicyCommParam",
                         {Record({{"Account", "first"}, {"OrgName", "o1"}, {"OrgName", "o2"}}),
                          Record({{"Account", "second"}})})});
  PolicyReport report;
  b.FillCommonParams(report);
  EXPECT_EQ(report.commParams.account, "second");
  EXPECT_EQ(report.commParams.orgName, "o2");
}

// The near misses differ in case, a trailing blank, the last byte or the length. Presetting
// "before" tells an untouched field from a cleared one: account keeps it, while the matching
// OrgName entry overwrites it with its empty value.
TEST(CommonParams, KeysMatchExactly) {
  Base b;
  b.Configure({GroupNode("PolicyCommParam", {Record({{"account", "small"},
                                                     {"Account ", "blank"},
                                                     {"ACCOUNT", "caps"},
                                                     {"file", "x"},
                                                     {"rank", "1"},
                                                     {"AuthTypo", "last byte"},
                                                     {"AccountX", "longer"},
                                                     {"UserNam", "shorter"},
                                                     {"PolicyParamVesion2", "longest"},
                                                     {"OrgName", ""}})})});
  PolicyReport report;
  report.commParams.account = "before";
  report.commParams.orgName = "before";
  b.FillCommonParams(report);
  EXPECT_EQ(report.commParams.account, "before");
  EXPECT_EQ(report.commParams.orgName, "") << "an empty value is a value";
  EXPECT_EQ(report.commParams.userId, "");
  EXPECT_EQ(report.commParams.authType, "");
  EXPECT_EQ(report.commParams.accountId, "");
  EXPECT_EQ(report.commParams.userName, "");
  EXPECT_EQ(report.commParams.paramVersion, "");
}

// The same group placed in the auxiliary list must have no effect on the report.
TEST(CommonParams, OnlyThePolicyConfigurationCounts) {
  Base b;
  std::list<PolicyConfigNode> aux{GroupNode("PolicyCommParam", {kAllNine})};
  b.SetAuxConfig(&aux);
  PolicyReport report;
  b.FillCommonParams(report);
  EXPECT_EQ(report.commParams.account, "");
  EXPECT_EQ(report.commParams.bsid, "");
}

// The first report keeps "old" after the configuration changes, so a filled report does not follow
// later updates.
TEST(CommonParams, ReplacedConfigurationShowsInTheNextReport) {
  Base b;
  b.Configure({GroupNode("PolicyCommParam", {Record({{"Account", "old"}})})});
  PolicyReport first, second;
  b.FillCommonParams(first);
  b.Configure({GroupNode("PolicyCommParam", {Record({{"Account", "new"}})})});
  b.FillCommonParams(second);
  EXPECT_EQ(first.commParams.account, "old");
  EXPECT_EQ(second.commParams.account, "new");
}

}  // namespace
