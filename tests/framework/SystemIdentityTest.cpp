/*
 * Checks how a Windows release is turned into a code and how the machine name is found.
 * ClassifyOsVersion is a plain mapping and is tested by table; ProbeOsVersionCode and
 * ProbeMachineName query a system interface, here a FakeSystemApi whose answers each test sets
 * before probing. The last fixture installs such a fake globally and checks that CIAComponent
 * reaches the same probes through it.
 */
#include <gtest/gtest.h>

#include "framework/CIAComponent.h"
#include "framework/SystemIdentity.h"
#include "tests/support/FakeSystemApi.h"

namespace {

using testing_support::FakeSystemApi;
using testing_support::ScopedSystemApi;

// One input of the classifier with the expected code; -1 stands for a version that matches no
// known release.
struct VersionRow {
  DWORD platformId, major, minor;
  BYTE productType;
  OsVersionCode code;
};

class OsVersionTable : public testing::TestWithParam<VersionRow> {};

TEST_P(OsVersionTable, ClassifiesTheRelease) {
  const VersionRow& row = GetParam();
  EXPECT_EQ(ClassifyOsVersion(row.platformId, row.major, row.minor, row.productType), row.code);
}

// Product type 1 selects the workstation code for 6.0 and 6.1, and other types the server code:
// 6.0 gives 108 for type 1 but 110 for types 2 and 3. Later releases share 109, even the server
// row 6.3 with type 3.
INSTANTIATE_TEST_SUITE_P(
    Releases, OsVersionTable,
    testing::Values(VersionRow{0, 3, 1, 0, 100},    // Win32s
                    VersionRow{0, 0, 0, 1, 100},    // Win32s, whatever the version
                    VersionRow{1, 4, 0, 0, 101},    // 95
                    VersionRow{1, 4, 10, 0, 102},   // 98
                    VersionRow{1, 4, 90, 0, 103},   // Me
                    VersionRow{1, 4, 3, 0, -1},     // 9x with an unknown minor
                    VersionRow{1, 5, 0, 0, -1},     // 9x with an unknown major
                    VersionRow{2, 3, 51, 0, 104},   // NT 3.51
                    VersionRow{2, 4, 0, 1, 104},    // NT 4.0
                    VersionRow{2, 5, 0, 1, 105},    // 2000
                    VersionRow{2, 5, 1, 1, 106},    // XP
                    VersionRow{2, 5, 2, 3, 107},    // Server 2003
                    VersionRow{2, 6, 0, 1, 108},    // Vista
                    VersionRow{2, 6, 0, 3, 110},    // Server 2008
                    VersionRow{2, 6, 0, 2, 110},    // domain controller counts as server
                    VersionRow{2, 6, 1, 1, 109},    // 7
                    VersionRow{2, 6, 1, 3, 111},    // Server 2008 R2
                    VersionRow{2, 5, 3, 1, 109},    // later 5.x
                    VersionRow{2, 6, 2, 1, 109},    // 8
                    VersionRow{2, 6, 3, 3, 109},    // Server 2012 R2
                    VersionRow{2, 10, 0, 1, 109},   // 10 and 11
                    VersionRow{3, 10, 0, 1, -1}));  // unknown platform

// The first request, with the extended record's size of 156, succeeds, so the plain one is never
// tried. The record has to be zeroed before the call.
TEST(OsVersionProbe, ExtendedRecordGivesCodeAndServicePack) {
  FakeSystemApi system;
  system.version = {true, true, 2, 5, 1, 2, 1};  // XP SP2
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_TRUE(ProbeOsVersionCode(system, &code, &servicePack));
  EXPECT_EQ(code, 106);
  EXPECT_EQ(servicePack, 2);
  EXPECT_EQ(system.versionSizesSeen, (std::vector<DWORD>{156}));
  EXPECT_TRUE(system.versionRecordsArrivedZeroed);
}

// The extended request is refused and the one of 148 bytes accepted. That record has no product
// type or service pack, so both stay 0; type 0 is not 1, and 6.1 is therefore classified as server
// code 111 instead of 109.
TEST(OsVersionProbe, PlainRecordRetryLeavesProductTypeAndServicePackZero) {
  FakeSystemApi system;
  system.version = {false, true, 2, 6, 1, 3, 1};  // a workstation, but unseen
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_TRUE(ProbeOsVersionCode(system, &code, &servicePack));
  EXPECT_EQ(code, 111);
  EXPECT_EQ(servicePack, 0);
  EXPECT_EQ(system.versionSizesSeen, (std::vector<DWORD>{156, 148}));
  EXPECT_TRUE(system.versionRecordsArrivedZeroed);
}

// With both sizes refused, the outputs are still written: their initial zeros become -1.
TEST(OsVersionProbe, NoVersionRecordAtAll) {
  FakeSystemApi system;
  system.version.acceptsExtended = system.version.acceptsPlain = false;
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_FALSE(ProbeOsVersionCode(system, &code, &servicePack));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(servicePack, -1);
}

// The return value tells whether a version was read, not whether it was recognised. Platform 1
// with version 4.3 has no code, yet the probe succeeds and replaces the preset service pack 7 with
// 0.
TEST(OsVersionProbe, UnmatchedVersionIsTrueWithCodeMinusOne) {
  FakeSystemApi system;
  system.version = {true, true, 1, 4, 3, 0, 0};
  OsVersionCode code = 0;
  int32_t servicePack = 7;
  EXPECT_TRUE(ProbeOsVersionCode(system, &code, &servicePack));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(servicePack, 0);
}

// An empty optional makes that query fail, which is a different case from a query that succeeds
// with an empty name.
struct NameRow {
  const char* what;
  std::optional<std::u16string> fullyQualified;
  bool conversionFails;
  std::optional<std::string> netbios;
  std::string expected;
};

class MachineNameSteps : public testing::TestWithParam<NameRow> {};

TEST_P(MachineNameSteps, FallsBackInOrder) {
  const NameRow& row = GetParam();
  FakeSystemApi system;
  system.fullyQualifiedName = row.fullyQualified;
  system.conversionFails = row.conversionFails;
  system.netbiosName = row.netbios;
  EXPECT_EQ(ProbeMachineName(system), row.expected) << row.what;
}

// The name is cut at its first dot. With a leading dot that label is empty, so the NetBIOS name is
// used, as it is after a failed query, a failed conversion or an empty name. If that fails too,
// the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, MachineNameSteps,
    testing::Values(NameRow{"first label of several", u"ws-17.corp.example.com", false, "NB",
                            "ws-17"},
                    NameRow{"name without a dot", u"standalone", false, "NB", "standalone"},
                    NameRow{"leading dot", u".corp.example.com", false, "NB", "NB"},
                    NameRow{"query fails", std::nullopt, false, "NB", "NB"},
                    NameRow{"converts to nothing", u"ws-17.corp", true, "NB", "NB"},
                    NameRow{"empty name", u"", false, "NB", "NB"},
                    NameRow{"every query fails", std::nullopt, false, std::nullopt, ""},
                    NameRow{"leading dot, no NetBIOS name", u".corp", false, std::nullopt, ""}));

class ComponentProbes : public testing::Test {
 protected:
  struct Component : CIAComponent {
    IUnknown* GetMainInterface() override { return nullptr; }
    ICommonControl* GetControlInterface() override { return nullptr; }
  };
  // The fake must be declared before the object that installs it: members are destroyed in reverse
  // order, so the installation ends while the fake still exists.
  FakeSystemApi system;
  ScopedSystemApi installed{system};
  Component component;
};

// The component is given no system argument, so these answers can only come from the installed
// fake: 6.0 with product type 1 is code 108.
TEST_F(ComponentProbes, ComponentAsksTheInstalledSystem) {
  system.version = {true, true, 2, 6, 0, 1, 1};
  system.fullyQualifiedName = u"vista-box.lan";
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_TRUE(component.GetOsVersionCode(&code, &servicePack));
  EXPECT_EQ(code, 108);
  EXPECT_EQ(servicePack, 1);
  EXPECT_EQ(component.GetMachineName(), "vista-box");
}

}  // namespace
