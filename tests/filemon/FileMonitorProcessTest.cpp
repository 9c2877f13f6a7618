// What the fanotify watcher knows of processes: who acted (real processes,
// short-lived ones among them, whose events are read only after they have
// exited), and which new files copy what their writer read.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filemon/FileMonitor.h"
#include "tests/support/CopyMethods.h"
#include "tests/support/ReadGate.h"
#include "tests/support/Sanitized.h"
#include "tests/support/posix/RunInFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reported {
  std::string operation, path, extra1;
  std::optional<Actor> actor;
  std::string copiedFrom;
};

std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<Reported> g_reports;
thread_local const EventMarks* t_marks = nullptr;

void Collect(FileMonRecord* event) {
  std::lock_guard lock(g_mutex);
  g_reports.push_back({event->operation, event->path, event->extra1,
                       t_marks ? t_marks->actor : std::nullopt,
                       t_marks ? t_marks->copiedFrom : std::string()});
  g_arrived.notify_all();
}

// Runs `argv` in `folder` and waits for it to end; its pid.
pid_t RunToEnd(const std::vector<std::string>& argv, const fs::path& folder) {
  const auto ran = testing_support::RunInFolder(argv, folder);
  EXPECT_TRUE(ran.succeeded) << argv.back();
  return ran.pid;
}

std::string Real(const char* path) {
  char real[PATH_MAX];
  return realpath(path, real) ? real : path;
}

class FileMonitorProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the fanotify watcher needs root (CAP_SYS_ADMIN)";
    std::random_device seed;
    base = fs::temp_directory_path() / ("Fomon-Process-" + std::to_string(seed()));
    root = base / "watched";
    ASSERT_TRUE(fs::create_directories(root));
    fs::create_directories(base / "outside");
    {
      std::lock_guard lock(g_mutex);
      g_reports.clear();
    }
    // As root the default watcher names who acted.
    options.watcher = FileMonitorOptions::Watcher::kAuto;
    options.beforeRead = [this] { gate.BeforeRead(); };
    options.aroundDelivery = [](FileMonRecord& event, const EventMarks& marks,
                                FileMonEventCallback policy) {
      t_marks = &marks;
      policy(&event);
      t_marks = nullptr;
    };
    options.excludedPaths = {(root / "wake").string()};
    Recreate();
  }
  // A new monitor with `options`, watching the root.
  void Recreate() {
    if (monitor) monitor->StopAndWait();
    monitor = FileMonitor::Create(options);
    ASSERT_TRUE(monitor);
    Watch("");
  }
  // Watches the root, reporting `operate` ("": every operation).
  void Watch(const std::string& operate) {
    monitor->StopAndWait();
    rules = {{root.string() + "/.*", "", operate, "7", "", ""}};
    config.rules = &rules;
    ASSERT_EQ(monitor->Start(Collect, &config), 0) << monitor->StartFailure();
  }
  void TearDown() override {
    gate.Open();
    if (monitor) monitor->StopAndWait();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // The report of `operation` on `path`, once it has come.
  std::optional<Reported> WaitFor(const std::string& operation, const fs::path& path) {
    std::unique_lock lock(g_mutex);
    std::optional<Reported> found;
    g_arrived.wait_for(lock, 10s, [&] {
      for (const Reported& report : g_reports)
        if (report.operation == operation && report.path == path.string()) found = report;
      return found.has_value();
    });
    return found;
  }

  // The report of a file just made: an Add, or a Copy.
  std::optional<Reported> Made(const fs::path& path) {
    std::unique_lock lock(g_mutex);
    std::optional<Reported> found;
    g_arrived.wait_for(lock, 10s, [&] {
      for (const Reported& report : g_reports)
        if ((report.operation == "Add" || report.operation == "Copy") &&
            report.path == path.string())
          found = report;
      return found.has_value();
    });
    return found;
  }

  fs::path base, root;
  FileMonitorOptions options;
  testing_support::ReadGate gate;  // what the test runs has exited by the time it is read
  std::unique_ptr<FileMonitor> monitor;
  std::list<FileMonRecord> rules;
  FileMonConfig config;
};

