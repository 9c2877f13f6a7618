// The whole road through the built module, as a host drives it: create,
// configure, execute, events from the component's own thread, done, release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "filemon/FileMonitor.h"
#include "host/ModuleLoader.h"
#include "tests/support/Deadline.h"
#include "tests/support/DebugOutputCapture.h"
#include "tests/support/FakeFileMonComponent.h"
#include "tests/support/FakeHost.h"
#include "tests/support/PolicyConfigBuilders.h"
#include "tests/support/TimeZone.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Items = std::vector<std::pair<std::string, std::string>>;

constexpr int32_t kHostTime = 1278579903;                // 2010-07-08 09:05:03 UTC
constexpr char kHostTimeText[] = "2010-07-08 11:05:03";  // in Berlin, in summer time

FileMonRecord Event(std::string path, std::string op, std::string time = "component time") {
  return {std::move(path), std::move(time), std::move(op), "5", "", ""};
}

Items ItemsOf(const PolicyReport& r) {
  Items out;
  for (const CNotifyInfo& item : r.items) out.emplace_back(item.name, item.value);
  return out;
}

std::list<PolicyConfigNode> Configuration() {
  PolicyConfigNode node = GroupNode(
      "filelist", {Rule("C:\\Data\\E2E\\*", "A,D,E", "5"), Rule("D:\\One.TXT", "A", "1")});
  node.children["PolicyCommParam"] = {Record({{"PolicyParamVesion", "1.0"},
                                              {"Account", "acct"},
                                              {"AccountID", "acct-7"},
                                              {"AuthType", "ldap"},
                                              {"OrgID", "org-3"},
                                              {"OrgName", "Org"},
                                              {"UserID", "u-9"},
                                              {"UserName", "User"},
                                              {"Bsid", "b-1"}})};
  return {node};
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ModuleLoadError error;
    module = LoadedModule::Load(LoadedModule::DefaultPath(), &error);
    ASSERT_NE(module, nullptr) << error.message;
    host.hostTime = kHostTime;
    host.content = "<policy id=7/>";
    host.component = static_cast<IFileMonComponent*>(&component);
  }
  // The reports submitted since `from`, each checked to come alone under the
  // policy's identifier.
  std::vector<PolicyReport> ReportsSince(size_t from) {
    std::vector<PolicyReport> out;
    const auto submissions = host.Submissions();
    for (size_t i = from; i < submissions.size(); ++i) {
      EXPECT_EQ(submissions[i].policyId, "policy.win.monitor.fileoperation");
      EXPECT_EQ(submissions[i].reports.size(), 1u);
      out.insert(out.end(), submissions[i].reports.begin(), submissions[i].reports.end());
    }
    return out;
  }

  ScopedTimeZone zone{kCentralEuropeanTime};  // reports are stamped in local time
  std::unique_ptr<LoadedModule> module;
  FakeHost host;
  FakeFileMonComponent component;
};

