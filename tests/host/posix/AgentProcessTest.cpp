// The real agent process: started with a configuration, fed by the scripted
// component, stopped with a signal (or killed), its outputs read back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "host/RuleWarnings.h"
#include "host/sinks/SqliteSink.h"
#include "platform/DynamicLibrary.h"
#include "platform/TextEncoding.h"
#include "tests/support/AgentOutputs.h"
#include "tests/support/BadAgentConfigs.h"
#include "tests/support/EventReplay.h"
#include "tests/support/FileBurst.h"
#include "tests/support/WholeFiles.h"
#include "tests/support/posix/NotifySocket.h"
#include "tests/support/posix/Rsyslog.h"

// A sanitizer's runtime needs descriptors of its own: at a descriptor
// limit it fails and reports errors that are not in the program.
#include "tests/support/Sanitized.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using testfiles::Occurrences;
using testfiles::ReadFile;
using testfiles::WaitFor;
using testfiles::WriteFile;
using testing_support::EventsOf;
using testing_support::JsonLines;
using testing_support::QueryInt;
using testing_support::QueryText;

// Every line of a file, and whether each is whole: JSON ending in a line end.
struct Lines {
  size_t count = 0;
  std::vector<std::string> broken;
};

Lines ReadLines(const fs::path& path) {
  Lines lines;
  const std::string text = ReadFile(path);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ++lines.count;
    if (!Json::accept(line)) lines.broken.push_back(line);
  }
  if (!text.empty() && text.back() != '\n') lines.broken.push_back("(no line end at the end)");
  return lines;
}

// The number just before `suffix` in `text`, such as 12 in "12 report(s) lost"; -1 if none.
long long NumberBefore(const std::string& text, const std::string& suffix) {
  const size_t end = text.find(suffix);
  if (end == std::string::npos || end == 0) return -1;
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  return start == end ? -1 : std::stoll(text.substr(start, end - start));
}

