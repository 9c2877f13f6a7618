// The real agent on Windows: fomon.exe watching a folder with the real
// file monitor, the operations done there, the JSON Lines read back.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "platform/DynamicLibrary.h"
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
    std::error_code ignored;
    fs::remove_all(dir, ignored);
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

  std::string Log() const { return ReadFile(dir / "stderr.txt") + ReadFile(dir / "agent.log"); }

  fs::path dir, watched;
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
  ASSERT_TRUE(WaitFor([&] { return Log().find("running") != std::string::npos; })) << Log();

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

  // Headless Wine has no console to send a break through (the call fails
  // with ERROR_INVALID_ACCESS): the agent is ended, and every report it
  // wrote is whole.
  ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
  EXPECT_EQ(WaitForExit(), 9);
  const std::string text = ReadFile(dir / "reports.jsonl");
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  EXPECT_EQ(Reports(dir / "reports.jsonl"), seen);
}

}  // namespace
