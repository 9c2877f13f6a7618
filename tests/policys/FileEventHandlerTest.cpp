// The file event handler, one event at a time, against a recording host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "policys/CPolicy.h"
#include "policys/FileEventHandler.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeSystemApi.h"
#include "tests/support/PolicyConfigBuilders.h"
#include "tests/support/TimeZone.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The handler remembers the last event for the whole process: every event of
// these tests has a path no other test uses.
std::string UniquePath(const char* name) {
  // Counts on through all tests of the process, so even the same name gives a new path each time:
  // "c:\events\zone8.txt", then "c:\events\zone9.txt".
  static int counter = 0;
  return std::string("c:\\events\\") + name + std::to_string(++counter) + ".txt";
}

// Builds an event as the component would send it. The time is the component's own, which helps to
// recognise a repeat but is not the time reported. With the defaults, two events differ only in
// their path.
FileMonRecord Event(const std::string& path, const char* op = "Add",
                    const char* time = "2026-12-22 10:00:00", const char* rank = "3") {
  return {path, time, op, rank, "x1", "x2"};
}

// Turns the items into plain pairs, so that names, values and their order are compared in one go.
std::vector<std::pair<std::string, std::string>> Items(const PolicyReport& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CNotifyInfo& item : r.items) out.emplace_back(item.name, item.value);
  return out;
}

class FileEventHandler : public testing::Test {
 protected:
  // One test also calls this by hand for each of its cases, so it must set everything that a case
  // can change. Submissions already recorded by the host stay, as does the handler's memory of the
  // last event.
  void SetUp() override {
    // The new policy is constructed before the assignment destroys the old one, so for a moment
    // both exist when SetUp runs again.
    policy = std::make_unique<CPolicy>();
    policy->SetHostServices(&host);
    host.hostTime = 1291799103;  // 2010-12-08 09:05:03 UTC, 10:05:03 in Berlin
    std::list<PolicyConfigNode> nodes{
        GroupNode("PolicyCommParam", {Record({{"Account", "acct"}, {"UserName", "User"}})})};
    policy->SetPolicyConfig(&nodes);
  }
  // Sends one event and returns how many submissions it caused: 1 when reported, 0 when dropped or
  // failed. The handler works on this function's own copy, and what it wrote there, such as the
  // host time, is left in last.
  size_t Deliver(FileMonRecord event) {
    const size_t before = host.Submissions().size();
    OnFileEvent(&event);
    last = event;
    return host.Submissions().size() - before;
  }

  // The order of these members matters. The time zone and the system are in place before a policy
  // exists, and as members go in reverse order, the policy is destroyed before the host it points
  // to.
  ScopedTimeZone zone{kCentralEuropeanTime};  // the host's time is stamped in local time
  FakeSystemApi system;                       // Windows 7 unless a test says otherwise
  ScopedSystemApi installed{system};
  FakeHost host;
  std::unique_ptr<CPolicy> policy;
  FileMonRecord last;
};

TEST_F(FileEventHandler, AReportCarriesEveryField) {
  policy->m_strPolicyContent = "<content/>";
  const std::string path = UniquePath("report");
  // The component's time is deliberately no date: it must neither be parsed nor turn up in the
  // report. The rank is passed on as text.
  ASSERT_EQ(Deliver(Event(path, "Modify", "component time", "7")), 1u);
  const auto submission = host.Submissions().back();
  EXPECT_EQ(submission.policyId, "policy.win.monitor.fileoperation");
  ASSERT_EQ(submission.reports.size(), 1u);
  const PolicyReport& r = submission.reports.front();
  EXPECT_EQ(r.category, "HARDWARE");
  EXPECT_EQ(r.description, "Monitor the File Operation");
  EXPECT_EQ(r.policyContent, "<content/>");
  EXPECT_EQ(r.auxText1, "");
  EXPECT_EQ(r.rank, "7");
  EXPECT_EQ(r.typeCode, 101);
  EXPECT_EQ(r.auxNumber1, 1);
  EXPECT_EQ(r.auxNumber2, 0);
  EXPECT_TRUE(r.auxText2.empty() && r.auxText3.empty() && r.auxText4.empty() && r.auxText5.empty());
  EXPECT_EQ(r.commParams.account, "acct");
  EXPECT_EQ(r.commParams.userName, "User");
  EXPECT_EQ(Items(r),
            (std::vector<std::pair<std::string, std::string>>{
                {"checktime", "2010-12-08 10:05:03"}, {"FilePath", path}, {"OperationName", "E"}}));
  EXPECT_EQ(last.time, "2010-12-08 10:05:03") << "the caller's record carries the host time";
  // The clock is read once and before the submission, since the report has to carry the time.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"GetHostTime", "SubmitReports"}));
}

