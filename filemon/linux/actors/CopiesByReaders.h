// Copies where fanotify names who reads: a file added is a copy of a file
// one of its writers (the processes that wrote it since it was made or
// last closed, and the one that closed it) read shortly before, with the
// same size and then the same SHA-256. A file found by the read of a new
// folder (most of cp -r's, made before the watch) has no events of its
// own, and one written there before the folder's mark held has no writer:
// each is compared with what the folder's maker read. The watcher's
// thread alone calls it; the questions it makes run on the delivery's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filemon/EventDelivery.h"
#include "filemon/TreeState.h"
#include "filemon/linux/actors/FolderHandles.h"
#include "filemon/linux/actors/ReadsByProcess.h"

class CopiesByReaders {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CopiesByReaders(const TreeState& tree) : m_tree(tree) {}
  void Clear();
  // What processes read, as fanotify tells it.
  ReadsByProcess& Reads() { return m_reads; }

  // `pid` wrote `name` in the folder of `watch`.
  void Wrote(int watch, std::string_view name, int32_t pid);
  // `pid` made the folder `path`.
  void FolderMade(const std::string& path, int32_t pid, Clock::time_point now);
  // The question whether `name` in the folder of `watch`, closed by
  // `closer` (null: not known), copies what one of its writers read; null
  // where none read anything that can be its source.
  EventDelivery::CopyCheck ForClosed(int watch, std::string_view name,
                                     const std::shared_ptr<const Actor>& closer,
                                     Clock::time_point now,
                                     std::shared_ptr<const FolderHandles> handles);
  // The same for the files found by the reads of folders made lately,
  // reported once quiet.
  EventDelivery::CopyCheck ForFound(Clock::time_point now,
                                    std::shared_ptr<const FolderHandles> handles);
  void ForgetOld(Clock::time_point now) { m_reads.ForgetOld(now); }

 private:
  // A file read, as a copy's question finds it: by its path in the trees;
  // outside them by its folder's key, looked up only when asked (on the
  // delivery's thread, and only for a file that can be a copy).
  struct Source {
    std::string path, outside, name;
    std::string Path(const FolderHandles& handles) const;
  };
  std::vector<Source> Located(const std::vector<ReadsByProcess::Source>& read) const;

  static constexpr size_t kMostSources = 16;  // compared, the latest first
  static constexpr size_t kMostWritten = 4096;
  static constexpr size_t kMakersKept = 64;
  // How long a folder's maker's reads stay sources for what it is found
  // to hold: until its files, reported once quiet, are.
  static constexpr auto kFoundWithin = std::chrono::milliseconds(1600);

  const TreeState& m_tree;
  ReadsByProcess m_reads;
  std::unordered_map<std::string, std::set<int32_t>> m_writers;  // by WatchedNameKey, since closed
  struct Maker {
    std::string folder;
    int32_t pid;
    Clock::time_point at;
  };
  std::deque<Maker> m_makers;  // the latest last
};
