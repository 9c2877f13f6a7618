// What a watcher knows of its trees, and the events it makes of what the
// system tells: write coalescing, folders made, moved in or out, renames,
// and the rescan that compares the disk with what was known when the system
// dropped notifications. Shared by every system's watcher; the system's
// answers about the disk come through FileSystemView.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filemon/EventDelivery.h"

struct EntryInfo {
  bool folder = false;
  int64_t size = 0;
  int64_t mtime = 0;  // in the system's own unit
  uint64_t id = 0;    // inode or file index: what survives a rename
  // A symbolic link, as the disk said this time. Not kept, nor compared: a
  // link stays a link until its entry changes in ways compared above.
  bool link = false;
  // The change time: it moves with the contents too, and a modification
  // time set back (touch -r) cannot set it back. 0 where unknown.
  int64_t ctime = 0;
  // When this file was made: with `id`, it tells the file from one made
  // later under a freed number, which a rename never does. 0 where unknown.
  int64_t born = 0;
  bool operator==(const EntryInfo& other) const {
    return folder == other.folder && size == other.size && mtime == other.mtime && id == other.id &&
           ctime == other.ctime && born == other.born;
  }
};

// One and the same file or folder: by its number and, where both sides
// know it, its birth time (a number freed and given again gets a new one).
inline bool SameIdentity(const EntryInfo& a, const EntryInfo& b) {
  return a.folder == b.folder && a.id == b.id && (a.born == 0 || b.born == 0 || a.born == b.born);
}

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
  // The number `info`'s file has on its device, as the agent's own files
  // are known by (see OwnFiles); nothing where ids are something else, or
  // for a link, whose own number is not its file's.
  virtual std::optional<uint64_t> FileNumber(const EntryInfo&) const { return std::nullopt; }
};

// Told what the tree knows as it changes, for a record of the trees kept
// across runs. What it is told, in order, gives what the tree knows.
class TreeJournal {
 public:
  virtual ~TreeJournal() = default;
  // `path` is no longer known, nor (`below`) anything under it.
  virtual void Gone(const std::string& path, bool below) = 0;
  // `path` is known as `info`.
  virtual void Known(const std::string& path, const EntryInfo& info) = 0;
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
  // Whether a file whose size and modification time are as `was` says, and
  // whose change time alone moved, still holds the content it held then (a
  // record's hash, read again): a rescan then does not report it modified.
  using ContentCheck =
      std::function<bool(const std::string& path, const EntryInfo& was, const EntryInfo& now)>;
  void SetContentCheck(ContentCheck check) { m_contentCheck = std::move(check); }
  // Told of each change from now on, at FlushJournal; null tells nothing.
  void SetJournal(TreeJournal* journal) { m_journal = journal; }
  // Tells the journal what changed since the last flush. A file whose Add
  // still waits is told once it is reported: a record that held it would
  // have the next run take the Add for a Modify.
  void FlushJournal();
  // `path`, in the tree of `root`, is known as `info`, as a record of the
  // trees kept elsewhere says (a baseline kept across runs): a Rescan of the
  // root then reports what differs.
  void Load(const std::string& root, const std::string& path, const EntryInfo& info);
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
  // Its writing ended. `gone`: a notification already moved or removed the
  // name, so the disk cannot tell of this file any more and is not asked.
  void Closed(const std::string& path, bool gone = false) { FlushWrite(path, gone); }
  // Deleted or moved out: it and everything known under it are deleted.
  void Removed(const std::string& path, bool folder);
  // Renamed inside the trees: one pair of events; what is known under it
  // follows. A folder there that could not be watched or read where it was
  // (gone from that path already) is watched and read where it is now.
  // `folder`: what the system says `to` is, where it says (no look at the
  // disk is needed then).
  void Renamed(const std::string& from, const std::string& to, const FolderHook& onFolder = nullptr,
               std::optional<bool> folder = std::nullopt);

  void FlushQuietWrites(Clock::time_point now);
  // Whether a write or an Add waits to be reported.
  bool WritesPending() const { return !m_pending.empty(); }
  void FlushAllWrites();
  struct Differences {
    size_t added = 0, modified = 0, deleted = 0, renamed = 0;
    size_t Total() const { return added + modified + deleted + renamed; }
    std::string Text() const;
  };
  // Notifications were lost under `roots`, or the agent was not running:
  // what is on disk now is compared with what was known, and the
  // differences reported and counted.
  Differences Rescan(const std::vector<std::string>& roots, const FolderHook& onFolder);

