// Who acts in the watched folders: a fanotify group marked on each folder
// the inotify watcher watches (and on nothing else), whose events name the
// process behind each operation, and the execution of programs on every
// file system, so that a process gone before its events are read is still
// named by its program. Its events never make an operation: they are
// joined onto inotify's (see ActorJoin). Reads of the watched files are
// heard, in a group of their own, only where copies are told.
//
// Needs CAP_SYS_ADMIN. The watcher's thread alone calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filemon/linux/actors/ActorJoin.h"
#include "filemon/linux/actors/FolderHandles.h"
#include "filemon/linux/actors/ProcessWatch.h"
#include "filemon/linux/actors/ReadsByProcess.h"

class MountTable;
struct FanotifyEvent;

class FolderActors {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;

  FolderActors() = default;
  FolderActors(const FolderActors&) = delete;
  FolderActors& operator=(const FolderActors&) = delete;
  ~FolderActors() { Close(); }

  // Which reads are heard: none, those of the watched folders' files, or
  // every read on the file systems they are on (copy sources outside the
  // trees, at the cost of hearing of each of those reads).
  enum class Reads { kNone, kTrees, kFileSystems };
  // Begins hearing who acts, and `reads`. False, with the reason in
  // `error`, where fanotify cannot be used.
  bool Open(Reads reads, const MountTable& mounts, const Log& log, std::string& error);
  void Close();
  bool IsOpen() const { return m_group >= 0; }
  bool HearsReads() const { return m_readGroup >= 0; }

  // The folder open as `fd` is watched as `watch`: what is done in it is
  // told from now on. A folder whose file system cannot be marked is
  // logged once, and its operations name no one.
  void Mark(int fd, const std::string& folder, int watch);
  // `watch` has ended.
  void Unmark(int watch);

  // Hands over what has come: each operation's process to `join` (after
  // `horizon` bytes of inotify's), each read to `reads` when heard.
  void Drain(uint64_t horizon, ActorJoin& join, ReadsByProcess& reads);
  size_t FoldersMarked() const { return m_marked; }
  size_t ProcessesKnown() { return m_processes.Known(); }
  // For the questions asked later about reads outside the trees.
  std::shared_ptr<const FolderHandles> Handles() const { return m_handles; }

 private:
  void MarkPrograms(const MountTable& mounts);
  void MarkReads(int fd, const std::string& key);
  void Executed(const FanotifyEvent& event);
  void Handle(const FanotifyEvent& event, ActorJoin& join);
  void HandleRead(const FanotifyEvent& event, ReadsByProcess& reads, Clock::time_point now);
  // The watch a folder's key names; -1 for a folder not watched (any
  // longer: `unmark` takes its mark off).
  int WatchOf(std::string_view key, bool unmark = true);
  void ReadGroup(int group, const std::function<void(const FanotifyEvent&)>& each);

  struct Program {
    std::string path;
    std::optional<std::string> loader;
  };
  Program ProgramOf(std::string_view folderKey, std::string_view name) const;

  int m_group = -1, m_readGroup = -1;
  Log m_log;
  ProcessWatch m_processes;
  std::shared_ptr<FolderHandles> m_handles = std::make_shared<FolderHandles>();
  bool m_readsEverywhere = false;
  std::set<std::string> m_fileSystemsForReads;  // by fsid, marked for every read
  int32_t m_self = 0;                           // the agent's own reads are no program's
  // Folder keys (by a 64-bit digest of them) and watches, both ways.
  std::unordered_map<uint64_t, int> m_watches;
  std::deque<uint64_t> m_keys;  // by watch number, as the tree keeps its watches; 0: none
  size_t m_marked = 0;
  std::unordered_map<uint64_t, Program> m_programs;  // by their names' keys, a few
  bool m_markFailSaid = false;
  int32_t m_lastPid = 0;  // the process of the last event, and who it is
  std::shared_ptr<const Actor> m_lastActor;
  std::unique_ptr<char[]> m_buffer;
};
