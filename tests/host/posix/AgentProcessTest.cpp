// The real agent process: started with a configuration, fed by the scripted
// component, stopped with a signal (or killed), its outputs read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/RuleWarnings.h"
#include "host/sinks/SqliteSink.h"
#include "platform/DynamicLibrary.h"
#include "platform/TextEncoding.h"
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

// A rule relative to the working folder, or with "//", "/./" or "..", watches
// the folder it names, and its reports carry absolute paths.
TEST_F(AgentProcess, RulesAreResolvedFromTheWorkingFolderAndNormalised) {
  struct Case {
    std::string rule;
    const char* folder;  // where the file is made, under the working folder
  };
  const std::vector<Case> cases = {
      {"w/*", "w"},
      {"./v/*", "v"},
      {"u//./x/../*", "u"},
      {(dir / "t").string() + "//./s/../*", "t"},
  };
  Json rules = Json::array();
  for (const Case& c : cases) {
    rules.push_back({{"file", c.rule}, {"operate", "A"}, {"rank", "1"}});
    fs::create_directories(dir / c.folder);
  }
  WriteFile(
      dir / "config.json",
      Json{{"rules", rules}, {"outputs", {{"jsonLines", "reports.jsonl"}}}, {"log", "agent.log"}}
          .dump());

  ASSERT_EQ(Run("fomon", {"check", "config.json"}), 0) << ReadFile(dir / "stderr.txt");
  const std::string shown = ReadFile(dir / "stdout.txt");
  std::string lowerDir = dir.string();  // the module lower-cases its rules
  for (char& c : lowerDir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Case& c : cases)
    EXPECT_NE(shown.find(" " + lowerDir + "/" + c.folder + "/.* "), std::string::npos)
        << c.rule << "\n"
        << shown;

  Start("fomon", {"run", "--config", "config.json"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    WriteFile(dir / c.folder / "x.txt", "x");
    expected.push_back((dir / c.folder / "x.txt").string());
  }
  const auto reported = [&] {
    std::vector<std::string> paths;
    for (const Json& line : JsonLines(dir / "reports.jsonl"))
      paths.push_back(line["items"][1]["value"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_TRUE(WaitFor([&] { return reported().size() >= expected.size(); }, 10s))
      << ReadFile(dir / "agent.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reported(), expected) << ReadFile(dir / "agent.log");
}

// What a rule cannot do `check` says and `run` logs, with the rule's position.
TEST_F(AgentProcess, CheckSaysWhatRunLogsOfAnUnknownOperation) {
  fs::create_directories(dir / "watched");
  WriteFile(dir / "config.json", R"({
  "rules": [{"file": "watched/*", "operate": "A,Q"}],
  "outputs": {"jsonLines": "reports.jsonl"}, "log": "agent.log"
})");
  const std::string warning = "rule 1 (/rules/0/operate): unknown operation \"Q\"";
  ASSERT_EQ(Run("fomon", {"check", "config.json"}), 0) << ReadFile(dir / "stderr.txt");
  EXPECT_NE(ReadFile(dir / "stderr.txt").find("fomon: config.json: warning: " + warning),
            std::string::npos)
      << ReadFile(dir / "stderr.txt");
  EXPECT_NE(ReadFile(dir / "stdout.txt").find("config.json: valid, 1 rule(s), 1 warning(s)"),
            std::string::npos)
      << ReadFile(dir / "stdout.txt");

  Start("fomon", {"run", "--config", "config.json"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  const std::string log = ReadFile(dir / "agent.log");
  EXPECT_NE(log.find("[fomon] warning: " + warning), std::string::npos) << log;
  EXPECT_NE(log.find("[IAFileMon] unknown operation \"Q\""), std::string::npos)
      << "the component names it as written too\n"
      << log;
}

TEST_F(AgentProcess, CheckSaysWhatRunLogsOfARootOnAPseudoFileSystem) {
  if (!RootPseudoFileSystem("/proc"))
    GTEST_SKIP() << "this build does not tell pseudo file systems apart";
  WriteFile(dir / "config.json", R"({
  "rules": [{"file": "/tmp/*"}, {"file": "/proc/*"}],
  "outputs": {"jsonLines": "reports.jsonl"}, "log": "agent.log"
})");
  const std::string warning = "rule 2 (/rules/1/file): /proc is on a proc pseudo file system";
  ASSERT_EQ(Run("fomon", {"check", "config.json"}), 0) << ReadFile(dir / "stderr.txt");
  EXPECT_NE(ReadFile(dir / "stderr.txt").find("warning: " + warning), std::string::npos)
      << ReadFile(dir / "stderr.txt");
  Start("fomon_scripted", {"run", "--config", "config.json"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  EXPECT_NE(ReadFile(dir / "agent.log").find("[fomon] warning: " + warning), std::string::npos)
      << ReadFile(dir / "agent.log");
}

// Names from the store cannot reach the terminal raw: no escape sequence, no
// line of their own; the JSON Lines keep them as they are.
TEST_F(AgentProcess, ReportsShowsNamesEscapedInTheTable) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/w/\x1B]0;owned\x07\x1B[2Jtitle.txt", "/w/\\x1b]0;owned\\x07\\x1b[2Jtitle.txt"},
      {"/w/a.txt\n2026-12-22T10:00:00.000Z D  /etc/shadow",
       "/w/a.txt\\x0a2026-12-22T10:00:00.000Z D  /etc/shadow"},
      {"/w/\xFF\xC2\x9B"
       "2J\xE2\x80\xAEtxt.exe",
       "/w/\\xff\\u009b2J\\u202etxt.exe"},
      {"/w/报告 ärger.txt", "/w/报告 ärger.txt"},
  };
  const fs::path db = dir / "reports.db";
  {
    std::string error;
    auto store = SqliteSink::Open(db.string(), &error);
    ASSERT_TRUE(store) << error;
    std::vector<StoredReport> reports;
    for (const auto& [name, shown] : names) {
      StoredReport& stored = reports.emplace_back();
      stored.receivedAt = "2026-12-22T10:00:00.000Z";
      stored.policyId = "policy.win.monitor.fileoperation";
      stored.report.items = {
          {"checktime", "2026-12-22 10:00:00"}, {"FilePath", name}, {"OperationName", "A"}};
    }
    store->Write(reports);
  }

  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string()}), 0) << ReadFile(dir / "stderr.txt");
  std::string expected = "received (UTC)           op path\n";
  for (const auto& [name, shown] : names) expected += "2026-12-22T10:00:00.000Z A  " + shown + "\n";
  EXPECT_EQ(ReadFile(dir / "stdout.txt"), expected);

  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string(), "--json"}), 0);
  const std::vector<Json> lines = JsonLines(dir / "stdout.txt");
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Json& value = lines[i]["items"][1]["value"];
    if (platform::IsValidUtf8(names[i].first))
      EXPECT_EQ(value, names[i].first);
    else  // its bytes, as JSON Lines keep them
      EXPECT_TRUE(value.contains("base64")) << value;
  }
}

