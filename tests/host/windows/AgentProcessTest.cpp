// The real agent on Windows: fomon.exe watching a folder with the real
// file monitor, the operations done there, the JSON Lines read back.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "platform/DynamicLibrary.h"
#include "tests/support/AgentOutputs.h"
#include "tests/support/BadAgentConfigs.h"
#include "tests/support/FileBurst.h"
#include "tests/support/FolderLinks.h"
#include "tests/support/WholeFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using testfiles::ReadFile;
using testfiles::WaitFor;
using testfiles::WriteFile;

// "OP PATH" for each report: the operation letter and the path.
std::vector<std::string> Reports(const fs::path& jsonLines) {
  std::vector<std::string> seen;
  std::istringstream in(ReadFile(jsonLines));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const Json report = Json::parse(line, nullptr, false);
    if (report.is_discarded()) continue;  // a line being written
    seen.push_back(report["items"][2]["value"].get<std::string>() + " " +
                   report["items"][1]["value"].get<std::string>());
  }
  return seen;
}

// JSON text of a string: the paths hold backslashes.
std::string Quoted(const std::string& text) { return Json(text).dump(); }

class WindowsAgent : public testing::Test {
 protected:
  // A console of the test's own, which the agent shares in a process group
  // of its own: the test can press Ctrl-C there for it alone. (Wine gives a
  // program started from a terminal a console that cannot carry one.)
  static void SetUpTestSuite() {
    FreeConsole();
    AllocConsole();
    SetConsoleCtrlHandler(nullptr, TRUE);
  }

  void SetUp() override {
    std::random_device seed;
    dir = fs::temp_directory_path() / ("fomon-agent-" + std::to_string(seed()));
    watched = dir / "watched";
    ASSERT_TRUE(fs::create_directories(watched));
  }
  void TearDown() override {
    if (process.hProcess) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 5000);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    for (const fs::path& link : links) testing_support::RemoveFolderLink(link);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // A link to a folder, removed again before the folders are; empty, or why
  // the system cannot make it.
  std::string Link(const fs::path& target, const fs::path& link) {
    const std::string why = testing_support::MakeFolderLink(target, link);
    if (why.empty()) links.push_back(link);
    return why;
  }

  HANDLE OutputFile(const char* name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW((dir / name).wstring().c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
  }

  // fomon.exe with `args`, in `dir`, in a process group of its own.
  void Start(const std::string& args) {
    const std::string program = platform::ExecutableDirectory() + "fomon.exe";
    std::string command = "\"" + program + "\" " + args;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = OutputFile("stdout.txt");
    startup.hStdError = OutputFile("stderr.txt");
    const std::string folder = dir.string();
    ASSERT_TRUE(CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &startup,
                               &process))
        << GetLastError();
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
  }

