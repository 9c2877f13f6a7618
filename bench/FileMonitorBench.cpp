// The file monitor against inotifywait -m -r and a reader that only counts
// (the floor), on the same workload: a create/write/rename/delete mix at
// fixed rates in a tree of a few thousand folders. Prints, per tool and rate,
// the operations reported, CPU seconds per operation and p50/p99 latency from
// operation to report; then the time and memory to arm the watches on a
// 100,000-folder tree. Usage: file_monitor_bench [SECONDS_PER_STEP]
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "filemon/FileMonitor.h"
#include "filemon/WatchPattern.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Child modes: each prints one line per reported path on standard output.
void OurMonitor(const std::string& root) {
  static FILE* out = stdout;
  auto monitor = FileMonitor::Create({});
  std::list<FileMonRecord> rules{{LowerAscii(root) + "/.*", "", "", "1", "", ""}};
  FileMonConfig config{2, &rules};
  monitor->Start(
      [](FileMonRecord* e) {
        std::fprintf(out, "%s\n", e->path.c_str());
        std::fflush(out);
      },
      &config);
  std::printf("READY\n");
  std::fflush(stdout);
  pause();
}

void CountingReader(const std::string& root) {
  const int fd = inotify_init1(0);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) inotify_add_watch(fd, entry.path().c_str(), IN_ALL_EVENTS);
  inotify_add_watch(fd, root.c_str(), IN_ALL_EVENTS);
  std::printf("READY\n");
  std::fflush(stdout);
  alignas(inotify_event) char buffer[65536];
  long count = 0, overflows = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      ++count;
      if (e->mask & IN_Q_OVERFLOW) {
        ++overflows;
        std::printf("OVERFLOW\n");
        std::fflush(stdout);
      }
      at += sizeof(inotify_event) + e->len;
    }
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(pipefd[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(pipefd[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  child.out = pipefd[0];
  return child;
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i < text.size(); ++i) {
    if (text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Reads the child's lines, time-stamping each.
struct Reader {
  std::mutex mutex;
  std::unordered_map<std::string, double> firstSeen;
  std::atomic<long> lines{0}, overflows{0};
  std::atomic<bool> ready{false};
  std::thread thread;
  void Start(int fd, bool inotifywaitFormat) {
    thread = std::thread([this, fd, inotifywaitFormat] {
      FILE* in = fdopen(fd, "r");
      char line[8192];
      while (std::fgets(line, sizeof line, in)) {
        const double now = Seconds(Clock::now());
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text == "READY" || text.find("Watches established") != std::string::npos) {
          ready = true;
          continue;
        }
        if (text == "OVERFLOW") {
          ++overflows;
          continue;
        }
        ++lines;
        if (inotifywaitFormat) text = text.substr(0, text.find('\t'));
        std::lock_guard lock(mutex);
        firstSeen.emplace(text, now);
      }
      std::fclose(in);
    });
  }
};

struct Op {
  std::string target;
  double when;
};

struct Result {
  double rate = 0;
  size_t ops = 0, reported = 0;
  double cpuPerOp = 0, p50 = 0, p99 = 0;
  long overflows = 0;
};

Result RunStep(const std::string& tool, const fs::path& tree, int folders, double rate,
               double seconds, const std::string& self) {
  std::vector<std::string> args;
  bool inotifywait = tool == "inotifywait";
  if (inotifywait)
    args = {"inotifywait", "-m",       "-r", "-q",
            "--format",    "%w%f\t%e", "-e", "close_write,moved_to,delete,create",
            tree.string()};
  else
    args = {self, tool == "fomon" ? "--watch" : "--count", tree.string()};
  Child child = Spawn(args);
  Reader reader;
  reader.Start(child.out, inotifywait);
  // inotifywait -q prints nothing when ready: give it the time a marker takes.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  if (inotifywait) {
    const fs::path marker = tree / "ready-marker";
    while (Clock::now() < deadline) {
      std::ofstream(marker) << "x";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(reader.mutex);
      if (reader.firstSeen.count(marker.string())) break;
    }
  } else {
    while (!reader.ready && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpuBefore = CpuSeconds(child.pid);

  std::mt19937 random(42);
  std::vector<fs::path> live;
  std::vector<Op> ops;
  const auto start = Clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  for (long i = 0;; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * i);
    if (due - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    const fs::path folder = tree / ("d" + std::to_string(random() % folders));
    const int kind = live.size() < 100 ? 0 : static_cast<int>(random() % 10);
    const std::string name =
        tool + "-" + std::to_string(static_cast<long>(rate)) + "-" + std::to_string(i);
    if (kind < 5) {  // create and write
      const fs::path path = folder / name;
      std::ofstream(path) << "data";
      ops.push_back({path.string(), Seconds(Clock::now())});
      live.push_back(path);
    } else if (kind < 7) {  // write
      const fs::path& path = live[random() % live.size()];
      std::ofstream(path, std::ios::app) << "more";
      ops.push_back({path.string(), Seconds(Clock::now())});
    } else if (kind < 9) {  // rename
      const size_t at = random() % live.size();
      const fs::path to = folder / (name + ".r");
      fs::rename(live[at], to);
      live[at] = to;
      ops.push_back({to.string(), Seconds(Clock::now())});
    } else {  // delete
      const size_t at = random() % live.size();
      fs::remove(live[at]);
      ops.push_back({live[at].string(), Seconds(Clock::now())});
      live.erase(live.begin() + static_cast<long>(at));
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the tool drain: until nothing new for 2 s (writes coalesce for 1 s).
  for (long seen = -1; seen != reader.lines;) {
    seen = reader.lines;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const double cpu = CpuSeconds(child.pid) - cpuBefore;
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
  reader.thread.join();

  Result r;
  r.rate = static_cast<double>(ops.size()) / elapsed;
  r.ops = ops.size();
  r.overflows = reader.overflows;
  std::vector<double> latencies;
  for (const Op& op : ops) {
    const auto it = reader.firstSeen.find(op.target);
    if (it == reader.firstSeen.end()) continue;
    ++r.reported;
    latencies.push_back(std::max(0.0, it->second - op.when));
  }
  if (tool == "count") r.reported = reader.overflows ? 0 : ops.size();  // the floor has no paths
  r.cpuPerOp = ops.empty() ? 0 : cpu / static_cast<double>(ops.size());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50 = latencies[latencies.size() / 2] * 1000;
    r.p99 = latencies[latencies.size() * 99 / 100] * 1000;
  }
  return r;
}

void ArmTime(const std::string& tool, const fs::path& tree, const std::string& self) {
  const auto start = Clock::now();
  std::vector<std::string> args =
      tool == "inotifywait" ? std::vector<std::string>{"inotifywait", "-m", "-r", tree.string()}
                            : std::vector<std::string>{self, "--watch", tree.string()};
  int errpipe[2];
  if (pipe(errpipe) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errpipe[1], 1);
    dup2(errpipe[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(errpipe[1]);
  FILE* in = fdopen(errpipe[0], "r");
  char line[4096];
  while (std::fgets(line, sizeof line, in))
    if (std::strstr(line, "READY") || std::strstr(line, "Watches established")) break;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-12s arm %.2f s, RSS %ld MiB\n", tool.c_str(), seconds, RssKb(pid) / 1024);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::fclose(in);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--watch") OurMonitor(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--count") CountingReader(argv[2]);
  if (argc > 1 && argv[1][0] == '-') return 0;
  const double seconds = argc > 1 ? std::stod(argv[1]) : 5;

  char pattern[] = "/tmp/fomon-bench-XXXXXX";
  const fs::path base = mkdtemp(pattern);
  const int folders = 3000;
  const fs::path tree = base / "tree";
  for (int i = 0; i < folders; ++i) fs::create_directories(tree / ("d" + std::to_string(i)));
  std::printf("workload: create/write/rename/delete mix, %d folders, %.0f s per step, %u cores\n",
              folders, seconds, std::thread::hardware_concurrency());
  std::printf("%-12s %10s %8s %9s %12s %9s %9s %9s\n", "tool", "rate/s", "ops", "reported",
              "cpu us/op", "p50 ms", "p99 ms", "overflow");
  for (const std::string tool : {"count", "fomon", "inotifywait"}) {
    for (double rate : {1000.0, 5000.0, 20000.0, 50000.0}) {
      const Result r = RunStep(tool, tree, folders, rate, seconds, self);
      std::printf("%-12s %10.0f %8zu %9zu %12.2f %9.2f %9.2f %9ld\n", tool.c_str(), r.rate, r.ops,
                  r.reported, r.cpuPerOp * 1e6, r.p50, r.p99, r.overflows);
      std::fflush(stdout);
    }
  }
  fs::remove_all(tree);
  const fs::path big = base / "big";
  for (int i = 0; i < 100000; ++i)
    fs::create_directories(big / std::to_string(i / 1000) / std::to_string(i));
  std::printf("arming the watches on 100,000 folders:\n");
  ArmTime("fomon", big, self);
  ArmTime("inotifywait", big, self);
  fs::remove_all(base);
  return 0;
}
