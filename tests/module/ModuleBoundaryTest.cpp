// The built module, loaded from disk and driven only through its exports.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "host/ModuleLoader.h"
#include "platform/SystemApi.h"
#include "platform/TextEncoding.h"
#include "tests/support/DebugOutputCapture.h"
#include "tests/support/FakeHost.h"

namespace {

// Loads the built module from disk and checks what its exports answer: the descriptor table, the
// command query and object creation. ModuleBoundary loads the module once per suite into a static
// pointer; PolicyThroughExports inherits both the pointer and the two suite hooks, so its own
// suite loads the module again. It then creates one policy for each test and reaches it through
// the two interfaces. The count starts at one, IPolicy moves it and ICommonControl merely reports
// it, so a test must come back to one or clear the policy pointer.
class ModuleBoundary : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ModuleLoadError error;
    // The static pointer takes over ownership from the smart pointer here, and TearDownTestSuite
    // gives it up again.
    module = LoadedModule::Load(LoadedModule::DefaultPath(), &error).release();
    ASSERT_NE(module, nullptr) << error.message;
  }
  static void TearDownTestSuite() {
    delete module;
    module = nullptr;
  }
  static LoadedModule* module;
};

LoadedModule* ModuleBoundary::module = nullptr;

TEST_F(ModuleBoundary, GetInterfaceListHandsOutTheSameTableEveryTime) {
  const InterfaceDescriptor* first = nullptr;
  const InterfaceDescriptor* second = nullptr;
  EXPECT_EQ(module->getInterfaceList(&first), 1);
  EXPECT_EQ(module->getInterfaceList(&second), 1);
  ASSERT_NE(first, nullptr);
  // Compares addresses, not contents: a fresh table with equal entries would fail.
  EXPECT_EQ(first, second);
}

TEST_F(ModuleBoundary, DescriptorEntries) {
  const InterfaceDescriptor& d = module->Descriptor();
  EXPECT_STREQ(d.interfaceName, "IPolicy");
  EXPECT_STREQ(d.version, "1.0.0.0");
  EXPECT_EQ(d.reserved, nullptr);
  // PolicyAdaptersTest.cpp passes this same GUID in binary form to QueryInterface.
  EXPECT_STREQ(d.identifier, "{61998000-AF6E-4BE2-AE69-2BB2C2C68E87}");
  EXPECT_STREQ(d.description, "Quelvar Brelt Security Policy.");
}

TEST_F(ModuleBoundary, AuthorIsAShortGbkText) {
  const char* author = module->Descriptor().author;
  ASSERT_NE(author, nullptr);
  // An empty result means the bytes are not valid GBK, which is told apart here from valid text
  // that merely differs.
  const auto decoded = platform::CodePageToUtf8(author, platform::kCodePageGbk);
  ASSERT_TRUE(decoded.has_value()) << "author is not valid GBK";
  EXPECT_EQ(*decoded,
            "\xE7\xBB\x88\xE7\xAB\xAF\xE5\xAE\x89\xE5\x85\xA8"
            "\xE7\xA0\x94\xE5\x8F\x91\xE7\xBB\x84");  // 终端安全研发组
}

TEST_F(ModuleBoundary, BuildDateHasTheCompilerDateShape) {
  const char* date = module->Descriptor().buildDate;
  ASSERT_NE(date, nullptr);
  // The day takes two characters, padded with a blank: "Jan  5 2031" matches and "Jan 05 2031"
  // does not. regex_match needs the whole string to fit, so trailing text fails too.
  static const std::regex shape(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4}");
  EXPECT_TRUE(std::regex_match(date, shape)) << '"' << date << '"';
}

// Even the policy id that QuerySupport answers with 200 gets -1 from this export.
TEST_F(ModuleBoundary, NoCommandIsSupported) {
  for (const char* command : {"", "x", "policy.win.monitor.fileoperation", "IPolicy"})
    EXPECT_EQ(module->querySupportedCommand(command), -1) << '"' << command << '"';
}

TEST_F(ModuleBoundary, CreateObjectRefusesEveryOtherNameAndLeavesControlOutAlone) {
  for (const char* name :
       {"ipolicy", "IPOLICY", "IPolicy ", " IPolicy", "", "IPolic", "IPolicyX"}) {
    // The sentinel is compared and never dereferenced. Being non-null, it also exposes a refusal
    // that writes null to the output, which a null start value would hide.
    auto* sentinel = reinterpret_cast<ICommonControl*>(static_cast<uintptr_t>(0x5A5A));
    ICommonControl* control = sentinel;
    uintptr_t context[2] = {0x1234, 0x5678};
    EXPECT_EQ(module->createObject(name, &control, context), nullptr) << '"' << name << '"';
    EXPECT_EQ(control, sentinel) << '"' << name << '"';
  }
}