  // The exit code, or -1 when it did not end in time.
  int WaitForExit(DWORD milliseconds = 30000) {
    if (WaitForSingleObject(process.hProcess, milliseconds) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    process = {};
    return static_cast<int>(code);
  }

  // fomon.exe with `args`, to its end: the exit code.
  int Run(const std::string& args) {
    Start(args);
    return WaitForExit();
  }

  std::string Log() const { return ReadFile(dir / "stderr.txt") + ReadFile(dir / "agent.log"); }

  fs::path dir, watched;
  std::vector<fs::path> links;
  PROCESS_INFORMATION process{};
};

struct Step {
  const char* what;
  std::function<void(const fs::path& watched)> act;
  std::vector<std::string> reports;  // "OP relative-path"
  bool anyOrder = false;             // folders and what was made in them at once come as found
};

TEST_F(WindowsAgent, ReportsEachOperationOnTheWatchedFolder) {
  WriteFile(dir / "config.json", R"({
  "rules": [{"file": )" + Quoted(watched.string() + "\\*") +
                                     R"(, "operate": "A,D,E,R", "rank": "4"}],
  "outputs": {"jsonLines": "reports.jsonl"},
  "log": "agent.log"
})");
  Start("run --config config.json");
  ASSERT_TRUE(WaitFor([&] { return Log().find("[fomon] running") != std::string::npos; })) << Log();

  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::vector<Step> steps = {
      {"create and write", [&](const fs::path& w) { write(w / "a.txt", "hello"); }, {"A a.txt"}},
      {"write again", [&](const fs::path& w) { write(w / "a.txt", "again"); }, {"E a.txt"}},
      {"truncate", [](const fs::path& w) { fs::resize_file(w / "a.txt", 2); }, {"E a.txt"}},
      {"rename in place",
       [](const fs::path& w) { fs::rename(w / "a.txt", w / "b.txt"); },
       {"R a.txt", "R b.txt"}},
      {"make a folder", [](const fs::path& w) { fs::create_directory(w / "docs"); }, {"A docs"}},
      {"rename across folders",
       [](const fs::path& w) { fs::rename(w / "b.txt", w / "docs" / "b.txt"); },
       {"R b.txt", "R docs\\b.txt"}},
      {"rename the folder",
       [](const fs::path& w) { fs::rename(w / "docs", w / "papers"); },
       {"R docs", "R papers"}},
      {"delete",
       [](const fs::path& w) { fs::remove(w / "papers" / "b.txt"); },
       {"D papers\\b.txt"}},
      {"delete the folder", [](const fs::path& w) { fs::remove(w / "papers"); }, {"D papers"}},
      // Names outside the Western code page reach the report whole: the
      // agent's code page is UTF-8.
      {"a name in Chinese",
       [&](const fs::path& w) { write(w / u8"报告.txt", "x"); },
       {"A 报告.txt"}},
      {"move out of the tree",
       [&](const fs::path& w) { fs::rename(w / u8"报告.txt", dir / "outside.txt"); },
       {"D 报告.txt"}},
      {"move into the tree",
       [&](const fs::path& w) { fs::rename(dir / "outside.txt", w / "back.txt"); },
       {"A back.txt"}},
      {"folders made and written at once",
       [&](const fs::path& w) {
         fs::create_directories(w / "x" / "y");
         write(w / "x" / "y" / "f.txt", "at once");
       },
       {"A x", "A x\\y", "A x\\y\\f.txt"},
       true},
      // A profile's local application data is a cache: not reported; its
      // roaming data is.
      {"profile caches",
       [&](const fs::path& w) {
         fs::create_directories(w / "Users" / "alice" / "AppData" / "Local" / "Cache");
         write(w / "Users" / "alice" / "AppData" / "Local" / "Cache" / "x.bin", "cache");
         fs::create_directories(w / "Users" / "alice" / "AppData" / "Roaming");
         write(w / "Users" / "alice" / "AppData" / "Roaming" / "settings.ini", "kept");
       },
       {"A Users", "A Users\\alice", "A Users\\alice\\AppData", "A Users\\alice\\AppData\\Local",
        "A Users\\alice\\AppData\\Roaming", "A Users\\alice\\AppData\\Roaming\\settings.ini"},
       true},
  };
  const std::u8string base = watched.u8string();
  size_t reported = 0;
  for (const Step& step : steps) {
    step.act(watched);
    std::vector<std::string> expected;
    for (const std::string& report : step.reports) {
      const size_t space = report.find(' ');
      expected.push_back(report.substr(0, space + 1) + std::string(base.begin(), base.end()) +
                         "\\" + report.substr(space + 1));
    }
    const size_t until = reported + expected.size();
    EXPECT_TRUE(WaitFor([&] { return Reports(dir / "reports.jsonl").size() >= until; }))
        << step.what << ": " << testing::PrintToString(Reports(dir / "reports.jsonl"));
    const std::vector<std::string> all = Reports(dir / "reports.jsonl");
    std::vector<std::string> seen(all.begin() + static_cast<long>(std::min(reported, all.size())),
                                  all.begin() + static_cast<long>(std::min(until, all.size())));
    reported = until;
    if (step.anyOrder) {
      std::sort(seen.begin(), seen.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(seen, expected) << step.what;
  }
  // Nothing more came: no report twice, none of the cache.
  std::this_thread::sleep_for(1500ms);  // longer than the quiet time of a write
  const std::vector<std::string> seen = Reports(dir / "reports.jsonl");
  EXPECT_EQ(seen.size(), reported) << testing::PrintToString(seen);

  // Each rename's two reports name each other: the old path's the new one,
  // the new path's the old one.
  std::vector<Json> renames;
  std::istringstream in(ReadFile(dir / "reports.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (const Json report = Json::parse(line, nullptr, false);
        !report.is_discarded() && report["items"][2]["value"] == "R")
      renames.push_back(report);
  ASSERT_EQ(renames.size(), 6u);
  for (size_t i = 0; i + 1 < renames.size(); i += 2) {
    const Json &from = renames[i], &to = renames[i + 1];
    EXPECT_EQ(from.value("renamedTo", ""), to["items"][1]["value"]) << from.dump();
    EXPECT_EQ(to.value("renamedFrom", ""), from["items"][1]["value"]) << to.dump();
    EXPECT_FALSE(from.contains("renamedFrom") || to.contains("renamedTo"));
  }

  // Ctrl-C stops the agent in order: everything it reported is written
  // whole, and the policy is told it is done.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, process.dwProcessId)) << GetLastError();
  EXPECT_EQ(WaitForExit(), 0) << Log();
  EXPECT_NE(Log().find("[fomon] stopping"), std::string::npos) << Log();
  EXPECT_NE(Log().find("CPolicy::done!"), std::string::npos) << Log();
  const std::string text = ReadFile(dir / "reports.jsonl");
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  EXPECT_EQ(Reports(dir / "reports.jsonl"), seen);
}

// The record of the watched folder across runs.
class WindowsAgentRecord : public WindowsAgent {
 protected:
  void SetUp() override {
    WindowsAgent::SetUp();
    WriteFile(dir / "config.json", R"({
  "rules": [{"file": )" + Quoted(watched.string() + "\\*") +
                                       R"(, "operate": "A,D,E,R", "rank": "4"}],
  "outputs": {"jsonLines": "reports.jsonl", "sqlite": "reports.db"},
  "log": "agent.log",
  "state": "state"
})");
  }
  // Runs the agent until a marker file made once it runs is reported: what
  // the start found is reported before it. (Written once: Windows reports
  // a file once its writes have paused.)
  void StartWatching() {
    const size_t before = ReadFile(dir / "reports.jsonl").size();
    const size_t runs = Runs();
    Start("run --config config.json");
    ASSERT_TRUE(WaitFor([&] { return Runs() > runs; })) << Log();
    const fs::path marker = watched / ("zz-marker-" + std::to_string(++markers));
    WriteFile(marker, "x");
    const std::string quoted = Quoted(marker.string());
    ASSERT_TRUE(WaitFor([&] {
      const std::string text = ReadFile(dir / "reports.jsonl");
      return text.size() > before && text.find(quoted, before) != std::string::npos;
    })) << Log();
  }
  // How many times the log says the agent runs.
  size_t Runs() const {
    const std::string log = ReadFile(dir / "agent.log");
    size_t count = 0;
    for (size_t at = log.find("[fomon] running"); at != std::string::npos;
         at = log.find("[fomon] running", at + 1))
      ++count;
    return count;
  }
  void Stop() {
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, process.dwProcessId)) << GetLastError();
    EXPECT_EQ(WaitForExit(), 0) << Log();
  }
  // The reports from line `first` on, the markers' left out.
  std::vector<Json> FoundFrom(size_t first) const {
    const std::vector<Json> all = testing_support::JsonLines(dir / "reports.jsonl");
    std::vector<Json> found(all.begin() + static_cast<long>(std::min(first, all.size())),
                            all.end());
    std::erase_if(found, [](const Json& line) {
      return line["items"][1]["value"].get<std::string>().find("zz-marker-") != std::string::npos;
    });
    return found;
  }
  int markers = 0;
};

// Stopped in order, a few changes, started again: each is reported once,
// as the operation it was, with "detected": "start" and the time it
// stopped, in the JSON line and in the store.
TEST_F(WindowsAgentRecord, WhatChangedWhileTheAgentWasStoppedIsReportedAtStart) {
  fs::create_directories(watched / "sub");
  WriteFile(watched / "a.txt", "a");
  WriteFile(watched / "sub" / "b.txt", "b");
  StartWatching();
  Stop();
  const size_t firstRun = testing_support::JsonLines(dir / "reports.jsonl").size();
  fs::remove(watched / "a.txt");
  WriteFile(watched / "new.txt", "n");
  fs::rename(watched / "sub", watched / "moved");
  StartWatching();
  Stop();
  const std::vector<Json> found = FoundFrom(firstRun);
  testing_support::Events events = testing_support::EventsOf(found);
  std::sort(events.begin(), events.end());
  const std::string w = watched.string();
  EXPECT_EQ(events, (testing_support::Events{
                        "Add " + w + "\\new.txt #4",
                        "Delete " + w + "\\a.txt #4",
                        "Rename " + w + "\\moved <" + w + "\\sub> #4",
                        "Rename " + w + "\\sub <" + w + "\\moved> #4",
                    }));
  const std::string log = Log();
  for (const Json& line : found) {
    EXPECT_EQ(line.value("detected", ""), "start") << line.dump();
    EXPECT_NE(log.find("the last run stopped in order at " + line.value("since", "?")),
              std::string::npos)
        << line.dump() << log;
  }
  EXPECT_EQ(testing_support::QueryInt(dir / "reports.db",
                                      "SELECT count(*) FROM reports WHERE detected = 'start' AND "
                                      "since IS NOT NULL AND file_path NOT LIKE '%zz-marker-%'"),
            4);
}

// Ended at once (TerminateProcess, as a crash or a kill) during a burst of
// file operations, and started again once the burst is over: every
// operation of the burst is reported, by the first run or by the second's
// start, and the reports replayed give what is on disk.
TEST_F(WindowsAgentRecord, AnEndDuringABurstLosesNoOperationOfIt) {
  StartWatching();
  // Until the first changes are written to the record (after the horizon)
  // there is no record to compare with.
  ASSERT_TRUE(WaitFor([&] {
    return testing_support::QueryInt(dir / "state" / "filemon-state.db",
                                     "SELECT count(*) FROM roots") == 1;
  })) << Log();
  std::atomic<bool> done{false};
  std::thread burst([&] {
    testing_support::FileOperationBurst(watched, 600);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFile(dir / "reports.jsonl");
    return std::count(text.begin(), text.end(), '\n') > 60 || done;
  }));
  ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
  EXPECT_EQ(WaitForExit(), 9);
  burst.join();
  // A line the end cut short is no report.
  std::string text = ReadFile(dir / "reports.jsonl");
  if (!text.empty() && text.back() != '\n') text.erase(text.rfind('\n') + 1);
  WriteFile(dir / "reports.jsonl", text);
  const size_t firstRun = testing_support::JsonLines(dir / "reports.jsonl").size();
  StartWatching();
  Stop();
  testing_support::Events repeated;
  EXPECT_EQ(testing_support::Differences(
                testing_support::Replay(
                    testing_support::EventsOf(testing_support::JsonLines(dir / "reports.jsonl")),
                    repeated),
                testing_support::Tree(watched)),
            "")
      << Log();
  const std::vector<Json> found = FoundFrom(firstRun);
  for (const Json& line : found) EXPECT_EQ(line.value("detected", ""), "start") << line.dump();
  EXPECT_FALSE(found.empty()) << "the first run was ended before it reported the whole burst"
                              << Log();
  EXPECT_NE(Log().find("the last run did not stop in order; it was last seen alive at "),
            std::string::npos)
      << Log();
}

// A file written without a pause until the agent is stopped: Windows
// tells no closing, so its report waits for a pause that never comes, and
// is made at the stop. The stop is in order all the same. (The watcher's
// thread then ends. What the host kept for that thread was read after
// mingw-w64 had freed it, and the agent crashed at about every second such
// stop after 30 s of writes, none after 10.)
TEST_F(WindowsAgentRecord, AFileWrittenUntilTheStopIsReportedAtIt) {
  StartWatching();
  const fs::path busy = watched / "busy.log";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    WriteFile(busy, "x");
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  const std::string quoted = Quoted(busy.string());
  EXPECT_NE(ReadFile(dir / "reports.jsonl").find(quoted), std::string::npos) << Log();
}

TEST_F(WindowsAgent, TheDefaultConfigurationReportsRealFileOperations) {
  Start("run");
  ASSERT_TRUE(WaitFor([&] { return Log().find("[fomon] running") != std::string::npos; })) << Log();
  const fs::path watched = dir / "fomon-demo" / "watched";
  ASSERT_TRUE(fs::is_directory(watched));
  WriteFile(watched / "report.txt", "quarterly");
  fs::rename(watched / "report.txt", watched / "final.txt");
  fs::remove(watched / "final.txt");
  ASSERT_TRUE(WaitFor([&] { return Reports(dir / "stdout.txt").size() >= 4; }))
      << ReadFile(dir / "stdout.txt") << Log();
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, process.dwProcessId)) << GetLastError();
  EXPECT_EQ(WaitForExit(), 0) << Log();

  const std::string report = (watched / "report.txt").string();
  const std::string final = (watched / "final.txt").string();
  EXPECT_EQ(Reports(dir / "stdout.txt"),
            (std::vector<std::string>{"A " + report, "R " + report, "R " + final, "D " + final}));
}

