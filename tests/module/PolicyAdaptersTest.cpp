// The two adapters in front of a recording policy: every slot reaches the
// operation of the same name with the caller's arguments, and its answer
// comes back unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "framework/CPolicyBase.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeSystemApi.h"

namespace {

template <typename... Args>
std::string Call(const char* name, const Args&... args) {
  std::ostringstream out;
  out << name << '(';
  const char* separator = "";
  ((out << separator << args, separator = ","), ...);
  (void)separator;  // unused when there are no arguments
  out << ')';
  return out.str();
}

std::string Ptr(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

// Answers every operation with a value of its own and records the call.
struct RecordingPolicy : CPolicyBase {
  std::vector<std::string> calls;
  void Log(std::string call) { calls.push_back(std::move(call)); }

  std::string GetComponentText() override { return Log(Call("GetComponentText")), "component"; }
  int32_t SetLanguage(int32_t l) override { return Log(Call("SetLanguage", l)), 104; }
  int32_t GetAuxValue() override { return Log(Call("GetAuxValue")), 105; }
  int32_t RegisterService(int32_t id, void* s, uintptr_t x) override {
    return Log(Call("RegisterService", id, Ptr(s), x)), 106;
  }
  int32_t UnregisterService(int32_t id, uintptr_t x) override {
    return Log(Call("UnregisterService", id, x)), 107;
  }
  int32_t HandleCommand(std::string c) override { return Log(Call("HandleCommand", c)), 112; }
  int32_t SetAuxValue2(int32_t v) override { return Log(Call("SetAuxValue2", v)), 113; }
  bool GetOsVersionCode(OsVersionCode* code, int32_t* sp) override {
    *code = 1234;
    *sp = 5;
    return Log(Call("GetOsVersionCode", Ptr(code), Ptr(sp))), true;
  }
  std::string GetMachineName() override { return Log(Call("GetMachineName")), "machine"; }

  int32_t QuerySupport(std::string id) override { return Log(Call("QuerySupport", id)), 201; }
  int32_t done(std::string t) override { return Log(Call("done", t)), 202; }
  int32_t ReservedA(int32_t a, int32_t b) override { return Log(Call("ReservedA", a, b)), 203; }
  std::string ReservedB(int32_t a) override { return Log(Call("ReservedB", a)), "reservedB"; }
  int32_t SetHostServices(IHostServices* h) override {
    return Log(Call("SetHostServices", Ptr(h))), 206;
  }
  int32_t Exec(int32_t v) override { return Log(Call("Exec", v)), 207; }
  int32_t ReservedC() override { return Log(Call("ReservedC")), 208; }
  int32_t ReservedD() override { return Log(Call("ReservedD")), 209; }
  int32_t ReservedE(int32_t a) override { return Log(Call("ReservedE", a)), 210; }
  int32_t ReservedF(std::string a, std::string b, std::string c, std::string d,
                    std::string e) override {
    return Log(Call("ReservedF", a, b, c, d, e)), 211;
  }
  int32_t SetIdentity(const char* t) override { return Log(Call("SetIdentity", t)), 212; }
  int32_t SetIdentityPair(const char* a, const char* b) override {
    return Log(Call("SetIdentityPair", a, b)), 213;
  }
  int32_t RemoveParams(const char* s) override { return Log(Call("RemoveParams", s)), 214; }
  int32_t AddParam(const char* s, const char* k, const char* v) override {
    return Log(Call("AddParam", s, k, v)), 215;
  }
  int32_t ReservedG() override { return Log(Call("ReservedG")), 218; }
  void Mark() override { Log(Call("Mark")); }
  int32_t SetSwitch(bool f) override { return Log(Call("SetSwitch", f)), 220; }
  void SetPolicyConfig(const std::list<PolicyConfigNode>* n) override {
    Log(Call("SetPolicyConfig", Ptr(n)));
  }
  void SetAuxConfig(const std::list<PolicyConfigNode>* n) override {
    Log(Call("SetAuxConfig", Ptr(n)));
  }
  void GetPolicyConfig(std::list<PolicyConfigNode>* n) override {
    Log(Call("GetPolicyConfig", Ptr(n)));
  }
  void GetAuxConfig(std::list<PolicyConfigNode>* n) override { Log(Call("GetAuxConfig", Ptr(n))); }
  void ClearPolicyConfig() override { Log(Call("ClearPolicyConfig")); }
  void ClearAuxConfig() override { Log(Call("ClearAuxConfig")); }
};

// Objects the calls pass by address, so the records can name them.
testing_support::FakeHost g_host;
std::list<PolicyConfigNode> g_nodes;
OsVersionCode g_code;
int32_t g_servicePack;
void* const kService = reinterpret_cast<void*>(uintptr_t{0xBEEF0});
const std::string kNulText("a\0b", 3);  // a by-value text must arrive whole

struct Slot {
  const char* name;
  std::function<std::string(IPolicy*, ICommonControl*)> call;  // answers the result as text
  std::string expectedCall;
  std::string expectedResult;
};

template <typename T>
std::string Str(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

const Slot kSlots[] = {
    // ICommonControl, slots 3 to 15
    {"QuerySupport", [](IPolicy*, ICommonControl* c) { return Str(c->QuerySupport(kNulText)); },
     Call("QuerySupport", kNulText), "201"},
    {"done", [](IPolicy*, ICommonControl* c) { return Str(c->done("stop")); }, "done(stop)", "202"},
    {"ReservedA", [](IPolicy*, ICommonControl* c) { return Str(c->ReservedA(-1, 7)); },
     "ReservedA(-1,7)", "203"},
    {"GetAuxValue", [](IPolicy*, ICommonControl* c) { return Str(c->GetAuxValue()); },
     "GetAuxValue()", "105"},
    {"ReservedB", [](IPolicy*, ICommonControl* c) { return c->ReservedB(9); }, "ReservedB(9)",
     "reservedB"},
    {"GetComponentText", [](IPolicy*, ICommonControl* c) { return c->GetComponentText(); },
     "GetComponentText()", "component"},
    {"SetLanguage", [](IPolicy*, ICommonControl* c) { return Str(c->SetLanguage(1)); },
     "SetLanguage(1)", "104"},
    {"RegisterService",
     [](IPolicy*, ICommonControl* c) { return Str(c->RegisterService(0x200, kService, 77)); },
     Call("RegisterService", 512, Ptr(kService), 77), "106"},
    {"UnregisterService",
     [](IPolicy*, ICommonControl* c) { return Str(c->UnregisterService(0x300, 78)); },
     "UnregisterService(768,78)", "107"},
    {"HandleCommand", [](IPolicy*, ICommonControl* c) { return Str(c->HandleCommand("cmd")); },
     "HandleCommand(cmd)", "112"},
    {"SetAuxValue2", [](IPolicy*, ICommonControl* c) { return Str(c->SetAuxValue2(-8)); },
     "SetAuxValue2(-8)", "113"},
    {"GetOsVersionCode",
     [](IPolicy*, ICommonControl* c) {
       const bool ok = c->GetOsVersionCode(&g_code, &g_servicePack);
       return Str(ok) + "/" + Str(g_code) + "/" + Str(g_servicePack);
     },
     Call("GetOsVersionCode", Ptr(&g_code), Ptr(&g_servicePack)), "1/1234/5"},
    {"GetMachineName", [](IPolicy*, ICommonControl* c) { return c->GetMachineName(); },
     "GetMachineName()", "machine"},
    // IPolicy, slots 3 to 19
    {"SetHostServices",
     [](IPolicy* p, ICommonControl*) { return Str(p->SetHostServices(&g_host)); },
     Call("SetHostServices", Ptr(&g_host)), "206"},
    {"Exec", [](IPolicy* p, ICommonControl*) { return Str(p->Exec(3)); }, "Exec(3)", "207"},
    {"ReservedC", [](IPolicy* p, ICommonControl*) { return Str(p->ReservedC()); }, "ReservedC()",
     "208"},
    {"ReservedD", [](IPolicy* p, ICommonControl*) { return Str(p->ReservedD()); }, "ReservedD()",
     "209"},
    {"SetIdentity", [](IPolicy* p, ICommonControl*) { return Str(p->SetIdentity("me")); },
     "SetIdentity(me)", "212"},
    {"SetIdentityPair",
     [](IPolicy* p, ICommonControl*) { return Str(p->SetIdentityPair("one", "two")); },
     "SetIdentityPair(one,two)", "213"},
    {"RemoveParams", [](IPolicy* p, ICommonControl*) { return Str(p->RemoveParams("sec")); },
     "RemoveParams(sec)", "214"},
    {"AddParam", [](IPolicy* p, ICommonControl*) { return Str(p->AddParam("s", "k", "v")); },
     "AddParam(s,k,v)", "215"},
    {"ReservedG", [](IPolicy* p, ICommonControl*) { return Str(p->ReservedG()); }, "ReservedG()",
     "218"},
    {"Mark", [](IPolicy* p, ICommonControl*) { return p->Mark(), std::string("void"); }, "Mark()",
     "void"},
    {"SetSwitch", [](IPolicy* p, ICommonControl*) { return Str(p->SetSwitch(true)); },
     "SetSwitch(1)", "220"},
    {"SetPolicyConfig",
     [](IPolicy* p, ICommonControl*) { return p->SetPolicyConfig(&g_nodes), std::string("void"); },
     Call("SetPolicyConfig", Ptr(&g_nodes)), "void"},
    {"SetAuxConfig",
     [](IPolicy* p, ICommonControl*) { return p->SetAuxConfig(&g_nodes), std::string("void"); },
     Call("SetAuxConfig", Ptr(&g_nodes)), "void"},
    {"GetPolicyConfig",
     [](IPolicy* p, ICommonControl*) { return p->GetPolicyConfig(&g_nodes), std::string("void"); },
     Call("GetPolicyConfig", Ptr(&g_nodes)), "void"},
    {"GetAuxConfig",
     [](IPolicy* p, ICommonControl*) { return p->GetAuxConfig(&g_nodes), std::string("void"); },
     Call("GetAuxConfig", Ptr(&g_nodes)), "void"},
    {"ClearPolicyConfig",
     [](IPolicy* p, ICommonControl*) { return p->ClearPolicyConfig(), std::string("void"); },
     "ClearPolicyConfig()", "void"},
    {"ClearAuxConfig",
     [](IPolicy* p, ICommonControl*) { return p->ClearAuxConfig(), std::string("void"); },
     "ClearAuxConfig()", "void"},
    // XPolicy beyond IPolicy, slots 20 and 21
    {"ReservedE",
     [](IPolicy* p, ICommonControl*) {
       return Str(static_cast<CPolicyBase::XPolicy*>(p)->ReservedE(11));
     },
     "ReservedE(11)", "210"},
    {"ReservedF",
     [](IPolicy* p, ICommonControl*) {
       return Str(static_cast<CPolicyBase::XPolicy*>(p)->ReservedF("1", "2", "3", "4", kNulText));
     },
     Call("ReservedF", "1", "2", "3", "4", kNulText), "211"},
};

class AdapterSlots : public testing::TestWithParam<Slot> {};

TEST_P(AdapterSlots, ForwardsToTheOperationOfTheSameName) {
  const Slot& slot = GetParam();
  auto* object = new RecordingPolicy;
  IPolicy* policy = object->GetMainInterface();
  ICommonControl* control = object->GetControlInterface();
  EXPECT_EQ(slot.call(policy, control), slot.expectedResult);
  EXPECT_EQ(object->calls, std::vector<std::string>{slot.expectedCall});
  EXPECT_EQ(object->m_nRefCount, 1) << "no slot touches the count";
  testing_support::FakeSystemApi quiet;
  testing_support::ScopedSystemApi installed(quiet);
  policy->Release();
}

INSTANTIATE_TEST_SUITE_P(EverySlot, AdapterSlots, testing::ValuesIn(kSlots),
                         [](const testing::TestParamInfo<Slot>& info) {
                           return std::string(info.param.name);
                         });

// Counting and deletion.

int g_destroyed = 0;
struct CountedPolicy : CPolicyBase {
  ~CountedPolicy() override { ++g_destroyed; }
};

class AdapterLifetime : public testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    object = new CountedPolicy;
    policy = object->GetMainInterface();
    control = object->GetControlInterface();
  }
  void TearDown() override {
    if (g_destroyed == 0) {
      while (policy->Release() != 0) {
      }
    }
  }
  testing_support::FakeSystemApi system;
  testing_support::ScopedSystemApi installed{system};
  CountedPolicy* object = nullptr;
  IPolicy* policy = nullptr;
  ICommonControl* control = nullptr;
};

TEST_F(AdapterLifetime, MainInterfaceCountsAndControlInterfaceDoesNot) {
  EXPECT_EQ(object->m_nRefCount, 1);
  EXPECT_EQ(policy->AddRef(), 2u);
  EXPECT_EQ(policy->Release(), 1u);
  EXPECT_EQ(control->AddRef(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(control->Release(), 1u);
  EXPECT_EQ(object->m_nRefCount, 1);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(AdapterLifetime, LastReleaseDeletesOnceAndSaysSo) {
  policy->AddRef();
  EXPECT_EQ(policy->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_TRUE(system.debugOutput.empty());
  EXPECT_EQ(policy->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(system.debugOutput, "A CPolicy object was deleted!\n");
}

TEST_F(AdapterLifetime, QueryInterfaceAnswersItsOwnPointerForAnyId) {
  const IID ids[] = {
      IID{}, IID{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      IID{0x61998000, 0xAF6E, 0x4BE2, {0xAE, 0x69, 0x2B, 0xB2, 0xC2, 0xC6, 0x8E, 0x87}}};
  for (const IID& id : ids) {
    void* out = nullptr;
    EXPECT_EQ(policy->QueryInterface(id, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(policy));
    out = nullptr;
    EXPECT_EQ(control->QueryInterface(id, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(control));
  }
  EXPECT_EQ(object->m_nRefCount, 1);
}

TEST_F(AdapterLifetime, InterfacesAreTheEmbeddedAdapters) {
  EXPECT_EQ(policy, static_cast<IPolicy*>(&object->m_xPolicy));
  EXPECT_EQ(control, static_cast<ICommonControl*>(&object->m_xCommonControl));
  EXPECT_EQ(object->GetControlInterface(), control);
  EXPECT_EQ(object->m_nRefCount, 1);
}

}  // namespace