  // Whether the file just added at `path` copies one of `sources` (known
  // files of its size and modification time): the source's path, or
  // nothing. Asked on the delivery's thread.
  using TimesKeptCheck = std::function<std::optional<std::string>(
      const std::string& path, const std::vector<std::string>& sources)>;
  // Where the system's copies keep their source's modification time (as
  // Windows' CopyFile does): an added file with the size and modification
  // time of files the tree knows is asked `check` whether it copies one, and
  // reported as the copy it is. The tree then keeps its files findable by
  // those two. Before the first scan; null: no such question.
  void FindCopiesKeepingTimes(TimesKeptCheck check) { m_timesKept = std::move(check); }

  // The notifications queued before the last rescan ended tell, in part,
  // what it has found and reported already: while they are handled, one
  // whose outcome the tree already holds is no operation (a write that left
  // the file as the rescan found it, a removal or rename of what it found
  // gone, a move in of what it found there). The watcher says when they begin
  // and end.
  void RescanBacklog(bool on) { m_backlog = on; }

  // What was known (or a rescan found) there and what is there are the same
  // file or folder: a folder by its identity alone, since only that is kept.
  static bool Same(const EntryInfo& found, const EntryInfo& now);
  // `now` is what `before` became by a move alone: the same file or folder,
  // and a file of the same size and modification time (a move sets its
  // change time).
  static bool Moved(const EntryInfo& before, const EntryInfo& now);

  bool Knows(const std::string& path) const;
  std::optional<EntryInfo> Known(const std::string& path) const;
  bool Under(const std::string& path, const std::string& folder) const;

