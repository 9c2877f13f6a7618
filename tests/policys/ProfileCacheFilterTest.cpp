/*
 * Tests which reports IsProfileCachePath drops as local application data. The folder it looks for
 * depends on the Windows version, so each case installs a fake system with a chosen version code
 * before asking the policy. The path is taken from the report's FilePath item, and a second test
 * covers reports with several such items or none.
 */
#include <gtest/gtest.h>

#include "policys/CPolicy.h"
#include "tests/support/FakeSystemApi.h"

namespace {

struct FilterCase {
  int osCode;
  const char* path;
  bool dropped;
};

class ProfileCacheFilter : public testing::TestWithParam<FilterCase> {};

// FilePath stands between two other items, so it has to be found by name and not by position.
PolicyReport ReportFor(const char* path) {
  PolicyReport report;
  report.items.emplace_back("checktime", "2026-12-22 10:00:00");
  report.items.emplace_back("FilePath", path);
  report.items.emplace_back("OperationName", "A");
  return report;
}

TEST_P(ProfileCacheFilter, DropsOnlyLocalApplicationData) {
  const FilterCase& c = GetParam();
  testing_support::FakeSystemApi system;
  system.SetOsVersionCode(c.osCode);
  // Must be in place before the policy is asked for the version; otherwise the machine running the
  // test would decide the result.
  testing_support::ScopedSystemApi installed(system);
  CPolicy policy;
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  policy.GetOsVersionCode(&code, &servicePack);
  ASSERT_EQ(code, c.osCode) << "fake system set up wrongly";
  EXPECT_EQ(policy.IsProfileCachePath(ReportFor(c.path)), c.dropped) << c.path;
}

// Codes 108, 109 and 111 go with "AppData\Local", codes 106 and -1 with "Local Settings"; the
// other system's folder is kept. Every dropped path holds its text before the last backslash,
// which is why "AppData\Local" as the final name is kept while "AppData\LocalData\d.txt" is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileCacheFilter,
    testing::Values(
        FilterCase{109, "C:\\Users\\U1\\AppData\\Local\\Temp\\a.tmp", true},
        FilterCase{108, "C:\\Users\\U1\\AppData\\LocalLow\\b.dat", true},
        FilterCase{109, "C:\\Users\\U1\\AppData\\Local", false},  // the folder itself
        FilterCase{109, "C:\\Users\\U1\\AppData\\Roaming\\c.ini", false},
        FilterCase{109, "D:\\Copies\\AppData\\LocalData\\d.txt", true},  // substring, not folder
        FilterCase{106, "C:\\Documents and Settings\\U1\\Local Settings\\Temp\\e.tmp", true},
        FilterCase{106, "C:\\Documents and Settings\\U1\\My Documents\\f.doc", false},
        FilterCase{109, "C:\\Documents and Settings\\U1\\Local Settings\\Temp\\e.tmp", false},
        FilterCase{106, "C:\\Users\\U1\\AppData\\Local\\Temp\\a.tmp", false},
        FilterCase{-1, "C:\\Documents and Settings\\U1\\Local Settings\\Temp\\e.tmp", true},
        FilterCase{-1, "C:\\Users\\U1\\AppData\\Local\\Temp\\a.tmp", false},
        FilterCase{111, "c:\\users\\u1\\appdata\\local\\x\\y.tmp", true},  // lower case matches
        FilterCase{106, "c:\\documents and settings\\u\\local settings\\z", true},
        FilterCase{109, "a.tmp", false},                                 // no backslash
        FilterCase{109, "C:/Users/U1/AppData/Local/Temp/a.tmp", false},  // forward slashes
        FilterCase{109, "", false}));

// A later FilePath item overrides an earlier one in both directions: adding b.txt turns the answer
// to false, adding c.tmp turns it back to true.
TEST(ProfileCacheFilterItems, TheLastFilePathDecides) {
  testing_support::FakeSystemApi system;
  system.SetOsVersionCode(109);
  testing_support::ScopedSystemApi installed(system);
  CPolicy policy;
  PolicyReport report = ReportFor("C:\\Users\\U\\AppData\\Local\\Temp\\a.tmp");
  report.items.emplace_back("FilePath", "C:\\Data\\b.txt");
  EXPECT_FALSE(policy.IsProfileCachePath(report));
  report.items.emplace_back("FilePath", "C:\\Users\\U\\AppData\\Local\\Temp\\c.tmp");
  EXPECT_TRUE(policy.IsProfileCachePath(report));
  EXPECT_FALSE(policy.IsProfileCachePath(PolicyReport{})) << "no FilePath item";
}

}  // namespace