// The policy as a host sees it: created through the export, driven only
// through its two interfaces.
class PolicyThroughExports : public ModuleBoundary {
 protected:
  void SetUp() override {
    // A null context is accepted; the new object comes back with a count of one, which this
    // fixture owns.
    policy = module->createObject("IPolicy", &control, nullptr);
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(control, nullptr);
  }
  // Gives back the one reference from SetUp. This Release is the last one, so the capture takes
  // the deletion line it writes.
  void TearDown() override {
    if (policy) {
      testing_support::DebugOutputCapture quiet;
      policy->Release();
    }
  }
  // The count as the host can read it, without changing it.
  uint32_t Count() { return control->AddRef(); }

  IPolicy* policy = nullptr;
  // Holds no reference of its own, so it must not be used after the last Release on policy.
  ICommonControl* control = nullptr;
};

// The two slots XPolicy has beyond IPolicy, as a host that knows them sees them.
struct IPolicyWithReserved : IPolicy {
  // Declaration order fixes the index: IPolicy ends at slot 19, so these two sit at 20 and 21,
  // where PolicyAdaptersTest.cpp also calls them.
  virtual int32_t ReservedE(int32_t a) = 0;
  virtual int32_t ReservedF(std::string a, std::string b, std::string c, std::string d,
                            std::string e) = 0;
};

// Such a host reads the object's method table through its own declaration;
// the sanitizer's dynamic-type check knows nothing of that view.
__attribute__((no_sanitize("vptr"))) int32_t CallReservedE(IPolicy* policy, int32_t a) {
  return static_cast<IPolicyWithReserved*>(policy)->ReservedE(a);
}

__attribute__((no_sanitize("vptr"))) int32_t CallReservedF(IPolicy* policy) {
  return static_cast<IPolicyWithReserved*>(policy)->ReservedF("1", "2", "3", "4", "5");
}

TEST_F(PolicyThroughExports, CountStartsAtOneAndOnlyIPolicyChangesIt) {
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(policy->AddRef(), 2u);
  EXPECT_EQ(policy->Release(), 1u);
  // Four releases against a count of one would delete the object if this interface counted.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(control->Release(), 1u);
  EXPECT_EQ(control->AddRef(), 1u);
  EXPECT_EQ(policy->AddRef(), 2u);
  EXPECT_EQ(policy->Release(), 1u);
}

