// Reports per second through the host's SubmitReports into each sink: JSON
// Lines to /dev/null, and the SQLite store on disk.
#include <benchmark/benchmark.h>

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

void Submit(benchmark::State& state, IReportSink& sink) {
  std::FILE* logFile = std::fopen("/dev/null", "w");
  HostLog log(logFile);
  HostServices services(log, "", 0, {&sink});
  std::list<PolicyReport> reports = OneReport();
  for (auto _ : state) services.SubmitReports("policy.win.monitor.fileoperation", &reports);
  sink.Flush();  // the store's writer thread finishes inside the measurement
  state.SetItemsProcessed(state.iterations());
  std::fclose(logFile);
}

void JsonLinesToDevNull(benchmark::State& state) {
  std::string error;
  auto sink = JsonLinesSink::Open("/dev/null", &error);
  if (!sink) {
    state.SkipWithError(error.c_str());
    return;
  }
  Submit(state, *sink);
}

void SqliteOnDisk(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "fomon-bench-reports.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  std::string error;
  auto sink = SqliteSink::Open(path.string(), &error);
  if (!sink) {
    state.SkipWithError(error.c_str());
    return;
  }
  Submit(state, *sink);
  sink.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

BENCHMARK(JsonLinesToDevNull)->UseRealTime();
BENCHMARK(SqliteOnDisk)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