// Each command runs and exits while the watcher is held back; its report
// names the process that did it, its program, user and parent, never
// another.
TEST_F(FileMonitorProcessTest, AProcessGoneBeforeItsEventsAreReadIsNamed) {
  const std::string shell = Real("/bin/sh");
  const struct {
    const char* what;
    std::vector<std::string> argv;
    const char* operation;
    const char* path;
    std::string exe;
    bool spawnedActs;     // the spawned process itself acts (else a child of it)
    const char* cmdline;  // the actor's arguments, when not the spawned ones
  } cases[] = {
      {"a shell's redirection", {"/bin/sh", "-c", "echo x > f"}, "Add", "f", shell, true, nullptr},
      {"a program", {"/usr/bin/touch", "t"}, "Add", "t", Real("/usr/bin/touch"), true, nullptr},
      {"written, then another program executed",
       {"/bin/sh", "-c", "echo z > h; exec /usr/bin/true"},
       "Add",
       "h",
       shell,
       true,
       nullptr},
      {"a subshell, forked without executing",
       {"/bin/sh", "-c", "(echo y > g; true); true"},
       "Add",
       "g",
       shell,
       false,
       nullptr},
      {"a program run by a shell",
       {"/bin/sh", "-c", "rm t; true"},
       "Delete",
       "t",
       Real("/usr/bin/rm"),
       false,
       "rm t"},
  };
  passwd* me = getpwuid(geteuid());
  ASSERT_TRUE(me);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(gate.Hold(root / "wake")) << "the watcher never came to read";
    const pid_t spawned = RunToEnd(c.argv, root);
    std::this_thread::sleep_for(20ms);  // the reader's lag, beyond the process's life
    gate.Open();
    const auto report = WaitFor(c.operation, root / c.path);
    ASSERT_TRUE(report) << "no " << c.operation << " of " << c.path;
    ASSERT_TRUE(report->actor) << "no actor";
    const Actor& actor = *report->actor;
    EXPECT_EQ(actor.exe, c.exe);
    EXPECT_EQ(actor.uid, geteuid());
    EXPECT_EQ(actor.user, me->pw_name);
    if (c.spawnedActs) {
      EXPECT_EQ(actor.pid, spawned);
      EXPECT_EQ(actor.ppid, getpid());
    } else {
      EXPECT_NE(actor.pid, spawned);
      EXPECT_EQ(actor.ppid, spawned);
    }
    // Its own arguments where they were read in time; never another's.
    std::string arguments;
    for (const std::string& arg : c.argv) arguments += (arguments.empty() ? "" : " ") + arg;
    if (!actor.cmdline.empty()) {
      EXPECT_EQ(actor.cmdline, c.cmdline ? c.cmdline : arguments);
    }
  }
}