TEST_F(EndToEnd, FromCreationToTheLastRelease) {
  ICommonControl* control = nullptr;
  IPolicy* policy = module->createObject("IPolicy", &control, nullptr);
  ASSERT_NE(policy, nullptr);
  ASSERT_EQ(policy->SetHostServices(&host), 0);
  ASSERT_EQ(control->SetLanguage(0), 0);
  const std::list<PolicyConfigNode> config = Configuration();
  policy->SetPolicyConfig(&config);

  ASSERT_EQ(policy->Exec(0), 0);
  EXPECT_EQ(host.Calls(),
            (std::vector<std::string>{"WriteLog", "GetPolicyContent", "GetComponent"}));
  ASSERT_EQ(component.Starts().size(), 1u);
  const auto start = component.Starts().front();
  EXPECT_NE(start.callback, nullptr);
  EXPECT_EQ(start.mode, 2);
  std::vector<std::string> rules;
  for (const FileMonRecord& rule : start.rules)
    rules.push_back(rule.path + "|" + rule.operation + "|" + rule.rank);
  EXPECT_EQ(rules, (std::vector<std::string>{"d:\\one.txt|A|1", "c:\\data\\e2e\\.*|A,D,E|5"}));

  // Which profile folders count as caches depends on the release.
  OsVersionCode code = -1;
  int32_t servicePack = 0;
  control->GetOsVersionCode(&code, &servicePack);
  const std::string appData = "C:\\Users\\U1\\AppData\\Local\\Temp\\e2e.tmp";
  const std::string localSettings = "C:\\Documents and Settings\\U1\\Local Settings\\Temp\\e2e.tmp";
  const std::string cache = code >= 108 ? appData : localSettings;
  const std::string notCache = code >= 108 ? localSettings : appData;

  const std::string a = "c:\\data\\e2e\\a.txt", b = "c:\\data\\e2e\\b.txt";
  std::vector<FileMonRecord> events{
      Event(a, "Add", "t1"),    Event(a, "Add", "t1"),      // a repeat
      Event(b, "Modify", "t1"), Event(a, "Add", "t1"),      // E1 E2 E1
      Event(a, "Move", "t2"),   Event(a, "add", "t3"),      // unknown and lower-case
      Event(cache, "Add"),      Event(notCache, "Delete"),  // the cache folder filter
      Event(b, "Rename", "t4")};
  const size_t before = host.Submissions().size();
  component.DeliverFromOwnThread(events);
  const std::vector<PolicyReport> reports = ReportsSince(before);

  const std::vector<Items> expected{
      {{"checktime", kHostTimeText}, {"FilePath", a}, {"OperationName", "A"}},
      {{"checktime", kHostTimeText}, {"FilePath", b}, {"OperationName", "E"}},
      {{"checktime", kHostTimeText}, {"FilePath", a}, {"OperationName", "A"}},
      {{"checktime", kHostTimeText}, {"FilePath", a}},
      {{"checktime", kHostTimeText}, {"FilePath", a}},
      {{"checktime", kHostTimeText}, {"FilePath", notCache}, {"OperationName", "D"}},
      {{"checktime", kHostTimeText}, {"FilePath", b}, {"OperationName", "R"}},
  };
  ASSERT_EQ(reports.size(), expected.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    const PolicyReport& r = reports[i];
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(ItemsOf(r), expected[i]);
    EXPECT_EQ(r.category, "HARDWARE");
    EXPECT_EQ(r.description, "Monitor the File Operation");
    EXPECT_EQ(r.policyContent, "<policy id=7/>");
    EXPECT_EQ(r.auxText1, "");
    EXPECT_EQ(r.rank, "5");
    EXPECT_EQ(r.typeCode, 101);
    EXPECT_EQ(r.auxNumber1, 1);
    EXPECT_EQ(r.auxNumber2, 0);
    EXPECT_EQ(r.auxText2 + r.auxText3 + r.auxText4 + r.auxText5, "");
    const PolicyCommParams& p = r.commParams;
    EXPECT_EQ(p.paramVersion, "1.0");
    EXPECT_EQ(p.account, "acct");
    EXPECT_EQ(p.accountId, "acct-7");
    EXPECT_EQ(p.orgId, "org-3");
    EXPECT_EQ(p.orgName, "Org");
    EXPECT_EQ(p.userName, "User");
    EXPECT_EQ(p.userId, "u-9");
    EXPECT_EQ(p.authType, "ldap");
    EXPECT_EQ(p.bsid, "b-1");
  }
  EXPECT_EQ(events[0].time, kHostTimeText) << "the component's record carries the host time";
  EXPECT_EQ(events[1].time, "t1") << "a dropped repeat is left alone";

  // Without host services nothing is stamped or submitted.
  policy->SetHostServices(nullptr);
  std::vector<FileMonRecord> unhosted{Event(b, "Delete", "t5")};
  component.DeliverFromOwnThread(unhosted);
  EXPECT_EQ(unhosted[0].time, "t5");
  EXPECT_EQ(host.Submissions().size(), before + expected.size());
  policy->SetHostServices(&host);

  EXPECT_EQ(control->done(""), 0);
  EXPECT_EQ(component.Controls(), std::vector<int32_t>{2});
  const std::vector<FakeHost::LogLine> logs{
      {1, "Check FileMonitor", "CPolicy::Exec, Begin Execute Policy"},
      {1, "Check FileMonitor", "CPolicy::done!"}};
  EXPECT_EQ(host.Logs(), logs);

  DebugOutputCapture debugger;
  EXPECT_EQ(policy->Release(), 0u);
  EXPECT_EQ(debugger.Finish(), "A CPolicy object was deleted!\n");

  // An event after the last release reaches no policy and submits nothing.
  std::vector<FileMonRecord> late{Event(a, "Delete", "t6")};
  component.DeliverFromOwnThread(late);
  EXPECT_EQ(host.Submissions().size(), before + expected.size());
}