// How the process starts, besides its arguments.
struct Launch {
  int standardOutput = -1;               // a descriptor for its standard output; -1: stdout.txt
  std::vector<int> closed;               // descriptors it starts without
  rlim_t fileSizeLimit = RLIM_INFINITY;  // the largest file it may write (SIGXFSZ ignored)
  bool withoutAdmin = false;             // root without CAP_SYS_ADMIN: no fanotify
};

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

  // Starts a program of the build with `args`, in `dir`, output to files,
  // with umask 022.
  void Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& script = "", const Launch& launch = {}) {
    const std::string path = platform::ExecutableDirectory() + program;
    if (pid > 0) {  // one that did not end when it should have
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      umask(022);
      const int out = launch.standardOutput >= 0
                          ? launch.standardOutput
                          : open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      for (int fd : launch.closed) close(fd);
      if (launch.withoutAdmin && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) _exit(124);
      if (launch.fileSizeLimit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlimit limit{launch.fileSizeLimit, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (!script.empty()) setenv("FOMON_TEST_SCRIPT", script.c_str(), 1);
      if (debugOutput.empty())
        unsetenv("FOMON_DEBUG_OUTPUT");
      else
        setenv("FOMON_DEBUG_OUTPUT", debugOutput.c_str(), 1);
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
  std::string debugOutput;  // FOMON_DEBUG_OUTPUT of the programs started; empty: unset
  int fileLimit = 0;        // the child's RLIMIT_NOFILE, when above 0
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

// Forwarded to a real rsyslog over RELP: the collector is stopped and
// started again in the middle, and the agent is killed and started again:
// every stored report arrives at least once, each as the documented JSON,
// and the repeats stay within what was in flight at each interruption.
TEST_F(AgentProcess, ForwardedReportsSurviveACollectorRestartAndAnAgentKill) {
  using testing_support::Rsyslog;
  if (!Rsyslog::Installed()) GTEST_SKIP() << "rsyslogd is not installed (scripts/deps.sh forward)";
    // A sanitizer's build forwards several times slower: fewer, to stay
    // within the test's time.
#ifdef FOMON_SANITIZED
  constexpr int kReports = 20000;
#else
  constexpr int kReports = 100000;
#endif
  Rsyslog collector(dir / "collector", "relp");
  ASSERT_TRUE(collector.Start()) << collector.Log();
  WriteFile(dir / "script.tsv",
            "burst\t" + std::to_string(kReports) + "\t" + (dir / "watched").string() + "/f\tAdd\n");
  WriteFile(dir / "config.json",
            Config(R"({"sqlite": "reports.db"})",
                   R"(, "log": "agent.log", "forward": {"to": "127.0.0.1:)" +
                       std::to_string(collector.Port()) + R"(", "protocol": "relp"})"));
  Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string());
  const auto log = [&] { return ReadFile(dir / "agent.log") + ReadFile(dir / "stderr.txt"); };

  ASSERT_TRUE(WaitFor([&] { return collector.Count() >= kReports / 5; }, 120s)) << log();
  collector.Stop();
  ASSERT_TRUE(WaitFor([&] { return log().find("trying again") != std::string::npos; }, 60s))
      << log();
  ASSERT_TRUE(collector.Start()) << collector.Log();

  const fs::path db = dir / "reports.db";
  ASSERT_TRUE(
      WaitFor([&] { return QueryInt(db, "SELECT count(*) FROM reports") == kReports; }, 120s))
      << log();
  ASSERT_TRUE(WaitFor([&] { return collector.Count() >= kReports * 3 / 5; }, 120s)) << log();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(WaitForExit(), -1);
  const size_t beforeRestart = collector.Count();

  // Started again without a script: it only forwards what waits.
  Start("fomon_scripted", {"run", "--config", "config.json"});
  ASSERT_TRUE(WaitFor([&] { return collector.Count() >= kReports; }, 120s))
      << collector.Count() << " arrived\n"
      << log();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << log();

  std::map<int64_t, int> arrivals;
  size_t unparsed = 0;
  const std::vector<std::string> messages = collector.Messages();
  for (const std::string& message : messages) {
    const Json body = Json::parse(message, nullptr, false);
    if (!body.is_object() || !body["reportId"].is_number_integer() ||
        body["items"][2]["value"] != "A") {
      ++unparsed;
      continue;
    }
    ++arrivals[body["reportId"].get<int64_t>()];
  }
  EXPECT_EQ(unparsed, 0u);
  EXPECT_EQ(arrivals.size(), static_cast<size_t>(kReports));
  EXPECT_EQ(arrivals.begin()->first, 1);
  EXPECT_EQ(arrivals.rbegin()->first, kReports);
  const size_t repeats = messages.size() - arrivals.size();
  std::printf("%zu messages for %d reports: %zu repeats; %zu had arrived at the kill\n",
              messages.size(), kReports, repeats, beforeRestart);
  // At each interruption: RELP's window of unconfirmed messages (128), and
  // at the kill, what was confirmed since the cursor was last kept.
  EXPECT_LE(repeats, 5000u);
  EXPECT_EQ(QueryInt(db, "SELECT last_id FROM forward_cursors"), kReports);
}

// The reports of JSON Lines as events of the component: "Op path <other> #rank".

class AgentRecord : public AgentProcess {
 protected:
  void SetUp() override {
    AgentProcess::SetUp();
    fs::create_directories(dir / "watched");
    WriteFile(dir / "config.json",
              Config(R"({"jsonLines": "reports.jsonl", "sqlite": "reports.db"})",
                     R"(, "log": "agent.log", "state": "state")"));
  }
  // Runs the agent until a marker file is reported: its watches hold, and
  // what the start found is reported before it.
  void StartWatching() {
    const size_t before = ReadFile(dir / "reports.jsonl").size();
    Start("fomon", {"run", "--config", "config.json"});
    const std::string marker =
        (dir / "watched" / ("zz-marker-" + std::to_string(++markers))).string();
    // Its path as the line has it, in the lines this run adds: read as text,
    // since a burst makes thousands of lines.
    const std::string quoted = Json(marker).dump();
    ASSERT_TRUE(WaitFor([&] {
      WriteFile(marker, "x");
      const std::string text = ReadFile(dir / "reports.jsonl");
      return text.size() > before && text.find(quoted, before) != std::string::npos;
    })) << ReadFile(dir / "stderr.txt")
        << ReadFile(dir / "agent.log");
  }
  void Stop() {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
  }
  int markers = 0;
};

// With hashes asked for, the report of a written file names the SHA-256 of
// what it holds, in the JSON line and in the store.
TEST_F(AgentRecord, AWrittenFilesReportCarriesTheHashOfItsContent) {
  WriteFile(dir / "config.json", Config(R"({"jsonLines": "reports.jsonl", "sqlite": "reports.db"})",
                                        R"(, "log": "agent.log", "hash": "sha256")"));
  StartWatching();
  const std::string written = (dir / "watched" / "abc.txt").string();
  WriteFile(written, "abc");
  const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<Json> lines = JsonLines(dir / "reports.jsonl");
    return std::any_of(lines.begin(), lines.end(), [&](const Json& line) {
      return line["items"][1]["value"] == written && line.value("sha256", "") == kAbc;
    });
  })) << ReadFile(dir / "reports.jsonl");
  Stop();
  EXPECT_EQ(
      QueryText(dir / "reports.db", "SELECT sha256 FROM reports WHERE file_path LIKE '%/abc.txt'"),
      kAbc);
}

