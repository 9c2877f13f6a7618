// Reports per second through the host's SubmitReports into each sink: JSON
// Lines to /dev/null, the SQLite store on disk, and both on at once as the
// agent runs them (JSON Lines to a file on disk beside the store); and the
// store with batches of a given size. The CPU column is the whole
// process's, the sinks' writer threads included; the store's file size per
// report is printed too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "host/HostServices.h"
#include "host/sinks/JsonLinesSink.h"
#include "host/sinks/SqliteSink.h"

namespace {

std::list<PolicyReport> OneReport() {
  std::list<PolicyReport> reports(1);
  PolicyReport& r = reports.front();
  r.category = "HARDWARE";
  r.description = "Monitor the File Operation";
  r.policyContent = "<policy id=\"policy.win.monitor.fileoperation\" version=\"3\"/>";
  r.rank = "2";
  r.typeCode = 101;
  r.commParams = {"1.0.0.2",
                  "security-team@example.org",
                  "a3f1c9e2-7b41-4d0a-9a55-1c2b3d4e5f60",
                  "org-000172",
                  "Example Organisation Ltd",
                  "Jane Analyst",
                  "u-5521",
                  "ldap",
                  "bsid-7f3e2a"};
  r.items.emplace_back("checktime", "2026-12-22 10:00:00");
  r.items.emplace_back("FilePath", "/home/jane/projects/2026/Quarterly Report.docx");
  r.items.emplace_back("OperationName", "E");
  return reports;
}

// One report per iteration; with a `batch`, that many and then a flush, which
// ends the store's gathering at once: each commit holds `batch` reports.
void Submit(benchmark::State& state, const std::vector<IReportSink*>& sinks, int64_t batch = 0) {
  std::FILE* logFile = std::fopen("/dev/null", "w");
  HostLog log(logFile);
  HostServices services(log, "", 0, sinks);
  std::list<PolicyReport> reports = OneReport();
  for (auto _ : state) {
    for (int64_t i = 0; i < std::max<int64_t>(batch, 1); ++i)
      services.SubmitReports("policy.win.monitor.fileoperation", &reports);
    if (batch > 0)
      for (IReportSink* sink : sinks) sink->Flush();
  }
  // The writer threads finish inside the measurement.
  for (IReportSink* sink : sinks) sink->Flush();
  state.SetItemsProcessed(state.iterations() * std::max<int64_t>(batch, 1));
  std::fclose(logFile);
}

// A path in the temporary folder (on disk here), without what an earlier
// run left there.
std::filesystem::path FreshPath(const char* name) {
  const auto path = std::filesystem::temp_directory_path() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path;
}

void JsonLinesToDevNull(benchmark::State& state) {
  std::string error;
  auto sink = JsonLinesSink::Open("/dev/null", &error);
  if (!sink) {
    state.SkipWithError(error.c_str());
    return;
  }
  Submit(state, {sink.get()});
}

// The store alone, as Submit feeds it.
void Store(benchmark::State& state, int64_t batch) {
  const auto path = FreshPath("fomon-bench-reports.db");
  std::string error;
  auto sink = SqliteSink::Open(path.string(), &error);
  if (!sink) {
    state.SkipWithError(error.c_str());
    return;
  }
  Submit(state, {sink.get()}, batch);
  sink.reset();  // the last connection's close copies the log into the file
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (!ec && state.items_processed() > 0)
    state.counters["bytes_per_report"] =
        static_cast<double>(bytes) / static_cast<double>(state.items_processed());
  FreshPath("fomon-bench-reports.db");
}

void SqliteOnDisk(benchmark::State& state) { Store(state, 0); }

// The store's cost per report when its batches are small, as at a steady
// few thousand reports per second: each commit holds state.range(0) reports.
void SqliteBatchesOnDisk(benchmark::State& state) { Store(state, state.range(0)); }

// As the agent opens them: JSON Lines first, then the store.
void BothOnDisk(benchmark::State& state) {
  const auto lines = FreshPath("fomon-bench-reports.jsonl");
  const auto store = FreshPath("fomon-bench-both.db");
  std::string error;
  auto jsonLines = JsonLinesSink::Open(lines.string(), &error);
  auto sqlite = jsonLines ? SqliteSink::Open(store.string(), &error) : nullptr;
  if (!sqlite) {
    state.SkipWithError(error.c_str());
    return;
  }
  Submit(state, {jsonLines.get(), sqlite.get()});
  jsonLines.reset();
  sqlite.reset();
  FreshPath("fomon-bench-reports.jsonl");
  FreshPath("fomon-bench-both.db");
}

BENCHMARK(JsonLinesToDevNull)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SqliteOnDisk)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BothOnDisk)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SqliteBatchesOnDisk)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(5000)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
