// The agent and its file monitor against two peers, inotifywait -m -r and
// fatrace, and a reader that only counts (the floor), on the same workload: a
// create/write/rename/delete mix at fixed, rising rates in a tree of a few
// thousand folders, on the disk and on tmpfs. The tools:
//   count          the bare reader: inotify with the file monitor's mask,
//                  counting the kernel's events (the count every tool's CPU
//                  is divided by)
//   fomon          the agent as deployed as root: `fomon run` loading the
//                  module, "watcher": "auto" (operations from inotify, who
//                  acted joined from fanotify's marks of the same folders,
//                  reads of the watched files heard for copies), JSON Lines
//                  to a pipe this program reads and the SQLite store, both
//                  on; not root, it watches as fomon-inotify does
//   fomon-inotify  the same agent with "watcher": "inotify": inotify alone,
//                  no actors (fomon-fanotify, its old name, is fomon)
//   fomon-json     fomon with JSON Lines only: the store's share is the
//                  difference
//   fomon-state    fomon with a record of the trees too ("state"): its share
//                  is the difference to fomon
//   fomon-hash     fomon with content hashes ("hash": "sha256")
//   filemon        the file monitor alone (inotify), in a process of its own,
//                  printing each event (a write per 2 ms of lines)
//   inotifywait    inotifywait -m -r with the same events (Debian's
//                  inotify-tools): the peer the goals are judged against
//   fatrace        fatrace -c -f W+D< in the tree's folder (Debian's fatrace,
//                  as root): fanotify over the whole mount, one line per
//                  event the kernel gave; a create, rename or delete names
//                  only its folder, and the kernel folds alike events, so a
//                  line stands for every operation of its kind there before
//                  it; it also reports the machine's other work on the mount
// The steps, each tool started afresh for each:
//   paced        per tool and rate (5k, 10k, 20k, 50k, 100k, 200k ops/s, to
//                --max-rate): the operations reported, recovered by a rescan
//                and lost, the reports delivered per second, CPU per kernel
//                event and per operation, p50/p99 latency from operation to
//                report. Every step up to 100k runs; above it the first loss
//                ends the tool's steps.
//   drain        each tool, ready, is stopped (SIGSTOP) while a burst of the
//                same mix is made as fast as the generators can, and resumed
//                (SIGCONT); the rate its reports arrive at from the resume to
//                the last one is its top delivery rate where the generators
//                are not the limit (the kernel's queue limit is raised to hold
//                the burst, which needs root). Then each tool's top delivered
//                rate (the higher of the paced steps' and the drain's),
//                highest loss-free rate and highest rate with p99 under 100 ms.
//   quiet folder each tool watches a folder where nothing happens, idle, then
//                while the generators make 20k ops/s and a reader 20k reads/s
//                (open, read, close) elsewhere on the same file system: the
//                tool's own CPU, as a share of a core, in each.
//   arming       the time and peak memory (VmHWM) to arm 100,000 folders and
//                100,000 files in 100 folders, with the agent's and the file
//                monitor's memory per folder and per file over the floor.
// Last, per file system, the goals, each figure marked met or missed: CPU per
// operation at most inotifywait's at 5k, 20k, 50k and 100k ops/s; nothing
// lost and p99 under 100 ms at every paced step up to 100k; beside the quiet
// folder at most 1% of a core; arming 100,000 folders at most inotifywait's
// peak RSS. CPU is always the tool's own process's, all its threads.
// Usage: file_monitor_bench [--seconds S] [--max-rate R] [--rates R,R] [--tools A,B]
//                           [--repetitions N] [--generators N] [--burst N] [--quick]
//                           [--steps-only] [--drain-only] [--quiet-only] [--arm-only]
//        file_monitor_bench [SECONDS_PER_STEP [MAX_RATE [TOOL,...]]]
//        file_monitor_bench --absent [RULES]   the cost of rules whose folders
//        do not exist: the time to start, the CPU used while idle, the time to stop
// --rates gives the steps' rates instead (--rates 100000: that step alone).
// The --*-only options add up: --quiet-only --arm-only runs those two.
// FOMON_BENCH_DIR names the one folder to measure in (default: /tmp and /dev/shm).
// scripts/deps.sh bench installs the peers, and perf.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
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

// The file monitor's own mask (filemon/linux/InotifyFileMonitor.cpp): the
// bare reader asks for the same events, so every tool is divided by the same
// count of kernel events.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
// inotifywait's names for the same events.
constexpr const char* kInotifywaitEvents =
    "create,delete,modify,close_write,moved_from,moved_to,delete_self";
// fatrace's: writes, creates, deletes and moves (both ways).
constexpr const char* kFatraceEvents = "W+D<";

// The operation kinds, and the letter each tool's report of them gets. A
// report counts for the operation when it is its first sign: inotifywait's
// CREATE for a new file, MODIFY for a write.
enum Kind : char { kCreate = 'A', kWrite = 'E', kRename = 'R', kDelete = 'D' };

char KindOfReport(std::string_view event) {
  if (event == "Add" || event == "CREATE") return kCreate;
  if (event == "Modify" || event == "MODIFY") return kWrite;
  if (event == "Rename" || event == "MOVED_TO") return kRename;
  if (event == "Delete" || event == "DELETE") return kDelete;
  return 0;
}

// Child modes. Each prints "EVENT<TAB>PATH" per report and "LOG text" per
// message.
//
// The file monitor's host side: the callback appends to a buffer that a
// writer thread empties, as the agent's outputs do, so the watcher never
// waits on the pipe.
std::mutex g_outMutex;
std::condition_variable g_outReady;
std::string g_out;

void Output(const std::string& line) {
  std::lock_guard lock(g_outMutex);
  if (g_out.empty()) g_outReady.notify_one();  // the printer sleeps only when nothing waits
  g_out += line;
}

[[noreturn]] void OurMonitor(const std::string& root) {
  std::thread([] {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(g_outMutex);
        g_outReady.wait(lock, [] { return !g_out.empty(); });
      }
      // Lines gather for 2 ms, as the watcher's notifications do: one write
      // then serves many, as the agent's writer does (with its 50 ms).
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(g_outMutex);
        chunk.swap(g_out);
      }
      if (write(1, chunk.data(), chunk.size()) < 0) _exit(1);
      chunk.clear();
    }
  }).detach();
  FileMonitorOptions options;
  options.log = [](const std::string& text) { Output("LOG " + text + "\n"); };
  options.watcher = FileMonitorOptions::Watcher::kInotify;
  auto monitor = FileMonitor::Create(options);
  std::list<FileMonRecord> rules{{LowerAscii(root) + "/.*", "", "", "1", "", ""}};
  FileMonConfig config{2, &rules};
  monitor->Start([](FileMonRecord* e) { Output(e->operation + "\t" + e->path + "\n"); }, &config);
  Output("READY\n");
  for (;;) pause();
}

void WatchTree(int fd, const std::string& folder) {
  if (inotify_add_watch(fd, folder.c_str(), kWatchMask) < 0) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_DIR || !std::strcmp(entry->d_name, ".") ||
        !std::strcmp(entry->d_name, ".."))
      continue;
    WatchTree(fd, folder + "/" + entry->d_name);
  }
  closedir(dir);
}

[[noreturn]] void CountingReader(const std::string& root) {
  const int fd = inotify_init1(0);
  WatchTree(fd, root);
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

// The cores: generators on the first ones, then the watcher tools' (the same
// for every tool: the agent's watcher, output and store threads share them),
// then this program's readers of the tools' output.
struct Placement {
  int generators = 4;  // threads; more than their cores share them
  std::vector<int> generatorCores, watcherCores, readerCores;
  bool pinned = false;
};

std::string CoreList(const std::vector<int>& cores) {
  if (cores.empty()) return "-";
  const bool run = cores.back() - cores.front() + 1 == static_cast<int>(cores.size());
  if (run && cores.size() > 1)
    return std::to_string(cores.front()) + "-" + std::to_string(cores.back());
  std::string text;
  for (int c : cores) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text;
}

Placement Place(int generators) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  Placement p;
  p.generators = generators;
  const size_t n = cores.size();
  if (n < 3) return p;  // too few to separate
  const size_t watchers = n >= 8 ? 3 : n >= 5 ? 2 : 1;
  const size_t generatorCores = std::min<size_t>(static_cast<size_t>(generators), n - watchers - 1);
  p.pinned = true;
  auto at = cores.begin();
  p.generatorCores.assign(at, at + static_cast<long>(generatorCores));
  at += static_cast<long>(generatorCores);
  p.watcherCores.assign(at, at + static_cast<long>(watchers));
  at += static_cast<long>(watchers);
  p.readerCores.assign(at, at + 1);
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
  int err = -1;  // standard error, when apart
};