// The filters of `fomon reports`: an operation in either case, a time with
// its offset from UTC, and a clear error for what cannot be a time.
TEST_F(AgentProcess, ReportsFiltersReadTheirOptionsOrSayWhy) {
  const fs::path db = dir / "reports.db";
  {
    std::string error;
    auto store = SqliteSink::Open(db.string(), &error);
    ASSERT_TRUE(store) << error;
    std::vector<StoredReport> reports;
    for (const auto& [at, op] : std::vector<std::pair<std::string, std::string>>{
             {"10:00", "A"}, {"10:30", "D"}, {"11:00", "E"}}) {
      StoredReport& stored = reports.emplace_back();
      stored.receivedAt = "2026-12-22T" + at + ":00.000Z";
      stored.report.items = {{"FilePath", "/w/" + op}, {"OperationName", op}};
    }
    store->Write(reports);
  }
  struct Case {
    std::vector<std::string> filter;
    int code;
    std::string shown;  // the paths listed, or a part of the error
  };
  for (const Case& c : std::vector<Case>{
           {{"--op", "d"}, 0, "/w/D"},
           {{"--op", "E"}, 0, "/w/E"},
           {{"--since", "2026-12-22T05:30-05:00"}, 0, "/w/D /w/E"},
           {{"--since", "2026-12-22T10:30:00.001+00:00"}, 0, "/w/E"},
           {{"--since", "2026-12-22T11:00Z"}, 0, "/w/E"},
           {{"--since", "2026-12-22"}, 0, "/w/A /w/D /w/E"},
           {{"--since", "99999999999999999999d"},
            2,
            "fomon: --since: the span \"99999999999999999999d\" reaches back before 0000-01-01"},
           {{"--since", "9223372036854775807s"}, 2, "reaches back before"},
           {{"--since", "2026-02-30"}, 2, "fomon: --since: \"2026-02-30\": no such date"},
           {{"--since", "soon"}, 2, "neither an ISO 8601 time nor a span"},
       }) {
    std::vector<std::string> args = {"reports", "--db", db.string()};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const std::string what = testing::PrintToString(c.filter);
    EXPECT_EQ(Run("fomon", args), c.code) << what << ": " << ReadFile(dir / "stderr.txt");
    if (c.code != 0) {
      EXPECT_NE(ReadFile(dir / "stderr.txt").find(c.shown), std::string::npos)
          << what << ": " << ReadFile(dir / "stderr.txt");
      continue;
    }
    std::istringstream table(ReadFile(dir / "stdout.txt"));
    std::string line, paths;
    std::getline(table, line);  // the heading
    while (std::getline(table, line))
      paths += (paths.empty() ? "" : " ") + line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(paths, c.shown) << what;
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

}  // namespace
