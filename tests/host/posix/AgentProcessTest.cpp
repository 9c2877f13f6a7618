// The real agent process: started with a configuration, fed by the scripted
// component, stopped with a signal (or killed), its outputs read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/DynamicLibrary.h"
#include "tests/support/BadAgentConfigs.h"
#include "tests/support/WholeFiles.h"

// A sanitizer's runtime needs descriptors of its own (it checks memory
// through a pipe): at a descriptor limit it fails and reports errors that
// are not in the program.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FOMON_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using testfiles::ReadFile;
using testfiles::WaitFor;
using testfiles::WriteFile;

std::vector<Json> JsonLines(const fs::path& path) {
  std::vector<Json> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  return lines;
}

int64_t QueryInt(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return value;
}

std::string QueryText(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::string value;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return value;
}

class AgentProcess : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fomon-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts a program of the build with `args`, in `dir`, output to files.
  void Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& script = "") {
    const std::string path = platform::ExecutableDirectory() + program;
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      const int out = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (!script.empty()) setenv("FOMON_TEST_SCRIPT", script.c_str(), 1);
      if (fileLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      }
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }

  // The exit code, once the process has ended; -1 when it did not in time
  // or ended by a signal.
  int WaitForExit(std::chrono::seconds limit = 30s) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Run(const std::string& program, const std::vector<std::string>& args) {
    Start(program, args);
    return WaitForExit();
  }

  std::string Config(const std::string& outputs, const std::string& extra = "") {
    return R"({
  "policyContent": "<policy id=\"7\"/>",
  "rules": [{"file": ")" +
           (dir / "watched").string() + R"(/*", "operate": "A,D,E,R", "rank": "4"}],
  "commonParams": {"Account": "acct", "UserName": "User", "Bsid": "b-1"},
  "outputs": )" +
           outputs + extra + "\n}\n";
  }

  fs::path dir;
  pid_t pid = -1;
  int fileLimit = 0;  // the child's RLIMIT_NOFILE, when above 0
};

TEST_F(AgentProcess, ReportsEveryOperationAndStopsInOrder) {
  const std::string watched = (dir / "watched").string();
  WriteFile(dir / "script.tsv", "event\t" + watched + "/a.txt\tAdd\tt1\n" + "event\t" + watched +
                                    "/a.txt\tAdd\tt1\n" +  // a repeat
                                    "event\t" + watched + "/b.txt\tModify\tt2\n" + "event\t" +
                                    watched + "/b\x01name.txt\tRename\tt3\n");
  WriteFile(dir / "config.json",
            Config(R"({"jsonLines": "reports.jsonl", "sqlite": "store/reports.db"})",
                   R"(, "log": "agent.log")"));
  Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string());
  ASSERT_TRUE(WaitFor([&] { return JsonLines(dir / "reports.jsonl").size() >= 3; }))
      << ReadFile(dir / "stderr.txt") << ReadFile(dir / "agent.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");

  const std::vector<Json> lines = JsonLines(dir / "reports.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  const Json& first = lines[0];
  EXPECT_EQ(first["policyId"], "policy.win.monitor.fileoperation");
  EXPECT_EQ(first["category"], "HARDWARE");
  EXPECT_EQ(first["description"], "Monitor the File Operation");
  EXPECT_EQ(first["policyContent"], "<policy id=\"7\"/>");
  EXPECT_EQ(first["typeCode"], 101);
  EXPECT_EQ(first["auxNumber1"], 1);
  EXPECT_EQ(first["rank"], "1");  // the rank the component sent
  EXPECT_EQ(first["commParams"]["account"], "acct");
  EXPECT_EQ(first["commParams"]["userName"], "User");
  EXPECT_EQ(first["commParams"]["bsid"], "b-1");
  EXPECT_EQ(first["commParams"]["orgName"], "");
  EXPECT_TRUE(first["receivedAt"].get<std::string>().ends_with("Z"));
  ASSERT_EQ(first["items"].size(), 3u);
  EXPECT_EQ(first["items"][0]["name"], "checktime");
  EXPECT_EQ(first["items"][1]["value"], watched + "/a.txt");
  EXPECT_EQ(first["items"][2]["value"], "A");
  EXPECT_EQ(lines[1]["items"][2]["value"], "E");
  EXPECT_EQ(lines[2]["items"][1]["value"], watched + "/b\x01name.txt");
  EXPECT_EQ(ReadFile(dir / "reports.jsonl").find('\x01'), std::string::npos)
      << "control characters are escaped";

  const fs::path db = dir / "store" / "reports.db";
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM reports"), 3);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM items"), 9);
  EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");

  const std::string log = ReadFile(dir / "agent.log");
  EXPECT_NE(log.find("[Check FileMonitor] CPolicy::Exec, Begin Execute Policy"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[Check FileMonitor] CPolicy::done!"), std::string::npos) << log;

  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string(), "--op", "E", "--json"}), 0)
      << ReadFile(dir / "stderr.txt");
  const std::vector<Json> modified = JsonLines(dir / "stdout.txt");
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0]["items"][1]["value"], watched + "/b.txt");

  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string(), "--path", "*/A.TXT"}), 0);
  const std::string table = ReadFile(dir / "stdout.txt");
  EXPECT_NE(table.find(watched + "/a.txt"), std::string::npos) << table;
  EXPECT_EQ(table.find("b.txt"), std::string::npos) << table;
}