// What the host changes between two events shows in the second report: the
// common parameters and the policy content are read afresh for each event,
// the description and the time too.
TEST_F(FileEventHandler, WhatChangesBetweenTwoEventsIsInTheSecondReport) {
  // The change is made after the first report, and the check looks at the second.
  struct Case {
    const char* name;
    std::function<void(CPolicy&, FakeHost&)> change;
    std::function<void(const PolicyReport&)> check;
  };
  const Case cases[] = {
      {"common parameters replaced, one of them gone",
       [](CPolicy& p, FakeHost&) {
         // The new configuration takes the place of the old one and is not merged with it:
         // UserName is left out here, so it must come back empty.
         std::list<PolicyConfigNode> nodes{
             GroupNode("PolicyCommParam", {Record({{"Account", "other"}, {"OrgID", "o-2"}})})};
         p.SetPolicyConfig(&nodes);
       },
       [](const PolicyReport& r) {
         EXPECT_EQ(r.commParams.account, "other");
         EXPECT_EQ(r.commParams.orgId, "o-2");
         EXPECT_EQ(r.commParams.userName, "") << "its key is in no record any more";
       }},
      {"common parameters cleared", [](CPolicy& p, FakeHost&) { p.ClearPolicyConfig(); },
       [](const PolicyReport& r) {
         EXPECT_EQ(r.commParams.account, "");
         EXPECT_EQ(r.commParams.userName, "");
       }},
      {"policy content replaced", [](CPolicy& p, FakeHost&) { p.m_strPolicyContent = "<second/>"; },
       [](const PolicyReport& r) { EXPECT_EQ(r.policyContent, "<second/>"); }},
      {"language changed", [](CPolicy& p, FakeHost&) { p.SetLanguage(1); },
       [](const PolicyReport& r) {
         // Written as hex escapes, the expected bytes do not depend on the encoding the source
         // file is read in.
         EXPECT_EQ(r.description, "\xBC\xE0\xCA\xD3\xCE\xC4\xBC\xFE\xB2\xD9\xD7\xF7");
       }},
      {"host clock one second on", [](CPolicy&, FakeHost& h) { ++h.hostTime; },
       [](const PolicyReport& r) { EXPECT_EQ(r.items.front().value, "2010-12-08 10:05:04"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host keeps the submissions of earlier cases, which is why the checks look at the last
    // one only.
    SetUp();  // a fresh policy, configuration and host clock
    policy->m_strPolicyContent = "<first/>";
    ASSERT_EQ(Deliver(Event(UniquePath("before"))), 1u);
    const PolicyReport first = host.Submissions().back().reports.front();
    // The first report is checked too, so that a difference in the second can only come from the
    // change made in between.
    EXPECT_EQ(first.commParams.account, "acct");
    EXPECT_EQ(first.items.front().value, "2010-12-08 10:05:03");
    c.change(*policy, host);
    ASSERT_EQ(Deliver(Event(UniquePath("after"))), 1u);
    c.check(host.Submissions().back().reports.front());
  }
}

// Every field of a report, in record order, items last.
std::vector<std::string> Fields(const PolicyReport& r) {
  // Gives 12 fields of the report, then 9 common parameters, then a name and a value for each
  // item. Numbers become text so that one vector comparison covers them all. The expected list in
  // the test of the overwritten lists follows this order, so a new field has to be added in both
  // places and in overwriteAll.
  const PolicyCommParams& c = r.commParams;
  std::vector<std::string> out{r.category,
                               r.description,
                               r.policyContent,
                               r.auxText1,
                               r.rank,
                               r.auxText2,
                               r.auxText3,
                               r.auxText4,
                               std::to_string(r.auxNumber1),
                               std::to_string(r.typeCode),
                               std::to_string(r.auxNumber2),
                               r.auxText5,
                               c.paramVersion,
                               c.account,
                               c.accountId,
                               c.orgId,
                               c.orgName,
                               c.userName,
                               c.userId,
                               c.authType,
                               c.bsid};
  for (const CNotifyInfo& item : r.items) out.insert(out.end(), {item.name, item.value});
  return out;
}

// A host that records each submission and then writes over the list it was
// handed, as it may: it is the host's for the length of the call.
class ScribblingHost final : public HostServicesBase {
 public:
  // The wrapped host is held by reference and must outlive this one.
  explicit ScribblingHost(FakeHost& inner) : m_inner(inner) {}
  std::function<void(std::list<PolicyReport>&)> scribble;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return m_inner.QueryInterface(iid, object);
  }
  // The count is a constant and nothing is ever deleted through it: the object lives in the scope
  // of the test that made it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  int32_t GetPolicyContent(std::string id, std::string* content) override {
    return m_inner.GetPolicyContent(id, content);
  }
  void* GetComponent(const char* name) override { return m_inner.GetComponent(name); }
  // Log lines end here and do not reach the wrapped host.
  int32_t WriteLog(int32_t, const char*, const char*, ...) override { return 0; }
  int32_t SubmitReports(std::string id, std::list<PolicyReport>* reports) override {
    // The wrapped host must record the list before it is written over. The other way round, the
    // test would compare the spoiled report and not the one the handler delivered.
    m_inner.SubmitReports(id, reports);
    if (scribble) scribble(*reports);
    return 0;
  }
  int32_t GetHostTime() override { return m_inner.GetHostTime(); }

 private:
  FakeHost& m_inner;
};

TEST_F(FileEventHandler, WhatTheHostDidToTheLastListIsNotInTheNextReport) {
  struct Case {
    const char* name;
    std::function<void(std::list<PolicyReport>&)> scribble;
  };
  // Covers all the text fields, numbers and items that Fields lists. Neither the text nor 77
  // occurs in an expected report, so anything left over from an earlier list shows up as a
  // difference.
  const auto overwriteAll = [](PolicyReport& r) {
    for (std::string* text :
         {&r.category, &r.description, &r.policyContent, &r.auxText1, &r.rank, &r.auxText2,
          &r.auxText3, &r.auxText4, &r.auxText5, &r.commParams.paramVersion, &r.commParams.account,
          &r.commParams.accountId, &r.commParams.orgId, &r.commParams.orgName,
          &r.commParams.userName, &r.commParams.userId, &r.commParams.authType, &r.commParams.bsid})
      *text = "scribbled over";
    r.auxNumber1 = r.typeCode = r.auxNumber2 = 77;
    for (CNotifyInfo& item : r.items) item.name = item.value = "scribbled over";
  };
  const Case cases[] = {
      {"every field overwritten, an item added",
       [&](std::list<PolicyReport>& reports) {
         overwriteAll(reports.front());
         reports.front().items.emplace_back("extra", "item");
       }},
      {"items removed, a report added",
       [&](std::list<PolicyReport>& reports) {
         reports.front().items.clear();
         reports.emplace_back();
         overwriteAll(reports.back());
       }},
      {"the list emptied", [](std::list<PolicyReport>& reports) { reports.clear(); }},
  };
  ScribblingHost scribbling(host);
  // From here on the policy talks to the wrapper, while the submissions are still read from host,
  // which the wrapper passes them to.
  policy->SetHostServices(&scribbling);
  policy->m_strPolicyContent = "<content/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known operation, then an unknown one (one item fewer), then known.
    for (const char* operation : {"Rename", "Move", "Delete"}) {
      // What is done to the list in this delivery can only show in the next one, so each turn
      // checks the damage of the turn before, also across cases.
      scribbling.scribble = c.scribble;
      const std::string path = UniquePath("scribbled");
      ASSERT_EQ(Deliver(Event(path, operation, "t", "5")), 1u);
      const auto submission = host.Submissions().back();
      // A report added or a list emptied by the host the last time must not change this count.
      ASSERT_EQ(submission.reports.size(), 1u);
      // In the order of Fields: the report's own 12 fields, the 9 common parameters with only the
      // account and the user name set, then the items for the time and the path.
      std::vector<std::string> expected{"HARDWARE",
                                        "Monitor the File Operation",
                                        "<content/>",
                                        "",
                                        "5",
                                        "",
                                        "",
                                        "",
                                        "1",
                                        "101",
                                        "0",
                                        "",
                                        "",
                                        "acct",
                                        "",
                                        "",
                                        "",
                                        "User",
                                        "",
                                        "",
                                        "",
                                        "checktime",
                                        "2010-12-08 10:05:03",
                                        "FilePath",
                                        path};
      // "Move" has no code and so no third item. An item kept from the "Rename" before it would
      // make the list two entries too long.
      if (std::string_view(operation) != "Move")
        expected.insert(expected.end(), {"OperationName", operation[0] == 'R' ? "R" : "D"});
      EXPECT_EQ(Fields(submission.reports.front()), expected) << operation;
    }
  }
}

