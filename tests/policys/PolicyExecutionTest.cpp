// Exec and done against a recording host and component.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "policys/CPolicy.h"
#include "policys/FileEventHandler.h"
#include "tests/support/FakeFileMonComponent.h"
#include "tests/support/FakeHost.h"
#include "tests/support/PolicyConfigBuilders.h"

namespace {

using namespace testing_support;
using Log = FakeHost::LogLine;
using Calls = std::vector<std::string>;

// Log entries are compared whole and in order, so a changed level, a changed text or one extra
// line makes these tests fail.
const Log kExecBegins{1, "Check FileMonitor", "CPolicy::Exec, Begin Execute Policy"};
const Log kExecNoComponent{1, "FileMon Get Componet IAFileMon Fail", "BBBB"};
const Log kDoneBegins{1, "Check FileMonitor", "CPolicy::done!"};
const Log kDoneNoComponent{1, "AAAA", "BBBB"};

// The policy is declared last and therefore destroyed first, while the host and the component it
// was given pointers to still exist. A new member that the policy refers to belongs above it.
class PolicyExecution : public testing::Test {
 protected:
  void SetUp() override {
    // The cast selects the interface base of the fake, the same pointer value that later tests
    // compare with m_pFileMon.
    host.component = static_cast<IFileMonComponent*>(&component);
    policy.SetHostServices(&host);
  }
  // The node list is a local and is gone when this returns. The tests call Exec afterwards, so
  // they also rely on SetPolicyConfig leaving the policy nothing that points into the list.
  void ConfigureRules(std::list<PolicyParamRecord> rules) {
    std::list<PolicyConfigNode> nodes{GroupNode("filelist", std::move(rules))};
    policy.SetPolicyConfig(&nodes);
  }