// Stopped in order, a few changes, started again: each is reported once,
// as the operation it was, with "detected": "start" and the time it
// stopped, in the JSON line and in the store.
TEST_F(AgentRecord, WhatChangedWhileTheAgentWasStoppedIsReportedAtStart) {
  const fs::path watched = dir / "watched";
  fs::create_directories(watched / "sub");
  WriteFile(watched / "a.txt", "a");
  WriteFile(watched / "sub" / "b.txt", "b");
  StartWatching();
  Stop();
  const size_t firstRun = JsonLines(dir / "reports.jsonl").size();
  fs::remove(watched / "a.txt");
  WriteFile(watched / "new.txt", "n");
  fs::rename(watched / "sub", watched / "moved");
  StartWatching();
  Stop();
  const std::vector<Json> all = JsonLines(dir / "reports.jsonl");
  std::vector<Json> found(all.begin() + static_cast<long>(firstRun), all.end());
  std::erase_if(found, [](const Json& line) {
    return line["items"][1]["value"].get<std::string>().find("zz-marker-") != std::string::npos;
  });
  const std::string w = watched.string();
  EXPECT_EQ(EventsOf(found), (testing_support::Events{
                                 "Rename " + w + "/sub <" + w + "/moved> #4",
                                 "Rename " + w + "/moved <" + w + "/sub> #4",
                                 "Add " + w + "/new.txt #4",
                                 "Delete " + w + "/a.txt #4",
                             }));
  const std::string log = ReadFile(dir / "agent.log");
  for (const Json& line : found) {
    EXPECT_EQ(line.value("detected", ""), "start") << line.dump();
    EXPECT_NE(log.find("the last run stopped in order at " + line.value("since", "?")),
              std::string::npos)
        << line.dump() << log;
  }
  EXPECT_NE(log.find("changes while the agent was down"), std::string::npos) << log;
  // The markers are written until one is seen: the last may come after the
  // stop, and be found at the next start.
  EXPECT_EQ(QueryInt(dir / "reports.db",
                     "SELECT count(*) FROM reports WHERE detected = 'start' AND since IS NOT NULL "
                     "AND file_path NOT LIKE '%zz-marker-%'"),
            4);
}

// Killed during a burst of file operations, and started again once the
// burst is over: every operation of the burst is reported, by the first
// run or by the second's start (which may tell again what the first told
// just before it died), and the reports replayed give what is on disk.
TEST_F(AgentRecord, AKillDuringABurstLosesNoOperationOfIt) {
  const fs::path watched = dir / "watched";
  StartWatching();
  // Until the first changes are written to the record (after the horizon)
  // there is no record to compare with.
  ASSERT_TRUE(WaitFor([&] {
    return QueryInt(dir / "state" / "filemon-state.db", "SELECT count(*) FROM roots") == 1;
  }));
  std::atomic<bool> done{false};
  std::thread burst([&] {
    testing_support::FileOperationBurst(watched, 3000);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFile(dir / "reports.jsonl");
    return std::count(text.begin(), text.end(), '\n') > 300 || done;
  }));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(WaitForExit(), -1);
  burst.join();
  // A line the kill cut short is no report.
  std::string text = ReadFile(dir / "reports.jsonl");
  if (!text.empty() && text.back() != '\n') text.erase(text.rfind('\n') + 1);
  WriteFile(dir / "reports.jsonl", text);
  const size_t firstRun = JsonLines(dir / "reports.jsonl").size();
  StartWatching();
  Stop();
  const std::vector<Json> all = JsonLines(dir / "reports.jsonl");
  testing_support::Events repeated;
  EXPECT_EQ(testing_support::Differences(testing_support::Replay(EventsOf(all), repeated),
                                         testing_support::Tree(watched)),
            "")
      << ReadFile(dir / "agent.log");
  size_t marked = 0;
  for (size_t i = firstRun; i < all.size(); ++i) {
    const std::string path = all[i]["items"][1]["value"];
    if (path.find("zz-marker-") != std::string::npos) continue;
    EXPECT_EQ(all[i].value("detected", ""), "start") << all[i].dump();
    ++marked;
  }
  EXPECT_GT(marked, 0u) << "the first run was killed before it reported the whole burst"
                        << ReadFile(dir / "agent.log");
  const std::string log = ReadFile(dir / "agent.log");
  EXPECT_NE(log.find("the last run did not stop in order; it was last seen alive at "),
            std::string::npos)
      << log;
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

  // As root the agent watches with fanotify and names who did it: this
  // test's own process; without root, no one.
  std::string by = "\n";
  if (geteuid() == 0) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    by = " [by " + self + " (" + std::to_string(getpid()) + "), root]\n";
    for (const Json& line : JsonLines(dir / "stdout.txt")) {
      EXPECT_EQ(line["actor"]["exe"], self) << line.dump();
      EXPECT_EQ(line["actor"]["pid"], getpid());
      EXPECT_EQ(line["actor"]["uid"], 0);
    }
    EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM reports WHERE actor_user = 'root'"), 4);
  }
  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string()}), 0) << ReadFile(dir / "stderr.txt");
  const std::string table = ReadFile(dir / "stdout.txt");
  EXPECT_NE(table.find(report + " -> " + final + by), std::string::npos) << table;
  EXPECT_NE(table.find(final + " <- " + report + by), std::string::npos) << table;
  if (geteuid() == 0) {
    // Filtered by who did it.
    const struct {
      std::vector<std::string> filter;
      size_t rows;
    } filters[] = {{{"--user", "root"}, 4},
                   {{"--user", "nobody"}, 0},
                   {{"--exe", "*/agent_process_tests"}, 4},
                   {{"--exe", "/usr/bin/*"}, 0}};
    for (const auto& f : filters) {
      std::vector<std::string> args{"reports", "--json", "--db", db.string()};
      args.insert(args.end(), f.filter.begin(), f.filter.end());
      ASSERT_EQ(Run("fomon", args), 0) << ReadFile(dir / "stderr.txt");
      EXPECT_EQ(JsonLines(dir / "stdout.txt").size(), f.rows) << f.filter[0] << " " << f.filter[1];
    }
  }
}

