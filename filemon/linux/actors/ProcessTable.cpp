#include "filemon/linux/actors/ProcessTable.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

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
    if (!ppid || !uid) return std::nullopt;
    return status;
  }
  std::optional<std::string> ProgramOf(int32_t pid) override {
    char path[PATH_MAX];
    const ssize_t length = readlink(ProcPath(pid, "exe").c_str(), path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::nullopt;
    return std::string(path, static_cast<size_t>(length));
  }
  std::optional<std::string> ArgumentsOf(int32_t pid) override {
    std::ifstream in(ProcPath(pid, "cmdline"), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMostArgumentBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
      if (c == '\0') c = ' ';
    return text;
  }
  // Asked before each read of events: one read of a descriptor kept open.
  std::optional<int32_t> LastPid() override {
    std::lock_guard lock(m_counterMutex);
    if (m_counter < 0) m_counter = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    char text[16];
    const ssize_t length = m_counter < 0 ? -1 : pread(m_counter, text, sizeof text - 1, 0);
    if (length <= 0) return std::nullopt;
    text[length] = '\0';
    char* end = nullptr;
    const long last = std::strtol(text, &end, 10);
    if (end == text || last < 0 || last > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(last);
  }
  int32_t PidMax() override {
    std::ifstream in("/proc/sys/kernel/pid_max");
    int32_t most = 0;
    return in >> most && most > 0 ? most : 4194304;
  }
  bool Exists(int32_t pid) override { return kill(pid, 0) == 0 || errno != ESRCH; }
  std::optional<std::string> UserName(uint32_t uid) override {
    passwd entry{}, *found = nullptr;
    char text[4096];
    if (getpwuid_r(uid, &entry, text, sizeof text, &found) != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
  }

 private:
  std::mutex m_counterMutex;  // the tables of several watchers share the source
  int m_counter = -1;
};

}  // namespace

ProcessSource& SystemProcesses() {
  static ProcFiles files;
  return files;
}

uint64_t ProcessTable::Position() const {
  return m_turns * m_pidMax + static_cast<uint64_t>(m_last);
}

uint64_t ProcessTable::NextGiving(int32_t pid) const {
  const uint64_t inTurn = m_turns * m_pidMax + static_cast<uint64_t>(pid);
  return pid > m_last ? inTurn : inTurn + m_pidMax;
}

void ProcessTable::BatchRead() {
  ++m_batch;
  // A process that exited during batch b queued its last file events
  // before; the reads of b and b+1 hold them, and they are handled by the
  // end of b+2.
  while (!m_exited.empty()) {
    const auto it = m_known.find(m_exited.front());
    if (it != m_known.end() && it->second.exitedAt && it->second.exitedAt + 3 > m_batch) break;
    if (it != m_known.end() && it->second.exitedAt) m_known.erase(it);
    m_exited.pop_front();
  }
  if (m_batch % kSweepEvery == 0) Sweep();
  CounterNow();
}

void ProcessTable::CounterNow() {
  const auto last = m_source.LastPid();
  if (!last) return;
  if (*last < m_last) ++m_turns;  // it wrapped past pid_max
  m_last = *last;
  if (m_known.size() > kPruneAbove) Prune();
}

void ProcessTable::Exited(int32_t pid) {
  const auto it = m_known.find(pid);
  if (it == m_known.end() || it->second.exitedAt) return;
  it->second.exitedAt = m_batch;
  m_exited.push_back(pid);
}

// Exits the kernel dropped, or does not tell (in another pid namespace):
// a process found gone is let go of as one that exited now.
void ProcessTable::Sweep() {
  std::vector<int32_t> gone;
  for (const auto& [pid, known] : m_known)
    if (!known.exitedAt && !m_source.Exists(pid)) gone.push_back(pid);
  for (const int32_t pid : gone) Exited(pid);
}

void ProcessTable::Prune() {
  const uint64_t now = Position();
  for (auto it = m_known.begin(); it != m_known.end();)
    it = it->second.reusedAt <= now ? m_known.erase(it) : std::next(it);
}

ProcessTable::Known* ProcessTable::Valid(int32_t pid) {
  const auto it = m_known.find(pid);
  if (it == m_known.end()) return nullptr;
  if (it->second.reusedAt <= Position()) {
    m_known.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::string ProcessTable::UserOf(uint32_t uid) {
  const auto it = m_users.find(uid);
  if (it != m_users.end()) return it->second;
  return m_users[uid] = m_source.UserName(uid).value_or("");
}

Actor ProcessTable::Learn(int32_t pid) {
  Actor actor;
  actor.pid = pid;
  if (const auto status = m_source.StatusOf(pid)) {
    actor.ppid = status->ppid;
    actor.uid = status->uid;
  }
  return actor;
}

ProcessTable::Known& ProcessTable::Enter(int32_t pid, Known known, Actor actor) {
  known.actor = std::make_shared<const Actor>(std::move(actor));
  known.reusedAt = NextGiving(pid);
  return m_known[pid] = std::move(known);
}

void ProcessTable::Forked(int32_t parent, int32_t child) {
  // The counter has given `child` by now: read it, or the entry would seem
  // given again at once.
  CounterNow();
  Actor actor;
  actor.pid = child;
  actor.ppid = parent;
  Known known;
  // The parent as it is now, at the fork, where it still runs: the table
  // may not have read its latest exec yet.
  const auto status = m_source.StatusOf(parent);
  const auto program = status ? m_source.ProgramOf(parent) : std::nullopt;
  if (program) {
    actor.uid = status->uid;
    actor.exe = *program;
    actor.cmdline = m_source.ArgumentsOf(parent).value_or("");
  } else if (const Known* from = Valid(parent)) {
    actor.uid = from->actor->uid;
    if (!from->seen.empty()) {
      // Gone now; it had begun a program, read as it began.
      const Seen& latest = from->seen.back();
      actor.exe = latest.exe;
      actor.cmdline = latest.arguments;
      if (latest.status) actor.uid = latest.status->uid;
    } else if (from->unmatched > 0) {
      // It began a program unseen, whose exec event is still to be read:
      // the child's program is known once it is (see Who).
      known.inheritFrom = parent;
    } else {
      actor.exe = from->actor->exe;
      actor.cmdline = from->actor->cmdline;
    }
  }
  known.argued = true;  // a fork runs with its parent's arguments
  Enter(child, std::move(known), std::move(actor));
}

void ProcessTable::ExecSeen(int32_t pid) {
  Known* known = Valid(pid);
  if (!known) {
    CounterNow();
    known = &Enter(pid, Known{}, Learn(pid));
  }
  ++known->unmatched;
  Seen seen;
  seen.exe = m_source.ProgramOf(pid).value_or("");
  if (seen.exe.empty()) return;  // gone already: its exec event alone names it
  seen.arguments = m_source.ArgumentsOf(pid).value_or("");
  seen.status = m_source.StatusOf(pid);
  // It may have begun another program meanwhile, whose arguments these are.
  if (m_source.ProgramOf(pid) != seen.exe) return;
  known->seen.push_back(std::move(seen));
  if (known->seen.size() > 8) known->seen.pop_front();  // execs whose events never came
}

void ProcessTable::UserChanged(int32_t pid, uint32_t uid) {
  Known* known = Valid(pid);
  if (!known) return;  // asked for when it is first met
  for (Seen& seen : known->seen)
    if (seen.status) seen.status->uid = uid;
  auto actor = std::make_shared<Actor>(*known->actor);
  actor->uid = uid;
  actor->user.clear();
  known->named = false;
  known->actor = std::move(actor);
}

void ProcessTable::Executed(int32_t pid, const std::string& program,
                            const std::optional<std::string>& loader) {
  Known* was = Valid(pid);
  if (was && !was->loader.empty() && was->loader == program) {
    was->loader.clear();
    return;
  }
  // What /proc says of its arguments now may still be the old program's:
  // they are taken from what the process events read once the program
  // ran, or asked for at its first file event.
  Known known;
  Actor actor = Learn(pid);
  if (was) {
    if (!actor.ppid) actor.ppid = was->actor->ppid;
    if (!actor.uid) actor.uid = was->actor->uid;
    known.seen = std::move(was->seen);
    // A script's exec tells its interpreter's too: one exec, two events.
    known.unmatched = std::max(was->unmatched - 1, 0);
  }
  // What was read of this program as it began: earlier entries are execs
  // whose events did not come; none matches a script, whose process runs
  // its interpreter.
  const auto match = std::find_if(known.seen.begin(), known.seen.end(),
                                  [&](const Seen& seen) { return seen.exe == program; });
  if (match != known.seen.end()) {
    known.seen.erase(known.seen.begin(), match);
    const Seen& seen = known.seen.front();
    actor.cmdline = seen.arguments;
    if (seen.status) {
      actor.ppid = seen.status->ppid;
      actor.uid = seen.status->uid;
    }
    known.argued = true;
    known.seen.pop_front();
  }
  actor.exe = program;
  known.loader = loader.value_or("");
  Enter(pid, std::move(known), std::move(actor));
}

void ProcessTable::Inherit(Known& child) {
  const Known* parent = Valid(child.inheritFrom);
  if (!parent) {
    child.inheritFrom = 0;  // gone unseen: its program stays unknown
    return;
  }
  if (parent->unmatched > 0) return;  // its exec event is not read yet
  auto actor = std::make_shared<Actor>(*child.actor);
  actor->exe = parent->actor->exe;
  actor->cmdline = parent->actor->cmdline;
  if (!actor->uid) actor->uid = parent->actor->uid;
  child.actor = std::move(actor);
  child.inheritFrom = 0;
  child.named = false;
}

std::shared_ptr<const Actor> ProcessTable::Who(int32_t pid) {
  Known* known = Valid(pid);
  if (known && known->inheritFrom) Inherit(*known);
  if (!known) {
    // Forked without an exec since it was seen, or before the table began:
    // named only while it lives. A program the agent may not read (another
    // user's, without CAP_SYS_PTRACE) is left out, not the process.
    Actor actor = Learn(pid);
    if (!actor.uid) return nullptr;  // gone
    const auto program = m_source.ProgramOf(pid);
    if (!program && !m_source.Exists(pid)) return nullptr;
    if (!program) m_programUnread = true;
    actor.exe = program.value_or("");
    known = &Enter(pid, Known{}, std::move(actor));
  }
  if (known->argued && known->named) return known->actor;
  auto actor = std::make_shared<Actor>(*known->actor);
  if (!known->argued) {
    known->argued = true;
    // Only while it still runs the program it is known by.
    if (m_source.ProgramOf(pid) == actor->exe)
      actor->cmdline = m_source.ArgumentsOf(pid).value_or("");
  }
  if (actor->uid) actor->user = UserOf(*actor->uid);
  known->named = true;
  known->actor = actor;
  return actor;
}
