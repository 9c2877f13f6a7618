// Who acted: the programs processes run, learnt from the kernel's events as
// they are read, so that a process that has exited by the time its file
// events are read is still named. The file events' exec events give the
// program, in order with what the process did; the process events (forks,
// execs, changes of user) give parent, user and arguments while the process
// is new. Never a wrong process: a pid is given again only once the
// system's pid counter has wrapped past it, and an entry whose pid the
// counter has passed again is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "filemon/EventMarks.h"

// What /proc says; a seam for the tests.
//
// What the table keeps of a process ends with it: once it has exited (its
// exit event, or a sweep that finds it gone, for exits the kernel dropped
// or does not tell, as in another pid namespace) and the file events it
// queued before have been read.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // The parent and real user of a live process; nothing once it is gone.
  struct Status {
    int32_t ppid = 0;
    uint32_t uid = 0;
  };
  virtual std::optional<Status> StatusOf(int32_t pid) = 0;
  virtual std::optional<std::string> ProgramOf(int32_t pid) = 0;
  virtual std::optional<std::string> ArgumentsOf(int32_t pid) = 0;
  // The last pid the system gave, and the highest it gives.
  virtual std::optional<int32_t> LastPid() = 0;
  virtual int32_t PidMax() = 0;
  virtual std::optional<std::string> UserName(uint32_t uid) = 0;
  // Whether a process has that pid now.
  virtual bool Exists(int32_t pid) = 0;
};

// The real /proc and user database.
ProcessSource& SystemProcesses();

// Not safe to share between threads: its owner locks.
class ProcessTable {
 public:
  explicit ProcessTable(ProcessSource& source)
      : m_source(source), m_pidMax(static_cast<uint64_t>(source.PidMax())) {}

  // At each batch of file events read, before they are handled: the
  // processes that exited before the batch before the last one are let go
  // of, and the pid counter read (CounterNow).
  void BatchRead();
  // At least this often the table looks which of its processes are gone.
  static constexpr uint32_t kSweepEvery = 64;  // batches
  // The pid counter as it is now. A pid given again since an event was read
  // is dropped with its entry: never credited to the wrong process.
  void CounterNow();

  // From the process events, as they come.
  // `child` was forked by `parent`: it runs its parent's program, as its
  // parent's user, until it executes another.
  void Forked(int32_t parent, int32_t child);
  // `pid` began a new program: its arguments and user are read now, while
  // it is new, for the exec event of that program.
  void ExecSeen(int32_t pid);
  void UserChanged(int32_t pid, uint32_t uid);
  // `pid` has exited: its entry stays until the file events it queued
  // before have been read (two batches on).
  void Exited(int32_t pid);

  // From the file events, in order with them.
  // `pid` opened `program` for execution (an exec event), whose loader is
  // `loader` (see ElfInterpreter), both as the system resolves them: as
  // exec events name files. The loader's own exec event, which follows, is
  // no new program.
  void Executed(int32_t pid, const std::string& program, const std::optional<std::string>& loader);
  // Who `pid` is, for an event just read: from its exec or fork, or from
  // /proc while it lives; null once it is gone unseen.
  std::shared_ptr<const Actor> Who(int32_t pid);

  size_t Size() const { return m_known.size(); }
  // Whether a live process's program could not be read (said once by the
  // owner), and no longer.
  bool TakeProgramUnread() { return std::exchange(m_programUnread, false); }

 private:
  // What the process events read of a new program, for its exec event.
  struct Seen {
    std::string exe, arguments;
    std::optional<ProcessSource::Status> status;
  };
  struct Known {
    std::shared_ptr<const Actor> actor;
    std::string loader;       // the exec event still to come, of the loader
    uint64_t reusedAt = 0;    // where the counter gives its pid again
    bool argued = false;      // its arguments are known, or were asked for
    bool named = false;       // its user's name was looked up
    std::deque<Seen> seen;    // oldest first
    int unmatched = 0;        // execs the process events told, whose exec events are not read
    int32_t inheritFrom = 0;  // a fork whose parent's program is still to be read
    uint64_t exitedAt = 0;    // the batch during which it exited, plus one; 0: not known to
  };
  // The counter as one number that only grows: turns past pid_max, and the
  // last pid given in this turn.
  uint64_t Position() const;
  // Where the counter, from now, next gives `pid`.
  uint64_t NextGiving(int32_t pid) const;
  // The entry of `pid`, when it still names the process with that pid.
  Known* Valid(int32_t pid);
  // What /proc says of `pid`'s parent and user while it lives.
  Actor Learn(int32_t pid);
  // `known`, with `actor`, is what the table holds of `pid` from now on.
  Known& Enter(int32_t pid, Known known, Actor actor);
  void Inherit(Known& child);
  void Prune();
  void Sweep();
  std::string UserOf(uint32_t uid);

  ProcessSource& m_source;
  const uint64_t m_pidMax;  // read once: each event asks where the counter is
  std::map<int32_t, Known> m_known;
  std::map<uint32_t, std::string> m_users;
  uint64_t m_turns = 0;
  int32_t m_last = 0;
  bool m_programUnread = false;
  uint64_t m_batch = 1;          // batches read so far, plus one
  std::deque<int32_t> m_exited;  // oldest first
};