// As root, a copy is reported as one, with its source, in every output.
TEST_F(AgentProcess, ACopyIsReportedWithItsSource) {
  if (geteuid() != 0) GTEST_SKIP() << "copies are seen by the fanotify watcher, which needs root";
  fs::create_directories(dir / "watched");
  WriteFile(dir / "watched" / "source.txt", std::string(1000, 's'));
  std::string config = Config(R"({"jsonLines": "reports.jsonl", "sqlite": "reports.db"})");
  config.replace(config.find("A,D,E,R"), 7, "A,D,E,C,R");  // copies wanted
  WriteFile(dir / "config.json", config);
  Start("fomon", {"run", "--config", "config.json"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "stderr.txt").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  const std::string source = (dir / "watched" / "source.txt").string();
  const std::string copy = (dir / "watched" / "copy.txt").string();
  ASSERT_EQ(std::system(("/usr/bin/cp " + source + " " + copy).c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !JsonLines(dir / "reports.jsonl").empty(); }))
      << ReadFile(dir / "stderr.txt");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
  const auto lines = JsonLines(dir / "reports.jsonl");
  ASSERT_EQ(lines.size(), 1u) << ReadFile(dir / "reports.jsonl");
  EXPECT_EQ(lines[0]["items"][1]["value"], copy);
  EXPECT_EQ(lines[0]["items"][2]["value"], "C");
  EXPECT_EQ(lines[0]["copiedFrom"], source);
  EXPECT_EQ(lines[0]["actor"]["exe"], "/usr/bin/cp");
  const fs::path db = dir / "reports.db";
  EXPECT_EQ(QueryText(db, "SELECT operation || ' ' || copied_from FROM reports"), "C " + source);
  ASSERT_EQ(Run("fomon", {"reports", "--db", db.string(), "--op", "c"}), 0);
  EXPECT_NE(ReadFile(dir / "stdout.txt").find(copy + " (copy of " + source + ") [by /usr/bin/cp"),
            std::string::npos)
      << ReadFile(dir / "stdout.txt");
}

// Who acted is told, or not, as chosen at the start, and said: file events
// come from inotify, who acted from fanotify where the agent can use it;
// never where inotify alone is asked for. fanotify asked for that cannot
// start fails the start, with the reason.
TEST_F(AgentProcess, TheWatcherIsChosenAndSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "the choice of fanotify needs root (CAP_SYS_ADMIN)";
  const struct Case {
    const char* what;
    const char* watcher;
    bool withoutAdmin;
    const char* said;  // in the log; for a failed start, in its error
    bool named;        // the reports name who acted
  } cases[] = {
      {"auto, as root", "auto", false,
       "file events from inotify; who acted from fanotify, marked on the watched folders", true},
      {"auto, without CAP_SYS_ADMIN", "auto", true,
       "file events from inotify; who acted is not told: fanotify cannot be used (cannot start "
       "the fanotify group: Operation not permitted (it needs CAP_SYS_ADMIN))",
       false},
      {"inotify asked for", "inotify", false,
       "file events from inotify, as configured; who acted is not told", false},
      {"fanotify asked for, without CAP_SYS_ADMIN", "fanotify", true,
       "the file monitor cannot start: cannot start the fanotify group: Operation not permitted "
       "(it needs CAP_SYS_ADMIN)",
       false},
  };
  fs::create_directories(dir / "watched");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "reports.jsonl");
    fs::remove(dir / "stderr.txt");  // the last case's
    WriteFile(dir / "config.json", Config(R"({"jsonLines": "reports.jsonl"})",
                                          std::string(",\n  \"watcher\": \"") + c.watcher + "\""));
    Launch launch;
    launch.withoutAdmin = c.withoutAdmin;
    Start("fomon", {"run", "--config", "config.json"}, "", launch);
    if (std::string(c.watcher) == "fanotify") {
      EXPECT_NE(WaitForExit(), 0);
      EXPECT_NE(ReadFile(dir / "stderr.txt").find(c.said), std::string::npos)
          << ReadFile(dir / "stderr.txt");
      continue;
    }
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir / "stderr.txt").find("[fomon] running") != std::string::npos;
    })) << ReadFile(dir / "stderr.txt");
    EXPECT_NE(ReadFile(dir / "stderr.txt").find(c.said), std::string::npos)
        << ReadFile(dir / "stderr.txt");
    WriteFile(dir / "watched" / "made.txt", c.what);
    ASSERT_TRUE(WaitFor([&] { return !JsonLines(dir / "reports.jsonl").empty(); }))
        << ReadFile(dir / "stderr.txt");
    EXPECT_EQ(JsonLines(dir / "reports.jsonl")[0].contains("actor"), c.named);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
    fs::remove(dir / "watched" / "made.txt");
  }
}

