// The two adapters in front of a recording policy: every slot reaches the
// operation of the same name with the caller's arguments, and its answer
// comes back unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <type_traits>

#include "framework/CPolicyBase.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeSystemApi.h"
#include "tests/support/MethodSlot.h"

namespace {

// Checks the two adapters of CPolicyBase by calling their method tables by index. RecordingPolicy
// turns each operation into a text and answers with a value of its own; kSlots lists for each slot
// the call to make, the text it must leave and the answer it must give, and AdapterSlots runs one
// test per row. The AdapterLifetime tests then cover counting, deletion and identity with a policy
// that notes its own destruction. Expected and recorded texts are both in the form Call builds,
// name(arg,arg), so a change to that form must also reach the literals in kSlots.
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

// Writes an address as a decimal number. Recorded and expected texts both use it, so equal text
// means the same pointer arrived.
std::string Ptr(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

// Answers every operation with a value of its own and records the call.
struct RecordingPolicy : CPolicyBase {
  std::vector<std::string> calls;
  // Returns nothing, so the overrides join it to their answer with a comma: the call is recorded
  // first, then the value after the comma is returned.
  void Log(std::string call) { calls.push_back(std::move(call)); }

  std::string GetComponentText() override { return Log(Call("GetComponentText")), "component"; }
  // The numeric answers in this class all differ, so a slot wired to the wrong operation shows in
  // its result as well as in the recorded text.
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
  // Writes through both pointers before logging, so the test can see that the caller's own
  // variables were reached.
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
  // Has no answer to compare, so the recorded text alone shows that the right operation ran.
  void Mark() override { Log(Call("Mark")); }
  int32_t SetSwitch(bool f) override { return Log(Call("SetSwitch", f)), 220; }
  // Records the address and not the nodes: the adapter has to pass on the caller's list itself,
  // not a copy.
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
// An arbitrary address that is passed along and compared but never dereferenced.
void* const kService = reinterpret_cast<void*>(uintptr_t{0xBEEF0});
// The explicit length is needed, as the literal alone would end the string after "a". It must stay
// above kSlots, whose initialisation copies it.
const std::string kNulText("a\0b", 3);  // a by-value text must arrive whole

using testing_support::CallSlot;

// One slot of a method table: where it is, how it is called through the raw
// table, and what the recording policy must see and answer.
struct Slot {
  // Also becomes the last part of the test's name, so it has to be unique and made of letters,
  // digits or underscores.
  const char* name;
  bool onPolicy;  // else on ICommonControl
  // Counts from the start of the table, where IUnknown takes 0 to 2, so the first slot of either
  // interface is 3.
  size_t index;
  std::function<std::string(IUnknown*, size_t)> call;  // answers the result as text
  std::string expectedCall;
  std::string expectedResult;
};

// A bool comes out as 1 or 0, which is why GetOsVersionCode expects "1/..." for true.
template <typename T>
std::string Str(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Builds the call for one row. The argument types are spelled out at each use because they fix the
// signature the slot is called with: "stop" has to travel as a std::string, not as a const char*.
// The arguments are captured by value, so they outlive the initialisation of the table.
template <typename Result, typename... Args>
std::function<std::string(IUnknown*, size_t)> Calls(Args... args) {
  return [=](IUnknown* object, size_t index) {
    // A void call yields nothing to stream, so the fixed word "void" takes the place of its
    // result.
    if constexpr (std::is_void_v<Result>) {
      CallSlot<void, Args...>(object, index, args...);
      return std::string("void");
    } else {
      return Str(CallSlot<Result, Args...>(object, index, args...));
    }
  };
}

constexpr bool kControl = false, kPolicy = true;

// Numbers are recorded in decimal, so the 0x200 passed to RegisterService is expected as 512 and
// the 0x300 passed to UnregisterService as 768. Each new slot needs a row with its index, its
// exact argument types and the answer RecordingPolicy gives.
const Slot kSlots[] = {
    {"QuerySupport", kControl, 3, Calls<int32_t, std::string>(kNulText),
     Call("QuerySupport", kNulText), "201"},
    {"done", kControl, 4, Calls<int32_t, std::string>("stop"), "done(stop)", "202"},
    {"ReservedA", kControl, 5, Calls<int32_t, int32_t, int32_t>(-1, 7), "ReservedA(-1,7)", "203"},
    {"GetAuxValue", kControl, 6, Calls<int32_t>(), "GetAuxValue()", "105"},
    {"ReservedB", kControl, 7, Calls<std::string, int32_t>(9), "ReservedB(9)", "reservedB"},
    {"GetComponentText", kControl, 8, Calls<std::string>(), "GetComponentText()", "component"},
    {"SetLanguage", kControl, 9, Calls<int32_t, int32_t>(1), "SetLanguage(1)", "104"},
    {"RegisterService", kControl, 10,
     Calls<int32_t, int32_t, void*, uintptr_t>(0x200, kService, 77),
     Call("RegisterService", 512, Ptr(kService), 77), "106"},
    {"UnregisterService", kControl, 11, Calls<int32_t, int32_t, uintptr_t>(0x300, 78),
     "UnregisterService(768,78)", "107"},
    {"HandleCommand", kControl, 12, Calls<int32_t, std::string>("cmd"), "HandleCommand(cmd)",
     "112"},
    {"SetAuxValue2", kControl, 13, Calls<int32_t, int32_t>(-8), "SetAuxValue2(-8)", "113"},
    {"GetOsVersionCode", kControl, 14,
     [](IUnknown* object, size_t index) {
       // The call stands in a statement of its own because it fills the two globals read next;
       // within one expression they might be read before it ran.
       const bool ok =
           CallSlot<bool, OsVersionCode*, int32_t*>(object, index, &g_code, &g_servicePack);
       // Joins the answer and both outputs: true, 1234 and 5 give "1/1234/5".
       return Str(ok) + "/" + Str(g_code) + "/" + Str(g_servicePack);
     },
     Call("GetOsVersionCode", Ptr(&g_code), Ptr(&g_servicePack)), "1/1234/5"},
    {"GetMachineName", kControl, 15, Calls<std::string>(), "GetMachineName()", "machine"},

    {"SetHostServices", kPolicy, 3, Calls<int32_t, IHostServices*>(&g_host),
     Call("SetHostServices", Ptr(&g_host)), "206"},
    {"Exec", kPolicy, 4, Calls<int32_t, int32_t>(3), "Exec(3)", "207"},
    {"ReservedC", kPolicy, 5, Calls<int32_t>(), "ReservedC()", "208"},
    {"ReservedD", kPolicy, 6, Calls<int32_t>(), "ReservedD()", "209"},
    {"SetIdentity", kPolicy, 7, Calls<int32_t, const char*>("me"), "SetIdentity(me)", "212"},
    {"SetIdentityPair", kPolicy, 8, Calls<int32_t, const char*, const char*>("one", "two"),
     "SetIdentityPair(one,two)", "213"},
    {"RemoveParams", kPolicy, 9, Calls<int32_t, const char*>("sec"), "RemoveParams(sec)", "214"},
    {"AddParam", kPolicy, 10, Calls<int32_t, const char*, const char*, const char*>("s", "k", "v"),
     "AddParam(s,k,v)", "215"},
    {"ReservedG", kPolicy, 11, Calls<int32_t>(), "ReservedG()", "218"},
    {"Mark", kPolicy, 12, Calls<void>(), "Mark()", "void"},
    {"SetSwitch", kPolicy, 13, Calls<int32_t, bool>(true), "SetSwitch(1)", "220"},
    {"SetPolicyConfig", kPolicy, 14, Calls<void, const std::list<PolicyConfigNode>*>(&g_nodes),
     Call("SetPolicyConfig", Ptr(&g_nodes)), "void"},
    {"SetAuxConfig", kPolicy, 15, Calls<void, const std::list<PolicyConfigNode>*>(&g_nodes),
     Call("SetAuxConfig", Ptr(&g_nodes)), "void"},
    {"GetPolicyConfig", kPolicy, 16, Calls<void, std::list<PolicyConfigNode>*>(&g_nodes),
     Call("GetPolicyConfig", Ptr(&g_nodes)), "void"},
    {"GetAuxConfig", kPolicy, 17, Calls<void, std::list<PolicyConfigNode>*>(&g_nodes),
     Call("GetAuxConfig", Ptr(&g_nodes)), "void"},
    {"ClearPolicyConfig", kPolicy, 18, Calls<void>(), "ClearPolicyConfig()", "void"},
    {"ClearAuxConfig", kPolicy, 19, Calls<void>(), "ClearAuxConfig()", "void"},
    // XPolicy beyond IPolicy
    {"ReservedE", kPolicy, 20, Calls<int32_t, int32_t>(11), "ReservedE(11)", "210"},
    {"ReservedF", kPolicy, 21,
     Calls<int32_t, std::string, std::string, std::string, std::string, std::string>("1", "2", "3",
                                                                                     "4", kNulText),
     Call("ReservedF", "1", "2", "3", "4", kNulText), "211"},
};

// GoogleTest finds this by its name and prints a failing row as, for example, "Exec at 4" instead
// of its raw bytes.
void PrintTo(const Slot& slot, std::ostream* out) { *out << slot.name << " at " << slot.index; }

class AdapterSlots : public testing::TestWithParam<Slot> {};

// Each slot, reached by its index in the method table, forwards to the
// operation of its name.
TEST_P(AdapterSlots, ForwardsToTheOperationOfTheSameName) {
  const Slot& slot = GetParam();
  // No smart pointer holds it: the object is born with a count of one and deletes itself on its
  // last Release.
  auto* object = new RecordingPolicy;
  IPolicy* policy = object->GetMainInterface();
  ICommonControl* control = object->GetControlInterface();
  // Each interface pointer leads to a table of its own, so the same index means different
  // operations on the two. The cast gives both branches the common type IUnknown.
  IUnknown* table = slot.onPolicy ? static_cast<IUnknown*>(policy) : control;
  EXPECT_EQ(slot.call(table, slot.index), slot.expectedResult);
  // Compares the whole list, so a slot that forwards twice or calls a second operation fails as
  // well.
  EXPECT_EQ(object->calls, std::vector<std::string>{slot.expectedCall});
  EXPECT_EQ(object->m_nRefCount, 1) << "no slot touches the count";
  testing_support::FakeSystemApi quiet;
  // Takes the deletion line written by the Release below. It is declared after the fake it refers
  // to, so it is undone first.
  testing_support::ScopedSystemApi installed(quiet);
  policy->Release();
}

INSTANTIATE_TEST_SUITE_P(EverySlot, AdapterSlots, testing::ValuesIn(kSlots),
                         [](const testing::TestParamInfo<Slot>& info) {
                           // Names each test after its slot, so a failure shows the operation and
                           // not a row number.
                           return std::string(info.param.name);
                         });

// Counting and deletion.

int g_destroyed = 0;
// The base destructor is virtual, so deleting the object through the adapter's Release gets here.
struct CountedPolicy : CPolicyBase {
  ~CountedPolicy() override { ++g_destroyed; }
};

class AdapterLifetime : public testing::Test {
 protected:
  void SetUp() override {
    // The counter is global and keeps its value between tests, so it starts over here.
    g_destroyed = 0;
    object = new CountedPolicy;
    policy = object->GetMainInterface();
    control = object->GetControlInterface();
  }
  void TearDown() override {
    // Cleans up when the test left the object alive. The loop also drops references left behind by
    // a test that stopped halfway; once the object is destroyed, policy dangles and must not be
    // touched.
    if (g_destroyed == 0) {
      while (policy->Release() != 0) {
      }
    }
  }
  testing_support::FakeSystemApi system;
  // Stays in place until after TearDown, so a deletion there also writes to the fake.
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
  // Five releases on a count of one: each must answer 1 and leave the object alive.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(control->Release(), 1u);
  EXPECT_EQ(object->m_nRefCount, 1);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(AdapterLifetime, LastReleaseDeletesOnceAndSaysSo) {
  policy->AddRef();
  EXPECT_EQ(policy->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  // The first Release took the count from 2 to 1, and nothing may be written before the object
  // goes.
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
    // Cleared so that the next check proves the second call wrote the pointer itself.
    out = nullptr;
    EXPECT_EQ(control->QueryInterface(id, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(control));
  }
  EXPECT_EQ(object->m_nRefCount, 1);
}

// The three slots of IUnknown, by index: 0 answers the adapter itself, 1
// counts up and 2 down on IPolicy; on ICommonControl 1 and 2 only report.
TEST_F(AdapterLifetime, TheUnknownSlotsSitAtTheirIndex) {
  for (IUnknown* table : {static_cast<IUnknown*>(policy), static_cast<IUnknown*>(control)}) {
    void* out = nullptr;
    EXPECT_EQ((CallSlot<HRESULT, REFIID, void**>(table, 0, IID{}, &out)), 0);
    EXPECT_EQ(out, static_cast<void*>(table));
  }
  // The count goes from 1 to 2 here. The two control calls that follow both report that 2
  // unchanged, and slot 2 of the policy brings it back to 1.
  EXPECT_EQ(CallSlot<ULONG>(policy, 1), 2u);
  EXPECT_EQ(CallSlot<ULONG>(control, 1), 2u);
  EXPECT_EQ(CallSlot<ULONG>(control, 2), 2u);
  EXPECT_EQ(CallSlot<ULONG>(policy, 2), 1u);
  EXPECT_EQ(object->m_nRefCount, 1);
}

TEST_F(AdapterLifetime, InterfacesAreTheEmbeddedAdapters) {
  // Both interfaces are members of the object, so their addresses stay fixed for its lifetime and
  // end with it.
  EXPECT_EQ(policy, static_cast<IPolicy*>(&object->m_xPolicy));
  EXPECT_EQ(control, static_cast<ICommonControl*>(&object->m_xCommonControl));
  // Asking again gives the same pointer and adds no reference.
  EXPECT_EQ(object->GetControlInterface(), control);
  EXPECT_EQ(object->m_nRefCount, 1);
}

}  // namespace
