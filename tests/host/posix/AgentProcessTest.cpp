// The real agent process: started with a configuration, fed by the scripted
// component, stopped with a signal (or killed), its outputs read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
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
      if (debugOutput.empty())
        unsetenv("FOMON_DEBUG_OUTPUT");
      else
        setenv("FOMON_DEBUG_OUTPUT", debugOutput.c_str(), 1);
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
  std::string debugOutput;  // FOMON_DEBUG_OUTPUT of the programs started; empty: unset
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
    return ReadFile(dir / "stderr.txt").find("[fomon] log to") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  const fs::path watched = dir / "fomon-demo" / "watched";
  // It says what it does.
  const std::string log = ReadFile(dir / "stderr.txt");
  EXPECT_NE(log.find("[fomon] watching " + (watched / "*").string() + " (A,D,E,C,R)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[fomon] reports to standard output (JSON Lines), ./fomon-demo/reports.db "
                     "(SQLite; read it with fomon reports)\n"),
            std::string::npos)
      << log;
  ASSERT_TRUE(fs::is_directory(watched));
  WriteFile(watched / "report.txt", "quarterly");
  fs::rename(watched / "report.txt", watched / "final.txt");
  fs::remove(watched / "final.txt");
  ASSERT_TRUE(WaitFor([&] { return JsonLines(dir / "stdout.txt").size() >= 4; }))
      << ReadFile(dir / "stdout.txt") << ReadFile(dir / "stderr.txt");
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");

  // A rename's two reports name each other.
  std::vector<std::string> seen;
  for (const Json& line : JsonLines(dir / "stdout.txt")) {
    std::string text = line["items"][2]["value"].get<std::string>() + " " +
                       line["items"][1]["value"].get<std::string>();
    if (line.contains("renamedTo")) text += " -> " + line["renamedTo"].get<std::string>();
    if (line.contains("renamedFrom")) text += " <- " + line["renamedFrom"].get<std::string>();
    seen.push_back(text);
  }
  const std::string report = (watched / "report.txt").string();
  const std::string final = (watched / "final.txt").string();
  EXPECT_EQ(seen, (std::vector<std::string>{"A " + report, "R " + report + " -> " + final,
                                            "R " + final + " <- " + report, "D " + final}));
  const fs::path db = dir / "fomon-demo" / "reports.db";
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM reports"), 4);
  EXPECT_EQ(QueryText(db,
                      "SELECT group_concat(file_path || ' ' || coalesce(renamed_from, '-') || "
                      "' ' || coalesce(renamed_to, '-'), '|') FROM reports"),
            report + " - -|" + report + " - " + final + "|" + final + " " + report + " -|" + final +
                " - -");

  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string()}), 0) << ReadFile(dir / "stderr.txt");
  const std::string table = ReadFile(dir / "stdout.txt");
  EXPECT_NE(table.find(report + " -> " + final + "\n"), std::string::npos) << table;
  EXPECT_NE(table.find(final + " <- " + report + "\n"), std::string::npos) << table;
}

// A person running the agent in a terminal is told, there, what it watches,
// where its reports and log go, and how to stop it, even when the log goes
// to a file.
TEST_F(AgentProcess, ATerminalIsToldWhatTheAgentDoesAndHowToStopIt) {
  WriteFile(dir / "config.json",
            Config(R"({"jsonLines": "reports.jsonl"})", R"(, "log": "a.log")"));
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  const std::string path = platform::ExecutableDirectory() + "fomon";
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int tty = open(side.c_str(), O_RDWR | O_NOCTTY);
    if (tty < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(tty, 2);
    execl(path.c_str(), path.c_str(), "run", "--config", "config.json", nullptr);
    _exit(127);
  }
  fcntl(terminal, F_SETFL, O_NONBLOCK);
  std::string shown;
  const bool told = WaitFor([&] {
    char buffer[4096];
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
    return shown.find("Ctrl-C stops the agent") != std::string::npos;
  });
  EXPECT_TRUE(told) << shown;
  kill(pid, SIGINT);
  EXPECT_EQ(WaitForExit(), 0);
  close(terminal);
  for (const std::string& line :
       {"fomon: watching " + (dir / "watched").string() + "/* (A,D,E,R)\r\n",
        std::string("fomon: reports to reports.jsonl (JSON Lines)\r\n"),
        std::string("fomon: log to a.log\r\n")})
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
  EXPECT_NE(ReadFile(dir / "a.log").find("[fomon] log to a.log"), std::string::npos);
}

// Each example runs as shipped, from the folder the README runs it in: it
// watches and writes inside fomon-demo/, and reports what happens there.
TEST_F(AgentProcess, EveryExampleRunsAsShipped) {
  struct Example {
    const char* file;
    const char* jsonLines;  // where its reports go, from the working folder
    const char* log;
  };
  for (const Example& example :
       {Example{"minimal.json", "stdout.txt", "stderr.txt"},
        Example{"full.json", "fomon-demo/reports.jsonl", "fomon-demo/fomon.log"}}) {
    SCOPED_TRACE(example.file);
    fs::remove_all(dir / "fomon-demo");
    fs::create_directories(dir / "fomon-demo" / "watched");  // as scripts/main.sh does
    Start("fomon",
          {"run", "--config", std::string(FOMON_SOURCE_DIR) + "/examples/" + example.file});
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir / example.log).find("[fomon] log to") != std::string::npos;
    })) << ReadFile(dir / "stderr.txt")
        << ReadFile(dir / example.log);
    WriteFile(dir / "fomon-demo" / "watched" / "x.txt", "x");
    ASSERT_TRUE(WaitFor([&] { return !JsonLines(dir / example.jsonLines).empty(); }))
        << ReadFile(dir / example.log);
    kill(pid, SIGINT);
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
    const Json report = JsonLines(dir / example.jsonLines).at(0);
    EXPECT_TRUE(
        report["items"][1]["value"].get<std::string>().ends_with("fomon-demo/watched/x.txt"))
        << report.dump();
    EXPECT_EQ(report["items"][2]["value"], "A");
  }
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

// The module's debugger output reaches the terminal only when asked for, as
// on Windows it reaches only a debugger.
TEST_F(AgentProcess, DebuggerOutputGoesOnlyWhereAskedFor) {
  constexpr char kDeleted[] = "A CPolicy object was deleted!";
  WriteFile(dir / "config.json",
            Config(R"({"jsonLines": "reports.jsonl"})", R"(, "log": "a.log")"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"describe"}, std::vector<std::string>{"check", "config.json"}}) {
    SCOPED_TRACE(args.front());
    debugOutput.clear();
    ASSERT_EQ(Run("fomon", args), 0) << ReadFile(dir / "stderr.txt");
    EXPECT_EQ(ReadFile(dir / "stderr.txt").find(kDeleted), std::string::npos)
        << ReadFile(dir / "stderr.txt");
    EXPECT_EQ(ReadFile(dir / "stdout.txt").find(kDeleted), std::string::npos);

    debugOutput = "stderr";
    ASSERT_EQ(Run("fomon", args), 0);
    EXPECT_NE(ReadFile(dir / "stderr.txt").find(kDeleted), std::string::npos);

    debugOutput = (dir / "debugger.txt").string();
    ASSERT_EQ(Run("fomon", args), 0);
    EXPECT_EQ(ReadFile(dir / "stderr.txt").find(kDeleted), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "debugger.txt"), std::string(kDeleted) + "\n");
    fs::remove(dir / "debugger.txt");
  }
}

}  // namespace
