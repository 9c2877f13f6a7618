// What a watcher knows of its trees, and the events it makes of what the
// system tells: write coalescing, folders made, moved in or out, renames,
// and the rescan that compares the disk with what was known when the system
// dropped notifications. Shared by every system's watcher; the system's
// answers about the disk come through FileSystemView.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filemon/EventDelivery.h"

struct EntryInfo {
  bool folder = false;
  int64_t size = 0;
  int64_t mtime = 0;  // in the system's own unit
  uint64_t id = 0;    // inode or file index: what survives a rename
  bool operator==(const EntryInfo&) const = default;
};

// The disk as a watcher reads it; links are never followed.
class FileSystemView {
 public:
  virtual ~FileSystemView() = default;
  virtual std::optional<EntryInfo> Stat(const std::string& path) = 0;
  // The names in `folder` with what they are; false, with the reason in
  // `error`, when it cannot be read.
  virtual bool List(const std::string& folder,
                    std::vector<std::pair<std::string, EntryInfo>>& entries,
                    std::string& error) = 0;
  virtual char Separator() const = 0;
};

// `name` in `folder`, with one separator between them.
std::string JoinPath(const std::string& folder, std::string_view name, char separator);

class TreeState {
 public:
  using Clock = std::chrono::steady_clock;
  // Called for each folder before it is read; false skips it (a watcher
  // that cannot watch it has logged why).
  using FolderHook = std::function<bool(const std::string& folder)>;

  // A file written and held open, or truncated, is reported after this quiet time.
  static constexpr auto kWriteQuiet = std::chrono::seconds(1);

  TreeState(FileSystemView& disk, EventDelivery& delivery) : m_disk(disk), m_delivery(delivery) {}

  void Clear();
  // Records `folder` and everything below it, reporting as added what was
  // not known when `report` (a folder that just appeared).
  void Scan(const std::string& folder, bool report, const FolderHook& onFolder);
  // The same for a root that just appeared: its files are reported once
  // their writing ends, as those of a folder made in the trees.
  void ScanAppeared(const std::string& folder, const FolderHook& onFolder);

  // A file or folder appeared. A new file is reported once its writing ends
  // (Closed, or kWriteQuiet without writes); a folder at once, with what
  // was made in it before it was watched.
  void Created(const std::string& path, bool folder, Clock::time_point now,
               const FolderHook& onFolder);
  // Moved in from outside the trees: it and all it holds are added.
  void MovedIn(const std::string& path, bool folder, const FolderHook& onFolder);
  void Written(const std::string& path, Clock::time_point now);
  void Closed(const std::string& path) { FlushWrite(path); }
  // Deleted or moved out: it and everything known under it are deleted.
  void Removed(const std::string& path, bool folder);
  // Renamed inside the trees: one pair of events; what is known under it
  // follows. A folder there that could not be watched or read where it was
  // (gone from that path already) is watched and read where it is now.
  void Renamed(const std::string& from, const std::string& to,
               const FolderHook& onFolder = nullptr);

  void FlushQuietWrites(Clock::time_point now);
  void FlushAllWrites();
  // Notifications were lost under `roots`: what is on disk now is compared
  // with what was known, and the differences reported.
  void Rescan(const std::vector<std::string>& roots, const FolderHook& onFolder);

  // The notifications queued before the last rescan ended tell, in part,
  // what it has found and reported already: while they are handled, one
  // whose outcome the tree already holds is no operation (a write that left
  // the file as the rescan found it, a removal or rename of what it found
  // gone, a move in of what it found there). The watcher says when they begin
  // and end.
  void RescanBacklog(bool on) { m_backlog = on; }

  bool Knows(const std::string& path) const { return m_known.count(path) != 0; }
  std::optional<EntryInfo> Known(const std::string& path) const;
  bool Under(const std::string& path, const std::string& folder) const;

 private:
  // By value: callers may pass the key of the entry this erases.
  void FlushWrite(std::string path);
  // The entries below `folder`: those that begin with it and a separator,
  // one range but not next to `folder` itself ("a.txt" sorts between "a"
  // and "a/b").
  template <class Map>
  std::pair<typename Map::iterator, typename Map::iterator> Below(Map& map,
                                                                  const std::string& folder) const;
  // Renames `from` and every key below it to the same place under `to`.
  template <class Value>
  void MoveKeys(std::map<std::string, Value>& map, const std::string& from,
                const std::string& to) const;
  // Forgets the folders at or below `path` among those not watched or read.
  void ForgetUnread(const std::string& path);

  struct Pending {
    FileOperation op;
    Clock::time_point last;
    bool backlog = false;  // a write told in a rescan's backlog
    bool found = false;    // found by the read of a new folder, not told
  };
  // What a rescan found there and what is there are the same file or folder.
  static bool Same(const EntryInfo& found, const EntryInfo& now);

  FileSystemView& m_disk;
  EventDelivery& m_delivery;
  std::map<std::string, EntryInfo> m_known;
  std::map<std::string, Pending> m_pending;
  // Known folders not watched or read: gone from their path when that was
  // tried (a rename the notifications have not told yet), or unreadable.
  std::set<std::string> m_unread;
  bool m_settleFound = false;  // files a scan finds are reported as written ones
  bool m_backlog = false;
  std::set<std::string> m_ahead;  // files read in a rescan's backlog, maybe ahead of their writes
};
