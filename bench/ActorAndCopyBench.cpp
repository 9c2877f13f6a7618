// What the fanotify watcher knows of processes, measured with real ones (as
// root): who acted, and which files are copies.
//   actors   short-lived processes (a shell's redirection, a program run by
//            a shell, a program alone; each lives a few ms) make files while
//            the watcher reads with a lag; counted: the reports that name
//            the right process and program, those that name a wrong one,
//            and, for the peer that looks the pid up in /proc as it reads
//            the event, how many it could still name then.
//   copies   the copy table (tests/support/CopyMethods.h) run again and
//            again, against the fanotify watcher and the inotify one (which
//            goes by timing alone): the copies found, and the files wrongly
//            taken for copies.
// Usage: actor_copy_bench [--processes N] [--lag-ms L] [--repetitions R]
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filemon/FileMonitor.h"
#include "tests/support/CopyMethods.h"
#include "tests/support/posix/RunInFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Seen {
  std::string operation, copiedFrom;
  std::optional<Actor> actor;
  bool procKnew = false;  // /proc still named the pid as the event was delivered
};

std::mutex g_mutex;
std::condition_variable g_arrived;
std::map<std::string, Seen> g_seen;  // by path, the last report
thread_local const EventMarks* t_marks = nullptr;

void Collect(FileMonRecord* event) {
  Seen seen{event->operation, t_marks ? t_marks->copiedFrom : "", std::nullopt, false};
  if (t_marks && t_marks->actor) {
    seen.actor = t_marks->actor;
    char exe[PATH_MAX];
    seen.procKnew = readlink(("/proc/" + std::to_string(seen.actor->pid) + "/exe").c_str(), exe,
                             sizeof exe) > 0;
  }
  std::lock_guard lock(g_mutex);
  g_seen[event->path] = std::move(seen);
  g_arrived.notify_all();
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& folder) {
  return testing_support::RunInFolder(argv, folder).pid;
}

std::string Real(const char* path) {
  char real[PATH_MAX];
  return realpath(path, real) ? real : path;
}

std::optional<Seen> WaitFor(const fs::path& path) {
  std::unique_lock lock(g_mutex);
  std::optional<Seen> found;
  g_arrived.wait_for(lock, 10s, [&] {
    const auto it = g_seen.find(path.string());
    if (it != g_seen.end()) found = it->second;
    return found.has_value();
  });
  return found;
}

struct Watching {
  std::unique_ptr<FileMonitor> monitor;
  std::list<FileMonRecord> rules;
  FileMonConfig config{2, nullptr};
};

Watching Watch(const fs::path& root, int lagMs,
               FileMonitorOptions::Watcher watcher = FileMonitorOptions::Watcher::kFanotify) {
  Watching watching;
  FileMonitorOptions options;
  options.watcher = watcher;
  if (lagMs > 0)
    options.beforeRead = [lagMs] { std::this_thread::sleep_for(std::chrono::milliseconds(lagMs)); };
  options.aroundDelivery = [](FileMonRecord& event, const EventMarks& marks,
                              FileMonEventCallback policy) {
    t_marks = &marks;
    policy(&event);
    t_marks = nullptr;
  };
  watching.monitor = FileMonitor::Create(options);
  watching.rules = {{root.string() + "/.*", "", "", "1", "", ""}};
  watching.config.rules = &watching.rules;
  if (watching.monitor->Start(Collect, &watching.config) != 0) {
    std::fprintf(stderr, "actor_copy_bench: the watcher cannot start: %s\n",
                 watching.monitor->StartFailure().c_str());
    std::exit(1);
  }
  return watching;
}