// A rule relative to the working folder, to its drive or its drive's root,
// or with doubled separators, "." or "..", watches the folder it names, and
// its reports carry absolute paths.
TEST_F(WindowsAgent, RulesAreResolvedFromTheWorkingFolderAndNormalised) {
  const std::u8string drive = dir.root_name().u8string();
  const std::u8string fromRoot = dir.relative_path().u8string();
  struct Case {
    std::string rule;
    const char* folder;  // where the file is made, under the working folder
  };
  const std::vector<Case> cases = {
      {"w\\*", "w"},
      {"./v/*", "v"},
      {"u\\\\.\\x\\..\\*", "u"},
      {std::string(drive.begin(), drive.end()) + "t\\*", "t"},
      {"\\" + std::string(fromRoot.begin(), fromRoot.end()) + "\\s/./*", "s"},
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

  ASSERT_EQ(Run("check config.json"), 0) << ReadFile(dir / "stderr.txt");
  const std::string shown = ReadFile(dir / "stdout.txt");
  const std::u8string folder = dir.u8string();
  std::string lowerDir(folder.begin(), folder.end());  // the module lower-cases its rules
  for (char& c : lowerDir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Case& c : cases)
    EXPECT_NE(shown.find(" " + lowerDir + "\\" + c.folder + "\\.* "), std::string::npos)
        << c.rule << "\n"
        << shown;

  Start("run --config config.json");
  ASSERT_TRUE(WaitFor([&] { return Log().find("[fomon] running") != std::string::npos; })) << Log();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    WriteFile(dir / c.folder / "x.txt", "x");
    expected.push_back("A " + (dir / c.folder / "x.txt").string());
  }
  EXPECT_TRUE(
      WaitFor([&] { return Reports(dir / "reports.jsonl").size() >= expected.size(); }, 10s))
      << Log();
  std::vector<std::string> seen = Reports(dir / "reports.jsonl");
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected) << Log();
}