  FakeHost host;
  FakeFileMonComponent component;
  CPolicy policy;
};

// An Exec without rules still logs and reads the policy content, then returns 0 before any
// GetComponent call, so nothing is started.
TEST_F(PolicyExecution, WithoutRulesNoComponentIsAskedFor) {
  EXPECT_EQ(policy.Exec(0), 0);
  EXPECT_EQ(host.Calls(), (Calls{"WriteLog", "GetPolicyContent"}));
  EXPECT_EQ(host.Logs(), std::vector<Log>{kExecBegins});
  EXPECT_EQ(host.ContentIds(), Calls{"policy.win.monitor.fileoperation"});
  EXPECT_EQ(policy.m_strPolicyContent, host.content);
  EXPECT_TRUE(policy.m_lstRules.empty());
  // The flag is a global and outlives the policy: left set, it would make the next Exec return at
  // once, even in another test.
  EXPECT_FALSE(g_bExecBusy);
  EXPECT_TRUE(component.Starts().empty());
}

// A host that writes nothing into the content text leaves the text of the
// last Exec it did fill (none at first), and the reports carry that text.
TEST_F(PolicyExecution, AHostThatWritesNoContentLeavesTheEarlierText) {
  // Sends one event straight to OnFileEvent and returns the content text of the newest submission.
  // Having no submission gets a text of its own, because an empty string is a valid answer here
  // and the first check expects it.
  const auto reportedContent = [&](const char* name) {
    FileMonRecord event{std::string("c:\\content\\") + name, "t", "Add", "1", "", ""};
    OnFileEvent(&event);
    const auto submissions = host.Submissions();
    return submissions.empty() ? std::string("(nothing submitted)")
                               : submissions.back().reports.front().policyContent;
  };
  host.writesContent = false;
  EXPECT_EQ(policy.Exec(0), 0);
  EXPECT_EQ(policy.m_strPolicyContent, "");
  EXPECT_EQ(reportedContent("first"), "");

  host.writesContent = true;
  host.content = "<filled/>";
  policy.Exec(0);
  host.writesContent = false;
  // The host's text changes while writing is off, so an Exec that picked it up anyway would show
  // here.
  host.content = "<never written/>";
  EXPECT_EQ(policy.Exec(0), 0);
  // The host is asked for the content in all three runs, including the two in which it writes
  // nothing.
  EXPECT_EQ(host.ContentIds().size(), 3u);
  EXPECT_EQ(policy.m_strPolicyContent, "<filled/>");
  EXPECT_EQ(reportedContent("second"), "<filled/>");
}

// The component is the host's, lent uncounted: the policy neither adds nor
// drops a reference, whatever it does with it, its destruction included.
TEST_F(PolicyExecution, TheComponentIsNeverCounted) {
  // A separate policy is used because its destructor must run before the counts are read; the
  // fixture's own policy lives until the test is over.
  auto own = std::make_unique<CPolicy>();
  own->SetHostServices(&host);
  std::list<PolicyConfigNode> nodes{GroupNode("filelist", {Rule("c:\\a.txt")})};
  own->SetPolicyConfig(&nodes);
  own->Exec(0);
  own->Exec(0);
  FileMonRecord event{"c:\\a.txt", "t", "Add", "1", "", ""};
  component.Deliver(event);
  own->done("");
  own->done("");
  own.reset();
  // These counts show that both starts and both stops reached the component, so the zero reference
  // calls below do not come from a component that was left idle.
  ASSERT_EQ(component.Starts().size(), 2u);
  ASSERT_EQ(component.Controls().size(), 2u);
  EXPECT_EQ(host.Submissions().size(), 1u);
  EXPECT_EQ(component.CountCalls(), std::make_pair(0, 0)) << "AddRef and Release calls";
}

// The rules arrive converted, then sorted: "*" becomes ".*" and moves from last place to first,
// "C:\Temp\*" becomes "c:\temp\.*", and the plain file comes last. Each operation letter stays
// with its path. The argument 7 does not become the start mode, which is 2.
TEST_F(PolicyExecution, WithRulesTheComponentStartsWithTheSortedRules) {
  ConfigureRules(
      {Rule("C:\\Temp\\A.txt", "A", "1"), Rule("C:\\Temp\\*", "D", "2"), Rule("*", "E", "3")});
  EXPECT_EQ(policy.Exec(7), 0);
  EXPECT_EQ(host.Calls(), (Calls{"WriteLog", "GetPolicyContent", "GetComponent"}));
  EXPECT_EQ(host.ComponentNames(), Calls{"IAFileMon"});
  EXPECT_EQ(host.Logs(), std::vector<Log>{kExecBegins});
  ASSERT_EQ(component.Starts().size(), 1u);
  const auto start = component.Starts().front();
  EXPECT_EQ(start.callback, &OnFileEvent);
  // The component receives the address of the policy's own m_config, whose rules pointer leads to
  // m_lstRules. Both are members, so they last only as long as the policy does.
  EXPECT_EQ(start.config, &policy.m_config);
  EXPECT_EQ(start.mode, 2);
  EXPECT_EQ(policy.m_config.rules, &policy.m_lstRules);
  std::vector<std::string> order;
  for (const FileMonRecord& rule : start.rules) order.push_back(rule.path + "|" + rule.operation);
  EXPECT_EQ(order, (std::vector<std::string>{".*|E", "c:\\temp\\.*|D", "c:\\temp\\a.txt|A"}));
  EXPECT_EQ(policy.m_pFileMon, static_cast<IFileMonComponent*>(&component));
  EXPECT_FALSE(g_bExecBusy);
}

// Each Exec builds the rules afresh from the configuration of the moment,
// fewer or more than before: nothing of the last rules is left in them.
TEST_F(PolicyExecution, AnotherExecBuildsTheRulesOfTheNewConfiguration) {
  // Joins all six fields, so a leftover in any one of them changes the text.
  const auto rules = [&] {
    std::vector<std::string> out;
    for (const FileMonRecord& r : policy.m_lstRules)
      out.push_back(r.path + "|" + r.time + "|" + r.operation + "|" + r.rank + "|" + r.extra1 +
                    "|" + r.extra2);
    return out;
  };
  ConfigureRules({Rule("C:\\Long\\Folder\\Name\\*.DOC", "A,D", "7"), Rule("c:\\b.txt", "E", "8"),
                  Rule("c:\\c.txt", "R", "9")});
  policy.Exec(0);
  // Fills the fields that loading leaves empty; a rule object reused without being cleared would
  // carry this text into the next result.
  for (FileMonRecord& r : policy.m_lstRules) r.time = r.extra1 = r.extra2 = "left by the component";
  ConfigureRules({Record({{"file", "c:\\x.txt"}}), Record({{"operate", "D"}})});
  policy.Exec(0);
  // The first entry is the record without a file: empty path, empty time, operation D, then three
  // empty fields. It was configured second but sorts first, since an empty pattern comes before
  // "c:\x.txt".
  EXPECT_EQ(rules(), (std::vector<std::string>{"||D|||", "c:\\x.txt|||||"}));
  ConfigureRules({Rule("c:\\1.txt"), Rule("c:\\2.txt"), Rule("c:\\3.txt"), Rule("c:\\4.txt")});
  policy.Exec(0);
  EXPECT_EQ(rules(), (std::vector<std::string>{"c:\\1.txt||A|1||", "c:\\2.txt||A|1||",
                                               "c:\\3.txt||A|1||", "c:\\4.txt||A|1||"}));
}

// A missing component is not an error to the caller: Exec and done both return 0 and only the log
// tells. Since m_pFileMon stays null, done asks the host again, which gives the second "IAFileMon"
// lookup.
TEST_F(PolicyExecution, WithoutAComponentTheFailureIsLoggedAndDoneLooksAgain) {
  ConfigureRules({Rule("c:\\a.txt")});
  host.component = nullptr;
  EXPECT_EQ(policy.Exec(0), 0);
  EXPECT_EQ(host.Logs(), (std::vector<Log>{kExecBegins, kExecNoComponent}));
  EXPECT_EQ(policy.m_pFileMon, nullptr);

  EXPECT_EQ(policy.done(""), 0);
  EXPECT_EQ(host.Logs(),
            (std::vector<Log>{kExecBegins, kExecNoComponent, kDoneBegins, kDoneNoComponent}));
  EXPECT_EQ(host.ComponentNames(), (Calls{"IAFileMon", "IAFileMon"}));
}

// A stored component does not spare the lookup. The second Exec replaces m_pFileMon and starts the
// new component with the same m_config address, while the first one gets no further start.
TEST_F(PolicyExecution, EveryExecWithRulesLooksTheComponentUpAfresh) {
  ConfigureRules({Rule("c:\\a.txt")});
  FakeFileMonComponent second;
  policy.Exec(0);
  host.component = static_cast<IFileMonComponent*>(&second);
  policy.Exec(0);
  ASSERT_EQ(component.Starts().size(), 1u);
  ASSERT_EQ(second.Starts().size(), 1u);
  EXPECT_EQ(component.Starts()[0].config, second.Starts()[0].config);
  EXPECT_EQ(policy.m_pFileMon, static_cast<IFileMonComponent*>(&second));
}

// Without rules Exec never reaches the lookup, so m_pFileMon keeps its value even though the host
// now has no component to give. A later done can therefore still stop the one that was started.
TEST_F(PolicyExecution, ExecWithoutRulesKeepsTheComponentOfAnEarlierExec) {
  ConfigureRules({Rule("c:\\a.txt")});
  policy.Exec(0);
  ConfigureRules({});
  host.component = nullptr;
  policy.Exec(0);
  EXPECT_EQ(policy.m_pFileMon, static_cast<IFileMonComponent*>(&component));
  EXPECT_TRUE(policy.m_lstRules.empty());
}

// No Exec is needed first: done finds a null m_pFileMon, looks the component up and sends it
// control 2. It keeps the pointer, so the second done sends 2 again without another GetComponent.
TEST_F(PolicyExecution, DoneStopsTheStoredComponentOrLooksItUp) {
  EXPECT_EQ(policy.done("x"), 0);
  EXPECT_EQ(host.Calls(), (Calls{"WriteLog", "GetComponent"}));
  EXPECT_EQ(component.Controls(), std::vector<int32_t>{2});
  EXPECT_EQ(policy.done("x"), 0);
  EXPECT_EQ(host.Calls(), (Calls{"WriteLog", "GetComponent", "WriteLog"}));
  EXPECT_EQ(component.Controls(), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(host.Logs(), (std::vector<Log>{kDoneBegins, kDoneBegins}));
}

// Both calls give -1 before the rules are loaded, so the configured rule does not appear in
// m_lstRules.
TEST_F(PolicyExecution, WithoutHostServicesNothingHappens) {
  policy.SetHostServices(nullptr);
  ConfigureRules({Rule("c:\\a.txt")});
  EXPECT_EQ(policy.done(""), -1);
  EXPECT_EQ(policy.Exec(0), -1);
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_FALSE(g_bExecBusy);
  EXPECT_TRUE(policy.m_lstRules.empty());
}

TEST_F(PolicyExecution, AnExecInsideAnExecReturnsAtOnce) {
  ConfigureRules({Rule("c:\\a.txt")});
  // Starts at a value that is neither 0 nor -1, so the 0 checked below can only come from the
  // inner call.
  int inner = -2;
  host.onGetPolicyContent = [&] {
    host.onGetPolicyContent = nullptr;
    inner = policy.Exec(0);
  };
  EXPECT_EQ(policy.Exec(0), 0);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(host.Calls(), (Calls{"WriteLog", "GetPolicyContent", "GetComponent"}))
      << "the inner Exec made no host call";
  EXPECT_EQ(component.Starts().size(), 1u);
}

// The exception leaves Exec through the host call, and the busy flag has to be cleared on that
// path too.
TEST_F(PolicyExecution, TheBusyFlagClearsWhenExecFails) {
  ConfigureRules({Rule("c:\\a.txt")});
  host.onGetPolicyContent = [] { throw std::runtime_error("host failed"); };
  EXPECT_THROW(policy.Exec(0), std::runtime_error);
  EXPECT_FALSE(g_bExecBusy);
  host.onGetPolicyContent = nullptr;
  EXPECT_EQ(policy.Exec(0), 0);
  // Exec also returns 0 when it finds the flag set, so this count, not the return value, proves
  // that the second run did its work.
  EXPECT_EQ(component.Starts().size(), 1u);
}

}  // namespace
