// The record of the watched trees across runs, as both watchers keep it:
// opened at start, told what the tree knows as it changes, compared with
// the trees once their watches are armed, closed at stop. Every call but
// the hashes' comes from the thread that owns the tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filemon/EventDelivery.h"
#include "filemon/FileMonitor.h"
#include "filemon/StateStore.h"
#include "filemon/TreeState.h"

class TreeRecord {
 public:
  // How the watcher's disk tells files apart: `on` while a record is kept,
  // which needs what tells a file across runs.
  using ExactIdentity = std::function<void(bool on)>;
  // The path on disk a watched path is at (a root reached through links).
  using RealPath = std::function<std::string(const std::string& path)>;

  TreeRecord(const FileMonitorOptions& options, char separator, TreeState& tree,
             EventDelivery& delivery, ExactIdentity exact, RealPath real);

  // The record's files are the agent's own, and so is all its folder
  // holds: a record inside a watched tree would report its own writes.
  static FileMonitorOptions WithStateExcluded(FileMonitorOptions options, char separator);

  // Opens the record, when the options name its folder, and says how the
  // last run ended; a record that cannot be opened is said, and none kept.
  void Open();
  // After the watcher's thread has ended: what it still had to say is
  // written, and the record says the run stopped in order.
  void Close();
  bool Kept() const { return m_store != nullptr; }
  // What hashes a file's events records its digest: the next start then
  // reads it again rather than take a change of its attributes for one of
  // its content. Any thread.
  void Hashed(const std::string& path, const FileDigest& digest);

  // At arming: true when `folder`, watched for `rule`, has a record and is
  // to be compared with it once every root is armed; else the watcher
  // reads it and calls Recorded.
  bool ToCompare(const std::string& folder, const std::string& rule, bool arming);
  // `folder` was read whole for `rule`: its record is complete.
  void Recorded(const std::string& folder, const std::string& rule);
  // `folder` is no longer watched (removed, or gone from the rules).
  void Dropped(const std::string& folder);
  // Every root is armed: what was read without reports is recorded at
  // once, and the roots with a record are compared with it. What changed
  // while the agent was down is held, marked so, for the watcher's thread
  // to deliver first. `roots` are the armed roots; `watching` sets the
  // watches of the folders read, as at any arming.
  void Armed(const std::vector<std::string>& roots, const TreeState::FolderHook& watching);
  // The comparison found something: the system's queue from it is, in
  // part, what it reported.
  bool Compared() const { return m_compared; }

  // With a record, the events of what is being handled are delivered only
  // once the record holds what they tell: a crash then loses nothing that
  // was reported.
  void Hold();
  void Deliver();

 private:
  const FileMonitorOptions& m_options;
  const char m_separator;
  TreeState& m_tree;
  EventDelivery& m_delivery;
  const ExactIdentity m_exact;
  const RealPath m_real;
  std::unique_ptr<StateStore> m_store;  // null without a record of the trees
  // Armed roots with a record, and their rules: compared once all are armed.
  std::vector<std::pair<std::string, std::string>> m_compare;
  bool m_compared = false;
};