// A person running the agent in a terminal is told, there, what it watches,
// where its reports and log go, and how to stop it, even when the log goes
// to a file; a name's control characters shown escaped, as in the log, so
// that none acts on the terminal (here an escape sequence setting its title).
TEST_F(AgentProcess, ATerminalIsToldWhatTheAgentDoesAndHowToStopIt) {
  WriteFile(dir / "config.json",
            Config(R"({"jsonLines": "reports\u001b]0;title\u0007.jsonl"})", R"(, "log": "a.log")"));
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
        std::string("fomon: reports to reports\\x1b]0;title\\x07.jsonl (JSON Lines)\r\n"),
        std::string("fomon: log to a.log\r\n")})
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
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
  // As root its folder is marked for who acted too, and the stop says so.
  if (geteuid() == 0) {
    EXPECT_NE(ReadFile(dir / "w" / "agent.log").find("0 not watched, 1 marked for who acted"),
              std::string::npos)
        << ReadFile(dir / "w" / "agent.log");
  }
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

// ---- Outputs in trouble: nothing is lost without a word ----

TEST_F(AgentProcess, AFullDiskLosesWholeLinesOnlyAndSaysHowMany) {
  const std::string watched = (dir / "watched").string();
  WriteFile(dir / "script.tsv", "burst\t3001\t" + watched + "/f\tAdd\n" + "wait\t" +
                                    (dir / "go").string() + "\n" + "event\t" + watched +
                                    "/after.txt\tAdd\n");
  WriteFile(dir / "config.json", Config(R"({"jsonLines": "reports.jsonl", "sqlite": "reports.db"})",
                                        R"(, "log": "agent.log")"));
  // Room for a few hundred reports; the log stays well below it.
  Launch launch;
  launch.fileSizeLimit = 256 * 1024;
  Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string(),
        launch);
  // Lines are written by the sink's own thread, a batch at a time: the
  // failure is in the log once the batch that met the limit was written.
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = ReadFile(dir / "agent.log");
    return log.find("waiting for") != std::string::npos &&
           log.find("cannot write") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt")
      << ReadFile(dir / "agent.log");
  const Lines full = ReadLines(dir / "reports.jsonl");
  EXPECT_GT(full.count, 100u);
  EXPECT_LT(full.count, 3001u);
  EXPECT_EQ(full.broken, std::vector<std::string>{}) << "a torn line while the disk is full";

  // Space returns.
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
  WriteFile(dir / "go", "");
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "reports.jsonl").find("after.txt") != std::string::npos;
  })) << ReadFile(dir / "agent.log");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");

  const Lines after = ReadLines(dir / "reports.jsonl");
  EXPECT_EQ(after.broken, std::vector<std::string>{});
  EXPECT_GE(after.count, full.count + 1);
  const std::string log = ReadFile(dir / "agent.log");
  EXPECT_EQ(Occurrences(log, "reports.jsonl: cannot write (File too large)"), 1u) << log;
  // Every report of the burst is in the file whole or counted as lost (lines
  // still queued when space returned are written after all).
  const long long lost = NumberBefore(log, " report(s) could not be written and are lost");
  EXPECT_GT(lost, 0) << log;
  EXPECT_EQ(static_cast<long long>(after.count - 1) + lost, 3001) << log;
  // The store's messages are in the log too: what it kept and what it says it
  // lost add up to every report.
  long long storeLost = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("report store") != std::string::npos)
      storeLost += std::max(0LL, NumberBefore(line, " report(s) lost"));
  EXPECT_EQ(QueryInt(dir / "reports.db", "SELECT count(*) FROM reports") + storeLost, 3002) << log;
  EXPECT_EQ(ReadFile(dir / "stderr.txt").find("report store"), std::string::npos);
}

