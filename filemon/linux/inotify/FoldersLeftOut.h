// The folders left out at the system's limit of inotify watches: the
// topmost of each subtree not watched, counted with what is below it, said
// once with how to raise the limit, and tried again as watches are freed
// and every few seconds.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "filemon/TreeState.h"

class FoldersLeftOut {
 public:
  void Clear();
  bool Empty() const { return m_left.empty(); }
  size_t Folders() const { return m_folders; }

  // `folder` and all below it (read from `disk`) are not watched;
  // `report`: found after the start, so what it holds is new.
  void LeftOut(const std::string& folder, bool report, FileSystemView& disk);
  // A watch was freed: the retry need not wait for its time.
  void Freed() { m_freed = true; }
  bool WatchesFreed() const { return m_freed; }
  // Tries each again, in order, with `watch` (which scans it, and may
  // leave it out again), up to the first that still is not watched;
  // those `gone` says are gone are forgotten.
  void Retry(const std::function<bool(const std::string& folder)>& gone,
             const std::function<void(const std::string& folder, bool report)>& watch);
  // What to say now, once each time it changes: the limit reached, or all
  // watched again; empty when nothing. `limit`: the limit of watches.
  std::string Said(size_t limit);

 private:
  struct Left {
    bool report;     // found after the start: what it holds is new
    size_t folders;  // it and those below it
  };
  std::map<std::string, Left> m_left;
  size_t m_folders = 0;
  bool m_full = false;  // a watch failed at the limit since the last retry began
  bool m_freed = false, m_said = false;
};