TEST_F(FileEventHandler, OperationCodes) {
  struct Case {
    const char* operation;
    const char* code;  // null: no OperationName item
  };
  // The match is exact and depends on case: "Add" gives "A" but "add" gives no code. "Modify"
  // becomes "E". An operation without a code is still reported, only without its OperationName
  // item.
  for (const Case& c : {Case{"Add", "A"}, Case{"Delete", "D"}, Case{"Modify", "E"},
                        Case{"Copy", "C"}, Case{"Rename", "R"}, Case{"add", nullptr},
                        Case{"RENAME", nullptr}, Case{"", nullptr}, Case{"Move", nullptr}}) {
    ASSERT_EQ(Deliver(Event(UniquePath("op"), c.operation)), 1u) << c.operation;
    // The list is copied into a variable because r below refers into it and must stay valid for
    // the rest of the loop body.
    const auto submissions = host.Submissions();
    const PolicyReport& r = submissions.back().reports.front();
    if (c.code) {
      ASSERT_EQ(r.items.size(), 3u) << c.operation;
      EXPECT_EQ(r.items.back().name, "OperationName");
      EXPECT_EQ(r.items.back().value, c.code);
    } else {
      EXPECT_EQ(r.items.size(), 2u) << c.operation;
    }
  }
}

TEST_F(FileEventHandler, OnlyTheImmediateRepeatIsDropped) {
  // A repeat has the same path, time and operation as the event just before it. Rank and extra
  // fields do not count, and events further back are forgotten.
  const std::string p1 = UniquePath("e1"), p2 = UniquePath("e2");
  EXPECT_EQ(Deliver(Event(p1)), 1u);
  EXPECT_EQ(Deliver(Event(p1)), 0u) << "same path, time and operation";
  EXPECT_EQ(Deliver(Event(p1, "Add", "2026-12-22 10:00:01")), 1u) << "another component time";
  EXPECT_EQ(Deliver(Event(p1, "Add", "2026-12-22 10:00:01", "9")), 0u) << "only the rank differs";
  FileMonRecord extras = Event(p1, "Add", "2026-12-22 10:00:01");
  extras.extra1 = "other";
  extras.extra2 = "other";
  EXPECT_EQ(Deliver(extras), 0u) << "only the extra fields differ";
  EXPECT_EQ(Deliver(Event(p1, "Delete", "2026-12-22 10:00:01")), 1u);
  EXPECT_EQ(Deliver(Event(p2, "Delete", "2026-12-22 10:00:01")), 1u);
  // This event was already reported two deliveries ago, but the one for p2 came in between and
  // took its place as the last event.
  EXPECT_EQ(Deliver(Event(p1, "Delete", "2026-12-22 10:00:01")), 1u) << "E1 E2 E1";
}