TEST_F(PolicyThroughExports, QueryInterfaceYieldsTheSamePointerForAnyId) {
  // The zero id, the id of IUnknown and an arbitrary one: the id plays no part in the answer.
  const IID ids[] = {IID{}, IID{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
                     IID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const IID& id : ids) {
    void* out = nullptr;
    EXPECT_EQ(policy->QueryInterface(id, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(policy));
    EXPECT_EQ(control->QueryInterface(id, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(control));
  }
  // QueryInterface adds no reference here, unlike the usual COM rule, so a caller must not pair it
  // with a Release.
  EXPECT_EQ(Count(), 1u);
}

TEST_F(PolicyThroughExports, LastReleaseDeletesAndWritesTheDebuggerLineOnce) {
  // Raises the count to 2, so that the first Release below leaves the object alive and the second
  // deletes it.
  policy->AddRef();
  testing_support::DebugOutputCapture capture;
  EXPECT_EQ(policy->Release(), 1u);
  EXPECT_EQ(policy->Release(), 0u);
  // Keeps TearDown from releasing the deleted object.
  policy = nullptr;
  EXPECT_EQ(capture.Finish(), "A CPolicy object was deleted!\n");
}

TEST_F(PolicyThroughExports, ControlSlotsAnswer) {
  EXPECT_EQ(control->QuerySupport("policy.win.monitor.fileoperation"), 200);
  // The id is matched exactly: another case or one trailing blank is enough for -1.
  for (const char* other :
       {"POLICY.WIN.MONITOR.FILEOPERATION", "", "policy.win.monitor.fileoperation "})
    EXPECT_EQ(control->QuerySupport(other), -1) << '"' << other << '"';
  EXPECT_EQ(control->done(""), -1) << "no host services yet";
  EXPECT_EQ(control->ReservedA(1, 2), 0);
  EXPECT_EQ(control->GetAuxValue(), 0);
  EXPECT_EQ(control->ReservedB(1), "");
  EXPECT_EQ(control->GetComponentText(), "");
  EXPECT_EQ(control->SetLanguage(1), 0);
  EXPECT_EQ(control->HandleCommand(""), -1);
  EXPECT_EQ(control->HandleCommand("anything"), -1);
  EXPECT_EQ(control->SetAuxValue2(5), 0);
  // SetAuxValue2(5) above answered 0, yet the value read here is still 0 and not 5.
  EXPECT_EQ(control->GetAuxValue(), 0);
}

TEST_F(PolicyThroughExports, ServiceRegistrationAnswers) {
  int service = 0;
  // A null service is refused with -1, while the same id with a real pointer gets 0.
  EXPECT_EQ(control->RegisterService(256, nullptr, 0), -1);
  EXPECT_EQ(control->RegisterService(256, &service, 0), 0);
  EXPECT_EQ(control->RegisterService(4096, &service, 0), 0);
  EXPECT_EQ(control->RegisterService(300, &service, 0), 0);
  EXPECT_EQ(control->UnregisterService(256, 0), 0);
  // The second removal of the same id also answers 0, so the answer does not tell whether a
  // service was registered.
  EXPECT_EQ(control->UnregisterService(256, 0), 0);
  EXPECT_EQ(control->UnregisterService(300, 0), 0);
}

TEST_F(PolicyThroughExports, IdentityProbesAnswerAsTheSystemDoes) {
  OSVERSIONINFOEXA info{};
  // GetVersionExA reads this size to learn which structure it was given, so it must be set before
  // the call.
  info.dwOSVersionInfoSize = sizeof info;
  const bool systemHasVersion =
      platform::NativeSystemApi().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info));
  // Both start at 0, so the -1 expected after a failed query proves that they were written.
  OsVersionCode code = 0;
  int32_t servicePack = 0;
  EXPECT_EQ(control->GetOsVersionCode(&code, &servicePack), systemHasVersion);
  if (!systemHasVersion) {
    EXPECT_EQ(code, -1);
    EXPECT_EQ(servicePack, -1);
  }
  const std::string name = control->GetMachineName();
  EXPECT_FALSE(name.empty());
  // The name is a bare host name, without a domain part.
  EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST_F(PolicyThroughExports, PolicySlotsAnswer) {
  testing_support::FakeHost host;
  EXPECT_EQ(policy->SetHostServices(&host), 0);
  EXPECT_EQ(policy->Exec(0), 0);  // no watch rules configured
  EXPECT_EQ(policy->ReservedC(), 0);
  EXPECT_EQ(policy->ReservedD(), 0);
  EXPECT_EQ(policy->SetIdentity("id"), 0);
  EXPECT_EQ(policy->SetIdentityPair("a", "b"), 0);
  EXPECT_EQ(policy->AddParam("s", "k", "v"), 0);
  EXPECT_EQ(policy->RemoveParams("s"), 0);
  EXPECT_EQ(policy->ReservedG(), 1);
  policy->Mark();
  EXPECT_EQ(policy->SetSwitch(true), 0);
  EXPECT_EQ(CallReservedE(policy, 3), 0);
  EXPECT_EQ(CallReservedF(policy), 0);
  // The host is local to this test and is gone before TearDown releases the policy, so it is
  // detached here first.
  EXPECT_EQ(policy->SetHostServices(nullptr), 0);
  EXPECT_EQ(Count(), 1u);
}

PolicyConfigNode Group(const std::string& child, const std::string& file) {
  PolicyConfigNode node;
  node.kind = 1;
  // One record with three fields. The file field comes first, and Files relies on that order.
  node.children[child] = {{{"", "file", file}, {"", "operate", "A"}, {"", "rank", "1"}}};
  return node;
}

// Flattens the nodes to "child:first field value", so Group("filelist", "c:\\a.txt") becomes one
// entry made of filelist, a colon and the path.
std::vector<std::string> Files(const std::list<PolicyConfigNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes)
    for (const auto& [name, records] : node.children)
      for (const auto& record : records) out.push_back(name + ":" + record.front().value);
  return out;
}

TEST_F(PolicyThroughExports, ConfigurationListsAreDeepCopiesBothWays) {
  std::list<PolicyConfigNode> mine{Group("filelist", "c:\\a.txt")};
  policy->SetPolicyConfig(&mine);
  // Alters the caller's list after it was handed over; a policy that kept the pointer would show
  // "changed" below.
  mine.front().children["filelist"].front().front().value = "changed";

  // Two stale nodes go in and one entry must come out, so the getter replaces the list instead of
  // appending to it.
  std::list<PolicyConfigNode> out{Group("stale", "x"), Group("stale", "y")};
  policy->GetPolicyConfig(&out);
  EXPECT_EQ(Files(out), std::vector<std::string>{"filelist:c:\\a.txt"});

  std::list<PolicyConfigNode> aux{Group("PolicyCommParam", "aux")};
  policy->SetAuxConfig(&aux);
  // Clears one list while the other is filled: the policy list must come back empty and the
  // auxiliary one intact.
  policy->ClearPolicyConfig();
  policy->GetPolicyConfig(&out);
  EXPECT_TRUE(out.empty());
  policy->GetAuxConfig(&out);
  EXPECT_EQ(Files(out), std::vector<std::string>{"PolicyCommParam:aux"});
  policy->ClearAuxConfig();
  policy->GetAuxConfig(&out);
  EXPECT_TRUE(out.empty());
}

TEST_F(ModuleBoundary, EachCreateObjectMakesANewObject) {
  IPolicy* first = module->createObject("IPolicy", nullptr, nullptr);
  uintptr_t context[2] = {0, 7};
  ICommonControl* control = nullptr;
  IPolicy* second = module->createObject("IPolicy", &control, context);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Raises the count of the first object to 2 while the second still reports 1, so the counts are
  // separate. The first therefore needs two releases below and the second one.
  EXPECT_EQ(first->AddRef(), 2u);
  EXPECT_EQ(control->AddRef(), 1u);
  testing_support::DebugOutputCapture quiet;
  first->Release();
  first->Release();
  second->Release();
  EXPECT_EQ(quiet.Finish(), "A CPolicy object was deleted!\nA CPolicy object was deleted!\n");
}

}  // namespace