enum class Errors { kDiscard, kWithOutput, kApart };

Child Spawn(const std::vector<std::string>& args, const std::vector<int>& cores, Errors errors,
            const std::string& folder = "") {
  int outPipe[2], errPipe[2] = {-1, -1};
  if (pipe(outPipe) != 0 || (errors == Errors::kApart && pipe(errPipe) != 0)) {
    std::perror("pipe");
    std::exit(1);
  }
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    PinTo(cores);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    dup2(outPipe[1], 1);
    dup2(errors == Errors::kWithOutput ? outPipe[1]
         : errors == Errors::kApart    ? errPipe[1]
                                       : open("/dev/null", O_WRONLY),
         2);
    close(outPipe[0]);
    if (errPipe[0] >= 0) close(errPipe[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  child.out = outPipe[0];
  if (errPipe[1] >= 0) {
    close(errPipe[1]);
    child.err = errPipe[0];
  }
  return child;
}

// The CPU time of all the process's threads, to the nanosecond where the
// kernel keeps it (the clock ticks of /proc/PID/stat are 10 ms).
double CpuSeconds(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  double total = 0;
  bool any = false;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) {
      total += ns / 1e9;
      any = true;
    }
  }
  if (any) return total;
  std::ifstream stat(proc + "/stat");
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
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The peak resident memory so far (VmHWM), in KiB.
long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The path and kind of one of the agent's JSON lines, from its items (the
// bench's paths need no JSON escapes).
bool ParseJsonReport(std::string_view line, char* kind, std::string_view* path) {
  constexpr std::string_view kPath = "{\"name\":\"FilePath\",\"value\":\"";
  constexpr std::string_view kOperation = "{\"name\":\"OperationName\",\"value\":\"";
  const size_t p = line.find(kPath);
  if (p == std::string_view::npos) return false;
  const size_t from = p + kPath.size(), to = line.find('"', from);
  if (to == std::string_view::npos) return false;
  *path = line.substr(from, to - from);
  const size_t o = line.find(kOperation, to);
  if (o == std::string_view::npos || o + kOperation.size() >= line.size()) return false;
  *kind = line[o + kOperation.size()];
  return true;
}

// fatrace's line: "COMMAND(PID): TYPES PATH", TYPES one letter or sign per
// event the kernel folded into one; a create, delete or move names the folder.
// Each kind it tells, with its path.
std::vector<std::pair<char, std::string_view>> ParseFatraceLine(std::string_view line) {
  std::vector<std::pair<char, std::string_view>> kinds;
  const size_t colon = line.find("): ");
  if (colon == std::string_view::npos) return kinds;
  const size_t types = colon + 3, space = line.find(' ', types);
  if (space == std::string_view::npos) return kinds;
  const size_t path = line.find_first_not_of(' ', space);
  if (path == std::string_view::npos) return kinds;
  for (const char t : line.substr(types, space - types)) {
    // '<' alone is the folder a file left; '>' the one it entered.
    const char kind = t == '+'   ? kCreate
                      : t == 'D' ? kDelete
                      : t == '>' ? kRename
                      : t == 'W' ? kWrite
                                 : 0;
    if (kind) kinds.emplace_back(kind, line.substr(path));
  }
  return kinds;
}

// Reads the child's lines and time-stamps each report. `out` carries the
// reports ("EVENT<TAB>PATH", the agent's JSON lines or fatrace's), `err` the
// agent's log.
struct Reader {
  enum class Format { kLines, kJson, kFatrace };
  std::mutex mutex;
  // "KIND<TAB>PATH" to the times it was reported, in order.
  std::unordered_map<std::string, std::vector<double>> reports;
  std::unordered_set<std::string> recovered;  // paths a rescan reported
  // `ours`: the lines about the bench's folder; a tool that hears a whole
  // mount (fatrace) also reports the machine's other work.
  std::atomic<long> lines{0}, ours{0}, delivered{0}, counted{0}, overflows{0};
  std::string probe;   // a file whose report says the tool is ready
  std::string within;  // the bench's folder
  std::atomic<double> firstOverflow{0}, lastDelivered{0};
  std::atomic<bool> ready{false}, rescanning{false};
  std::vector<std::string> logTail;  // the agent's last log lines, when it fails
  std::thread outThread, errThread;

  void Message(std::string_view text, double now) {
    if (text.find("rescanning") != std::string_view::npos) {
      rescanning = true;
      if (!overflows++) firstOverflow = now;
    }
    if (text.find("rescan done") != std::string_view::npos) rescanning = false;
  }

  // `line`: this report is a line of its own, not another kind the same
  // line told.
  void Report(char kind, std::string_view path, double now, bool line = true) {
    if (line) ++lines;
    const bool bench = path.substr(0, within.size()) == within;
    if (line && bench) ++ours;
    std::lock_guard lock(mutex);
    if (rescanning) {
      recovered.emplace(path);
      return;
    }
    if (line) ++delivered;
    if (bench) lastDelivered = now;
    if (kind) {
      std::string key(1, kind);
      key += '\t';
      key += path;
      reports[key].push_back(now);
    }
  }

  void Start(const Child& child, Format format, const std::string& folder) {
    within = folder;
    outThread = std::thread([this, fd = child.out, format] {
      FILE* in = fdopen(fd, "r");
      std::vector<char> buffer(1 << 16), inBuffer(1 << 20);
      setvbuf(in, inBuffer.data(), _IOFBF, inBuffer.size());
      while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), in)) {
        const double now = Seconds(Clock::now());
        std::string_view text(buffer.data());
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (format == Format::kJson) {
          char kind = 0;
          std::string_view path;
          if (ParseJsonReport(text, &kind, &path)) Report(kind, path, now);
          continue;
        }
        if (format == Format::kFatrace) {
          if (!probe.empty() && text.find(probe) != std::string_view::npos) {
            ready = true;
            continue;
          }
          const auto kinds = ParseFatraceLine(text);
          if (kinds.empty()) {
            Report(0, {}, now);
            continue;
          }
          for (size_t i = 0; i < kinds.size(); ++i)
            Report(kinds[i].first, kinds[i].second, now, i == 0);
          continue;
        }
        if (text == "READY" || text.find("Watches established") != std::string_view::npos) {
          ready = true;
          continue;
        }
        if (text.rfind("LOG ", 0) == 0) {
          Message(text, now);
          continue;
        }
        const size_t tab = text.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view event = text.substr(0, tab), path = text.substr(tab + 1);
        if (event == "COUNT") {
          counted += std::stol(std::string(path));
          lastDelivered = now;
          continue;
        }
        if (event.find("Q_OVERFLOW") != std::string_view::npos) {
          if (!overflows++) firstOverflow = now;
          continue;
        }
        // inotifywait's other events (CLOSE_WRITE, MOVED_FROM) are delivered
        // reports too, not the first sign of an operation.
        Report(KindOfReport(event), path, now);
      }
      std::fclose(in);
    });
    if (child.err < 0) return;
    errThread = std::thread([this, fd = child.err, format] {
      FILE* in = fdopen(fd, "r");
      char line[8192];
      while (std::fgets(line, sizeof line, in)) {
        const double now = Seconds(Clock::now());
        const std::string_view text(line);
        // The agent has armed its watches once it says it runs.
        if (text.find("[fomon] running ") != std::string_view::npos) ready = true;
        Message(text, now);
        // fatrace says so on standard error when the kernel dropped events.
        if (format == Format::kFatrace && text.find("verflow") != std::string_view::npos &&
            !overflows++)
          firstOverflow = now;
        std::lock_guard lock(mutex);
        logTail.emplace_back(text);
        if (logTail.size() > 5) logTail.erase(logTail.begin());
      }
      std::fclose(in);
    });
  }

  void Join() {
    outThread.join();
    if (errThread.joinable()) errThread.join();
  }
};

struct Op {
  std::string target;
  double when;  // taken before the system call: no report can precede it
  char kind;
};

