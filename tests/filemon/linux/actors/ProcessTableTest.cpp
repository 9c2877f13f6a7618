// Who acted, from exec events and /proc: on a fake /proc for the cases, and
// on the kernel's own exec events as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "filemon/linux/actors/ElfInterpreter.h"
#include "filemon/linux/actors/ProcessTable.h"

namespace {

namespace fs = std::filesystem;

class FakeProcesses final : public ProcessSource {
 public:
  struct Process {
    Status status;
    std::string program, arguments;
  };
  std::map<int32_t, Process> live;
  std::set<int32_t> untraceable;  // whose program cannot be read
  int32_t last = 1000;

  std::optional<Status> StatusOf(int32_t pid) override {
    const auto it = live.find(pid);
    return it == live.end() ? std::nullopt : std::optional(it->second.status);
  }
  std::optional<std::string> ProgramOf(int32_t pid) override {
    const auto it = live.find(pid);
    if (untraceable.count(pid)) return std::nullopt;
    return it == live.end() ? std::nullopt : std::optional(it->second.program);
  }
  std::optional<std::string> ArgumentsOf(int32_t pid) override {
    const auto it = live.find(pid);
    return it == live.end() ? std::nullopt : std::optional(it->second.arguments);
  }
  std::optional<int32_t> LastPid() override { return last; }
  int32_t PidMax() override { return 32768; }
  std::optional<std::string> UserName(uint32_t uid) override {
    if (uid == 1000) return "alice";
    return std::nullopt;
  }
  bool Exists(int32_t pid) override { return live.count(pid) > 0; }
};

TEST(ProcessTable, NamesAProgramFromItsExecAfterItIsGone) {
  FakeProcesses proc;
  proc.live[1200] = {{1100, 1000}, "/usr/bin/old", "parent's arguments"};
  ProcessTable table(proc);
  table.CounterNow();
  table.Executed(1200, "/usr/bin/sh", "/usr/lib/ld.so");
  table.Executed(1200, "/usr/lib/ld.so", std::nullopt);  // its loader, not a program
  proc.live[1200].program = "/usr/bin/sh";
  proc.live[1200].arguments = "sh -c echo";
  auto actor = table.Who(1200);
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->exe, "/usr/bin/sh");
  EXPECT_EQ(actor->ppid, 1100);
  EXPECT_EQ(actor->uid, 1000u);
  EXPECT_EQ(actor->cmdline, "sh -c echo") << "asked for at its first event, not at its exec";
  EXPECT_EQ(actor->user, "alice");
  proc.live.erase(1200);
  actor = table.Who(1200);
  ASSERT_TRUE(actor) << "gone, and still named";
  EXPECT_EQ(actor->exe, "/usr/bin/sh");
  // A second exec by the same process is its program from then on.
  table.Executed(1200, "/usr/bin/tar", std::nullopt);
  EXPECT_EQ(table.Who(1200)->exe, "/usr/bin/tar");
}

// A live process whose program the agent may not read is named without
// it, not dropped; the owner is told once.
TEST(ProcessTable, AProgramThatCannotBeReadIsLeftOutNotTheProcess) {
  FakeProcesses proc;
  proc.live[1300] = {{1, 1000}, "/usr/sbin/secret", "secret --x"};
  proc.untraceable.insert(1300);
  ProcessTable table(proc);
  table.CounterNow();
  const auto actor = table.Who(1300);
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->exe, "");
  EXPECT_EQ(actor->ppid, 1);
  EXPECT_EQ(actor->user, "alice");
  EXPECT_TRUE(table.TakeProgramUnread());
  EXPECT_FALSE(table.TakeProgramUnread());
  EXPECT_FALSE(table.Who(1400)) << "no such process";
}

