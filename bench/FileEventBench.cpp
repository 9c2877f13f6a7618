// One file event through the handler to a host whose submission only counts:
// the repeat test, the report, the host time formatted, the profile-cache
// filter with its OS query, the common parameters read afresh, submission.
// Twice: with a host clock a second further at every event (the time is
// formatted for each one), and with the real clock, as the agent's host has.
#include <benchmark/benchmark.h>

#include "bench/CountingHost.h"
#include "policys/CPolicy.h"
#include "policys/FileEventHandler.h"

namespace {

std::list<PolicyConfigNode> Config() {
  PolicyConfigNode node;
  node.kind = kPolicyConfigGroupNode;
  node.children["filelist"] = {{{"", "file", "C:\\Data\\*"}, {"", "operate", "A"}}};
  node.children["PolicyCommParam"] = {{{"", "PolicyParamVesion", "1.0.0.2"},
                                       {"", "Account", "security-team@example.org"},
                                       {"", "AccountID", "a3f1c9e2-7b41-4d0a-9a55-1c2b3d4e5f60"},
                                       {"", "AuthType", "ldap"},
                                       {"", "OrgID", "org-000172"},
                                       {"", "OrgName", "Example Organisation Ltd"},
                                       {"", "UserID", "u-5521"},
                                       {"", "UserName", "Jane Analyst"},
                                       {"", "Bsid", "bsid-7f3e2a"}}};
  return {node};
}

void FileEvent(benchmark::State& state, bool realClock) {
  CountingHost host;
  host.realClock = realClock;
  CPolicy policy;
  policy.SetHostServices(&host);
  const std::list<PolicyConfigNode> config = Config();
  policy.SetPolicyConfig(&config);
  policy.m_strPolicyContent = "<policy id=\"policy.win.monitor.fileoperation\" version=\"3\"/>";

  // Two alternating events, so that none is an immediate repeat; each run
  // has paths of its own, as the handler remembers the last event for good.
  static int run = 0;
  const std::string folder = "C:\\Data\\Projects\\" + std::to_string(++run) + "\\";
  FileMonRecord events[2] = {
      {folder + "Quarterly Report.docx", "2026-12-22 10:00:00", "Modify", "2", "", ""},
      {folder + "Budget.xlsx", "2026-12-22 10:00:00", "Add", "2", "", ""}};
  size_t i = 0;
  for (auto _ : state) {
    FileMonRecord& event = events[i++ & 1];
    event.time = "2026-12-22 10:00:00";
    OnFileEvent(&event);
  }
  if (host.submitted != static_cast<int64_t>(state.iterations()))
    state.SkipWithError("an event was not submitted");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(FileEvent, ClockASecondOnAtEachEvent, false);
BENCHMARK_CAPTURE(FileEvent, RealClock, true);

}  // namespace

BENCHMARK_MAIN();