// logrotate moves the output away (its default) or deletes it; either way
// the next reports go to a new file at the path, not into the old one.
TEST_F(AgentProcess, AnOutputMovedAwayOrDeletedIsReopenedAtItsPath) {
  const fs::path watched = dir / "watched";
  fs::create_directories(watched);
  WriteFile(dir / "config.json", Config(R"({"jsonLines": "reports.jsonl", "sqlite": "reports.db"})",
                                        R"(, "log": "agent.log")"));
  Start("fomon", {"run", "--config", "config.json"});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("[fomon] running") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  struct Case {
    const char* name;
    bool keepOld;
  };
  int round = 0;
  for (const Case& c : {Case{"moved", true}, Case{"deleted", false}}) {
    SCOPED_TRACE(c.name);
    const std::string before = "before" + std::to_string(round) + ".txt";
    const std::string after = "after" + std::to_string(round++) + ".txt";
    WriteFile(watched / before, "x");
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir / "reports.jsonl").find(before) != std::string::npos;
    })) << ReadFile(dir / "agent.log");
    if (c.keepOld) {
      fs::rename(dir / "reports.jsonl", dir / "reports.jsonl.1");
      fs::rename(dir / "agent.log", dir / "agent.log.1");
    } else {
      fs::remove(dir / "reports.jsonl");
      fs::remove(dir / "agent.log");
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          return fs::exists(dir / "reports.jsonl") &&
                 ReadFile(dir / "agent.log").find("reports.jsonl: reopened") != std::string::npos;
        },
        10s))
        << ReadFile(dir / "stderr.txt");
    EXPECT_NE(ReadFile(dir / "agent.log").find("log agent.log: reopened"), std::string::npos);
    WriteFile(watched / after, "x");
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir / "reports.jsonl").find(after) != std::string::npos;
    })) << ReadFile(dir / "agent.log");
    if (c.keepOld) {
      const std::string old = ReadFile(dir / "reports.jsonl.1");
      EXPECT_NE(old.find(before), std::string::npos);
      EXPECT_EQ(old.find(after), std::string::npos);
    }
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
}

TEST_F(AgentProcess, SighupReopensTheLogAndTheOutputAndTheAgentRunsOn) {
  WriteFile(dir / "script.tsv", "event\t" + (dir / "watched").string() + "/a.txt\tAdd\n" +
                                    "wait\t" + (dir / "go").string() + "\n" + "event\t" +
                                    (dir / "watched").string() + "/b.txt\tAdd\n");
  WriteFile(dir / "config.json", Config(R"({"jsonLines": "reports.jsonl", "sqlite": "reports.db"})",
                                        R"(, "log": "agent.log")"));
  Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string());
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("waiting for") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  fs::rename(dir / "reports.jsonl", dir / "reports.jsonl.1");
  fs::rename(dir / "agent.log", dir / "agent.log.1");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("reports.jsonl: reopened on SIGHUP") !=
           std::string::npos;
  })) << ReadFile(dir / "stderr.txt")
      << ReadFile(dir / "agent.log.1");
  EXPECT_NE(ReadFile(dir / "agent.log").find("log agent.log: reopened on SIGHUP"),
            std::string::npos);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the agent ended on SIGHUP";
  WriteFile(dir / "go", "");
  ASSERT_TRUE(WaitFor([&] { return JsonLines(dir / "reports.jsonl").size() == 1; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
  EXPECT_EQ(JsonLines(dir / "reports.jsonl.1").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "reports.db-wal")) << "not stopped in order";
  EXPECT_FALSE(fs::exists(dir / "reports.db-shm"));
  EXPECT_EQ(QueryInt(dir / "reports.db", "SELECT count(*) FROM reports"), 2);
}

// A service manager that waits for the agent (systemd's Type=notify) is told
// its start goes on while it arms its watches, that it is ready once they
// hold, and that it stops; a socket name that
// names none is logged, and the agent runs all the same.
TEST_F(AgentProcess, TheServiceManagerIsToldWhenTheWatchesHoldAndWhenItStops) {
  fs::create_directories(dir / "watched");
  WriteFile(dir / "config.json",
            Config(R"({"jsonLines": "reports.jsonl"})", R"(, "log": "agent.log")"));
  const std::string abstractName = "fomon-test-" + std::to_string(getpid());
  const struct {
    const char* what;
    std::string name;  // NOTIFY_SOCKET
    bool told;
  } cases[] = {
      {"a socket's path", (dir / "notify").string(), true},
      {"an abstract name", "@" + abstractName, true},
      {"no socket's name", "notify", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<testing_support::NotifySocket> manager;
    if (c.told) {
      manager.emplace(c.name);
      ASSERT_TRUE(manager->Bound());
    }
    // The next datagram, within 10 s; empty when none came.
    const auto told = [&] { return manager->Next(); };
    setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
    Start("fomon", {"run", "--config", "config.json"});
    unsetenv("NOTIFY_SOCKET");
    if (c.told) {
      // Its start goes on while it arms the watches, so a start timeout
      // shorter than a long scan does not end it.
      EXPECT_EQ(told(), "EXTEND_TIMEOUT_USEC=60000000") << ReadFile(dir / "agent.log");
      ASSERT_EQ(told(), "READY=1") << ReadFile(dir / "agent.log");
      // Ready means watching: what is made now is reported.
      WriteFile(dir / "watched" / "after-ready.txt", "x");
      EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir / "reports.jsonl").find("after-ready.txt") != std::string::npos;
      }));
    } else {
      EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir / "agent.log").find("NOTIFY_SOCKET is no socket's name: notify") !=
               std::string::npos;
      })) << ReadFile(dir / "agent.log");
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    if (c.told) {
      EXPECT_EQ(told(), "STOPPING=1");
    }
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "stderr.txt");
  }
}

