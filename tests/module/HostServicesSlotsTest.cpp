// The host-services slots the built module calls, pinned by their index.
// This program declares the host interface itself, slot by slot, as a host
// built elsewhere does, and includes none of the module's interface headers:
// if a header moved a slot, the module would call another index than the one
// recorded here. The policy's own interfaces are reached by index as well.
#include <gtest/gtest.h>

#include <cstdarg>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "framework/PolicyConfig.h"
#include "platform/ComBase.h"
#include "platform/DynamicLibrary.h"
#include "report/PolicyReport.h"
#include "tests/support/DebugOutputCapture.h"
#include "tests/support/FakeFileMonComponent.h"
#include "tests/support/MethodSlot.h"
#include "tests/support/PolicyConfigBuilders.h"

// The host's services as a host writes them from the interface's slot table.
// It bears the interface's own name, as such a host's declaration does.
struct IHostServices : IUnknown {
  virtual int32_t Slot3(std::string policyId, std::string* content) = 0;
  virtual void* Slot4(const char* name) = 0;
  virtual int32_t Slot5() = 0;
  virtual int32_t Slot6() = 0;
  virtual int32_t Slot7() = 0;
  virtual int32_t Slot8(int32_t level, const char* tag, const char* format, ...) = 0;
  virtual int32_t Slot9() = 0;
  virtual int32_t Slot10() = 0;
  virtual int32_t Slot11(std::string policyId, std::list<PolicyReport>* reports) = 0;
  virtual int32_t Slot12() = 0;
  virtual int32_t Slot13() = 0;
  virtual int32_t Slot14() = 0;
  virtual int32_t Slot15() = 0;
  virtual int32_t Slot16() = 0;
};

namespace {

using testing_support::CallSlot;
using Slots = std::vector<int>;

// Records the index of every slot called, and what the used ones were given.
class SlotHost final : public IHostServices {
 public:
  std::string content = "<content/>";
  void* component = nullptr;
  std::vector<std::string> seen;  // "slot: arguments"

  Slots Called() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_called, {});
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = this;
    return Record(0), 0;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Record(1), 1; }
  ULONG STDMETHODCALLTYPE Release() override { return Record(2), 1; }
  int32_t Slot3(std::string policyId, std::string* out) override {
    Record(3, policyId);
    *out = content;
    return 0;
  }
  void* Slot4(const char* name) override { return Record(4, name), component; }
  int32_t Slot5() override { return Record(5), 0; }
  int32_t Slot6() override { return Record(6), 0; }
  int32_t Slot7() override { return Record(7), 0; }
  int32_t Slot8(int32_t level, const char* tag, const char* format, ...) override {
    return Record(8, std::to_string(level) + " " + tag + " " + format), 0;
  }
  int32_t Slot9() override { return Record(9), 0; }
  int32_t Slot10() override { return Record(10), 0; }
  int32_t Slot11(std::string policyId, std::list<PolicyReport>* reports) override {
    std::string paths;
    for (const PolicyReport& report : *reports)
      for (const CNotifyInfo& item : report.items)
        if (item.name == "FilePath") paths += " " + item.value;
    return Record(11, policyId + paths), 0;
  }
  int32_t Slot12() override { return Record(12), 0; }
  int32_t Slot13() override { return Record(13), 0; }
  int32_t Slot14() override { return Record(14), 0; }
  int32_t Slot15() override { return Record(15), 0; }
  int32_t Slot16() override { return Record(16), 1291799103; }

 private:
  void Record(int slot, const std::string& arguments = "") {
    std::lock_guard lock(m_mutex);
    m_called.push_back(slot);
    if (!arguments.empty()) seen.push_back(std::to_string(slot) + ": " + arguments);
  }
  std::mutex m_mutex;
  Slots m_called;
};

}  // namespace

// The export, as such a host declares it; the policy's interfaces are reached
// by index only, through their IUnknown at the start.
struct IPolicy;
struct ICommonControl;
using CreateObjectFn = IPolicy* (*)(const char* name, ICommonControl** controlOut,
                                    uintptr_t* context);

namespace {

// The policy's slots this host uses.
constexpr size_t kRelease = 2;
constexpr size_t kSetHostServices = 3, kExec = 4, kSetPolicyConfig = 14;  // IPolicy
constexpr size_t kDone = 4;                                               // ICommonControl

TEST(HostServicesSlots, TheModuleCallsEachHostOperationAtItsIndex) {
  std::string error;
  auto library = platform::DynamicLibrary::Open(
      platform::ExecutableDirectory() + platform::SharedLibraryFileName("MonitorFileOperation"),
      &error);
  ASSERT_NE(library, nullptr) << error;
  auto createObject = reinterpret_cast<CreateObjectFn>(library->Symbol("CreateObject"));
  ASSERT_NE(createObject, nullptr);
  ICommonControl* controlInterface = nullptr;
  auto* policy = reinterpret_cast<IUnknown*>(createObject("IPolicy", &controlInterface, nullptr));
  auto* control = reinterpret_cast<IUnknown*>(controlInterface);
  ASSERT_NE(policy, nullptr);
  ASSERT_NE(control, nullptr);

  SlotHost host;
  testing_support::FakeFileMonComponent component;
  host.component = static_cast<IFileMonComponent*>(&component);
  EXPECT_EQ((CallSlot<int32_t, IHostServices*>(policy, kSetHostServices, &host)), 0);
  const std::list<PolicyConfigNode> config{
      testing_support::GroupNode("filelist", {testing_support::Rule("C:\\Slots\\*", "A", "1")})};
  CallSlot<void, const std::list<PolicyConfigNode>*>(policy, kSetPolicyConfig, &config);

  EXPECT_EQ((CallSlot<int32_t, int32_t>(policy, kExec, 0)), 0);
  EXPECT_EQ(host.Called(), (Slots{8, 3, 4})) << "WriteLog, GetPolicyContent, GetComponent";
  ASSERT_EQ(component.Starts().size(), 1u);

  FileMonRecord event{"c:\\slots\\a.txt", "t", "Add", "1", "", ""};
  component.Deliver(event);
  EXPECT_EQ(host.Called(), (Slots{16, 11})) << "GetHostTime, SubmitReports";

  EXPECT_EQ((CallSlot<int32_t, std::string>(control, kDone, "")), 0);
  EXPECT_EQ(host.Called(), Slots{8}) << "WriteLog";

  EXPECT_EQ(host.seen, (std::vector<std::string>{
                           "8: 1 Check FileMonitor CPolicy::Exec, Begin Execute Policy",
                           "3: policy.win.monitor.fileoperation",
                           "4: IAFileMon",
                           "11: policy.win.monitor.fileoperation c:\\slots\\a.txt",
                           "8: 1 Check FileMonitor CPolicy::done!",
                       }));

  testing_support::DebugOutputCapture quiet;
  EXPECT_EQ(CallSlot<ULONG>(policy, kRelease), 0u);
  EXPECT_TRUE(host.Called().empty());
}

}  // namespace
