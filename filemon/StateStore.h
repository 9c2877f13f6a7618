// The component's record of its trees, kept across runs in SQLite: what it
// knew of each watched tree when the agent last ran, so that a start can
// report what changed while the agent was not running. The tree's journal
// queues each change; a writer thread of the store's own commits them in
// batches, so the watcher never waits on the disk, and a crash loses at most
// the last batch, which the next start's comparison finds again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filemon/TreeState.h"

struct sqlite3;

class StateStore final : public TreeJournal {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr const char* kFileName = "filemon-state.db";

  struct LastRun {
    bool known = false;    // a run before this one was recorded
    bool orderly = false;  // it stopped in order
    // When it stopped, or, when it did not stop in order, when it was last
    // known to be running: ISO 8601 in UTC, such as "2026-12-22T10:00:00.123Z".
    std::string since;
  };

  // Opens the store in `folder`, making both where missing, and records
  // this run's start. Null, with the reason in `error`, when it cannot. A
  // file that is not such a store is set aside under another name (logged)
  // and a new one made: the record is lost, not the watching.
  // `separator`: the system's, between the names of a path.
  static std::unique_ptr<StateStore> Open(const std::string& folder, char separator, Log log,
                                          std::string& error);
  // Closes without recording an orderly stop where Close was not called.
  ~StateStore() override;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const LastRun& Last() const { return m_last; }
  const std::string& Path() const { return m_path; }
  // The roots recorded when the store was opened: each folder, with the
  // rule's root it was watched for.
  const std::map<std::string, std::string>& Roots() const { return m_roots; }
  // What is recorded below `folder`, each after the folder it is in; false,
  // with the reason in `error`, when the store cannot be read.
  bool Load(const std::string& folder,
            const std::function<void(const std::string& path, const EntryInfo& info)>& each,
            std::string& error);

  // Queued, and written in the order they come.
  void Gone(const std::string& path, bool below) override;
  void Known(const std::string& path, const EntryInfo& info) override;
  // `folder` was read whole for `rule`: what is recorded below it is its
  // record. Queued after what its read told the journal.
  void AddRoot(const std::string& folder, const std::string& rule);
  // No longer watched: its record goes.
  void DropRoot(const std::string& folder);

  // Writes what is queued and records an orderly stop.
  void Close();

 private:
  struct Record {
    enum Kind : uint8_t { kGone, kGoneBelow, kKnown, kRoot, kDropRoot } kind;
    std::string path;
    std::string rule;  // kRoot
    EntryInfo info;    // kKnown
  };
  StateStore(sqlite3* db, std::string path, char separator, Log log);
  // Reads what the last run left, records this one's start, starts the writer.
  bool Begin(std::string& error);
  void Queue(Record record);
  void Run();
  // One transaction, after emptying the record when `dropped`; false, with
  // the reason in `error`, when it failed and nothing of it was written.
  bool Write(const std::vector<Record>& records, int64_t now, bool dropped, std::string& error);
  void Say(const std::string& text) const;

  sqlite3* m_db;
  const std::string m_path;
  const char m_separator;
  const Log m_log;
  LastRun m_last;
  std::map<std::string, std::string> m_roots;
  std::mutex m_dbMutex;  // the connection: the writer's, and Load's at start

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<Record> m_queue;
  bool m_stopping = false;
  bool m_dropped = false;   // the queue overflowed: the record is emptied at the next write
  bool m_complete = false;  // the writer ended with everything written
  std::thread m_writer;
  bool m_failing = false;  // the writer's: the last write failed, and was said
};