// What the table keeps of a process ends with it: after its exit, once the
// events it queued before are read (two batches on), or, where its exit is
// not told, once a sweep finds it gone. Until then it is named.
TEST(ProcessTable, AProcessIsForgottenOnceItHasExitedAndItsEventsAreRead) {
  FakeProcesses proc;
  ProcessTable table(proc);
  for (int32_t pid = 2000; pid < 2100; ++pid) {
    proc.live[pid] = {{1, 1000}, "/usr/bin/true", "true"};
    table.Executed(pid, "/usr/bin/true", std::nullopt);
  }
  table.BatchRead();
  EXPECT_EQ(table.Size(), 100u);
  for (int32_t pid = 2000; pid < 2050; ++pid) {
    proc.live.erase(pid);
    table.Exited(pid);  // told
  }
  for (int32_t pid = 2050; pid < 2100; ++pid) proc.live.erase(pid);  // never told
  table.BatchRead();
  // Forks elsewhere, however many, are no reads of its events.
  for (int32_t child = 3000; child < 3010; ++child) table.Forked(1, child);
  ASSERT_TRUE(table.Who(2001)) << "its events may still be read";
  table.BatchRead();
  ASSERT_TRUE(table.Who(2001));
  table.BatchRead();
  EXPECT_FALSE(table.Who(2001));
  EXPECT_EQ(table.Size(), 60u);
  for (uint32_t batch = 0; batch < ProcessTable::kSweepEvery + 3; ++batch) table.BatchRead();
  EXPECT_EQ(table.Size(), 0u) << "the gone ones are swept";
}

// A pid is given again only once the counter has wrapped past it: until
// then the exec names it; from then on only a live process does.
TEST(ProcessTable, APidGivenAgainIsNeverCreditedToTheOldProgram) {
  struct Case {
    const char* what;
    std::vector<int32_t> counters;  // read after the exec, in order
    bool liveOther;                 // another program has the pid now
    const char* expected;           // nullptr: no one
  };
  const Case cases[] = {
      {"the counter moved on, not round", {1500, 30000}, false, "/usr/bin/made"},
      {"round, but not yet back to it", {30000, 400, 1199}, false, "/usr/bin/made"},
      {"round and past it, gone", {30000, 400, 1300}, false, nullptr},
      {"round and past it, another there", {30000, 400, 1300}, true, "/usr/bin/other"},
      {"round twice, read in between", {30000, 400, 1000, 30000, 300}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcesses proc;
    proc.last = 1200;
    ProcessTable table(proc);
    table.CounterNow();
    table.Executed(1200, "/usr/bin/made", std::nullopt);
    for (const int32_t counter : c.counters) {
      proc.last = counter;
      table.CounterNow();
    }
    if (c.liveOther) proc.live[1200] = {{1, 0}, "/usr/bin/other", "other"};
    const auto actor = table.Who(1200);
    if (!c.expected) {
      EXPECT_FALSE(actor) << actor->exe;
    } else {
      ASSERT_TRUE(actor);
      EXPECT_EQ(actor->exe, c.expected);
    }
  }
}

TEST(ProcessTable, AProcessWithoutAnExecIsNamedOnlyWhileItLives) {
  FakeProcesses proc;
  ProcessTable table(proc);
  table.CounterNow();
  EXPECT_FALSE(table.Who(1300)) << "never seen, gone";
  proc.live[1301] = {{1300, 0}, "/usr/bin/bash", "bash"};
  const auto forked = table.Who(1301);
  ASSERT_TRUE(forked);
  EXPECT_EQ(forked->exe, "/usr/bin/bash");
  EXPECT_EQ(forked->uid, 0u);
}

// What the process events tell as they come names processes gone before
// their file events are read.
TEST(ProcessTable, TheProcessEventsNameWhatIsGoneByTheRead) {
  FakeProcesses proc;
  proc.live[1100] = {{1, 1000}, "/usr/bin/bash", "bash -i"};
  ProcessTable table(proc);
  table.CounterNow();

  // A subshell: forked, never executed, gone before its write is read.
  proc.live[1201] = {{1100, 1000}, "/usr/bin/bash", "bash -i"};
  proc.last = 1201;
  table.Forked(1100, 1201);
  proc.live.erase(1201);
  auto actor = table.Who(1201);
  ASSERT_TRUE(actor) << "forked, then gone";
  EXPECT_EQ(actor->exe, "/usr/bin/bash");
  EXPECT_EQ(actor->ppid, 1100);
  EXPECT_EQ(actor->uid, 1000u);
  EXPECT_EQ(actor->cmdline, "bash -i");

  // A program: forked, then it executed, its arguments read as it began,
  // its user changed; all gone before its events are read.
  proc.last = 1202;
  table.Forked(1100, 1202);
  proc.live[1202] = {{1100, 1000}, "/usr/bin/cp", "cp a b"};
  table.ExecSeen(1202);
  table.UserChanged(1202, 0);
  proc.live.erase(1202);
  table.Executed(1202, "/usr/bin/cp", std::nullopt);
  actor = table.Who(1202);
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->exe, "/usr/bin/cp");
  EXPECT_EQ(actor->cmdline, "cp a b");
  EXPECT_EQ(actor->ppid, 1100);
  EXPECT_EQ(actor->uid, 0u) << "the user it changed to";
  EXPECT_EQ(actor->user, "");

  // What was read of another program is not credited to this one.
  proc.last = 1203;
  table.Forked(1100, 1203);
  proc.live[1203] = {{1100, 1000}, "/usr/bin/env", "env cp"};
  table.ExecSeen(1203);
  proc.live.erase(1203);
  table.Executed(1203, "/usr/bin/cat", std::nullopt);
  actor = table.Who(1203);
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->exe, "/usr/bin/cat");
  EXPECT_EQ(actor->cmdline, "") << "env's arguments are not cat's";
  EXPECT_EQ(actor->user, "alice");
}