// A live process writes a file, closes it and removes it at once, many
// times: every report of it names that process, its removals too.
TEST_F(FileMonitorProcessTest, WhatALiveProcessDoesAtOnceNamesItEachTime) {
  constexpr int kTimes = 500;
  const pid_t writer = testing_support::StartInFolder(
      {"/usr/bin/python3", "-c",
       "import os, time\nfor i in range(" + std::to_string(kTimes) +
           "):\n  f = open('w%d' % i, 'w')\n  f.write('x')\n  f.close()\n  os.unlink('w%d' % i)\n"
           "open('done', 'w').close()\ntime.sleep(60)"},
      root);
  ASSERT_GT(writer, 0);
  const auto done = Made(root / "done");
  std::vector<Reported> reports;
  {
    std::lock_guard lock(g_mutex);
    reports = g_reports;
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_TRUE(done) << "the writer never finished";
  size_t deletes = 0, unnamed = 0;
  for (const Reported& report : reports) {
    if (report.path.find("/w") == std::string::npos) continue;
    if (report.operation == "Delete") ++deletes;
    if (!report.actor || report.actor->pid != writer) ++unnamed;
  }
  EXPECT_EQ(deletes, static_cast<size_t>(kTimes));
  EXPECT_EQ(unnamed, 0u) << "of " << reports.size() << " reports";
}

// What the watcher keeps per process ends with the process, and per
// folder with the folder: after many programs started and ended anywhere,
// and many folders made and removed in the tree, it holds what it held.
TEST_F(FileMonitorProcessTest, WhatIsKeptOfProcessesAndFoldersEndsWithThem) {
#ifdef FOMON_SANITIZED
  constexpr int kPrograms = 2000, kFolders = 10000;  // the watcher runs several times slower
#else
  constexpr int kPrograms = 10000, kFolders = 100000;
#endif
  const auto settles = [&](const std::function<bool(const FileMonitorState&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(monitor->State())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(settles([](const FileMonitorState& state) { return state.foldersMarked == 1; }));
  const size_t before = monitor->State().processesKnown;
  RunToEnd(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt " + std::to_string(kPrograms) + " ]; do /bin/true; i=$((i+1)); done"},
      base / "outside");
  EXPECT_TRUE(settles([&](const FileMonitorState& state) {
    return state.processesKnown <= before + 16;
  })) << monitor->State().processesKnown
      << " processes known, " << before << " before";
  RunToEnd({"/usr/bin/python3", "-c",
            "import os\nfor i in range(" + std::to_string(kFolders) +
                "):\n  os.mkdir('d%d' % i)\n  os.rmdir('d%d' % i)"},
           root);
  EXPECT_TRUE(settles([](const FileMonitorState& state) {
    return state.foldersWatched == 1 && state.foldersMarked == 1;
  })) << monitor->State().foldersWatched
      << " folders watched, " << monitor->State().foldersMarked << " marked";
}

// A file its writer holds open is reported once it has been quiet for a
// second, with no event to complete it: the report names its last writer.
TEST_F(FileMonitorProcessTest, AFileReportedAfterItWentQuietNamesItsWriter) {
  const pid_t holder = testing_support::StartInFolder(
      {"/bin/sh", "-c", "exec 3>held; echo x >&3; exec sleep 30"}, root);  // held open
  ASSERT_GT(holder, 0);
  const auto report = WaitFor("Add", root / "held");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(report) << "no Add of a file held open";
  ASSERT_TRUE(report->actor) << "no writer named";
  EXPECT_EQ(report->actor->pid, holder);
  EXPECT_EQ(report->actor->exe, Real("/bin/sh"));
}

// A new file whose content is that of a file its writer read shortly
// before is a Copy of it, however it was copied; a new file that only
// resembles one is an Add. By default only reads in the trees are heard:
// a copy from outside them is an Add; one whose sources may lie anywhere
// on the trees' file systems hears them all.
TEST_F(FileMonitorProcessTest, ACopyIsReportedWithItsSource) {
  const fs::path outside = base / "outside";
  for (const testing_support::CopyMethod& c : testing_support::CopyMethods(root, outside)) {
    SCOPED_TRACE(c.what);
    RunToEnd(c.argv, root);
    const auto report = Made(root / c.made);
    ASSERT_TRUE(report) << "no report of " << c.made;
    const bool seen = !c.copied.empty() && c.copied.rfind(outside.string(), 0) != 0;
    EXPECT_EQ(report->operation, seen ? "Copy" : "Add");
    EXPECT_EQ(report->copiedFrom, seen ? c.copied : "");
    EXPECT_EQ(report->extra1, seen ? c.copied : "");
  }
  // The other file of cp -r is a copy too.
  const auto one = Made(root / "copied" / "one.bin");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->copiedFrom, (root / "tree" / "one.bin").string());

  // A rule that does not report copies is told of the Add.
  Watch("A");
  RunToEnd({"/usr/bin/cp", (root / "src.bin").string(), "c9"}, root);
  const auto added = Made(root / "c9");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->operation, "Add");
  EXPECT_EQ(added->copiedFrom, "");

  options.copySources = FileMonitorOptions::CopySources::kFileSystems;
  Recreate();
  for (const testing_support::CopyMethod& c : testing_support::CopyMethods(root, outside, "-fs")) {
    if (c.copied.rfind(outside.string(), 0) != 0) continue;
    SCOPED_TRACE(c.what);
    RunToEnd(c.argv, root);
    const auto report = Made(root / c.made);
    ASSERT_TRUE(report) << "no report of " << c.made;
    EXPECT_EQ(report->operation, "Copy");
    EXPECT_EQ(report->copiedFrom, c.copied);
  }
}

}  // namespace