// `fomon run | head -n 2`.
TEST_F(AgentProcess, AClosedStandardOutputIsLoggedAndTheOtherOutputsGoOn) {
  struct Case {
    const char* name;
    const char* outputs;
  };
  for (const Case& c : {Case{"with the store", R"({"jsonLines": "-", "sqlite": "reports.db"})"},
                        Case{"alone", R"({"jsonLines": "-"})"}}) {
    SCOPED_TRACE(c.name);
    const bool withStore = std::string(c.outputs).find("sqlite") != std::string::npos;
    fs::remove(dir / "agent.log");
    WriteFile(dir / "script.tsv", "burst\t2001\t" + (dir / "watched").string() + "/f\tAdd\n");
    WriteFile(dir / "config.json", Config(c.outputs, R"(, "log": "agent.log")"));
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);  // the agent holds no reading end
    Launch launch;
    launch.standardOutput = pipeEnds[1];
    Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string(),
          launch);
    close(pipeEnds[1]);
    // The reader takes two lines and goes.
    std::string read;
    char buffer[256];
    while (std::count(read.begin(), read.end(), '\n') < 2) {
      const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
      ASSERT_GT(count, 0);
      read.append(buffer, static_cast<size_t>(count));
    }
    close(pipeEnds[0]);
    if (withStore) {
      ASSERT_TRUE(WaitFor([&] {
        return QueryInt(dir / "reports.db", "SELECT count(*) FROM reports") == 2001;
      })) << ReadFile(dir / "agent.log");
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(dir / "agent.log");
    const std::string log = ReadFile(dir / "agent.log");
    EXPECT_EQ(Occurrences(log, "standard output: its reader closed it (Broken pipe)"), 1u) << log;
    EXPECT_NE(log.find("[fomon] stopping"), std::string::npos) << log;
    if (!withStore) {
      EXPECT_NE(log.find("no output is left to write the reports to"), std::string::npos) << log;
    }
  }
}