TEST_F(FileEventHandler, ARepeatIsRecognisedAcrossPolicyObjects) {
  const std::string path = UniquePath("across");
  EXPECT_EQ(Deliver(Event(path)), 1u);
  // The last event is kept outside the policy object, so replacing the policy does not make a
  // repeat look new.
  policy = std::make_unique<CPolicy>();
  policy->SetHostServices(&host);
  EXPECT_EQ(Deliver(Event(path)), 0u);
}

TEST_F(FileEventHandler, AnEventWithoutAPolicyStillBecomesTheLastEvent) {
  const std::string path = UniquePath("nopolicy");
  policy.reset();
  // The handler reaches the policy through this global pointer, which is null once the policy is
  // destroyed.
  ASSERT_EQ(g_pPolicy, nullptr);
  EXPECT_EQ(Deliver(Event(path)), 0u);
  // The time is still the component's, as without a policy there is no host to ask for its clock.
  EXPECT_EQ(last.time, "2026-12-22 10:00:00");
  policy = std::make_unique<CPolicy>();
  policy->SetHostServices(&host);
  EXPECT_EQ(Deliver(Event(path)), 0u) << "a repeat of the event no policy saw";
  // Neither delivery got as far as the host: the first had no policy, and the second was dropped
  // as a repeat before the clock was read.
  EXPECT_TRUE(host.Calls().empty());
}