TEST_F(AgentProcess, AKillDuringABurstLeavesOnlyWholeReports) {
  WriteFile(dir / "script.tsv", "burst\t200000\t" + (dir / "watched").string() + "/f\tAdd\n");
  WriteFile(dir / "config.json", Config(R"({"sqlite": "reports.db"})"));
  Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string());
  const fs::path db = dir / "reports.db";
  ASSERT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT count(*) FROM reports") > 1000; }))
      << ReadFile(dir / "stderr.txt");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(WaitForExit(), -1);

  EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok");
  const int64_t reports = QueryInt(db, "SELECT count(*) FROM reports");
  EXPECT_GT(reports, 1000);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM items"), 3 * reports) << "a report without items";
  EXPECT_EQ(
      QueryInt(db, "SELECT count(*) FROM reports WHERE id NOT IN (SELECT report_id FROM items)"),
      0);
}

TEST_F(AgentProcess, TheDefaultConfigurationReportsRealFileOperations) {
  Start("fomon", {"run"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "stderr.txt").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  const fs::path watched = dir / "fomon-demo" / "watched";
  ASSERT_TRUE(fs::is_directory(watched));
  WriteFile(watched / "report.txt", "quarterly");
  fs::rename(watched / "report.txt", watched / "final.txt");
  fs::remove(watched / "final.txt");
  ASSERT_TRUE(WaitFor([&] { return JsonLines(dir / "stdout.txt").size() >= 4; }))
      << ReadFile(dir / "stdout.txt") << ReadFile(dir / "stderr.txt");
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");

  std::vector<std::string> seen;
  for (const Json& line : JsonLines(dir / "stdout.txt"))
    seen.push_back(line["items"][2]["value"].get<std::string>() + " " +
                   line["items"][1]["value"].get<std::string>());
  const std::string report = (watched / "report.txt").string();
  const std::string final = (watched / "final.txt").string();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"A " + report, "R " + report, "R " + final, "D " + final}));
  const fs::path db = dir / "fomon-demo" / "reports.db";
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM reports"), 4);
}

// A rule "./w/*" with the outputs in ./w, one of them named through a link to
// the folder: the agent's own writes are never reported, not even after its
// JSON Lines file is rotated while the agent still writes it.
TEST_F(AgentProcess, TheAgentsOwnOutputsAreNeverReported) {
  fs::create_directories(dir / "w");
  fs::create_directory_symlink(dir / "w", dir / "link");
  WriteFile(dir / "config.json", R"({
  "rules": [{"file": "./w/*", "operate": "A,D,E,R", "rank": "4"}],
  "outputs": {"jsonLines": "w/reports.jsonl", "sqlite": "link/reports.db"},
  "log": "./w/agent.log"
})");
  Start("fomon", {"run", "--config", "config.json"});
  const auto names = [&](const fs::path& file, const std::string& what) {
    for (const Json& line : JsonLines(file))
      if (line["items"][1]["value"].get<std::string>().find(what) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "w" / "agent.log").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  WriteFile(dir / "w" / "a.txt", "one");
  ASSERT_TRUE(WaitFor([&] { return names(dir / "w" / "reports.jsonl", "a.txt"); }))
      << ReadFile(dir / "w" / "agent.log");
  fs::rename(dir / "w" / "reports.jsonl", dir / "w" / "reports.jsonl.1");
  WriteFile(dir / "w" / "b.txt", "two");
  ASSERT_TRUE(WaitFor([&] { return names(dir / "w" / "reports.jsonl.1", "b.txt"); }))
      << ReadFile(dir / "w" / "agent.log");
  // Writes not yet reported are reported at the stop: any of its own would show.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
  for (const char* own : {"reports.", "agent.log"})
    EXPECT_FALSE(names(dir / "w" / "reports.jsonl.1", own))
        << own << " reported:\n"
        << ReadFile(dir / "w" / "reports.jsonl.1");
  EXPECT_EQ(QueryInt(dir / "w" / "reports.db",
                     "SELECT count(*) FROM items WHERE value LIKE '%reports.%' OR value LIKE "
                     "'%agent.log%'"),
            0);
  EXPECT_NE(ReadFile(dir / "w" / "agent.log").find("state: 1 folders watched, 0 not watched"),
            std::string::npos)
      << ReadFile(dir / "w" / "agent.log");
}

