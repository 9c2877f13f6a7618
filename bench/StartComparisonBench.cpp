// The start of the file monitor with a record of its trees: the time to
// start and the peak memory, for a tree of many files, against the same
// start without a record (arming alone) and a bare walk that lists every
// folder and stats every entry, as the comparison must. Each measurement
// runs in a process of its own (its peak memory is its own) on a warm cache:
//   walk         readdir and statx of every entry, nothing kept
//   arm          the monitor's start without a record
//   record       the first start with a record: arming, and writing the record
//   unchanged    a start with the record, nothing changed since
//   changed      a start with the record, a share of the files changed since
//                (a third written, a third deleted, as many added): the
//                time until every difference is reported
// Usage: start_comparison_bench [--files N] [--folders N] [--changed PERCENT]
// FOMON_BENCH_DIR names the folder to measure in (default: /tmp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "filemon/FileMonitor.h"
#include "filemon/OwnFiles.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_events{0};
void Count(FileMonRecord*) { ++g_events; }

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// What one measurement says, written by its process to the pipe.
struct Figures {
  double start = 0;   // Start() returned, in s
  double total = 0;   // and its reports were delivered / its record written
  size_t events = 0;  // delivered
};

// Runs `measure` in a child; its figures, and its peak memory in MiB.
std::pair<Figures, double> InChild(const std::function<Figures()>& measure) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const Figures figures = measure();
    if (write(pipeFds[1], &figures, sizeof figures) != sizeof figures) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  Figures figures;
  if (read(pipeFds[0], &figures, sizeof figures) != sizeof figures)
    std::fprintf(stderr, "no figures\n");
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {figures, usage.ru_maxrss / 1024.0};
}

void Walk(const std::string& folder, size_t& entries) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> folders;
  while (const dirent* entry = readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    struct statx info {};
    statx(dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info);
    ++entries;
    if (S_ISDIR(info.stx_mode)) folders.push_back(folder + "/" + entry->d_name);
  }
  closedir(dir);
  for (const std::string& sub : folders) Walk(sub, entries);
}

// Starts the monitor on `root` (with a record in `state`, unless empty),
// waits for `expected` events, stops it.
Figures Run(const std::string& root, const std::string& state, size_t expected) {
  std::list<FileMonRecord> rules{{LowerAscii(root) + "/.*", "", "", "1", "", ""}};
  FileMonConfig config{2, &rules};
  FileMonitorOptions options;
  options.stateFolder = state;
  options.log = [](const std::string& text) { std::fprintf(stderr, "  log: %s\n", text.c_str()); };
  auto monitor = FileMonitor::Create(options);
  const auto began = Clock::now();
  monitor->Start(Count, &config);
  Figures figures;
  figures.start = Seconds(began);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (g_events < expected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  monitor->StopAndWait();  // writes what the record still lacks
  figures.total = Seconds(began);
  figures.events = g_events;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 150000, folders = 150;
  double changedPercent = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") files = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--folders") folders = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--changed") changedPercent = std::strtod(argv[i + 1], nullptr);
  }
  const char* where = std::getenv("FOMON_BENCH_DIR");
  const fs::path base =
      fs::path(where ? where : "/tmp") / ("fomon-start-bench-" + std::to_string(getpid()));
  const std::string root = (base / "tree").string(), state = (base / "state").string();
  const size_t perFolder = files / folders;
  for (size_t d = 0; d < folders; ++d) {
    const fs::path folder = base / "tree" / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (size_t f = 0; f < perFolder; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << "x";
  }
  std::printf("%zu files in %zu folders, in %s\n", perFolder * folders, folders, base.c_str());
  size_t entries = 0;
  Walk(root, entries);  // the cache is warm from here on

  std::printf("%-10s %10s %10s %8s %10s\n", "", "start s", "total s", "events", "peak MiB");
  const auto say = [](const char* what, const std::pair<Figures, double>& result) {
    std::printf("%-10s %10.3f %10.3f %8zu %10.1f\n", what, result.first.start, result.first.total,
                result.first.events, result.second);
    std::fflush(stdout);
  };
  say("walk", InChild([&] {
        const auto began = Clock::now();
        size_t count = 0;
        Walk(root, count);
        return Figures{Seconds(began), Seconds(began), 0};
      }));
  say("arm", InChild([&] { return Run(root, "", 0); }));
  say("record", InChild([&] { return Run(root, state, 0); }));
  say("unchanged", InChild([&] { return Run(root, state, 0); }));
  // A share of the files changed: a third written, a third deleted, as many added.
  const size_t changed = static_cast<size_t>(files * changedPercent / 100 / 3);
  for (size_t i = 0; i < changed; ++i) {
    const fs::path folder = base / "tree" / ("d" + std::to_string(i % folders));
    const size_t f = i / folders;
    std::ofstream(folder / ("f" + std::to_string(f)), std::ios::app) << "more";
    fs::remove(folder / ("f" + std::to_string(perFolder - 1 - f)));
    std::ofstream(folder / ("new" + std::to_string(f))) << "x";
  }
  std::printf("changed: %zu written, %zu deleted, %zu added (%.1f%%)\n", changed, changed, changed,
              100.0 * 3 * changed / files);
  say("changed", InChild([&] { return Run(root, state, 3 * changed); }));
  std::error_code ignored;
  fs::remove_all(base, ignored);
}
