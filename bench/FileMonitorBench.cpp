// The file monitor against inotifywait -m -r and a reader that only counts
// (the floor), on the same workload: a create/write/rename/delete mix at
// fixed, rising rates in a tree of a few thousand folders. Prints, per tool
// and rate, the operations reported, recovered by a rescan and lost, CPU per
// reported event and p50/p99 latency from operation to report; then each
// tool's highest loss-free rate, and the time and memory to arm the watches
// on a 100,000-folder tree.
// Usage: file_monitor_bench [SECONDS_PER_STEP [MAX_RATE [TOOL,...]]]
//        file_monitor_bench --absent [RULES]   the cost of rules whose folders
//        do not exist: the time to start, the CPU used while idle, the time to stop
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filemon/FileMonitor.h"
#include "filemon/WatchPattern.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The operation kinds, and the letter each tool's report of them gets.
// inotifywait says CLOSE_WRITE for a new file and a written one alike.
enum Kind : char { kCreate = 'A', kWrite = 'E', kRename = 'R', kDelete = 'D', kClosed = 'W' };

char KindOfReport(const std::string& event) {
  if (event == "Add") return kCreate;
  if (event == "Modify") return kWrite;
  if (event == "CLOSE_WRITE,CLOSE") return kClosed;
  if (event == "Rename" || event == "MOVED_TO") return kRename;
  if (event == "Delete" || event == "DELETE") return kDelete;
  return 0;
}

// Child modes. Each prints "EVENT<TAB>PATH" per report and "LOG text" per
// message.
//
// Our monitor's host side: the callback appends to a buffer that a writer
// thread empties, as the agent's stores do, so the watcher never waits on
// the pipe.
std::mutex g_outMutex;
std::condition_variable g_outReady;
std::string g_out;

void Output(const std::string& line) {
  std::lock_guard lock(g_outMutex);
  g_out += line;
  g_outReady.notify_one();
}

[[noreturn]] void OurMonitor(const std::string& root) {
  std::thread([] {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(g_outMutex);
        g_outReady.wait(lock, [] { return !g_out.empty(); });
        chunk.swap(g_out);
      }
      if (write(1, chunk.data(), chunk.size()) < 0) _exit(1);
      chunk.clear();
    }
  }).detach();
  FileMonitorOptions options;
  options.log = [](const std::string& text) { Output("LOG " + text + "\n"); };
  auto monitor = FileMonitor::Create(options);
  std::list<FileMonRecord> rules{{LowerAscii(root) + "/.*", "", "", "1", "", ""}};
  FileMonConfig config{2, &rules};
  monitor->Start([](FileMonRecord* e) { Output(e->operation + "\t" + e->path + "\n"); }, &config);
  Output("READY\n");
  for (;;) pause();
}

[[noreturn]] void CountingReader(const std::string& root) {
  const int fd = inotify_init1(0);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) inotify_add_watch(fd, entry.path().c_str(), IN_ALL_EVENTS);
  inotify_add_watch(fd, root.c_str(), IN_ALL_EVENTS);
  std::printf("READY\n");
  std::fflush(stdout);
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) _exit(0);
    long events = 0;
    for (ssize_t at = 0; at < n; ++events) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->mask & IN_Q_OVERFLOW) std::printf("Q_OVERFLOW\t\n");
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    std::printf("COUNT\t%ld\n", events);
    std::fflush(stdout);
  }
}

// The cores: generators on the first ones, the watcher on the rest.
struct Placement {
  std::vector<int> generatorCores, watcherCores;
  bool pinned = false;
};

Placement Place(unsigned generators) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  Placement p;
  if (cores.size() < generators + 2) return p;  // too few to separate
  p.pinned = true;
  p.generatorCores.assign(cores.begin(), cores.begin() + generators);
  // Two cores for the watcher: its own thread and the one writing its output.
  p.watcherCores.assign(cores.begin() + generators, cores.begin() + generators + 2);
  return p;
}