// A rule "./w/*" with the outputs in ./w, the JSON Lines file named by a
// relative path and the log through a link to the folder: the agent's own
// writes are never reported. Windows lets no one rename or delete an output
// the agent holds open, so a rotation cannot happen while it runs.
TEST_F(WindowsAgent, TheAgentsOwnOutputsAreNeverReported) {
  fs::create_directories(dir / "w");
  if (const std::string why = Link(dir / "w", dir / "link"); !why.empty()) GTEST_SKIP() << why;
  WriteFile(dir / "config.json", R"({
  "rules": [{"file": "./w/*", "operate": "A,D,E,R", "rank": "4"}],
  "outputs": {"jsonLines": "w/reports.jsonl"},
  "log": "link\\agent.log"
})");
  Start("run --config config.json");
  const fs::path reports = dir / "w" / "reports.jsonl", log = dir / "w" / "agent.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("[fomon] running") != std::string::npos; }))
      << ReadFile(dir / "stderr.txt");
  const auto reported = [&](const std::string& name) {
    for (const std::string& report : Reports(reports))
      if (report.find(name) != std::string::npos) return true;
    return false;
  };
  WriteFile(dir / "w" / "a.txt", "one");
  ASSERT_TRUE(WaitFor([&] { return reported("a.txt"); })) << ReadFile(log);
  EXPECT_FALSE(MoveFileExW(reports.c_str(), (dir / "w" / "reports.jsonl.1").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  WriteFile(dir / "w" / "b.txt", "two");
  ASSERT_TRUE(WaitFor([&] { return reported("b.txt"); })) << ReadFile(log);
  // Writes not yet reported are reported at the stop: any of its own would show.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, process.dwProcessId)) << GetLastError();
  EXPECT_EQ(WaitForExit(), 0) << ReadFile(log);
  EXPECT_EQ(Reports(reports), (std::vector<std::string>{"A " + (dir / "w" / "a.txt").string(),
                                                        "A " + (dir / "w" / "b.txt").string()}))
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("state: 1 folders watched, 0 not watched"), std::string::npos)
      << ReadFile(log);
}

