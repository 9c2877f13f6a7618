/*
 * Checks PolicyReport as a plain value: its starting values, how independent a copy is of its
 * source, and the order of its items. Two helpers turn its parts into something assertions can
 * handle: one flattens the item list into string pairs, the other reaches the common parameters by
 * index. Each test builds its own objects, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "report/PolicyReport.h"

namespace {

// Pairs of strings already compare and print in GoogleTest, so EXPECT_EQ needs no operator== on
// CNotifyInfo.
std::vector<std::pair<std::string, std::string>> Items(const PolicyReport& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CNotifyInfo& item : r.items) out.emplace_back(item.name, item.value);
  return out;
}

// `i` must be 0 to 8, as nothing checks it. The pointer array dies with the call, but the
// reference returned points into `p`.
const std::string& CommField(const PolicyCommParams& p, size_t i) {
  const std::string* fields[] = {&p.paramVersion, &p.account, &p.accountId, &p.orgId, &p.orgName,
                                 &p.userName,     &p.userId,  &p.authType,  &p.bsid};
  return *fields[i];
}

TEST(PolicyReport, FreshReportHasTheDefaults) {
  PolicyReport r;
  for (const std::string* text : {&r.category, &r.description, &r.policyContent, &r.auxText1,
                                  &r.rank, &r.auxText2, &r.auxText3, &r.auxText4, &r.auxText5})
    EXPECT_TRUE(text->empty());
  EXPECT_EQ(r.auxNumber1, 1);
  EXPECT_EQ(r.typeCode, 100);
  EXPECT_EQ(r.auxNumber2, 0);
  // The 9 must match the entries in CommField: a larger bound would read past its array.
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(CommField(r.commParams, i).empty()) << i;
  EXPECT_TRUE(r.items.empty());
}

TEST(PolicyReport, CopyIsDeepAndKeepsItemOrder) {
  PolicyReport source;
  source.category = "HARDWARE";
  source.typeCode = 101;
  source.commParams.account = "acct";
  source.items.emplace_back("checktime", "2026-12-22 10:00:00");
  source.items.emplace_back("FilePath", "c:\\a.txt");
  source.items.emplace_back("OperationName", "A");

  PolicyReport copy = source;
  EXPECT_EQ(Items(copy), Items(source));
  EXPECT_EQ(copy.category, "HARDWARE");
  EXPECT_EQ(copy.typeCode, 101);
  EXPECT_EQ(copy.commParams.account, "acct");

  // Equal contents would also pass if both shared storage, so the copy is changed and the source
  // read again.
  copy.items.front().value = "changed";
  copy.commParams.account = "other";
  EXPECT_EQ(source.items.front().value, "2026-12-22 10:00:00");
  EXPECT_EQ(source.commParams.account, "acct");
}

TEST(PolicyReport, ItemsOfTheSameNameAllStayInOrder) {
  PolicyReport r;
  r.items.emplace_back("FilePath", "first");
  r.items.emplace_back("FilePath", "second");
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(Items(r), (std::vector<std::pair<std::string, std::string>>{{"FilePath", "first"},
                                                                        {"FilePath", "second"}}));
}

TEST(PolicyReport, CopyTakenBeforeFillingKeepsEmptyCommonParameters) {
  PolicyReport source;
  PolicyReport early = source;
  source.commParams.orgName = "Org";
  source.commParams.bsid = "b-1";
  EXPECT_TRUE(early.commParams.orgName.empty());
  EXPECT_TRUE(early.commParams.bsid.empty());
}

TEST(NotifyInfo, StoresNameThenValueAndCopiesBoth) {
  CNotifyInfo item("FilePath", "c:\\x");
  CNotifyInfo copy(item);
  copy.value = "c:\\y";
  EXPECT_EQ(item.name, "FilePath");
  EXPECT_EQ(item.value, "c:\\x");
  EXPECT_EQ(copy.name, "FilePath");
}

}  // namespace