TEST_F(FileEventHandler, WithoutHostServicesNothingIsSubmittedOrStamped) {
  // The policy exists but has no host, which is a different case from having no policy at all.
  policy->SetHostServices(nullptr);
  EXPECT_EQ(Deliver(Event(UniquePath("nohost"), "Add", "component time")), 0u);
  EXPECT_EQ(last.time, "component time");
  EXPECT_TRUE(host.Calls().empty());
}

TEST_F(FileEventHandler, ProfileCacheFilesAreDroppedButStillCountAsTheLastEvent) {
  const std::string normal = UniquePath("normal");
  // The first 10 characters, "c:\events\", are cut off, which leaves a unique file name such as
  // "cache12.txt" to put into a profile's Temp folder.
  const std::string cache =
      "C:\\Users\\U1\\AppData\\Local\\Temp\\" + UniquePath("cache").substr(10);
  EXPECT_EQ(Deliver(Event(normal)), 1u);
  EXPECT_EQ(Deliver(Event(cache)), 0u);
  EXPECT_EQ(host.Calls().back(), "GetHostTime") << "stamped, filtered, not submitted";
  // The sequence is normal, cache, normal. Had the dropped cache event not been remembered, this
  // one would be a repeat of the first and give 0.
  EXPECT_EQ(Deliver(Event(normal)), 1u) << "the cache event replaced the last event";
}

TEST_F(FileEventHandler, ChineseDescriptionWithLanguageOne) {
  // The language only has to be set before the event, as the description is chosen for each
  // report.
  policy->SetLanguage(1);
  ASSERT_EQ(Deliver(Event(UniquePath("chinese"))), 1u);
  EXPECT_EQ(host.Submissions().back().reports.front().description,
            "\xBC\xE0\xCA\xD3\xCE\xC4\xBC\xFE\xB2\xD9\xD7\xF7");
}

// In local time (Berlin: UTC+1, UTC+2 in summer), with the host's clock read
// without sign.
TEST_F(FileEventHandler, HostTimeIsReadWithoutSignSoIt2038IsNot1901) {
  // The host gives a signed 32-bit number, but its bits are taken as an unsigned count of seconds
  // since 1970.
  struct Case {
    int32_t hostTime;
    const char* text;
  };
  // INT32_MIN reads as 2147483648, one second after INT32_MAX, so 04:14:07 is followed by
  // 04:14:08. Likewise -1 reads as 4294967295, which falls in 2106. The July case is two hours
  // ahead of UTC, the others one.
  for (const Case& c : {Case{0, "1970-01-01 01:00:00"}, Case{1291799103, "2010-12-08 10:05:03"},
                        Case{1291799103, "2010-12-08 10:05:03"},  // the same second again
                        Case{1291799104, "2010-12-08 10:05:04"},
                        Case{1278579903, "2010-07-08 11:05:03"},  // summer time
                        Case{INT32_MAX, "2038-01-19 04:14:07"},
                        Case{INT32_MIN, "2038-01-19 04:14:08"}, Case{-1, "2106-02-07 07:28:15"},
                        Case{1291799103, "2010-12-08 10:05:03"}}) {  // a clock set back
    host.hostTime = c.hostTime;
    ASSERT_EQ(Deliver(Event(UniquePath("y2038"))), 1u);
    // The same text must be in the record given back to the caller and in the report's first item.
    EXPECT_EQ(last.time, c.text) << c.hostTime;
    EXPECT_EQ(host.Submissions().back().reports.front().items.front().value, c.text);
  }
}

// The time is formatted once a second: a change of the local time zone shows
// as soon as the host's clock moves on.
TEST_F(FileEventHandler, AChangedTimeZoneShowsFromTheNextSecond) {
  ASSERT_EQ(Deliver(Event(UniquePath("zone"))), 1u);
  EXPECT_EQ(last.time, "2010-12-08 10:05:03");
  // Replaces the fixture's zone until the end of this test. The two scopes end in reverse order,
  // so the fixture's zone is the last to be undone.
  ScopedTimeZone utc{"UTC0"};
  // The clock has to move on, since the text already made for the same second may be used again.
  // The new second is 09:05:04 in UTC, where Berlin time would give 10:05:04.
  ++host.hostTime;
  ASSERT_EQ(Deliver(Event(UniquePath("zone"))), 1u);
  EXPECT_EQ(last.time, "2010-12-08 09:05:04");
  EXPECT_EQ(host.Submissions().back().reports.front().items.front().value, last.time);
}