  // A watcher's numbered watches (inotify's watch descriptors), each on a
  // folder of the tree: the number leads to the folder wherever renames
  // took it, and its path is built only when asked.
  void SetWatch(int watch, const std::string& folder);
  bool Watched(int watch) const { return WatchedEntry(watch) != kNone; }
  // The watched folder's path; empty when the number watches nothing.
  std::string WatchedPath(int watch) const;
  void EndWatch(int watch);
  // Ends the watches at or below `folder`, and returns their numbers.
  std::vector<int> EndWatchesAt(const std::string& folder);
  std::vector<int> EndAllWatches();
  // Each watch with its folder's path, built one at a time.
  void ForEachWatch(const std::function<void(int watch, const std::string& folder)>& each) const;
  size_t WatchCount() const { return m_watchCount; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  enum Flag : uint8_t {
    kLive = 1,      // in use (else on the free list)
    kKnown = 2,     // reported or read: its EntryInfo is kept
    kFolder = 4,    // known as a folder
    kUnread = 8,    // a folder not watched or read
    kPending = 16,  // a write or an Add waits to be reported
    kAhead = 32,    // read in a rescan's backlog, maybe ahead of its writes
    kSlot = 64,     // a known folder whose identity is in m_files (it has a birth time)
    kDirty = 128,   // changed since the journal was last told (in m_dirty)
  };
  // One file or folder: its name under its parent (a root's name is its
  // whole path). A known folder keeps only its identity, here, or in
  // m_files when it has a birth time; a known file's size, times and
  // identity are in m_files. An entry neither known
  // nor held by a flag or a watch is freed once nothing below it is left.
  struct Entry {
    uint32_t parent = kNone;
    uint32_t child = kNone;  // the first
    uint32_t next = kNone;   // sibling; the next free entry on the free list
    uint32_t prev = kNone;
    uint32_t name = 0;  // in m_names: its block, and where in it
    // A known folder's EntryInfo::id (in two halves: 4-aligned, the entry
    // takes 32 bytes); a known file's place in m_files first.
    uint32_t data[2] = {0, 0};
    uint16_t nameLength = 0;
    uint8_t flags = 0;
    uint8_t watches = 0;  // watch numbers leading here (saturates: then never freed)
  };
  static_assert(sizeof(Entry) == 32, "one per file and folder: kept small");
  struct FileInfo {
    int64_t size;
    int64_t mtime;
    int64_t ctime;
    int64_t born;
    uint64_t id;
  };
  // Fixed blocks: growing never copies, nor holds two copies at once.
  template <class T>
  class Blocks {
   public:
    T& operator[](uint32_t at) { return m_blocks[at >> kShift][at & kMask]; }
    const T& operator[](uint32_t at) const { return m_blocks[at >> kShift][at & kMask]; }
    uint32_t size() const { return m_size; }
    uint32_t Add() {
      if ((m_size & kMask) == 0) m_blocks.push_back(std::make_unique<T[]>(kMask + 1));
      return m_size++;
    }
    void clear() {
      m_blocks.clear();
      m_size = 0;
    }

   private:
    static constexpr uint32_t kShift = 10, kMask = (1u << kShift) - 1;
    std::vector<std::unique_ptr<T[]>> m_blocks;
    uint32_t m_size = 0;
  };

  std::string_view NameOf(uint32_t entry) const {
    const Entry& e = m_entries[entry];
    if (e.nameLength == 0) return {};
    return {m_names[e.name >> kNameShift].get() + (e.name & (kNameBlock - 1)), e.nameLength};
  }
  // Its EntryInfo is in m_files.
  static bool HoldsSlot(const Entry& e) {
    return (e.flags & kKnown) && (!(e.flags & kFolder) || (e.flags & kSlot));
  }
  bool Has(uint32_t entry, Flag flag) const {
    return entry != kNone && (m_entries[entry].flags & flag);
  }
  // `path` is `folder` or below it, by whole names.
  static bool AtOrUnder(std::string_view path, std::string_view folder, char separator) {
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder.back() == separator ||
           path[folder.size()] == separator;
  }
  std::string PathOf(uint32_t entry) const;
  // The entry at `path`, or kNone.
  uint32_t Find(std::string_view path) const;
  // The same, made (with the folders to it) when missing; a path under no
  // root becomes a root of its own.
  uint32_t Make(std::string_view path);
  uint32_t Child(uint32_t parent, std::string_view name) const;
  // Follows `path`'s names from `entry` on (they begin at `at`), each by
  // `step` from its parent, caching the folder of the last one.
  template <class Step>
  uint32_t Walk(std::string_view path, uint32_t entry, size_t at, Step step) const;
  uint32_t MakeChild(uint32_t parent, std::string_view name);
  // The root `path` is at or under, and where its names below it begin.
  uint32_t RootOf(std::string_view path, size_t& rest) const;
  uint32_t MakeRoot(std::string_view path);
  uint32_t NewEntry(uint32_t parent, std::string_view name);
  void SetName(uint32_t entry, std::string_view name);
  void Link(uint32_t entry, uint32_t parent);  // into its parent's children and the index
  void Unlink(uint32_t entry);                 // out of them
  bool AtOrBelow(uint32_t entry, uint32_t folder) const;
  // `entry` and those below it, each before its parent.
  std::vector<uint32_t> Subtree(uint32_t entry) const;
  // The same, each after its parent.
  std::vector<uint32_t> SubtreeTopDown(uint32_t entry) const;
  void SetKnown(uint32_t entry, const EntryInfo& info);
  EntryInfo InfoOf(uint32_t entry) const;
  void Forget(uint32_t entry);  // no longer known
  void FreeSlot(uint32_t slot);
  // `slot`'s file is looked up by its size and modification time (`on`,
  // for `entry`) or no longer (by what it holds now).
  void Findable(uint32_t slot, uint32_t entry, bool on);
  // Known files but `path` of `copy`'s size and modification time, a few.
  std::vector<std::string> KeepingTimesOf(const EntryInfo& copy, const std::string& path) const;
  static constexpr size_t kMostSources = 8;
  // Its path or what is known of it changed: the journal is told at the
  // next flush (a Rescan tells only what differs, when it ends).
  void MarkDirty(uint32_t entry);
  void SetFlag(uint32_t entry, Flag flag, bool on);
  void SetUnread(uint32_t entry, bool on);
  // Frees what holds nothing any more, from `entry` up.
  void Release(uint32_t entry);
  void ReleaseTouched();
  void Free(uint32_t entry);     // unlinks it, then discards it
  void Discard(uint32_t entry);  // one unlinked already
  // Moves what `from` holds onto `onto` (a detached entry onto one in the
  // tree): what `from` knows wins, what only `onto` knows stays.
  void Merge(uint32_t from, uint32_t onto);
  uint32_t WatchedEntry(int watch) const {
    return watch >= 0 && static_cast<size_t>(watch) < m_watchEntries.size()
               ? m_watchEntries[static_cast<size_t>(watch)]
               : kNone;
  }
  void Pin(uint32_t entry, int by);

  void AddName(uint32_t entry, std::string_view name);
  // The folder last looked up or told of, by its path: the next notification
  // is most often about a name in it. Forgotten when it or a folder above
  // it moves or goes.
  uint32_t CachedFolder(std::string_view path, std::string_view& name) const;
  void Cache(uint32_t folder, std::string_view path) const;
  void Uncache(uint32_t entry) const;
  // The index of (parent, name): open addressing over entry numbers.
  size_t Slot(uint32_t parent, std::string_view name) const;
  void IndexAdd(uint32_t entry);
  void IndexRemove(uint32_t entry);
  void IndexGrow();

  Differences Compare(const std::vector<uint32_t>& read,
                      const std::unordered_map<uint32_t, EntryInfo>& before);

  void FlushWrite(const std::string& path, bool gone);
  void FlushWrite(uint32_t entry, const std::string& path, bool gone = false);
  void FlushInOrder(std::vector<std::pair<std::string, uint32_t>>& writes);
  // Forgets the folders at or below `path` among those not watched or read.
  void ForgetUnread(const std::string& path);

  struct Pending {
    FileOperation op;
    Clock::time_point last;
    bool backlog = false;  // a write told in a rescan's backlog
    bool found = false;    // found by the read of a new folder, not told
    // Who wrote it last, where the watcher knows: the report names it when
    // no event completes the operation (it went quiet).
    std::shared_ptr<const Actor> writer{};
  };
  void SetPending(uint32_t entry, const Pending& pending);
  // False when nothing waited.
  bool ClearPending(uint32_t entry);
  // Told with what the disk has just said of it (nothing when it could not
  // be read): the delivery then knows the agent's own files without asking.
  void EmitSeen(const std::string& path, FileOperation operation,
                const std::optional<EntryInfo>& seen);

  FileSystemView& m_disk;
  EventDelivery& m_delivery;
  Blocks<Entry> m_entries;
  uint32_t m_free = kNone;
  std::vector<uint32_t> m_roots;
  mutable uint32_t m_cachedFolder = kNone;
  mutable std::string m_cachedPath;
  std::vector<uint32_t> m_index;  // kNone where empty; a power of two long
  size_t m_indexed = 0;
  // Names in blocks, none across two: growing never moves them.
  static constexpr uint32_t kNameShift = 16, kNameBlock = 1u << kNameShift;
  std::vector<std::unique_ptr<char[]>> m_names;
  uint32_t m_nameEnd = kNameBlock;          // used of the last block
  size_t m_nameBytes = 0, m_deadNames = 0;  // written since the last compaction; unused of them
  Blocks<FileInfo> m_files;
  std::vector<uint32_t> m_freeFiles;
  std::vector<uint32_t> m_touched;  // lost a flag: freed at the end of the call if unused
  bool m_holding = false;           // a rescan keeps every entry until it ends
  std::map<uint32_t, Pending> m_pending;
  // Known folders not watched or read: gone from their path when that was
  // tried (a rename the notifications have not told yet), or unreadable.
  std::set<uint32_t> m_unread;
  std::deque<uint32_t> m_watchEntries;  // by watch number; grows without moving
  size_t m_watchCount = 0;
  bool m_settleFound = false;  // files a scan finds are reported as written ones
  bool m_backlog = false;
  TreeJournal* m_journal = nullptr;
  ContentCheck m_contentCheck;
  std::vector<uint32_t> m_dirty;                     // flagged kDirty
  std::vector<std::pair<std::string, bool>> m_gone;  // for the journal: a path, and below it
  bool m_loading = false;                            // Load: what the record says already
  TimesKeptCheck m_timesKept;
  // With m_timesKept: the file slots of copies' size, by TimesKey, each
  // with when it was made findable, and the entry each slot is of.
  struct FileByTimes {
    uint32_t slot;
    uint32_t order;  // wraps after 4 billion: it only tells which to name
  };
  std::unordered_multimap<uint64_t, FileByTimes> m_byTimes;
  uint32_t m_findableOrder = 0;
  std::vector<uint32_t> m_slotEntries;
};
