// Who acted: the programs processes run, learnt from the kernel's exec
// events as they are read, so that a process that has exited by the time
// its file events are read is still named. Never a wrong process: a pid is
// given again only once the system's pid counter has wrapped past it, and
// an entry whose pid the counter has passed again is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct Actor {
  int32_t pid = 0;
  std::optional<int32_t> ppid;  // where the process was seen alive
  std::optional<uint32_t> uid;  // its real user, likewise
  std::string exe;              // the program's path
  std::string cmdline;          // its arguments, spaces between; empty where unknown
};

// What /proc says; a seam for the tests.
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
};

// The real /proc.
ProcessSource& SystemProcesses();

class ProcessTable {
 public:
  explicit ProcessTable(ProcessSource& source)
      : m_source(source), m_pidMax(static_cast<uint64_t>(source.PidMax())) {}

  // Before each read of events: the pid counter as it is now.
  void CounterNow();
  // `pid` opened `program` for execution (an exec event), whose loader is
  // `loader` (see ElfInterpreter), both as the system resolves them: as
  // exec events name files. The loader's own exec event, which follows, is
  // no new program.
  void Executed(int32_t pid, const std::string& program, const std::optional<std::string>& loader);
  // Who `pid` is, for an event just read: from its exec, or from /proc
  // while it lives (a process that forked without an exec); nothing once it
  // is gone unseen.
  std::optional<Actor> Who(int32_t pid);

  size_t Size() const { return m_known.size(); }

 private:
  struct Known {
    Actor actor;
    std::string loader;     // the exec event still to come, of the loader
    uint64_t reusedAt = 0;  // where the counter gives its pid again
    bool argued = false;    // its arguments were asked for
  };
  // The counter as one number that only grows: turns past pid_max, and the
  // last pid given in this turn.
  uint64_t Position() const;
  // Where the counter, from now, next gives `pid`.
  uint64_t NextGiving(int32_t pid) const;
  Known Learn(int32_t pid);
  void Prune();

  ProcessSource& m_source;
  const uint64_t m_pidMax;  // read once: each event asks where the counter is
  std::map<int32_t, Known> m_known;
  uint64_t m_turns = 0;
  int32_t m_last = 0;
};
