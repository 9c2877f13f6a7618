// Who did each operation, joined from a second stream of the kernel's
// events onto the watcher's own. The operations come from inotify alone;
// fanotify, marked on the same folders, names the process of each. One
// system call queues both (the kernel tells every listener of an event in
// the same call), so when the watcher handles an operation its twin has
// been read already, if it was ever queued.
//
// A twin is looked up by the watch of its folder, its name and its kind,
// oldest first. The kernel folds alike events of one process into one
// (fanotify), and alike events in a row into one (inotify): a twin left
// over counts only for a short while, and an operation without a twin is
// credited to the one process that did that to that name just before, or
// to no one where two did. A fault of the join leaves an actor out; it
// never adds, folds or drops an operation, which come from inotify alone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filemon/EventMarks.h"

class ActorJoin {
 public:
  enum Kind : uint8_t { kCreate, kDelete, kModify, kClose, kMovedFrom, kMovedTo, kKinds };

  void Clear();
  // A read of the second stream begins. `horizon`: how far the first
  // stream reached just before it, in bytes read from the kernel and still
  // queued there: every operation before it has its twin in this read or
  // an earlier one.
  void BeginRead(uint64_t horizon);
  // One twin of this read: `actor` did `kind` to `name` in the folder of
  // `watch` (null: a process the agent could not name).
  void Add(int watch, std::string_view name, Kind kind, std::shared_ptr<const Actor> actor);
  // Who did `kind` to `name` in the folder of `watch`, for the operation at
  // `at` bytes into the first stream; null where it is not known.
  std::shared_ptr<const Actor> Take(int watch, std::string_view name, Kind kind, uint64_t at);
  // Lets go of twins that can no longer be taken by the operations from
  // `handled` bytes on (all before are handled); the watcher calls it now
  // and then, also while nothing comes.
  void Sweep(uint64_t handled);
  size_t Names() const { return m_names.size(); }

 private:
  struct Twin {
    std::shared_ptr<const Actor> actor;
    uint64_t read;  // the read it came in
    Kind kind;
  };
  // The last twin taken of a kind, for the operations whose twin the kernel
  // folded into an earlier one.
  struct Taken {
    std::shared_ptr<const Actor> actor;
    uint64_t read = 0;
    bool mixed = false;  // two processes did it in that time: no one is named
    bool set = false;
  };
  struct Name {
    std::vector<Twin> twins;  // oldest first
    Taken taken[kKinds];
    uint64_t newest = 0;  // the read of the newest twin
  };
  // Moves past the reads whose twins are too old for an operation at `at`.
  void Advance(uint64_t at);
  bool Live(uint64_t read) const { return read >= m_oldestLive; }
  static bool SameProcess(const std::shared_ptr<const Actor>& a,
                          const std::shared_ptr<const Actor>& b);

  std::unordered_map<std::string, Name> m_names;  // by WatchedNameKey
  struct Read {
    uint64_t number, horizon;
  };
  std::deque<Read> m_reads;  // the live ones, oldest first
  uint64_t m_nextRead = 1;
  uint64_t m_oldestLive = 1;
};
