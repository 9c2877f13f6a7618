/*
 * Keeps a table of processes by pid, filled by exec events and, for a pid not in it, by what /proc
 * still shows when a file event asks. Each entry carries the counter position at which its pid
 * would be given again, and is dropped once the counter gets there. That test is only as fresh as
 * the last counter reading, so the counter is read before the events of a batch are handled.
 */
#include "filemon/linux/ProcessTable.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

constexpr size_t kMostArgumentBytes = 4096;
constexpr size_t kPruneAbove = 4096;  // entries, before the gone are let go of

std::string ProcPath(int32_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

class ProcFiles final : public ProcessSource {
 public:
  std::optional<Status> StatusOf(int32_t pid) override {
    std::ifstream in(ProcPath(pid, "status"));
    Status status;
    bool ppid = false, uid = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "PPid:") ppid = static_cast<bool>(fields >> status.ppid);
      if (key == "Uid:") uid = static_cast<bool>(fields >> status.uid);  // the real one first
    }
    // Both fields or nothing: a process that goes away mid-read must not leave a zero that reads
    // as root.
    if (!ppid || !uid) return std::nullopt;
    return status;
  }
  std::optional<std::string> ProgramOf(int32_t pid) override {
    char path[PATH_MAX];
    const ssize_t length = readlink(ProcPath(pid, "exe").c_str(), path, sizeof path);
    // readlink cuts a long path without saying so and adds no terminator; a full buffer may be a
    // cut path, so it counts as unknown.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::nullopt;
    return std::string(path, static_cast<size_t>(length));
  }
  std::optional<std::string> ArgumentsOf(int32_t pid) override {
    std::ifstream in(ProcPath(pid, "cmdline"), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMostArgumentBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to what was read, at most 4096 bytes; the kernel ends each argument with a NUL, so the
    // last ones go and the inner ones become spaces.
    text.resize(static_cast<size_t>(in.gcount()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
      if (c == '\0') c = ' ';
    return text;
  }
  std::optional<int32_t> LastPid() override {
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    int32_t last = 0;
    if (!(in >> last)) return std::nullopt;
    return last;
  }
  int32_t PidMax() override {
    std::ifstream in("/proc/sys/kernel/pid_max");
    int32_t most = 0;
    // Never zero or less: Position multiplies the turns by this, and with zero a wrap would not
    // move it on.
    return in >> most && most > 0 ? most : 4194304;
  }
};

}  // namespace

ProcessSource& SystemProcesses() {
  static ProcFiles files;
  return files;
}

uint64_t ProcessTable::Position() const {
  return m_turns * m_pidMax + static_cast<uint64_t>(m_last);
}

// With a pid_max of 32768, no turns yet and 500 given last, pid 600 comes at 600, but pid 480 only
// in the next turn, at 33248. The last pid itself counts as already given.
uint64_t ProcessTable::NextGiving(int32_t pid) const {
  const uint64_t inTurn = m_turns * m_pidMax + static_cast<uint64_t>(pid);
  return pid > m_last ? inTurn : inTurn + m_pidMax;
}

void ProcessTable::CounterNow() {
  const auto last = m_source.LastPid();
  // An unreadable counter leaves the position as it was.
  if (!last) return;
  if (*last < m_last) ++m_turns;  // it wrapped past pid_max
  m_last = *last;
  if (m_known.size() > kPruneAbove) Prune();
}

void ProcessTable::Prune() {
  const uint64_t now = Position();
  for (auto it = m_known.begin(); it != m_known.end();)
    it = it->second.reusedAt <= now ? m_known.erase(it) : std::next(it);
}

ProcessTable::Known ProcessTable::Learn(int32_t pid) {
  Known known;
  known.actor.pid = pid;
  if (const auto status = m_source.StatusOf(pid)) {
    known.actor.ppid = status->ppid;
    known.actor.uid = status->uid;
  }
  known.reusedAt = NextGiving(pid);
  return known;
}

void ProcessTable::Executed(int32_t pid, const std::string& program,
                            const std::optional<std::string>& loader) {
  const auto it = m_known.find(pid);
  // The loader's event is swallowed once. Clearing the name lets a later direct run of the loader
  // by this pid count as a program of its own.
  if (it != m_known.end() && it->second.reusedAt > Position() && !it->second.loader.empty() &&
      it->second.loader == program) {
    it->second.loader.clear();
    return;
  }
  // What /proc says of its arguments now may still be the old program's:
  // they are asked for at its first file event.
  Known known = Learn(pid);
  known.actor.exe = program;
  known.loader = loader.value_or("");
  // Replaces the whole entry, so `argued` is false again and the new program's arguments get asked
  // for.
  m_known[pid] = std::move(known);
}

std::optional<Actor> ProcessTable::Who(int32_t pid) {
  auto it = m_known.find(pid);
  // Checked before the entry is used, since pruning waits for a large table and may not have
  // dropped it yet.
  if (it != m_known.end() && it->second.reusedAt <= Position()) {
    m_known.erase(it);
    it = m_known.end();
  }
  if (it == m_known.end()) {
    // Forked without an exec since it was seen, or before the table began:
    // named only while it lives.
    const auto program = m_source.ProgramOf(pid);
    if (!program) return std::nullopt;
    Known known = Learn(pid);
    if (!known.actor.uid) return std::nullopt;  // gone meanwhile
    known.actor.exe = *program;
    it = m_known.emplace(pid, std::move(known)).first;
  }
  Known& known = it->second;
  if (!known.argued) {
    // Set whatever the answer: a process already gone keeps an empty command line and is not asked
    // about at each event.
    known.argued = true;
    known.actor.cmdline = m_source.ArgumentsOf(pid).value_or("");
  }
  return known.actor;
}