void PinTo(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Standard output, and standard error when `withErrors`, come through `out`.
Child Spawn(const std::vector<std::string>& args, const std::vector<int>& cores,
            bool withErrors = false) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    PinTo(cores);
    dup2(pipefd[1], 1);
    dup2(withErrors ? pipefd[1] : open("/dev/null", O_WRONLY), 2);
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
  if (close == std::string::npos) return 0;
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

// Reads the child's lines and time-stamps each report.
struct Reader {
  std::mutex mutex;
  // "KIND<TAB>PATH" to the times it was reported, in order.
  std::unordered_map<std::string, std::vector<double>> reports;
  std::unordered_set<std::string> recovered;  // paths a rescan reported
  std::atomic<long> lines{0}, counted{0}, overflows{0};
  std::atomic<double> firstOverflow{0};
  std::atomic<bool> ready{false};
  std::thread thread;

  void Start(int fd) {
    thread = std::thread([this, fd] {
      FILE* in = fdopen(fd, "r");
      char line[8192];
      bool rescanning = false;
      while (std::fgets(line, sizeof line, in)) {
        const double now = Seconds(Clock::now());
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text == "READY") {
          ready = true;
          continue;
        }
        if (text.rfind("LOG ", 0) == 0) {
          if (text.find("rescanning") != std::string::npos) {
            rescanning = true;
            if (!overflows++) firstOverflow = now;
          }
          if (text.find("rescan done") != std::string::npos) rescanning = false;
          continue;
        }
        const size_t tab = text.find('\t');
        if (tab == std::string::npos) continue;
        const std::string event = text.substr(0, tab), path = text.substr(tab + 1);
        if (event == "COUNT") {
          counted += std::stol(path);
          continue;
        }
        if (event.find("Q_OVERFLOW") != std::string::npos) {
          if (!overflows++) firstOverflow = now;
          continue;
        }
        ++lines;
        std::lock_guard lock(mutex);
        if (rescanning) {
          recovered.insert(path);
          continue;
        }
        if (const char kind = KindOfReport(event))
          reports[std::string(1, kind) + "\t" + path].push_back(now);
      }
      std::fclose(in);
    });
  }
};

struct Op {
  std::string target;
  double when;  // taken before the system call: no report can precede it
  char kind;
};

// One generator thread: its own folders, files and pace.
void Generate(const fs::path& tree, int folders, int thread, int threads, double rate,
              double seconds, const std::string& tag, int core, std::vector<Op>& ops) {
  if (core >= 0) PinTo({core});
  std::mt19937 random(42 + thread);
  std::vector<std::string> live;
  const auto folderFor = [&] {
    const int n = static_cast<int>(random() % static_cast<unsigned>(folders / threads));
    return (tree / ("d" + std::to_string(n * threads + thread))).string();
  };
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (long done = 0;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    const auto due = static_cast<long>(std::chrono::duration<double>(now - start).count() * rate);
    if (done >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // A fixed rate: after a stall (the disk, the scheduler) the operations
    // missed are skipped, not made up in a burst; the rate shows the loss.
    const long slack = std::max(1L, static_cast<long>(rate / 100));
    if (due - done > slack) done = due - slack;
    for (; done < due; ++done) {
      const int choice = live.size() < 100 ? 0 : static_cast<int>(random() % 10);
      const std::string name = tag + "-" + std::to_string(thread) + "-" + std::to_string(done);
      const double when = Seconds(Clock::now());
      if (choice < 5) {  // create and write
        std::string path = folderFor() + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
          if (write(fd, "data", 4) < 0) std::perror("write");
          close(fd);
        }
        ops.push_back({path, when, kCreate});
        live.push_back(std::move(path));
      } else if (choice < 7) {  // write
        const std::string& path = live[random() % live.size()];
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          if (write(fd, "more", 4) < 0) std::perror("write");
          close(fd);
        }
        ops.push_back({path, when, kWrite});
      } else if (choice < 9) {  // rename, often into another folder
        const size_t at = random() % live.size();
        std::string to = folderFor() + "/" + name + ".r";
        if (std::rename(live[at].c_str(), to.c_str()) != 0) std::perror("rename");
        ops.push_back({to, when, kRename});
        live[at] = std::move(to);
      } else {  // delete
        const size_t at = random() % live.size();
        if (unlink(live[at].c_str()) != 0) std::perror("unlink");
        ops.push_back({live[at], when, kDelete});
        live[at] = std::move(live.back());
        live.pop_back();
      }
    }
  }
}

struct Result {
  double rate = 0;
  size_t ops = 0, reported = 0, recovered = 0, lost = 0;
  double cpuPerEvent = 0, p50 = 0, p99 = 0;
  long overflows = 0;
  double firstOverflow = 0;  // seconds into the step
};

