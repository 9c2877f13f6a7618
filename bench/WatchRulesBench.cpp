// Reading the "filelist" records into watch rules and putting them in rule
// order, as every Exec does; and the whole road of a policy of that many
// rules: the host's configuration copied into the policy, then Exec.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/CountingHost.h"
#include "policys/CPolicy.h"
#include "policys/WatchRules.h"

namespace {

// A realistic mix: plain files, folder wildcards, extension wildcards.
std::list<PolicyConfigNode> Config(int64_t count) {
  std::mt19937 random(42);
  const char* const roots[] = {"C:\\Users\\", "D:\\Data\\", "C:\\Program Files\\", "E:\\Share\\"};
  const char* const extensions[] = {".DOC", ".xlsx", ".exe", ".*", ".txt"};
  std::list<PolicyParamRecord> records;
  for (int64_t i = 0; i < count; ++i) {
    std::string file = roots[random() % 4];
    file += "Dept" + std::to_string(random() % 50) + "\\";
    switch (random() % 3) {
      case 0: file += "Report" + std::to_string(i); break;
      case 1: file += "*"; break;
      default: file += "Projects\\*\\Plan" + std::to_string(i % 7); break;
    }
    file += extensions[random() % 5];
    records.push_back({{"", "file", file}, {"", "operate", "A,D,E,R"}, {"", "rank", "2"}});
  }
  PolicyConfigNode node;
  node.kind = kPolicyConfigGroupNode;
  node.children["filelist"] = std::move(records);
  return {node};
}

void LoadAndSortWatchRules(benchmark::State& state) {
  const std::list<PolicyConfigNode> config = Config(state.range(0));
  CPolicy policy;
  policy.SetPolicyConfig(&config);
  for (auto _ : state) {
    policy.m_lstRules.clear();
    policy.LoadWatchRules(policy.m_lstRules);
    SortWatchRules(policy.m_lstRules);
    benchmark::DoNotOptimize(policy.m_lstRules.front());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What the module does with a policy of that many rules: SetPolicyConfig
// copies the host's records into the policy, Exec converts them to watch
// rules and orders them.
void ConfigureAndExec(benchmark::State& state) {
  const std::list<PolicyConfigNode> config = Config(state.range(0));
  CountingHost host;
  CPolicy policy;
  policy.SetHostServices(&host);
  for (auto _ : state) {
    policy.SetPolicyConfig(&config);
    policy.Exec(0);
    benchmark::DoNotOptimize(policy.m_lstRules.front());
  }
  if (policy.m_lstRules.size() != static_cast<size_t>(state.range(0)))
    state.SkipWithError("not every rule was built");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SortOnly(benchmark::State& state) {
  const std::list<PolicyConfigNode> config = Config(state.range(0));
  CPolicy policy;
  policy.SetPolicyConfig(&config);
  std::list<FileMonRecord> loaded;
  policy.LoadWatchRules(loaded);
  std::list<FileMonRecord> rules;
  for (auto _ : state) {
    state.PauseTiming();
    rules = loaded;
    state.ResumeTiming();
    SortWatchRules(rules);
    benchmark::DoNotOptimize(rules.front());
  }
}

void CopyFilelistRecords(benchmark::State& state) {
  const std::list<PolicyConfigNode> config = Config(state.range(0));
  CPolicy policy;
  policy.SetPolicyConfig(&config);
  for (auto _ : state) {
    std::list<PolicyParamRecord> records;
    policy.GetPolicyConfigRecords("filelist", records);
    benchmark::DoNotOptimize(records.front());
  }
}

BENCHMARK(CopyFilelistRecords)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadAndSortWatchRules)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConfigureAndExec)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SortOnly)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