// A subshell forked by a shell that is gone by the time the fork is told:
// its program is the shell's once the shell's exec event is read, never the
// program the shell was forked from.
TEST(ProcessTable, AForkOfAProgramBegunUnseenWaitsForItsExecEvent) {
  FakeProcesses proc;
  ProcessTable table(proc);
  proc.last = 1210;
  table.Forked(1100, 1210);  // the test's own process spawns sh
  EXPECT_EQ(table.Who(1210)->exe, "") << "its parent gone too: nothing to say of it";
  table.ExecSeen(1210);  // sh began, gone before it was read
  proc.last = 1211;
  table.Forked(1210, 1211);  // its subshell
  auto subshell = table.Who(1211);
  ASSERT_TRUE(subshell);
  EXPECT_EQ(subshell->exe, "") << "not known yet, and not guessed";
  EXPECT_EQ(subshell->ppid, 1210);
  table.Executed(1210, "/usr/bin/dash", std::nullopt);
  subshell = table.Who(1211);
  EXPECT_EQ(subshell->exe, "/usr/bin/dash");
}

// A script's exec tells its file and then its interpreter: the process runs
// the interpreter, with the script's arguments.
TEST(ProcessTable, AScriptRunsItsInterpreterWithItsArguments) {
  FakeProcesses proc;
  ProcessTable table(proc);
  table.CounterNow();
  proc.live[1220] = {{1, 0}, "/usr/bin/dash", "/bin/sh ./job.sh now"};
  table.ExecSeen(1220);
  proc.live.erase(1220);
  table.Executed(1220, "/opt/job.sh", std::nullopt);
  table.Executed(1220, "/usr/bin/dash", std::nullopt);
  const auto actor = table.Who(1220);
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->exe, "/usr/bin/dash");
  EXPECT_EQ(actor->cmdline, "/bin/sh ./job.sh now");
}

// The kernel's exec events, read after the process has exited: the table
// names a program that lived for a moment, and not its loader.
TEST(ProcessTable, NamesAShortLivedProcessFromTheKernelsExecEvents) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root (CAP_SYS_ADMIN)";
  const int execs = fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
  ASSERT_GE(execs, 0) << std::strerror(errno);
  ASSERT_EQ(fanotify_mark(execs, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC, AT_FDCWD,
                          "/usr/bin/true"),
            0)
      << std::strerror(errno);
  ProcessTable table(SystemProcesses());
  table.CounterNow();
  const pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);  // gone, and reaped
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> programs;
  while (std::chrono::steady_clock::now() < deadline && programs.size() < 2) {
    pollfd ready{execs, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    alignas(fanotify_event_metadata) char buffer[8192];
    ssize_t left = read(execs, buffer, sizeof buffer);
    table.CounterNow();
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
         left > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      char path[PATH_MAX];
      const ssize_t length =
          readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), path, sizeof path);
      auto loader = ElfInterpreter(event->fd);
      if (loader) {
        char resolved[PATH_MAX];
        if (realpath(loader->c_str(), resolved)) loader = resolved;
      }
      close(event->fd);
      if (event->pid != child || length <= 0) continue;
      programs.emplace_back(path, static_cast<size_t>(length));
      table.Executed(event->pid, programs.back(), loader);
    }
  }
  close(execs);
  ASSERT_EQ(programs.size(), 2u) << "the program and its loader";
  const auto actor = table.Who(child);
  ASSERT_TRUE(actor);
  EXPECT_EQ(fs::path(actor->exe).filename(), "true");
}

}  // namespace
