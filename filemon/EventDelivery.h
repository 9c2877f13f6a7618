// The last step of every watcher: an operation on a path becomes an event
// for the policy when no exclusion covers the path and a rule wants it, with
// the rule's rank and the local time to the microsecond, later than the last
// event's, delivered through the callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filemon/FileDigest.h"
#include "filemon/FileMonitor.h"
#include "filemon/OwnFiles.h"
#include "filemon/RuleSet.h"

class EventDelivery {
 public:
  // A path the watcher holds in the policy's text; nothing when that text
  // cannot hold it (the event is logged instead of sent).
  using ToPolicyText = std::optional<std::string> (*)(const std::string& path);

  // `options` gives the exclusions and the log; `separator` is the system's
  // path separator; without `toPolicy` paths go to the policy as they are.
  // `foldCase`: the file system ignores case, folded so, and the agent's own
  // files' names compare folded too; without it, rules and exclusions ignore
  // the case of A to Z only and the agent's own files' names compare exactly.
  EventDelivery(const FileMonitorOptions& options, char separator, ToPolicyText toPolicy = nullptr,
                CaseFold foldCase = nullptr);
  ~EventDelivery() { StopHashing(); }

  // New rules and callback for a new start; logs the rules' unknown words.
  // The rules hold paths as the watcher does, not as the policy does.
  void Reset(const std::list<FileMonRecord>& rules, FileMonEventCallback callback);
  const RuleSet& Rules() const { return m_rules; }

  // `fileNumber`: the file's number on its device, just read (see
  // OwnFiles::Holds), 0 for a file the watcher did not find; without it,
  // an Add asks the disk what the file is.
  void Emit(const std::string& path, FileOperation operation,
            std::optional<uint64_t> fileNumber = std::nullopt);
  // The two events of a rename: the old path, then the new one.
  void EmitRename(const std::string& from, const std::string& to);
  // Whether the file at `path` (just added) is a copy: the path of the file
  // it copies, or nothing. Runs on the delivery's own thread.
  using CopyCheck = std::function<std::optional<std::string>(const std::string& path)>;
  // The files added from now on are asked `check` before they are reported,
  // where a rule wants their copies: a copy is reported as "Copy" with its
  // source (extra1, EventMarks::copiedFrom). Null: no such question. Only
  // while the delivery has a thread of its own (StartHashing).
  void SetCopyCheck(CopyCheck check) { m_copyCheck = std::move(check); }
  bool HasCopyCheck() const { return m_copyCheck != nullptr; }
  // The question set, which is no longer asked.
  CopyCheck TakeCopyCheck() { return std::exchange(m_copyCheck, nullptr); }
  // The events emitted from now on were made by `actor`; null: by no one
  // the watcher knows.
  void SetActor(std::shared_ptr<const Actor> actor) { m_actor = std::move(actor); }
  const std::shared_ptr<const Actor>& CurrentActor() const { return m_actor; }
  // From now on events are kept, each with `found`'s `detected` and `since`,
  // and delivered at Release, in order, on the thread that calls it.
  void Hold(const EventMarks& found);
  void Release();
  // From now on the events of added and modified files are delivered with
  // their content's hash (files up to `limit` bytes; 0: none, the thread
  // only asks copy checks), computed after the watcher has handed them
  // over: such events are delivered in order on a thread of the
  // delivery's own, and the watcher waits only when very many wait; an
  // event with nothing to wait for and nothing before it is delivered at
  // once, on the watcher's thread. False where the build cannot hash
  // (logged).
  // `hashed` is told of each file hashed, on that thread.
  using Hashed = std::function<void(const std::string& path, const FileDigest& digest)>;
  // `opened` is told of each file the thread has opened to hash it.
  bool StartHashing(uint64_t limit, Hashed hashed = nullptr,
                    std::function<void(const std::string& path)> opened = nullptr);
  // Delivers what waits, then ends that thread.
  void StopHashing();
  bool OnDeliveryThread() const { return std::this_thread::get_id() == m_hasher.get_id(); }
  void Log(const std::string& text) const;

 private:
  // By the configured patterns; `folded` is the path folded as the rules are.
  bool Excluded(const std::string& folded) const;
  bool ToPolicy(const std::string& path, std::string& out) const;
  // `hashed`: the watcher's path of an added or modified file, to hash.
  void Deliver(FileMonRecord& event, EventMarks marks, const std::string* hashed = nullptr);
  void DeliverNow(FileMonRecord& event, const EventMarks& marks) const;
  std::optional<Actor> Acting() const {
    return m_actor ? std::optional<Actor>(*m_actor) : std::nullopt;
  }
  void Hash();  // the hashing thread
  static constexpr size_t kMostWaiting = 65536;
  // The event's time: local, "%Y-%m-%d %H:%M:%S.uuuuuu", later than the last.
  std::string NextTime();

  const FileMonitorOptions& m_options;
  const char m_separator;
  const ToPolicyText m_toPolicy;
  const CaseFold m_fold;  // for rules and exclusions
  std::vector<WatchPattern> m_excluded;
  OwnFiles m_own;
  RuleSet m_rules;
  FileMonEventCallback m_callback = nullptr;
  // An event on its way: held, or waiting for its hash.
  struct Waiting {
    FileMonRecord event;
    EventMarks marks;
    std::string hashed;  // the path to hash; empty: nothing to hash
    // An Add that may be a copy: the question, the added path, the rank of a copy.
    CopyCheck copyCheck;
    std::string path;
    std::string copyRank;
  };
  void Deliver(Waiting waiting);
  // On the hashing thread: hashes, asks, delivers.
  void Finish(Waiting& next);
  // An Add found a copy: it is reported as one.
  void AsCopy(Waiting& waiting) const;
  bool m_holding = false;
  EventMarks m_found;  // what Hold gives each event
  std::shared_ptr<const Actor> m_actor;
  CopyCheck m_copyCheck;
  std::vector<Waiting> m_held;
  uint64_t m_hashLimit = 0;
  Hashed m_hashed;
  std::function<void(const std::string& path)> m_opened;
  std::mutex m_waitingMutex;
  std::condition_variable m_waitingChanged;
  std::deque<Waiting> m_waiting;
  bool m_hashStopping = false;
  bool m_hashBusy = false;  // the thread delivers a batch it took
  std::thread m_hasher;
  int64_t m_lastMicros = 0;  // since 1970, of the last event
  int64_t m_second = -1;
  std::string m_secondText;  // m_second as local time
};

// A pattern as a configuration writes it ("*" for any run of characters)
// in the form the rules reach the component: lower-cased, ".*" and "\.".
std::string WildcardToPattern(std::string_view wildcard);