Result RunStep(const std::string& tool, const fs::path& tree, int folders, double rate,
               double seconds, const std::string& self, const Placement& placement) {
  std::vector<std::string> args;
  const bool inotifywait = tool == "inotifywait";
  if (inotifywait)
    args = {"inotifywait", "-m",       "-r", "-q",
            "--format",    "%e\t%w%f", "-e", "close_write,moved_to,delete",
            tree.string()};
  else
    args = {self, tool == "fomon" ? "--watch" : "--count", tree.string()};
  Child child = Spawn(args, placement.watcherCores);
  Reader reader;
  reader.Start(child.out);
  // inotifywait -q says nothing when it is ready: a marker file tells.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const fs::path marker = tree / "ready-marker";
  while (Clock::now() < deadline) {
    if (!inotifywait && reader.ready) break;
    if (inotifywait) {
      std::ofstream(marker) << "x";
      std::lock_guard lock(reader.mutex);
      if (reader.reports.count("W\t" + marker.string())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpuBefore = CpuSeconds(child.pid);
  const long linesBefore = reader.lines, countedBefore = reader.counted;

  const int threads = static_cast<int>(std::max<size_t>(1, placement.generatorCores.size()));
  std::vector<std::vector<Op>> perThread(threads);
  std::vector<std::thread> generators;
  const std::string tag = tool + "-" + std::to_string(static_cast<long>(rate));
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    generators.emplace_back([&, t] {
      Generate(tree, folders, t, threads, rate / threads, seconds, tag,
               placement.pinned ? placement.generatorCores[t] : -1, perThread[t]);
    });
  for (auto& g : generators) g.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the tool drain: until nothing new for 2 s (writes coalesce for 1 s).
  for (long seen = -1; seen != reader.lines + reader.counted;) {
    seen = reader.lines + reader.counted;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const double cpu = CpuSeconds(child.pid) - cpuBefore;
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
  reader.thread.join();

  Result r;
  r.overflows = reader.overflows;
  r.firstOverflow = reader.overflows ? reader.firstOverflow - Seconds(start) : 0;
  std::vector<double> latencies;
  std::unordered_map<std::string, size_t> used;  // reports each key has matched
  for (const auto& ops : perThread) {
    r.ops += ops.size();
    for (const Op& op : ops) {
      const bool closed = inotifywait && (op.kind == kCreate || op.kind == kWrite);
      const std::string key = std::string(1, closed ? char{kClosed} : op.kind) + "\t" + op.target;
      const auto it = reader.reports.find(key);
      size_t& next = used[key];
      if (it != reader.reports.end()) {
        const auto& times = it->second;
        while (next < times.size() && times[next] < op.when) ++next;
        if (next < times.size()) {
          ++r.reported;
          latencies.push_back(times[next++] - op.when);
          continue;
        }
      }
      if (reader.recovered.count(op.target)) {
        ++r.recovered;
      } else if (++r.lost <= 3 && tool != "count") {
        std::string seen;
        for (const char k : {kCreate, kWrite, kRename, kDelete, kClosed})
          if (reader.reports.count(std::string(1, k) + "\t" + op.target)) seen += k;
        std::printf("  lost: %c %s (reports of the path: %s)\n", op.kind, op.target.c_str(),
                    seen.empty() ? "none" : seen.c_str());
      }
    }
  }
  if (tool == "count") {  // the floor sees no paths: all or, after an overflow, nothing
    const bool whole = r.overflows == 0;
    r.reported = whole ? r.ops : 0;
    r.lost = whole ? 0 : r.ops;
  }
  r.rate = static_cast<double>(r.ops) / elapsed;
  const long events = reader.lines - linesBefore + reader.counted - countedBefore;
  r.cpuPerEvent = events > 0 ? cpu / static_cast<double>(events) : 0;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50 = latencies[latencies.size() / 2] * 1000;
    r.p99 = latencies[latencies.size() * 99 / 100] * 1000;
  }
  // The next step starts from an empty tree.
  for (const auto& ops : perThread)
    for (const Op& op : ops) unlink(op.target.c_str());
  unlink(marker.c_str());
  return r;
}

void ArmTime(const std::string& tool, const fs::path& tree, const std::string& self,
             const Placement& placement) {
  const auto start = Clock::now();
  const std::vector<std::string> args =
      tool == "inotifywait" ? std::vector<std::string>{"inotifywait", "-m", "-r", tree.string()}
                            : std::vector<std::string>{self, "--watch", tree.string()};
  const Child child = Spawn(args, placement.watcherCores, true);  // inotifywait says it on stderr
  const pid_t pid = child.pid;
  FILE* in = fdopen(child.out, "r");
  char line[4096];
  while (std::fgets(line, sizeof line, in))
    if (std::strstr(line, "READY") || std::strstr(line, "Watches established")) break;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-12s arm %.2f s, RSS %ld MiB\n", tool.c_str(), seconds, RssKb(pid) / 1024);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::fclose(in);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Rules for folders that are not there: waiting for them must cost nothing.
int AbsentRoots(int rules) {
  char pattern[] = "/tmp/fomon-bench-XXXXXX";
  const std::string base = mkdtemp(pattern);
  std::list<FileMonRecord> list;
  for (int i = 0; i < rules; ++i)
    list.push_back({base + "/absent/" + std::to_string(i) + "/.*", "", "", "1", "", ""});
  FileMonitorOptions options;
  auto monitor = FileMonitor::Create(options);
  FileMonConfig config{2, &list};
  const auto started = Clock::now();
  monitor->Start([](FileMonRecord*) {}, &config);
  const double startSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  constexpr double kIdle = 5;
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdle));
  const double idle = (CpuSeconds() - before) / kIdle;
  const auto stopping = Clock::now();
  monitor->StopAndWait();
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  std::printf("%d absent rule folders: start %.3f s, idle CPU %.2f%% of a core, stop %.3f s\n",
              rules, startSeconds, idle * 100, stopSeconds);
  fs::remove_all(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--watch") OurMonitor(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--count") CountingReader(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--absent")
    return AbsentRoots(argc > 2 ? std::stoi(argv[2]) : 1000);
  if (argc > 1 && argv[1][0] == '-') {
    std::fprintf(stderr, "usage: file_monitor_bench [SECONDS_PER_STEP [MAX_RATE [TOOL,...]]]\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::stod(argv[1]) : 5;
  const double maxRate = argc > 2 ? std::stod(argv[2]) : 320000;
  std::vector<std::string> tools{"count", "fomon", "inotifywait"};
  if (argc > 3) {  // a comma-separated choice of them
    tools.clear();
    std::string list = argv[3];
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      tools.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }

  // FOMON_BENCH_DIR chooses the file system (say /dev/shm to leave the disk out).
  const char* where = std::getenv("FOMON_BENCH_DIR");
  std::string pattern = std::string(where && *where ? where : "/tmp") + "/fomon-bench-XXXXXX";
  const fs::path base = mkdtemp(pattern.data());
  const int folders = 3000;
  const fs::path tree = base / "tree";
  for (int i = 0; i < folders; ++i) fs::create_directories(tree / ("d" + std::to_string(i)));
  const Placement placement = Place(4);
  std::printf(
      "workload: 50%% create+write, 20%% append, 20%% rename (mostly across folders), "
      "10%% delete; %d folders in %s; %.0f s per step; kernel queue %s events\n",
      folders, base.c_str(), seconds,
      [] {
        std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
        std::string v;
        f >> v;
        return v;
      }()
          .c_str());
  if (placement.pinned)
    std::printf("placement: %zu generator threads on cores %d-%d, watcher on cores %d-%d\n",
                placement.generatorCores.size(), placement.generatorCores.front(),
                placement.generatorCores.back(), placement.watcherCores.front(),
                placement.watcherCores.back());
  else
    std::printf("placement: too few cores to separate generator and watcher; not pinned\n");
  std::printf("%-12s %9s %9s %9s %9s %9s %12s %9s %9s %8s\n", "tool", "target/s", "rate/s", "ops",
              "reported", "recovered", "lost", "cpu us/ev", "p50 ms", "p99 ms");
  std::map<std::string, double> lossFree, prompt;  // prompt: and p99 under 100 ms
  for (const std::string& tool : tools) {
    for (double rate = 5000; rate <= maxRate * 1.001; rate = std::round(rate * std::sqrt(2.0))) {
      const Result r = RunStep(tool, tree, folders, rate, seconds, self, placement);
      std::printf("%-12s %9.0f %9.0f %9zu %9zu %9zu %12zu %9.2f %9.2f %8.2f%s\n", tool.c_str(),
                  rate, r.rate, r.ops, r.reported, r.recovered, r.lost, r.cpuPerEvent * 1e6, r.p50,
                  r.p99,
                  r.overflows ? ("  (" + std::to_string(r.overflows) + " overflows, the first " +
                                 std::to_string(r.firstOverflow).substr(0, 4) + " s in)")
                                    .c_str()
                              : "");
      std::fflush(stdout);
      if (r.lost > 0) break;
      lossFree[tool] = r.rate;
      if (r.p99 < 100) prompt[tool] = r.rate;
      if (r.rate < 0.9 * rate) {
        std::printf("%-12s the generator cannot go faster\n", "");
        break;
      }
    }
  }
  std::printf("highest loss-free rate (ops/s):");
  for (const std::string& tool : tools) std::printf("  %s %.0f", tool.c_str(), lossFree[tool]);
  std::printf("\n... and with p99 latency under 100 ms:");
  for (const std::string& tool : tools) std::printf("  %s %.0f", tool.c_str(), prompt[tool]);
  std::printf("\n");
  fs::remove_all(tree);
  const fs::path big = base / "big";
  for (int i = 0; i < 100000; ++i)
    fs::create_directories(big / std::to_string(i / 1000) / std::to_string(i));
  std::printf("arming the watches on 100,000 folders:\n");
  ArmTime("fomon", big, self, placement);
  ArmTime("inotifywait", big, self, placement);
  fs::remove_all(base);
  return 0;
}