TEST_F(FileEventHandler, AFailingHostEndsOnlyThatEvent) {
  host.onSubmitReports = [] { throw std::runtime_error("host refused"); };
  // Deliver catches nothing itself, so the exception must be stopped inside OnFileEvent.
  EXPECT_NO_THROW(Deliver(Event(UniquePath("throws"))));
  host.onSubmitReports = nullptr;
  host.onGetHostTime = [] { throw std::bad_alloc(); };
  EXPECT_NO_THROW(Deliver(Event(UniquePath("throws"))));
  host.onGetHostTime = nullptr;
  // Neither failure may leave anything behind that keeps a later event from being reported.
  EXPECT_EQ(Deliver(Event(UniquePath("after"))), 1u);
}

// A host call that throws is written to the debugger output, and the event
// it failed does not become the last event: the component's resend of it is
// reported, not folded as a repeat.
TEST_F(FileEventHandler, AFailedEventIsToldToTheDebuggerAndIsNotTheLastEvent) {
  // Each case makes one of the two host calls throw and lists the texts that must then appear in
  // the debugger output.
  struct Case {
    const char* name;
    bool inSubmit;  // else in GetHostTime
    std::function<void()> fail;
    std::vector<std::string> told;  // in the debugger line
  };
  const Case cases[] = {
      {"SubmitReports, std::exception",
       true,
       [] { throw std::runtime_error("host refused"); },
       {"SubmitReports", "host refused"}},
      {"GetHostTime, std::bad_alloc",
       false,
       [] { throw std::bad_alloc(); },
       {"GetHostTime", std::bad_alloc().what()}},
      {"SubmitReports, not an exception class",
       true,
       [] { throw 42; },
       {"SubmitReports", "unknown exception"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileMonRecord previous = Event(UniquePath("previous"));
    // A reported event comes first, so the last event is a known one with another path when the
    // failure happens.
    ASSERT_EQ(Deliver(previous), 1u);
    const std::string path = UniquePath("failed");
    (c.inSubmit ? host.onSubmitReports : host.onGetHostTime) = c.fail;
    // Cleared for each case, so that the texts found below come from this failure and not from an
    // earlier one.
    system.debugOutput.clear();
    EXPECT_EQ(Deliver(Event(path)), 0u);
    // The hooks must be off before the resend, or it would fail in the same way.
    host.onSubmitReports = nullptr;
    host.onGetHostTime = nullptr;
    for (const std::string& text : c.told)
      EXPECT_NE(system.debugOutput.find(text), std::string::npos) << system.debugOutput;
    EXPECT_NE(system.debugOutput.find(path), std::string::npos) << system.debugOutput;
    EXPECT_TRUE(system.debugOutput.ends_with('\n')) << "one whole line";

    // Path, time and operation equal those of the failed event, so it would be dropped if the
    // failure had been remembered as the last event.
    EXPECT_EQ(Deliver(Event(path)), 1u) << "the resend is not a repeat";
    // Item 1 is the file path, as item 0 holds the time.
    EXPECT_EQ(Items(host.Submissions().back().reports.front())[1].second, path);
  }
  system.debugOutput.clear();
  EXPECT_EQ(Deliver(Event(UniquePath("quiet"))), 1u);
  EXPECT_EQ(system.debugOutput, "") << "a reported event tells the debugger nothing";
}

// One thread delivers an event that is held inside the host call while a second destroys the
// policy. The destructor may only finish once the event has left the host.
TEST_F(FileEventHandler, DestroyingThePolicyWaitsForTheEventInProgress) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can be set only once, so this hook serves exactly one event.
  host.onSubmitReports = [&] {
    entered.set_value();
    released.wait();
  };
  std::thread component([&] { Deliver(Event(UniquePath("slow"))); });
  // Makes sure the event is inside the host call before the policy is destroyed. Without this wait
  // the destructor could run first and the event would find no policy.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> destroyed{false};
  std::thread host_thread([&] {
    policy.reset();
    destroyed = true;
  });
  // The destructor must still be waiting while the submission runs.
  std::this_thread::sleep_for(50ms);
  // A destructor that does not wait has had 50 ms to finish and set the flag. One that waits
  // cannot set it before the release, however slow the machine is.
  EXPECT_FALSE(destroyed);
  // Must come before the joins: the destroying thread waits for the event, and the event waits for
  // this, so joining first would never end.
  release.set_value();
  host_thread.join();
  component.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(g_pPolicy, nullptr);
}

}  // namespace