TEST_F(EndToEnd, TheFirstEventAfterLoadingIsARepeatWhenItIsAllEmpty) {
  // A fresh copy of the module, so that no earlier event is remembered.
  namespace fs = std::filesystem;
  const fs::path original = LoadedModule::DefaultPath();
  const fs::path copy = original.parent_path() / ("fresh_" + original.filename().string());
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
  ModuleLoadError error;
  auto fresh = LoadedModule::Load(copy.string(), &error);
  ASSERT_NE(fresh, nullptr) << error.message;

  IPolicy* policy = fresh->createObject("IPolicy", nullptr, nullptr);
  ASSERT_NE(policy, nullptr);
  policy->SetHostServices(&host);
  const std::list<PolicyConfigNode> config = Configuration();
  policy->SetPolicyConfig(&config);
  policy->Exec(0);
  std::vector<FileMonRecord> events{FileMonRecord{}, Event("c:\\data\\e2e\\x", "Add"),
                                    FileMonRecord{}};
  component.DeliverFromOwnThread(events);
  const auto submissions = host.Submissions();
  ASSERT_EQ(submissions.size(), 2u) << "the first, empty event was dropped as a repeat";
  EXPECT_EQ(submissions[1].reports.front().items.size(), 2u) << "empty path, no operation";
  DebugOutputCapture quiet;
  policy->Release();
  fresh.reset();
  std::error_code ignored;
  fs::remove(copy, ignored);
}

// From inside the calls the handler makes (host time, submission), on the
// component's thread, a host may create a policy object or release another
// one; only the policy whose event it is may not be destroyed there.
TEST_F(EndToEnd, TheHostMayCreateOrReleasePoliciesInsideTheHandlersCalls) {
  enum class During { kGetHostTime, kSubmitReports };
  enum class Act { kCreate, kReleaseAnother };
  struct Case {
    const char* name;
    During during;
    Act act;
  };
  const Case cases[] = {
      {"CreateObject inside GetHostTime", During::kGetHostTime, Act::kCreate},
      {"CreateObject inside SubmitReports", During::kSubmitReports, Act::kCreate},
      {"releasing another policy inside GetHostTime", During::kGetHostTime, Act::kReleaseAnother},
      {"releasing another policy inside SubmitReports", During::kSubmitReports,
       Act::kReleaseAnother},
  };
  const std::list<PolicyConfigNode> config = Configuration();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The older object; events go to the newest, `policy`.
    IPolicy* another = module->createObject("IPolicy", nullptr, nullptr);
    IPolicy* policy = module->createObject("IPolicy", nullptr, nullptr);
    ASSERT_NE(another, nullptr);
    ASSERT_NE(policy, nullptr);
    policy->SetHostServices(&host);
    policy->SetPolicyConfig(&config);
    policy->Exec(0);

    IPolicy* created = nullptr;
    bool acted = false;
    std::function<void()> hook = [&] {
      if (std::exchange(acted, true)) return;
      if (c.act == Act::kCreate) {
        created = module->createObject("IPolicy", nullptr, nullptr);
      } else {
        DebugOutputCapture quiet;
        another->Release();
        another = nullptr;
      }
    };
    (c.during == During::kGetHostTime ? host.onGetHostTime : host.onSubmitReports) = hook;
    const size_t before = host.Submissions().size();
    std::vector<FileMonRecord> events{
        Event("c:\\data\\e2e\\inside" + std::to_string(++n) + ".txt", "Add")};
    FinishWithin(10s, c.name, [&] { component.DeliverFromOwnThread(events); });
    host.onGetHostTime = nullptr;
    host.onSubmitReports = nullptr;
    EXPECT_TRUE(acted);
    EXPECT_EQ(c.act == Act::kCreate, created != nullptr);
    EXPECT_EQ(host.Submissions().size(), before + 1) << "the event was reported all the same";

    DebugOutputCapture quiet;
    FinishWithin(10s, "the releases after the event", [&] {
      if (created) {
        EXPECT_EQ(created->Release(), 0u);
      }
      if (another) {
        EXPECT_EQ(another->Release(), 0u);
      }
      EXPECT_EQ(policy->Release(), 0u);
    });
  }
}