// Removes what the generators made: the next run starts from an empty tree.
void RemoveMade(const std::vector<std::vector<Op>>& perThread) {
  for (const auto& ops : perThread)
    for (const Op& op : ops) unlink(op.target.c_str());
}

// One generator thread: its own folders, files and pace. With `rate` 0 it
// makes `limit` operations as fast as it can (a burst).
void Generate(const fs::path& tree, int folders, int thread, int threads, double rate,
              double seconds, long limit, const std::string& tag, int core, std::vector<Op>& ops) {
  if (core >= 0) PinTo({core});
  if (limit > 0) ops.reserve(static_cast<size_t>(limit));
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
    if (now >= end || (limit > 0 && done >= limit)) break;
    long due = limit > 0 ? limit : 0;
    if (rate > 0) {
      due = std::min(due > 0 ? due : LONG_MAX,
                     static_cast<long>(std::chrono::duration<double>(now - start).count() * rate));
      if (done >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // A fixed rate: after a stall (the disk, the scheduler) the operations
      // missed are skipped, not made up in a burst; the rate shows the loss.
      const long slack = std::max(1L, static_cast<long>(rate / 100));
      if (due - done > slack) done = due - slack;
    }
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

// Where a run measures: the folder, and what the tools need in it.
struct Site {
  fs::path base;  // this program's folder there
  std::string kind;
  std::string self, fomon;  // this program, and the agent beside it
  Placement placement;
};

std::string FileSystemKind(const fs::path& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return "?";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

// The agent's configuration: one rule over the tree, JSON Lines on standard
// output (the pipe this program reads, for the time stamps), the SQLite
// store and the record of the trees in this program's folder, the log on
// standard error.
std::string WriteAgentConfig(const Site& site, const fs::path& tree, bool store, bool state,
                             bool hash, const char* watcher) {
  const fs::path config = site.base / "fomon.json";
  std::ofstream(config) << "{\n  \"rules\": [{\"file\": \"" << tree.string()
                        << "/*\", \"operate\": \"A,D,E,C,R\", \"rank\": \"1\"}],\n"
                        << "  \"outputs\": {\"jsonLines\": \"-\""
                        << (store ? ", \"sqlite\": \"" + (site.base / "reports.db").string() + "\""
                                  : std::string())
                        << "}"
                        << (state ? ",\n  \"state\": \"" + (site.base / "state").string() + "\""
                                  : std::string())
                        << (hash ? ",\n  \"hash\": \"sha256\"" : "") << ",\n  \"watcher\": \""
                        << watcher << "\"\n}\n";
  return config.string();
}

bool IsAgent(const std::string& tool) {
  return tool == "fomon" || tool == "fomon-inotify" || tool == "fomon-json" ||
         tool == "fomon-state" || tool == "fomon-hash";
}

// Each run of the agent begins without a store or a record.
void RemoveStore(const Site& site) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    unlink((site.base / ("reports.db" + std::string(suffix))).c_str());
  std::error_code ignored;
  fs::remove_all(site.base / "state", ignored);
}

// The tool running, perhaps stopped by the drain: ended however the bench
// ends.
volatile sig_atomic_t g_toolPid = 0;

// Starts a tool watching `tree`, with a reader of its output.
Child StartTool(const std::string& tool, const fs::path& tree, const Site& site, Reader& reader) {
  Child child;
  if (tool == "inotifywait") {
    // Its "Watches established." on standard error says it is ready.
    child = Spawn({"inotifywait", "-m", "-r", "--format", "%e\t%w%f", "-e", kInotifywaitEvents,
                   tree.string()},
                  site.placement.watcherCores, Errors::kWithOutput);
  } else if (IsAgent(tool)) {
    RemoveStore(site);
    child = Spawn(
        {site.fomon, "run", "--config",
         WriteAgentConfig(site, tree, tool != "fomon-json", tool == "fomon-state",
                          tool == "fomon-hash", tool == "fomon-inotify" ? "inotify" : "auto")},
        site.placement.watcherCores, Errors::kApart);
  } else if (tool == "fatrace") {
    // It watches the whole mount of its working folder (-c) and names no
    // file of a create, rename or delete, only its folder; the events the
    // workload makes. Ready once it reports the probe written beside the
    // tree.
    reader.probe = (site.base / "fatrace-probe").string();
    child = Spawn({"fatrace", "-c", "-f", kFatraceEvents}, site.placement.watcherCores,
                  Errors::kApart, tree.string());
  } else {
    child = Spawn({site.self, tool == "filemon" ? "--watch" : "--count", tree.string()},
                  site.placement.watcherCores, Errors::kDiscard);
  }
  g_toolPid = child.pid;
  reader.Start(child,
               IsAgent(tool)       ? Reader::Format::kJson
               : tool == "fatrace" ? Reader::Format::kFatrace
                                   : Reader::Format::kLines,
               site.base.string());
  return child;
}

// Waits for the tool to say it is ready; false when it ended or took too long.
bool AwaitReady(const std::string& tool, const Child& child, Reader& reader) {
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  auto probed = Clock::now() - std::chrono::seconds(1);
  while (!reader.ready) {
    // A tool that says nothing when ready is asked again and again whether it
    // hears the probe.
    if (!reader.probe.empty() && Clock::now() - probed > std::chrono::milliseconds(50)) {
      probed = Clock::now();
      const int fd = open(reader.probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (write(fd, "probe", 5) < 0) std::perror("write");
        close(fd);
      }
    }
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid || Clock::now() > deadline) {
      std::printf("  %s did not start (%s)\n", tool.c_str(),
                  WIFEXITED(status) ? ("exit status " + std::to_string(WEXITSTATUS(status))).c_str()
                                    : "no sign of being ready");
      std::lock_guard lock(reader.mutex);
      for (const std::string& line : reader.logTail) std::printf("    %s", line.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void StopTool(const Child& child, Reader& reader) {
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
  g_toolPid = 0;
  reader.Join();
}

struct Result {
  double rate = 0;
  double ops = 0, reported = 0, recovered = 0, lost = 0;
  double reportsPerSecond = 0;  // delivered, not recovered by a rescan
  double cpu = 0;               // seconds, over the step and its drain
  double counted = 0;           // the bare reader's kernel events
  double p50 = 0, p99 = 0;
  double overflows = 0;
  double firstOverflow = 0;  // seconds into the step
  bool ok = false;
};

// Waits for the tool to have drained: until nothing new for 2 s (writes
// coalesce for 1 s) and it has all but stopped using CPU (the agent's store
// may lag). A tool that hears the whole mount (`cpuToo` false) goes on
// reporting the machine's other work: only its reports of the bench's folder
// count.
void AwaitQuiet(const Child& child, Reader& reader, bool cpuToo = true) {
  for (int quiet = 0, waited = 0; quiet < 4 && waited < 240; ++waited) {
    const long seen = reader.ours + reader.counted;
    const double cpu = CpuSeconds(child.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool still =
        seen == reader.ours + reader.counted && (!cpuToo || CpuSeconds(child.pid) - cpu < 0.005);
    quiet = still ? quiet + 1 : 0;
  }
}

// Matches each operation with its report (the first of its kind and path
// after it), counting the reported, recovered and lost, and the latencies.
// fatrace names the folder of a create, rename or delete, and the kernel folds
// alike events of one process into one: its report of a folder (or file)
// stands for every operation there before it.
void Tally(const std::string& tool, const std::vector<std::vector<Op>>& perThread,
           const Reader& reader, Result& r, std::vector<double>& latencies) {
  std::unordered_map<std::string, size_t> used;  // reports each key has matched
  const bool folded = tool == "fatrace";
  int shown = 0;
  for (const auto& ops : perThread) {
    r.ops += static_cast<double>(ops.size());
    for (const Op& op : ops) {
      const std::string target =
          folded && op.kind != kWrite ? fs::path(op.target).parent_path().string() : op.target;
      const std::string key = std::string(1, op.kind) + "\t" + target;
      const auto it = reader.reports.find(key);
      size_t& next = used[key];
      if (it != reader.reports.end()) {
        const auto& times = it->second;
        while (next < times.size() && times[next] < op.when) ++next;
        if (next < times.size()) {
          ++r.reported;
          latencies.push_back(times[next] - op.when);
          if (!folded) ++next;
          continue;
        }
      }
      if (reader.recovered.count(op.target)) {
        ++r.recovered;
        continue;
      }
      ++r.lost;
      if (tool != "count" && ++shown <= 3) {
        std::string seen;
        for (const char k : {kCreate, kWrite, kRename, kDelete})
          if (reader.reports.count(std::string(1, k) + "\t" + target)) seen += k;
        std::printf("  lost: %c %s (reports of the path: %s)\n", op.kind, target.c_str(),
                    seen.empty() ? "none" : seen.c_str());
      }
    }
  }
  if (tool == "count") {  // the floor sees no paths: all or, after an overflow, nothing
    const bool whole = r.overflows == 0;
    r.reported = whole ? r.ops : 0;
    r.lost = whole ? 0 : r.ops;
  }
}

// Runs the generators, each on its core, `rate` 0 for a burst of `burst`
// operations in all.
std::vector<std::vector<Op>> RunGenerators(const fs::path& tree, int folders, double rate,
                                           double seconds, long burst, const std::string& tag,
                                           const Placement& placement) {
  const int threads = std::max(1, placement.generators);
  std::vector<std::vector<Op>> perThread(static_cast<size_t>(threads));
  std::vector<std::thread> generators;
  for (int t = 0; t < threads; ++t)
    generators.emplace_back([&, t] {
      const long limit = burst > 0 ? burst / threads + (t < burst % threads ? 1 : 0) : 0;
      const int core =
          placement.pinned
              ? placement.generatorCores[static_cast<size_t>(t) % placement.generatorCores.size()]
              : -1;
      Generate(tree, folders, t, threads, rate / threads, seconds, limit, tag, core,
               perThread[static_cast<size_t>(t)]);
    });
  for (auto& g : generators) g.join();
  return perThread;
}

Result RunStep(const std::string& tool, const fs::path& tree, int folders, double rate,
               double seconds, const std::string& tag, const Site& site) {
  Result r;
  Reader reader;
  const Child child = StartTool(tool, tree, site, reader);
  if (!AwaitReady(tool, child, reader)) {
    StopTool(child, reader);
    return r;
  }
  const double cpuBefore = CpuSeconds(child.pid);
  const long deliveredBefore = reader.delivered, countedBefore = reader.counted;

  const auto start = Clock::now();
  const auto perThread = RunGenerators(tree, folders, rate, seconds, 0, tag, site.placement);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  AwaitQuiet(child, reader, tool != "fatrace");
  r.cpu = CpuSeconds(child.pid) - cpuBefore;
  StopTool(child, reader);

  r.ok = true;
  r.overflows = static_cast<double>(reader.overflows);
  r.firstOverflow = reader.overflows ? reader.firstOverflow - Seconds(start) : 0;
  r.counted = static_cast<double>(reader.counted - countedBefore);
  std::vector<double> latencies;
  Tally(tool, perThread, reader, r, latencies);
  const double end = std::max(elapsed, reader.lastDelivered - Seconds(start));
  if (tool == "count") {
    r.reportsPerSecond = r.counted / end;
  } else {
    r.reportsPerSecond = static_cast<double>(reader.delivered - deliveredBefore) / end;
  }
  r.rate = r.ops / elapsed;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50 = latencies[latencies.size() / 2] * 1000;
    r.p99 = latencies[latencies.size() * 99 / 100] * 1000;
  }
  RemoveMade(perThread);
  return r;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each of `fields` the median over the runs.
template <class Run>
Run MedianOf(const std::vector<Run>& runs, std::initializer_list<double Run::*> fields) {
  Run m;
  m.ok = !runs.empty();
  for (double Run::*field : fields) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(r.*field);
    m.*field = Median(values);
  }
  return m;
}

Result MedianOf(const std::vector<Result>& runs) {
  return MedianOf(runs, {&Result::rate, &Result::ops, &Result::reported, &Result::recovered,
                         &Result::lost, &Result::reportsPerSecond, &Result::cpu, &Result::counted,
                         &Result::p50, &Result::p99, &Result::overflows, &Result::firstOverflow});
}

struct Options {
  double seconds = 3;
  double maxRate = 200000;
  std::vector<double> rates;  // the steps' rates, where given instead
  int repetitions = 1;
  std::vector<std::string> tools{"count",   "fomon",       "fomon-inotify", "fomon-json",
                                 "filemon", "inotifywait", "fatrace"};
  bool steps = true, drain = true, quiet = true, arm = true;
  double quietOps = 20000, quietReads = 20000;  // per second, beside the quiet folder
  int armPerFolder = 1000;  // the arm trees: 100 folders of this many folders, or files
  int generators = 4;
  long burst = 200000;  // the drain's operations
};

// Each tool's figures on one file system: its top rates, from the paced
// steps and the drain, and what the goals are judged on.
struct Summary {
  double top = 0, lossFree = 0, prompt = 0;
  double drain = 0;                        // reports/s from a burst drained with nothing lost
  std::map<double, Result> steps;          // by target rate
  double quietCpu = -1;                    // share of a core beside the quiet folder
  double armSeconds = -1, armPeakKb = -1;  // 100,000 folders
};
using Summaries = std::map<std::string, Summary>;

constexpr int kFolders = 3000;  // the workload's tree

fs::path MakeTree(const Site& site) {
  const fs::path tree = site.base / "tree";
  for (int i = 0; i < kFolders; ++i) fs::create_directories(tree / ("d" + std::to_string(i)));
  return tree;
}

constexpr const char* kQueueLimit = "/proc/sys/fs/inotify/max_queued_events";

long QueueLimit() {
  std::ifstream in(kQueueLimit);
  long limit = 0;
  in >> limit;
  return limit;
}

// The kernel's queue limit the drain raised: put back however the bench
// ends.
char g_queueWas[32];
size_t g_queueWasLength = 0;
volatile sig_atomic_t g_queueRaised = 0;

void PutQueueBack() {  // async-signal-safe: also called from OnSignal
  if (!g_queueRaised) return;
  const int fd = open(kQueueLimit, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, g_queueWas, g_queueWasLength) < 0) {
      // nothing more can be done on the way out
    }
    close(fd);
  }
  g_queueRaised = 0;
}

void OnSignal(int signal) {
  if (const pid_t tool = g_toolPid) {
    kill(tool, SIGTERM);
    kill(tool, SIGCONT);  // a stopped tool acts on it once resumed
  }
  PutQueueBack();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Raises the kernel's queue limit to `events` (a tool reads it when it
// starts); empty, or why it cannot.
std::string RaiseQueue(long events) {
  const long was = QueueLimit();
  if (was >= events) return "";
  if (geteuid() != 0)
    return "raising " + std::string(kQueueLimit) + " from " + std::to_string(was) + " to " +
           std::to_string(events) + " needs root";
  const std::string old = std::to_string(was);
  std::memcpy(g_queueWas, old.c_str(), old.size());
  g_queueWasLength = old.size();
  g_queueRaised = 1;
  const std::string value = std::to_string(events) + "\n";
  const int fd = open(kQueueLimit, O_WRONLY | O_CLOEXEC);
  const bool written =
      fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  const int error = errno;
  if (fd >= 0) close(fd);
  if (!written || QueueLimit() < events) {
    PutQueueBack();
    return "cannot raise " + std::string(kQueueLimit) + " from " + old + " to " +
           std::to_string(events) + (written ? "" : ": " + std::string(std::strerror(error)));
  }
  return "";
}

// The goals' rates: the CPU per operation is compared with inotifywait's at
// each, and nothing may be lost nor p99 reach 100 ms at any step up to the
// last.
constexpr double kGoalRates[] = {5000, 20000, 50000, 100000};
constexpr double kGoalCeiling = 100000;
constexpr double kGoalP99Ms = 100;
constexpr double kGoalQuietCpu = 0.01;  // of a core

// The rates, 5,000 ops/s up by 1, 2, 5 (the goals' rates among them). Then
// the maximum itself, when the steps pass it by (--max-rate 70000 measures
// at 70,000).
std::vector<double> Rates(double maxRate) {
  std::vector<double> rates;
  for (double decade = 1000;; decade *= 10) {
    for (const double step : {5.0, 10.0, 20.0}) {
      if (decade * step > maxRate * 1.001) {
        if (!rates.empty() && rates.back() < maxRate * 0.999) rates.push_back(maxRate);
        return rates;
      }
      rates.push_back(decade * step);
    }
  }
}

void RunSteps(const Site& site, const Options& options, Summaries& summary) {
  const int folders = kFolders;
  const fs::path tree = MakeTree(site);
  std::printf(
      "workload: 50%% create+write, 20%% append, 20%% rename (mostly across folders), "
      "10%% delete; %d folders in %s (%s); %.0f s per step; kernel queue %s events%s\n",
      folders, site.base.c_str(), site.kind.c_str(), options.seconds,
      [] {
        std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
        std::string v;
        f >> v;
        return v;
      }()
          .c_str(),
      options.repetitions > 1
          ? ("; each row the median of " + std::to_string(options.repetitions) + " runs").c_str()
          : "");
  if (std::find(options.tools.begin(), options.tools.end(), "count") != options.tools.end())
    std::printf(
        "kernel events: the bare reader's count with the file monitor's mask; ev/op from its "
        "step at the same rate\n");
  else
    std::printf("kernel events: not counted without the bare reader (count); no cpu us/ev\n");
  std::printf("%-14s %8s %8s %8s %8s %8s %8s %10s %6s %9s %9s %8s %8s\n", "tool", "target/s",
              "rate/s", "ops", "reported", "recov'd", "lost", "reports/s", "ev/op", "cpu us/ev",
              "cpu us/op", "p50 ms", "p99 ms");
  std::map<double, double> eventsPerOp;  // by target rate, from the bare reader's steps
  for (const std::string& tool : options.tools) {
    int shortfalls = 0;
    bool lossSeen = false;
    for (const double rate : options.rates.empty() ? Rates(options.maxRate) : options.rates) {
      std::vector<Result> runs;
      for (int rep = 0; rep < options.repetitions; ++rep) {
        const std::string tag =
            tool + "-" + std::to_string(static_cast<long>(rate)) + "-" + std::to_string(rep);
        const Result one = RunStep(tool, tree, folders, rate, options.seconds, tag, site);
        if (one.ok) runs.push_back(one);
      }
      if (runs.empty()) break;
      const Result r = MedianOf(runs);
      if (tool == "count" && r.overflows == 0 && r.ops > 0) eventsPerOp[rate] = r.counted / r.ops;
      // Without the reader's step at this rate, its nearest one below, or above.
      double perOp = 0;
      if (auto it = eventsPerOp.upper_bound(rate); it != eventsPerOp.begin())
        perOp = std::prev(it)->second;
      else if (!eventsPerOp.empty())
        perOp = eventsPerOp.begin()->second;
      const double events = r.ops * perOp;
      char perEvent[16] = "-", perOpText[16] = "-", ratio[16] = "-";
      if (events > 0) {
        std::snprintf(perEvent, sizeof perEvent, "%.2f", r.cpu / events * 1e6);
        std::snprintf(ratio, sizeof ratio, "%.2f", perOp);
      }
      if (r.ops > 0) std::snprintf(perOpText, sizeof perOpText, "%.2f", r.cpu / r.ops * 1e6);
      std::printf("%-14s %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %10.0f %6s %9s %9s %8.2f %8.2f%s\n",
                  tool.c_str(), rate, r.rate, r.ops, r.reported, r.recovered, r.lost,
                  r.reportsPerSecond, ratio, perEvent, perOpText, r.p50, r.p99,
                  r.overflows > 0 ? ("  (" + std::to_string(static_cast<long>(r.overflows)) +
                                     " overflows, the first " +
                                     std::to_string(r.firstOverflow).substr(0, 4) + " s in)")
                                        .c_str()
                                  : "");
      std::fflush(stdout);
      Summary& s = summary[tool];
      s.top = std::max(s.top, r.reportsPerSecond);
      s.steps[rate] = r;
      // The goals want every step up to their ceiling, losses or not; the
      // ranges end at the first loss.
      lossSeen = lossSeen || r.lost > 0;
      if (lossSeen && rate >= kGoalCeiling * 0.999) break;
      if (!lossSeen) {
        s.lossFree = std::max(s.lossFree, r.rate);
        if (r.p99 < kGoalP99Ms) s.prompt = std::max(s.prompt, r.rate);
      }
      // Short of the target twice in a row: the machine's other work can
      // hold the generator back for one step, but not for two.
      shortfalls = r.rate < 0.9 * rate ? shortfalls + 1 : 0;
      if (shortfalls == 2) {
        std::printf("%-14s the generator cannot go faster\n", "");
        break;
      }
    }
  }
  fs::remove_all(tree);
}

struct Drained {
  double ops = 0, reported = 0, recovered = 0, lost = 0;
  double burstSeconds = 0;  // the generators' time for the burst
  double drainSeconds = 0;  // from the resume to the last report
  double delivered = 0;     // reports (the bare reader: kernel events)
  double cpu = 0;           // seconds, from the resume
  double readerBusy = 0;    // the bench's reader's share of a core while draining
  double overflows = 0;
  bool ok = false;
};

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The tool, ready, is stopped; the burst is made; from the resume, its
// reports are timed to the last one. With `queueEvents`, the kernel's queue
// limit is that while the tool starts: the limit is global and every
// inotify instance keeps the one it started with, so it is put back once the
// tool is ready, and others on the machine (tests that expect an overflow)
// see it raised only meanwhile.
Drained DrainOnce(const std::string& tool, const fs::path& tree, long burst, long queueEvents,
                  const std::string& tag, const Site& site) {
  Drained d;
  Reader reader;
  if (queueEvents > 0) RaiseQueue(queueEvents);
  const Child child = StartTool(tool, tree, site, reader);
  const bool ready = AwaitReady(tool, child, reader);
  PutQueueBack();
  if (!ready) {
    StopTool(child, reader);
    return d;
  }
  const long deliveredBefore = reader.delivered, countedBefore = reader.counted;
  kill(child.pid, SIGSTOP);
  int status = 0;
  waitpid(child.pid, &status, WUNTRACED);
  const auto start = Clock::now();
  const auto perThread = RunGenerators(tree, kFolders, 0, 1e9, burst, tag, site.placement);
  d.burstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  clockid_t readerClock{};
  const bool readerTimed =
      pthread_getcpuclockid(reader.outThread.native_handle(), &readerClock) == 0;
  const double cpuBefore = CpuSeconds(child.pid);
  const double readerBefore = readerTimed ? ThreadCpuSeconds(readerClock) : 0;
  const double resumed = Seconds(Clock::now());
  kill(child.pid, SIGCONT);
  AwaitQuiet(child, reader, tool != "fatrace");
  d.cpu = CpuSeconds(child.pid) - cpuBefore;
  const double readerCpu = readerTimed ? ThreadCpuSeconds(readerClock) - readerBefore : 0;
  StopTool(child, reader);

  Result r;
  r.overflows = static_cast<double>(reader.overflows);
  std::vector<double> latencies;  // from before the stop: not a latency
  Tally(tool, perThread, reader, r, latencies);
  d.ok = true;
  d.ops = r.ops;
  d.reported = r.reported;
  d.recovered = r.recovered;
  d.lost = r.lost;
  d.overflows = r.overflows;
  d.delivered = static_cast<double>(tool == "count" ? reader.counted - countedBefore
                                                    : reader.delivered - deliveredBefore);
  d.drainSeconds = d.delivered > 0 ? reader.lastDelivered - resumed : 0;
  if (d.drainSeconds > 0) d.readerBusy = readerCpu / d.drainSeconds;
  RemoveMade(perThread);
  return d;
}

Drained MedianOf(const std::vector<Drained>& runs) {
  return MedianOf(runs, {&Drained::ops, &Drained::reported, &Drained::recovered, &Drained::lost,
                         &Drained::burstSeconds, &Drained::drainSeconds, &Drained::delivered,
                         &Drained::cpu, &Drained::readerBusy, &Drained::overflows});
}

// The top delivery rate where the generator is not the limit: the kernel's
// queue holds a burst made while the tool is stopped, and the tool then
// drains it as fast as it can.
void RunDrain(const Site& site, const Options& options, Summaries& summary) {
  // The bare reader's mask gives about 2.4 events per operation; the agent's
  // adds openings where a rule wants copies.
  const long was = QueueLimit(), events = 5 * options.burst;
  if (const std::string why = RaiseQueue(events); !why.empty()) {
    std::printf("drain: skipped: %s (the kernel's queue must hold the burst's events)\n",
                why.c_str());
    return;
  }
  // Raised only while each tool starts.
  const bool raise = g_queueRaised;
  PutQueueBack();
  const fs::path tree = MakeTree(site);
  std::printf(
      "drain: %ld operations of the same mix made while each tool is stopped (SIGSTOP), then "
      "timed from its resume (SIGCONT) to its last report; kernel queue %ld events%s%s\n",
      options.burst, std::max(was, events),
      raise ? (" (raised from " + std::to_string(was) + " while each tool starts)").c_str() : "",
      options.repetitions > 1
          ? ("; each row the median of " + std::to_string(options.repetitions) + " runs").c_str()
          : "");
  std::printf(
      "reports: lines delivered (the bare reader: kernel events); ops/s: operations drained per "
      "second; reader: the bench's reader's share of its core while draining\n");
  std::printf("%-14s %8s %8s %8s %8s %8s %9s %8s %10s %9s %9s %7s\n", "tool", "ops", "burst s",
              "reported", "recov'd", "lost", "reports", "drain s", "reports/s", "ops/s",
              "cpu us/ev", "reader");
  double eventsPerOp = 0;  // from the bare reader's drain
  for (const std::string& tool : options.tools) {
    std::vector<Drained> runs;
    for (int rep = 0; rep < options.repetitions; ++rep) {
      const Drained one = DrainOnce(tool, tree, options.burst, raise ? events : 0,
                                    tool + "-burst-" + std::to_string(rep), site);
      if (one.ok) runs.push_back(one);
    }
    if (runs.empty()) continue;
    const Drained d = MedianOf(runs);
    if (tool == "count" && d.overflows == 0 && d.ops > 0) eventsPerOp = d.delivered / d.ops;
    const double rate = d.drainSeconds > 0 ? d.delivered / d.drainSeconds : 0;
    char perEvent[16] = "-";
    if (eventsPerOp > 0 && d.ops > 0)
      std::snprintf(perEvent, sizeof perEvent, "%.2f", d.cpu / (d.ops * eventsPerOp) * 1e6);
    std::printf(
        "%-14s %8.0f %8.2f %8.0f %8.0f %8.0f %9.0f %8.3f %10.0f %9.0f %9s %6.0f%%%s\n",
        tool.c_str(), d.ops, d.burstSeconds, d.reported, d.recovered, d.lost, d.delivered,
        d.drainSeconds, rate, d.drainSeconds > 0 ? d.ops / d.drainSeconds : 0, perEvent,
        d.readerBusy * 100,
        d.overflows > 0
            ? ("  (" + std::to_string(static_cast<long>(d.overflows)) + " overflows)").c_str()
            : "");
    std::fflush(stdout);
    if (d.lost == 0 && d.recovered == 0 && d.overflows == 0) summary[tool].drain = rate;
  }
  fs::remove_all(tree);
}

void PrintSummary(const Site& site, const Options& options, const Summaries& summary) {
  std::printf("%-14s %16s %8s %18s %22s   (%s)\n", "summary", "top reports/s", "from",
              "loss-free ops/s", "p99 < 100 ms ops/s", site.kind.c_str());
  for (const std::string& tool : options.tools) {
    const auto it = summary.find(tool);
    const Summary s = it == summary.end() ? Summary{} : it->second;
    std::printf("%-14s %16.0f %8s %18.0f %22.0f\n", tool.c_str(), std::max(s.top, s.drain),
                s.drain > s.top ? "drain"
                : s.top > 0     ? "paced"
                                : "-",
                s.lossFree, s.prompt);
  }
}

// Reads files at a fixed pace, each opened, read (4 KiB) and closed, as a
// program that reads many files would; as the generators, a stall is not
// made up. Returns the reads made.
long ReadAtRate(const std::vector<std::string>& files, double rate, double seconds, int core) {
  if (core >= 0) PinTo({core});
  char buffer[4096];
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long done = 0;
  for (size_t next = 0;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    const long due = static_cast<long>(std::chrono::duration<double>(now - start).count() * rate);
    if (done >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const long slack = std::max(1L, static_cast<long>(rate / 100));
    long left = std::min(due - done, slack);
    done = due - left;
    for (; left > 0; --left, ++done) {
      const int fd = open(files[next++ % files.size()].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (read(fd, buffer, sizeof buffer) < 0) std::perror("read");
      close(fd);
    }
  }
  return done;
}

struct Quiet {
  double idle = 0, loaded = 0;  // shares of a core
  double ops = 0, reads = 0;    // per second, made elsewhere
  double reports = 0;           // the tool's, while loaded
  bool ok = false;
};

Quiet QuietOnce(const std::string& tool, const fs::path& quiet, const fs::path& tree,
                const std::vector<std::string>& files, const Options& options,
                const std::string& tag, const Site& site) {
  Quiet q;
  Reader reader;
  const Child child = StartTool(tool, quiet, site, reader);
  if (!AwaitReady(tool, child, reader)) {
    StopTool(child, reader);
    return q;
  }
  // Idle first: what the tool spends with nothing happening on the file
  // system but the machine's other work, for the share the load adds.
  double cpu = CpuSeconds(child.pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  q.idle =
      (CpuSeconds(child.pid) - cpu) / std::chrono::duration<double>(Clock::now() - start).count();

  const long linesBefore = reader.lines;
  const Placement& placement = site.placement;
  const int core = placement.pinned ? placement.generatorCores.back() : -1;
  cpu = CpuSeconds(child.pid);
  start = Clock::now();
  long reads = 0;
  std::thread reader2(
      [&] { reads = ReadAtRate(files, options.quietReads, options.seconds, core); });
  const auto perThread =
      RunGenerators(tree, kFolders, options.quietOps, options.seconds, 0, tag, placement);
  reader2.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  q.loaded = (CpuSeconds(child.pid) - cpu) / elapsed;
  q.reports = static_cast<double>(reader.lines - linesBefore);
  StopTool(child, reader);
  for (const auto& ops : perThread) q.ops += static_cast<double>(ops.size());
  q.ops /= elapsed;
  q.reads = static_cast<double>(reads) / elapsed;
  q.ok = true;
  RemoveMade(perThread);
  return q;
}

// Each tool watches a folder where nothing happens while the workload and a
// reader run elsewhere on the same file system: what watching costs where
// the watched folders are not where the work is.
void RunQuiet(const Site& site, const Options& options, Summaries& summary) {
  const fs::path quiet = site.base / "quiet", reads = site.base / "reads";
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      fs::create_directories(quiet / std::to_string(i));
      std::ofstream(quiet / std::to_string(i) / std::to_string(j)) << "quiet\n";
    }
  fs::create_directories(reads);
  std::vector<std::string> files;
  const std::string page(4096, 'r');
  for (int i = 0; i < 1000; ++i) {
    files.push_back((reads / ("r" + std::to_string(i))).string());
    std::ofstream(files.back()) << page;
  }
  const fs::path tree = MakeTree(site);
  std::printf(
      "quiet folder: each tool watches %s (100 files in 10 folders; nothing happens there), "
      "idle for %.0f s, then for %.0f s while %.0f ops/s of the workload's mix (in %s) and %.0f "
      "reads/s (open, read 4 KiB, close; in %s) are made elsewhere on the same file system "
      "(%s); CPU: the tool's own, %% of a core%s\n",
      quiet.c_str(), options.seconds, options.seconds, options.quietOps, tree.c_str(),
      options.quietReads, reads.c_str(), site.kind.c_str(),
      options.repetitions > 1
          ? ("; each row the median of " + std::to_string(options.repetitions) + " runs").c_str()
          : "");
  std::printf("%-14s %11s %11s %9s %9s %9s\n", "tool", "idle %core", "load %core", "ops/s",
              "reads/s", "reports");
  for (const std::string& tool : options.tools) {
    if (tool == "count") continue;
    std::vector<Quiet> runs;
    for (int rep = 0; rep < options.repetitions; ++rep) {
      const Quiet one = QuietOnce(tool, quiet, tree, files, options,
                                  tool + "-quiet-" + std::to_string(rep), site);
      if (one.ok) runs.push_back(one);
    }
    if (runs.empty()) continue;
    const Quiet q =
        MedianOf(runs, {&Quiet::idle, &Quiet::loaded, &Quiet::ops, &Quiet::reads, &Quiet::reports});
    std::printf("%-14s %11.2f %11.2f %9.0f %9.0f %9.0f\n", tool.c_str(), q.idle * 100,
                q.loaded * 100, q.ops, q.reads, q.reports);
    std::fflush(stdout);
    summary[tool].quietCpu = q.loaded;
  }
  fs::remove_all(tree);
  fs::remove_all(quiet);
  fs::remove_all(reads);
}

struct Armed {
  double seconds = 0;
  long peakKb = 0;
  bool ok = false;
};

Armed ArmOnce(const std::string& tool, const fs::path& tree, const Site& site) {
  Armed a;
  Reader reader;
  const auto start = Clock::now();
  const Child child = StartTool(tool, tree, site, reader);
  a.ok = AwaitReady(tool, child, reader);
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  a.peakKb = PeakRssKb(child.pid);
  StopTool(child, reader);
  return a;
}

void RunArm(const Site& site, const Options& options, Summaries& summary) {
  const int perFolder = options.armPerFolder, total = 100 * perFolder;
  const fs::path folders = site.base / "folders", files = site.base / "files";
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < perFolder; ++j)
      fs::create_directories(folders / std::to_string(i) / std::to_string(j));
  for (int i = 0; i < 100; ++i) {
    const fs::path folder = files / std::to_string(i);
    fs::create_directories(folder);
    for (int j = 0; j < perFolder; ++j) {
      const int fd =
          open((folder / std::to_string(j)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
  std::printf("arming the watches (%s, %s), ready as each tool says%s:\n", site.base.c_str(),
              site.kind.c_str(),
              options.repetitions > 1
                  ? ("; the median of " + std::to_string(options.repetitions) + " runs").c_str()
                  : "");
  std::printf("%-14s %14s %14s %14s %14s\n", "tool", "folders arm s", "peak RSS MiB", "files arm s",
              "peak RSS MiB");
  std::map<std::string, std::pair<double, double>> peaks;  // KiB: folders, files
  // Once untimed: the first tool would find the trees' folders less cached.
  ArmOnce("count", folders, site);
  ArmOnce("count", files, site);
  for (const std::string& tool : options.tools) {
    Armed medians[2];
    for (int which = 0; which < 2; ++which) {
      std::vector<double> seconds, peak;
      for (int rep = 0; rep < options.repetitions; ++rep) {
        const Armed a = ArmOnce(tool, which == 0 ? folders : files, site);
        if (!a.ok) continue;
        seconds.push_back(a.seconds);
        peak.push_back(static_cast<double>(a.peakKb));
      }
      medians[which] = {Median(seconds), static_cast<long>(Median(peak)), !seconds.empty()};
    }
    peaks[tool] = {static_cast<double>(medians[0].peakKb), static_cast<double>(medians[1].peakKb)};
    if (medians[0].ok) {
      summary[tool].armSeconds = medians[0].seconds;
      summary[tool].armPeakKb = static_cast<double>(medians[0].peakKb);
    }
    std::printf("%-14s %14.3f %14.1f %14.3f %14.1f\n", tool.c_str(), medians[0].seconds,
                static_cast<double>(medians[0].peakKb) / 1024, medians[1].seconds,
                static_cast<double>(medians[1].peakKb) / 1024);
    std::fflush(stdout);
  }
  std::printf("(folders: %d in 100 folders; files: %d in 100 folders)\n", total + 100, total);
  if (peaks.count("count")) {
    for (const char* tool : {"filemon", "fomon", "fomon-inotify", "fomon-json", "fomon-state"}) {
      if (!peaks.count(tool)) continue;
      const auto& [folderKb, fileKb] = peaks[tool];
      std::printf("memory of %s over the bare reader: %.0f B per folder, %.0f B per known file\n",
                  tool, (folderKb - peaks["count"].first) * 1024 / (total + 100),
                  (fileKb - peaks["count"].second) * 1024 / total);
    }
  }
  fs::remove_all(folders);
  fs::remove_all(files);
}

// A figure and its goal: "2.91 met", "5.02 ref" (the figure others are
// judged against), "-" where it was not measured.
std::string Judged(double value, const char* format, int met) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return std::string(text) + (met > 0 ? " met" : met == 0 ? " MISSED" : " ref");
}

std::string RateName(double rate) {
  return rate >= 1000 ? std::to_string(static_cast<long>(rate / 1000)) + "k"
                      : std::to_string(static_cast<long>(rate));
}

// The goals, per tool, with each figure and whether it met its goal.
void PrintGoals(const Site& site, const Options& options, const Summaries& summary) {
  const auto reference = summary.find("inotifywait");
  const Summary* peer = reference == summary.end() ? nullptr : &reference->second;
  std::printf(
      "\ngoals (%s): CPU per operation at most inotifywait's at each rate; nothing lost and p99 "
      "under %.0f ms at every paced step up to %s ops/s; beside the quiet folder at most %.0f%% "
      "of a core; arming 100,000 folders at most inotifywait's peak RSS\n",
      site.kind.c_str(), kGoalP99Ms, RateName(kGoalCeiling).c_str(), kGoalQuietCpu * 100);
  std::printf("%-14s", "tool");
  for (const double rate : kGoalRates) std::printf(" %14s", ("us/op " + RateName(rate)).c_str());
  std::printf(" %18s %16s %14s %8s %14s\n", ("lost to " + RateName(kGoalCeiling)).c_str(),
              "p99 max ms", "quiet %core", "arm s", "arm MiB");
  bool short_ = false;
  for (const std::string& tool : options.tools) {
    if (tool == "count") continue;
    const auto it = summary.find(tool);
    if (it == summary.end()) continue;
    const Summary& s = it->second;
    const bool isPeer = tool == "inotifywait";
    std::printf("%-14s", tool.c_str());
    for (const double rate : kGoalRates) {
      const auto step = s.steps.find(rate);
      std::string cell = "-";
      if (step != s.steps.end() && step->second.ops > 0) {
        const double perOp = step->second.cpu / step->second.ops * 1e6;
        int met = -1;
        if (!isPeer && peer) {
          const auto theirs = peer->steps.find(rate);
          met = theirs == peer->steps.end() || theirs->second.ops <= 0
                    ? -1
                    : perOp <= theirs->second.cpu / theirs->second.ops * 1e6;
        }
        cell = Judged(perOp, "%.2f", met);
        if (met < 0 && !isPeer) cell = cell.substr(0, cell.size() - 4) + " ?";
        if (step->second.rate < 0.9 * rate) {
          cell += "*";
          short_ = true;
        }
      }
      std::printf(" %14s", cell.c_str());
    }
    // Every step up to the ceiling must have run, and passed.
    double lost = 0, p99 = 0;
    bool all = true;
    for (const double rate : Rates(kGoalCeiling)) {
      const auto step = s.steps.find(rate);
      if (step == s.steps.end()) {
        all = false;
        continue;
      }
      lost += step->second.lost;
      p99 = std::max(p99, step->second.p99);
    }
    const bool measured = !s.steps.empty();
    const bool reached = all;
    // Short of the ceiling: the figures, not judged.
    char lostCell[32] = "-", p99Cell[32] = "-";
    if (measured && reached) {
      std::snprintf(lostCell, sizeof lostCell, "%s", Judged(lost, "%.0f", lost == 0).c_str());
      std::snprintf(p99Cell, sizeof p99Cell, "%s", Judged(p99, "%.1f", p99 < kGoalP99Ms).c_str());
    } else if (measured) {
      std::snprintf(lostCell, sizeof lostCell, "%.0f short", lost);
      std::snprintf(p99Cell, sizeof p99Cell, "%.1f short", p99);
    }
    std::printf(" %18s %16s %14s", lostCell, p99Cell,
                Judged(s.quietCpu * 100, "%.2f", s.quietCpu <= kGoalQuietCpu).c_str());
    char seconds[16] = "-";
    if (s.armSeconds >= 0) std::snprintf(seconds, sizeof seconds, "%.2f", s.armSeconds);
    const int rssMet = isPeer || !peer || peer->armPeakKb < 0 ? -1 : s.armPeakKb <= peer->armPeakKb;
    std::string rss = Judged(s.armPeakKb < 0 ? -1 : s.armPeakKb / 1024, "%.1f", rssMet);
    if (rssMet < 0 && !isPeer && s.armPeakKb >= 0) rss = rss.substr(0, rss.size() - 4) + " ?";
    std::printf(" %8s %14s\n", seconds, rss.c_str());
  }
  std::printf(
      "(ref: inotifywait's, the figure the others are judged against; ?: no figure of "
      "inotifywait's to judge by; short: not every step up to %s ops/s ran, not judged%s)\n",
      RateName(kGoalCeiling).c_str(),
      short_ ? "; *: the generators made less than 90% of the step's rate" : "");
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= list.size();) {
    const size_t colon = std::min(list.find(':', at), list.size());
    if (access((list.substr(at, colon - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
  const double before = OwnCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdle));
  const double idle = (OwnCpuSeconds() - before) / kIdle;
  const auto stopping = Clock::now();
  monitor->StopAndWait();
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  std::printf("%d absent rule folders: start %.3f s, idle CPU %.2f%% of a core, stop %.3f s\n",
              rules, startSeconds, idle * 100, stopSeconds);
  fs::remove_all(base);
  return 0;
}

std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) parts.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

constexpr const char* kUsage =
    "usage: file_monitor_bench [--seconds S] [--max-rate R] [--tools count,fomon,fomon-inotify,"
    "fomon-json,fomon-state,fomon-hash,filemon,inotifywait,fatrace]\n"
    "                          [--rates R,R] [--repetitions N] [--generators N] [--burst N]\n"
    "                          [--quick]\n"
    "                          [--steps-only] [--drain-only] [--quiet-only] [--arm-only]\n"
    "       file_monitor_bench [SECONDS_PER_STEP [MAX_RATE [TOOL,...]]]\n"
    "       file_monitor_bench --absent [RULES]\n"
    "FOMON_BENCH_DIR names the one folder to measure in (default: /tmp and /dev/shm)\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--watch") OurMonitor(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--count") CountingReader(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--absent")
    return AbsentRoots(argc > 2 ? std::stoi(argv[2]) : 1000);

  Options options;
  int positional = 0;
  bool only = false;  // the first --*-only clears the other parts
  const auto keepOnly = [&](bool Options::*part) {
    if (!only) options.steps = options.drain = options.quiet = options.arm = false;
    only = true;
    options.*part = true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    try {
      if (arg == "--seconds" && hasValue) {
        options.seconds = std::stod(argv[++i]);
      } else if (arg == "--max-rate" && hasValue) {
        options.maxRate = std::stod(argv[++i]);
      } else if (arg == "--rates" && hasValue) {
        options.rates.clear();
        for (const std::string& rate : SplitCommas(argv[++i]))
          options.rates.push_back(std::stod(rate));
      } else if (arg == "--tools" && hasValue) {
        options.tools = SplitCommas(argv[++i]);
      } else if (arg == "--repetitions" && hasValue) {
        options.repetitions = std::max(1, std::stoi(argv[++i]));
      } else if (arg == "--generators" && hasValue) {
        options.generators = std::max(1, std::stoi(argv[++i]));
      } else if (arg == "--burst" && hasValue) {
        options.burst = std::max(0L, std::stol(argv[++i]));
      } else if (arg == "--quick") {
        options.seconds = 1;
        options.maxRate = 20000;
        options.armPerFolder = 100;
        options.burst = 20000;
      } else if (arg == "--steps-only") {
        keepOnly(&Options::steps);
      } else if (arg == "--drain-only") {
        keepOnly(&Options::drain);
      } else if (arg == "--quiet-only") {
        keepOnly(&Options::quiet);
      } else if (arg == "--arm-only") {
        keepOnly(&Options::arm);
      } else if (arg[0] != '-' && positional == 0) {
        options.seconds = std::stod(arg), ++positional;
      } else if (arg[0] != '-' && positional == 1) {
        options.maxRate = std::stod(arg), ++positional;
      } else if (arg[0] != '-' && positional == 2) {
        options.tools = SplitCommas(arg), ++positional;
      } else {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "file_monitor_bench: not a number: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (options.burst == 0) options.drain = false;
  // fomon is now the agent as deployed as root, which joins fanotify's
  // actors onto inotify's operations: the name of old runs is it.
  for (std::string& tool : options.tools)
    if (tool == "fomon-fanotify") {
      std::printf("fomon-fanotify: now fomon, the agent as deployed as root\n");
      tool = "fomon";
    }
  {
    std::unordered_set<std::string> seen;
    std::erase_if(options.tools, [&](const std::string& t) { return !seen.insert(t).second; });
  }
  if (geteuid() != 0) {
    if (std::count(options.tools.begin(), options.tools.end(), "fomon"))
      std::printf(
          "fomon: not root: its \"watcher\": \"auto\" watches with inotify alone, as "
          "fomon-inotify does\n");
    if (std::erase(options.tools, "fatrace"))
      std::printf("fatrace left out: fanotify needs root (CAP_SYS_ADMIN)\n");
  }
  for (const std::string& tool : options.tools)
    if (tool != "count" && !IsAgent(tool) && tool != "filemon" && tool != "inotifywait" &&
        tool != "fatrace") {
      std::fprintf(stderr, "file_monitor_bench: unknown tool %s\n%s", tool.c_str(), kUsage);
      return 2;
    }
  // The bare reader first: its steps give the kernel events per operation.
  std::stable_partition(options.tools.begin(), options.tools.end(),
                        [](const std::string& t) { return t == "count"; });

  Site site;
  site.self = self;
  site.fomon = (fs::path(self).parent_path() / "fomon").string();
  std::vector<std::string> tools;
  for (const std::string& tool : options.tools) {
    if (IsAgent(tool) && access(site.fomon.c_str(), X_OK) != 0) {
      std::printf("fomon: %s is not there (build the agent beside the bench); left out\n",
                  site.fomon.c_str());
      continue;
    }
    if (tool == "inotifywait" && !OnPath("inotifywait")) {
      std::printf("inotifywait: not on PATH (Debian's inotify-tools); left out\n");
      continue;
    }
    if (tool == "fatrace" && !OnPath("fatrace")) {
      std::printf("fatrace: not on PATH (Debian's fatrace, in /usr/sbin); left out\n");
      continue;
    }
    tools.push_back(tool);
  }
  options.tools = tools;

  site.placement = Place(options.generators);
  const Placement& placement = site.placement;
  if (placement.pinned) {
    PinTo(placement.readerCores);  // this program's readers; generators pin themselves
    const size_t cores = placement.generatorCores.size();
    std::printf(
        "placement: %d generator threads on cores %s%s; every watcher tool on cores %s (the "
        "agent's watcher, JSON Lines and store threads share them); the bench's readers on core "
        "%s\n",
        placement.generators, CoreList(placement.generatorCores).c_str(),
        static_cast<size_t>(placement.generators) > cores
            ? (" (" + std::to_string(cores) + " cores: they share them)").c_str()
            : "",
        CoreList(placement.watcherCores).c_str(), CoreList(placement.readerCores).c_str());
  } else {
    std::printf(
        "placement: %d generator threads; too few cores to separate generators and watcher; not "
        "pinned\n",
        placement.generators);
  }
  // The drain raises the kernel's queue limit and stops a tool: both are
  // undone however the bench ends.
  std::atexit(PutQueueBack);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, OnSignal);

  // FOMON_BENCH_DIR chooses the file system; by default the disk and tmpfs.
  const char* where = std::getenv("FOMON_BENCH_DIR");
  std::vector<std::string> places;
  if (where && *where)
    places = {where};
  else
    places = {"/tmp", "/dev/shm"};
  for (const std::string& place : places) {
    // A lower-case name: the module lower-cases the rule's folder.
    site.base = fs::path(place) / ("fomon-bench-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(site.base, ec);
    if (!fs::create_directories(site.base, ec)) {
      std::printf("%s: cannot make the bench's folder: %s\n", site.base.c_str(),
                  ec.message().c_str());
      continue;
    }
    site.kind = FileSystemKind(site.base);
    std::printf("\n== %s (%s) ==\n", place.c_str(), site.kind.c_str());
    Summaries summary;
    if (options.steps) RunSteps(site, options, summary);
    if (options.drain) RunDrain(site, options, summary);
    if (options.steps || options.drain) PrintSummary(site, options, summary);
    if (options.quiet) RunQuiet(site, options, summary);
    if (options.arm) RunArm(site, options, summary);
    PrintGoals(site, options, summary);
    fs::remove_all(site.base, ec);
  }
  return 0;
}