void Actors(const fs::path& root, int processes, int lagMs) {
  Watching watching = Watch(root, lagMs);
  const std::string shell = Real("/bin/sh"), touch = Real("/usr/bin/touch"),
                    rm = Real("/usr/bin/rm");
  int named = 0, wrong = 0, unknown = 0, procKnew = 0, missing = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < processes; ++i) {
    const std::string name = "f" + std::to_string(i) + "-" + std::to_string(lagMs);
    // Three kinds in turn: the spawned process acts, or a program it runs.
    std::vector<std::string> argv;
    std::string exe;
    switch (i % 3) {
      case 0: argv = {"/bin/sh", "-c", "echo x > " + name}, exe = shell; break;
      case 1: argv = {"/usr/bin/touch", name}, exe = touch; break;
      default: argv = {"/bin/sh", "-c", "/usr/bin/touch " + name + "; true"}, exe = touch; break;
    }
    const pid_t pid = Spawn(argv, root);
    const auto seen = WaitFor(root / name);
    if (!seen) {
      ++missing;
      continue;
    }
    if (!seen->actor || seen->actor->exe.empty()) {
      ++unknown;
      continue;
    }
    const bool right = seen->actor->exe == exe &&
                       (i % 3 == 2 ? seen->actor->ppid == pid : seen->actor->pid == pid);
    right ? ++named : ++wrong;
    procKnew += seen->procKnew;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  watching.monitor->StopAndWait();
  const double all = processes;
  std::printf("%-9d %7d %8.2f%% %7d %8d %8d %12.2f%%   (%.0f processes/s)\n", lagMs, processes,
              100.0 * named / all, wrong, unknown, missing, 100.0 * procKnew / all,
              processes / seconds);
}

void Copies(const fs::path& root, const fs::path& outside, int repetitions,
            FileMonitorOptions::Watcher watcher, const char* name) {
  Watching watching = Watch(root, 0, watcher);
  std::map<std::string, std::pair<int, int>> found;  // method -> right, runs
  int copies = 0, copiesFound = 0, others = 0, falseCopies = 0, missing = 0;
  for (int r = 0; r < repetitions; ++r)
    for (const auto& method :
         testing_support::CopyMethods(root, outside, std::string("-") + name + std::to_string(r))) {
      Spawn(method.argv, root);
      const auto seen = WaitFor(root / method.made);
      auto& [right, runs] = found[method.what];
      ++runs;
      if (!seen) {
        ++missing;
        continue;
      }
      const bool copy = seen->operation == "Copy" && seen->copiedFrom == method.copied;
      if (!method.copied.empty()) {
        ++copies;
        copiesFound += copy;
        right += copy;
      } else {
        ++others;
        falseCopies += seen->operation == "Copy";
        right += seen->operation == "Add";
      }
    }
  watching.monitor->StopAndWait();
  std::printf(
      "%s: copies found: %d of %d (%.1f%%); files taken for copies wrongly: %d of %d; "
      "no report: %d\n",
      name, copiesFound, copies, copies ? 100.0 * copiesFound / copies : 0.0, falseCopies, others,
      missing);
  for (const auto& [what, counts] : found)
    std::printf("  %-42s %3d of %3d right\n", what.c_str(), counts.first, counts.second);
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 900, repetitions = 20;
  std::vector<int> lags{0, 20};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--processes") processes = std::atoi(argv[i + 1]);
    if (arg == "--lag-ms") lags = {std::atoi(argv[i + 1])};
    if (arg == "--repetitions") repetitions = std::atoi(argv[i + 1]);
  }
  if (geteuid() != 0) {
    std::printf("actor_copy_bench: skipped: the fanotify watcher needs root (CAP_SYS_ADMIN)\n");
    return 0;
  }
  const fs::path base =
      fs::temp_directory_path() / ("fomon-actor-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "watched");
  fs::create_directories(base / "outside");
  std::printf("who acted, for short-lived processes made one at a time (%s)\n", base.c_str());
  std::printf("%-9s %7s %9s %7s %8s %8s %13s\n", "lag ms", "events", "named", "wrong", "unknown",
              "missing", "/proc knew");
  for (const int lag : lags) Actors(base / "watched", processes, lag);
  Copies(base / "watched", base / "outside", repetitions, FileMonitorOptions::Watcher::kFanotify,
         "fanotify");
  Copies(base / "watched", base / "outside", repetitions, FileMonitorOptions::Watcher::kInotify,
         "inotify");
  fs::remove_all(base);
  return 0;
}