class WindowsAgentConfigErrors : public WindowsAgent,
                                 public testing::WithParamInterface<testfiles::BadConfig> {};

TEST_P(WindowsAgentConfigErrors, CheckAndRunNameTheFileLineAndField) {
  WriteFile(dir / "bad.json", GetParam().text);
  for (const char* args : {"check bad.json", "run --config bad.json"}) {
    EXPECT_EQ(Run(args), 2) << args;
    const std::string error = ReadFile(dir / "stderr.txt");
    EXPECT_NE(error.find("bad.json:" + GetParam().mentions), std::string::npos)
        << args << ": " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WindowsAgentConfigErrors, testfiles::kBadConfigs,
                         testfiles::BadConfigName);

// A program of the system (sc, net) to its end, its output into `output`:
// its exit code, or -1 when it did not end in time.
int RunSystemCommand(const std::string& command, const fs::path& outputFile, std::string* output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outputFile.wstring().c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION child{};
  std::string line = command;
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child);
  CloseHandle(out);
  if (!started) return -1;
  const bool ended = WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0;
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  *output = ReadFile(outputFile);
  return ended ? static_cast<int>(code) : -1;
}

// Installed, started and stopped by the service control manager (`net
// start`, `net stop`, as an administrator would; `sc query` tells its
// state), then removed while it runs: the agent as a Windows service, as
// far as Wine's manager goes.
TEST_F(WindowsAgent, RunsAsAServiceTheManagerStartsAndStops) {
  const std::string name = "fomon-test-" + std::to_string(std::random_device()());
  const fs::path config = dir / "service.json";
  WriteFile(config, "{\"rules\": [{\"file\": " + Quoted((watched / "*").string()) +
                        ", \"operate\": \"A,D,E,R\", \"rank\": \"1\"}],\n"
                        " \"outputs\": {\"jsonLines\": \"reports.jsonl\"}}\n");
  std::string output;
  const auto command = [&](const std::string& line) {
    return RunSystemCommand(line, dir / "command.txt", &output);
  };
  const auto state = [&] {
    command("sc query " + name);
    return output;
  };
  // Removed whatever happens, so no test leaves a service behind.
  struct Removal {
    std::function<void()> remove;
    ~Removal() { remove(); }
  } removal{[&] { command("sc delete " + name); }};

  ASSERT_EQ(Run("service install --name " + name + " --config " + Quoted(config.string())), 0)
      << Log();
  EXPECT_NE(state().find("STOPPED"), std::string::npos) << output;
  EXPECT_EQ(Run("service install --name " + name + " --config " + Quoted(config.string())), 1);
  EXPECT_NE(Log().find("service " + name + " is installed already"), std::string::npos) << Log();

  // Without a "log" key the service logs beside its configuration, and
  // works from that folder: reports.jsonl is there.
  ASSERT_EQ(command("net start " + name), 0) << output;
  const fs::path log = dir / "fomon.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("running ") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_NE(state().find("RUNNING"), std::string::npos) << output;
  WriteFile(watched / "a.txt", "x");
  const std::string added = "A " + (watched / "a.txt").string();
  EXPECT_TRUE(WaitFor([&] {
    const auto seen = Reports(dir / "reports.jsonl");
    return std::find(seen.begin(), seen.end(), added) != seen.end();
  })) << ReadFile(log);

  ASSERT_EQ(command("net stop " + name), 0) << output;
  EXPECT_NE(ReadFile(log).find("stopping"), std::string::npos) << ReadFile(log);
  EXPECT_NE(state().find("STOPPED"), std::string::npos) << output;

  // Removed while it runs: stopped first, in order.
  ASSERT_EQ(command("net start " + name), 0) << output;
  ASSERT_TRUE(WaitFor([&] { return testfiles::Occurrences(ReadFile(log), "running ") == 2; }))
      << ReadFile(log);
  ASSERT_EQ(Run("service uninstall --name " + name), 0) << Log();
  EXPECT_EQ(testfiles::Occurrences(ReadFile(log), "stopping"), 2u) << ReadFile(log);
  EXPECT_NE(command("sc query " + name), 0) << output;
  EXPECT_EQ(Run("service uninstall --name " + name), 1);
  EXPECT_NE(Log().find("service " + name + " is not installed"), std::string::npos) << Log();

  // What the service runs, run from a console, says what it is for.
  EXPECT_EQ(Run("service run --config " + Quoted(config.string())), 1);
  EXPECT_NE(Log().find("not started by the service control manager"), std::string::npos) << Log();
}

TEST_F(WindowsAgent, LoadFailuresAreNamed) {
  EXPECT_EQ(Run("describe " + Quoted((dir / "missing.dll").string())), 1);
  EXPECT_NE(ReadFile(dir / "stderr.txt").find("cannot load the module"), std::string::npos)
      << ReadFile(dir / "stderr.txt");
  ASSERT_EQ(Run("describe"), 0) << ReadFile(dir / "stderr.txt");
  EXPECT_NE(ReadFile(dir / "stdout.txt").find("policy.win.monitor.fileoperation -> 200"),
            std::string::npos)
      << ReadFile(dir / "stdout.txt");
}

}  // namespace
