// The component's record of its trees, kept across runs in SQLite: what it
// knew of each watched tree when the agent last ran, so that a start can
// report what changed while the agent was not running. The tree's journal
// queues each change; a writer thread of the store's own commits them in
// batches, so the watcher never waits on the disk. The changes are first
// appended to files beside the store (Sync), before the reports they go
// with are delivered, and written to the record only once the outputs have
// had time to write those reports (kHorizon): after a crash the record is
// never ahead of what the outputs hold, and what the files name is known to
// be uncertain.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filemon/FileDigest.h"
#include "filemon/TreeState.h"

struct sqlite3;

class StateStore final : public TreeJournal {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr const char* kFileName = "filemon-state.db";
  // How long changes wait beside the record before they are written to it:
  // longer than the outputs take to write a report. After a crash the
  // record is what it was at least this long before, and the next start
  // reports again what changed since, as well as what the reports of that
  // time named and is gone now.
  static constexpr std::chrono::milliseconds kHorizon{5000};

  struct LastRun {
    bool known = false;    // a run before this one was recorded
    bool orderly = false;  // it stopped in order
    // Since when the record may miss changes: when the last run stopped,
    // or, when it did not stop in order, the time of the last changes it
    // wrote to the record. ISO 8601 in UTC, such as "2026-12-22T10:00:00.123Z".
    std::string since;
    std::string running;  // when it was last known to be running
  };

  // Opens the store in `folder`, making both where missing, and records
  // this run's start. Null, with the reason in `error`, when it cannot. A
  // file that is not such a store is set aside under another name (logged)
  // and a new one made: the record is lost, not the watching. `separator`:
  // the system's, between the names of a path.
  static std::unique_ptr<StateStore> Open(const std::string& folder, char separator, Log log,
                                          std::string& error,
                                          std::chrono::milliseconds horizon = kHorizon);
  // Without Close, a crash as far as the record can tell: what is not
  // written yet stays beside it for the next start.
  ~StateStore() override;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const LastRun& Last() const { return m_last; }
  const std::string& Path() const { return m_path; }
  // The roots recorded when the store was opened: each folder, with the
  // rule's root it was watched for.
  const std::map<std::string, std::string>& Roots() const { return m_roots; }
  // Paths the last run changed and did not write to the record before it
  // ended (a crash), in order: what it reported of them may not have
  // reached the outputs.
  const std::vector<std::string>& Uncertain() const { return m_uncertain; }
  // What is recorded below `folder`, each after the folder it is in; false,
  // with the reason in `error`, when the store cannot be read.
  bool Load(const std::string& folder,
            const std::function<void(const std::string& path, const EntryInfo& info)>& each,
            std::string& error);
  // Whether the record holds `path` (as written so far).
  bool Recorded(const std::string& path);

  // Kept in order, and written to the record in that order.
  void Gone(const std::string& path, bool below) override;
  void Known(const std::string& path, const EntryInfo& info) override;
  // `folder` was read whole for `rule`: what is recorded below it is its
  // record. Given after what its read told the journal.
  void AddRoot(const std::string& folder, const std::string& rule);
  // No longer watched: its record goes.
  void DropRoot(const std::string& folder);
  // The file at `path` held the content `digest` hashed when it had the
  // size and times it was read at; recorded only while the record has those
  // too. Safe to call from any thread.
  void Hashed(const std::string& path, const FileDigest& digest);
  // The hash recorded for `path`, as written so far.
  std::optional<std::array<uint8_t, 32>> RecordedHash(const std::string& path);
  // Appends what was given since the last call to the file beside the
  // store, in one write: from then on a crash does not lose it. Called
  // before the reports it goes with are delivered.
  void Sync();
  // The start has compared the trees with the record and synced what it
  // found: what the last run left beside the record is settled.
  void Started();
  // What was given so far is written to the record without waiting for the
  // horizon: trees recorded without reports, which no output waits for.
  void WriteNow();

  // Writes everything to the record and records an orderly stop.
  void Close();

 private:
  struct Record {
    enum Kind : uint8_t { kGone, kGoneBelow, kKnown, kRoot, kDropRoot, kHashed } kind;
    std::string path;
    std::string rule;  // kRoot; kHashed: the hash's bytes
    EntryInfo info;    // kKnown; kHashed: the file as it was read
  };
  struct Sealed {
    uint64_t generation;
    int64_t at;  // closed then, in ms since 1970
    bool due;    // written without waiting for the horizon
  };
  StateStore(sqlite3* db, std::string path, char separator, Log log,
             std::chrono::milliseconds horizon);
  // Reads what the last run left, records this one's start, starts the writer.
  bool Begin(std::string& error);
  std::string AheadPath(uint64_t generation) const;
  // The appended files there are, oldest first.
  std::vector<uint64_t> AheadFiles() const;
  // Calls `each` with the file's changes in order, until it returns false.
  void ForEachAhead(uint64_t generation, const std::function<bool(const Record&)>& each) const;
  // Closes the file being appended to, if it holds anything, and begins the
  // next; with m_mutex held.
  void SealLocked(int64_t now);
  void SyncLocked();
  void Queue(const Record& record);
  void Run();
  // One transaction: the changes of the appended file `generation`, that
  // the agent ran at `now` and that the record is whole up to `recorded`
  // (each unless 0); false, with the reason in `error`, when it failed and
  // nothing of it was written.
  bool Write(std::optional<uint64_t> generation, int64_t now, int64_t recorded, std::string& error);
  void Say(const std::string& text) const;

  sqlite3* m_db;
  const std::string m_path;
  const char m_separator;
  const Log m_log;
  const int64_t m_horizonMillis;
  LastRun m_last;
  std::map<std::string, std::string> m_roots;
  std::vector<std::string> m_uncertain;
  std::vector<uint64_t> m_leftover;  // the files the last run left
  std::mutex m_dbMutex;              // the connection: the writer's, and the start's

  std::mutex m_mutex;  // what follows, but the writer's own
  std::condition_variable m_wake;
  bool m_stopping = false, m_orderly = false;
  bool m_complete = false;  // the writer ended with everything written
  std::string m_unsynced;   // given since the last Sync, as appended
  std::FILE* m_ahead = nullptr;
  uint64_t m_aheadGeneration = 0;
  int64_t m_aheadOpened = 0;
  bool m_aheadFailing = false;  // the last append failed, and was said
  std::vector<Sealed> m_sealed;
  std::thread m_writer;
  bool m_failing = false;  // the writer's: the last write failed, and was said
};