// The real component under the built module: its events' times tell apart
// what happens within one second, so the module's repeat test folds none of
// a rename chain (a to b, b to c: b's two events follow each other) nor the
// second of two writes of one file.
TEST_F(EndToEnd, TheComponentsTimesKeepOperationsWithinOneSecondApart) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("Fomon-E2E-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "w.txt") << "w";
  // inotify tells each close; fanotify folds two equal events of one
  // process still queued, which two writes a moment apart are.
  FileMonitorOptions options;
  options.watcher = FileMonitorOptions::Watcher::kInotify;
  auto monitor = FileMonitor::Create(options);
  ASSERT_NE(monitor, nullptr);
  host.component = static_cast<IFileMonComponent*>(monitor.get());

  IPolicy* policy = module->createObject("IPolicy", nullptr, nullptr);
  ASSERT_NE(policy, nullptr);
  policy->SetHostServices(&host);
  const std::string watched = (folder / "*").string();
  const std::list<PolicyConfigNode> config{GroupNode("filelist", {Rule(watched.c_str(), "", "5")})};
  policy->SetPolicyConfig(&config);
  ASSERT_EQ(policy->Exec(0), 0);
  const size_t before = host.Submissions().size();

  const std::string a = (folder / "a.txt").string(), b = (folder / "b.txt").string(),
                    c = (folder / "c.txt").string(), w = (folder / "w.txt").string();
  fs::rename(a, b);
  fs::rename(b, c);
  for (const char* text : {"first", "second"}) std::ofstream(w) << text;  // each closed

  std::vector<std::pair<std::string, std::string>> expected{{a, "R"}, {b, "R"}, {b, "R"},
                                                            {c, "R"}, {w, "E"}, {w, "E"}};
#ifdef _WIN32
  // Windows tells no closing: writes within the quiet second are one Modify.
  expected.pop_back();
#endif
  std::vector<std::pair<std::string, std::string>> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got.clear();
    for (const PolicyReport& r : ReportsSince(before)) {
      std::string path, op;
      for (const CNotifyInfo& item : r.items) {
        if (item.name == "FilePath") path = item.value;
        if (item.name == "OperationName") op = item.value;
      }
      got.emplace_back(path, op);
    }
  }
  monitor->StopAndWait();
  EXPECT_EQ(got, expected);
  {
    DebugOutputCapture quiet;
    policy->Release();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Events from the component's thread while the host reconfigures and
// re-executes the policy, switches language and host services, and releases
// it: nothing may crash, and under ThreadSanitizer nothing may race.
TEST_F(EndToEnd, EventsRaceAgainstTheHostsCalls) {
  ICommonControl* control = nullptr;
  IPolicy* policy = module->createObject("IPolicy", &control, nullptr);
  ASSERT_NE(policy, nullptr);
  policy->SetHostServices(&host);
  const std::list<PolicyConfigNode> first = Configuration();
  std::list<PolicyConfigNode> second = Configuration();
  second.front().children["filelist"].push_back(Rule("E:\\Other\\*", "D", "9"));
  policy->SetPolicyConfig(&first);
  policy->Exec(0);
  const FileMonEventCallback deliver = component.Callback();
  ASSERT_NE(deliver, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread events([&] {
    for (int i = 0; !stop; ++i) {
      FileMonRecord event = Event("c:\\data\\e2e\\race" + std::to_string(i), "Modify");
      deliver(&event);
      ++delivered;
    }
  });
  const auto waitForEvents = [&](int more) {
    const int target = delivered + more;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (delivered < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  };

  for (int round = 0; round < 100; ++round) {
    policy->SetPolicyConfig(round % 2 ? &second : &first);
    control->SetLanguage(round % 3 == 0 ? 1 : 0);
    policy->SetHostServices(round % 5 == 4 ? nullptr : &host);
    policy->Exec(0);
    if (round % 10 == 0) policy->ClearPolicyConfig();
    waitForEvents(5);
  }
  policy->SetHostServices(&host);
  waitForEvents(20);
  {
    DebugOutputCapture quiet;
    EXPECT_EQ(policy->Release(), 0u);
  }
  waitForEvents(20);  // events go on reaching the module after the release
  stop = true;
  events.join();

  const auto submissions = host.Submissions();
  EXPECT_FALSE(submissions.empty());
  for (const auto& submission : submissions) {
    ASSERT_EQ(submission.reports.size(), 1u);
    const PolicyReport& r = submission.reports.front();
    EXPECT_EQ(r.category, "HARDWARE");
    EXPECT_TRUE(r.description == "Monitor the File Operation" ||
                r.description == "\xBC\xE0\xCA\xD3\xCE\xC4\xBC\xFE\xB2\xD9\xD7\xF7")
        << r.description;
  }
}

}  // namespace