// A process started with standard error (or more) closed: the first file it
// opens would take that number, and the log's lines would land in it.
TEST_F(AgentProcess, ClosedStandardStreamsNeverCarryTheLogIntoAnOutput) {
  for (const std::vector<int>& closed : {std::vector<int>{2}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE("closed: " + testing::PrintToString(closed));
    fs::remove(dir / "reports.jsonl");
    WriteFile(dir / "script.tsv", "burst\t3\t" + (dir / "watched").string() + "/f\tAdd\n");
    WriteFile(dir / "config.json", Config(R"({"jsonLines": "reports.jsonl"})"));
    Launch launch;
    launch.closed = closed;
    Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string(),
          launch);
    ASSERT_TRUE(WaitFor([&] { return ReadLines(dir / "reports.jsonl").count >= 3; }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(), 0);
    const Lines lines = ReadLines(dir / "reports.jsonl");
    EXPECT_EQ(lines.count, 3u);
    EXPECT_EQ(lines.broken, std::vector<std::string>{});
  }
}

// Another program holds the store's write lock while 5000 reports wait.
TEST_F(AgentProcess, AStopWhileTheStoreIsLockedIsQuickAndCountsWhatIsLost) {
  WriteFile(dir / "script.tsv", "wait\t" + (dir / "go").string() + "\n" + "burst\t5000\t" +
                                    (dir / "watched").string() + "/f\tAdd\n" + "wait\t" +
                                    (dir / "never").string() + "\n");
  WriteFile(dir / "config.json", Config(R"({"sqlite": "reports.db"})", R"(, "log": "agent.log")"));
  Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string());
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "agent.log").find("waiting for") != std::string::npos;
  })) << ReadFile(dir / "stderr.txt");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "reports.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  WriteFile(dir / "go", "");
  ASSERT_TRUE(
      WaitFor([&] { return Occurrences(ReadFile(dir / "agent.log"), "waiting for") == 2; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The stop gives up on the lock after a few seconds, not after minutes.
  const int code = WaitForExit(15s);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(code, 0);
  const std::string log = ReadFile(dir / "agent.log");
  EXPECT_NE(log.find("stopping: 5000 report(s) could not be stored (database is locked)"),
            std::string::npos)
      << log;
  EXPECT_EQ(QueryInt(dir / "reports.db", "SELECT count(*) FROM reports"), 0);
}

// Root with umask 022: every output, the store's journal files and the log
// are the agent's user's alone, or its group's with outputGroup.
TEST_F(AgentProcess, OutputsAreCreatedForTheAgentsUserOrGroupAlone) {
  const group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  struct Case {
    const char* name;
    std::string extra;
    mode_t mode;
  };
  for (const Case& c :
       {Case{"no group", "", 0600},
        Case{"outputGroup", R"(, "outputGroup": ")" + std::string(own->gr_name) + "\"", 0640}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / c.name;
    fs::create_directories(out);
    WriteFile(dir / "script.tsv", "event\t" + (dir / "watched").string() + "/a\tAdd\n");
    WriteFile(dir / "config.json",
              Config(R"({"jsonLines": ")" + (out / "reports.jsonl").string() + R"(", "sqlite": ")" +
                         (out / "reports.db").string() + "\"}",
                     R"(, "log": ")" + (out / "agent.log").string() + "\"" + c.extra));
    Start("fomon_scripted", {"run", "--config", "config.json"}, (dir / "script.tsv").string());
    ASSERT_TRUE(WaitFor([&] {
      return QueryInt(out / "reports.db", "SELECT count(*) FROM reports") == 1 &&
             fs::exists(out / "reports.db-shm");
    })) << ReadFile(dir / "stderr.txt");
    for (const char* name :
         {"reports.jsonl", "reports.db", "reports.db-wal", "reports.db-shm", "agent.log"}) {
      struct stat st {};
      ASSERT_EQ(stat((out / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << name;
      EXPECT_EQ(st.st_gid, getegid()) << name;
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(), 0);
  }
  WriteFile(dir / "config.json",
            Config(R"({"jsonLines": "r.jsonl"})", R"(, "outputGroup": "no-such-group-here")"));
  EXPECT_EQ(Run("fomon", {"run", "--config", "config.json"}), 1);
  EXPECT_NE(
      ReadFile(dir / "stderr.txt").find("/outputGroup: no group named \"no-such-group-here\""),
      std::string::npos)
      << ReadFile(dir / "stderr.txt");
}

// A link planted at an output's path: root would append to, or create the
// store at, whatever it points to.
TEST_F(AgentProcess, ALinkAtAnOutputPathIsRefusedNotFollowed) {
  struct Case {
    const char* name;
    const char* outputs;
    const char* log;
    const char* link;
    const char* refusal;
  };
  for (const Case& c :
       {Case{"jsonLines", R"({"jsonLines": "out.jsonl"})", "", "out.jsonl",
             "out.jsonl is a symbolic link; refusing to write through it"},
        Case{"log", R"({"jsonLines": "out.jsonl"})", R"(, "log": "agent.log")", "agent.log",
             "log agent.log is a symbolic link; refusing to write through it"},
        Case{"sqlite", R"({"sqlite": "store.db"})", "", "store.db",
             "report store store.db is a symbolic link; refusing to write through it"}}) {
    SCOPED_TRACE(c.name);
    const fs::path victim = dir / "victim";
    WriteFile(victim, "untouched\n");
    fs::remove(dir / c.link);
    fs::create_symlink(victim, dir / c.link);
    WriteFile(dir / "config.json", Config(c.outputs, c.log));
    EXPECT_EQ(Run("fomon", {"run", "--config", "config.json"}), 1);
    EXPECT_NE(ReadFile(dir / "stderr.txt").find(c.refusal), std::string::npos)
        << ReadFile(dir / "stderr.txt");
    EXPECT_EQ(ReadFile(victim), "untouched\n");
    fs::remove(dir / c.link);
    // A dangling link: nothing may be created where it points.
    fs::remove(victim);
    fs::create_symlink(victim, dir / c.link);
    EXPECT_EQ(Run("fomon", {"run", "--config", "config.json"}), 1);
    EXPECT_FALSE(fs::exists(victim));
    fs::remove(dir / c.link);
  }
}

}  // namespace