// Whatever few file descriptors it may open, the agent either refuses to
// run, naming the system's error, or runs and stops on SIGTERM.
TEST_F(AgentProcess, AtAnyDescriptorLimitTheAgentRefusesWithTheErrorOrRunsAndStops) {
#ifdef FOMON_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime fails at a descriptor limit";
#endif
  fs::create_directories(dir / "w");
  WriteFile(dir / "config.json", R"({
  "rules": [{"file": "./w/*", "operate": "A", "rank": "4"}],
  "outputs": {"jsonLines": "reports.jsonl"},
  "log": "agent.log"
})");
  bool monitorRefused = false;
  int ran = 0;
  for (fileLimit = 4; fileLimit < 64 && ran < 2; ++fileLimit) {
    SCOPED_TRACE(fileLimit);
    std::error_code ignored;
    fs::remove(dir / "agent.log", ignored);
    Start("fomon", {"run", "--config", "config.json"});
    int code = -1;
    ASSERT_TRUE(WaitFor([&] {
      if (ReadFile(dir / "agent.log").find("[fomon] running") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) != pid) return false;
      pid = -1;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }));
    const std::string error = ReadFile(dir / "stderr.txt");
    if (pid < 0) {
      EXPECT_NE(code, 0);
      // The system's loader, before the agent runs, says "Error 24".
      EXPECT_TRUE(error.find("Too many open files") != std::string::npos ||
                  error.find("Error 24") != std::string::npos)
          << error;
      monitorRefused |= error.find("file monitor") != std::string::npos;
      continue;
    }
    ++ran;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(10s), 0) << "SIGTERM did not end it\n" << ReadFile(dir / "agent.log");
  }
  EXPECT_TRUE(monitorRefused) << "no limit made the file monitor refuse to start";
  EXPECT_EQ(ran, 2);
}

using testfiles::BadConfig;

class AgentConfigErrors : public AgentProcess, public testing::WithParamInterface<BadConfig> {};

TEST_P(AgentConfigErrors, CheckAndRunNameTheFileLineAndField) {
  WriteFile(dir / "bad.json", GetParam().text);
  for (const char* command : {"check", "run"}) {
    const std::vector<std::string> args =
        std::string(command) == "run" ? std::vector<std::string>{"run", "--config", "bad.json"}
                                      : std::vector<std::string>{"check", "bad.json"};
    EXPECT_EQ(Run("fomon", args), 2) << command;
    const std::string error = ReadFile(dir / "stderr.txt");
    EXPECT_NE(error.find("bad.json:" + GetParam().mentions), std::string::npos)
        << command << ": " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, AgentConfigErrors, testfiles::kBadConfigs,
                         testfiles::BadConfigName);

TEST_F(AgentProcess, LoadFailuresAreNamed) {
  EXPECT_EQ(Run("fomon", {"describe", (dir / "missing.so").string()}), 1);
  EXPECT_NE(ReadFile(dir / "stderr.txt").find("cannot load the module"), std::string::npos);
  ASSERT_EQ(Run("fomon", {"describe"}), 0);
  EXPECT_NE(ReadFile(dir / "stdout.txt").find("policy.win.monitor.fileoperation -> 200"),
            std::string::npos);
}

}  // namespace
