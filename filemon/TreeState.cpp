#include "filemon/TreeState.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "filemon/CopySources.h"

void TreeState::Clear() {
  m_entries.clear();
  m_free = kNone;
  m_roots.clear();
  m_index.clear();
  m_indexed = 0;
  m_names.clear();
  m_nameEnd = kNameBlock;
  m_nameBytes = m_deadNames = 0;
  m_files.clear();
  m_freeFiles.clear();
  m_byTimes.clear();
  m_slotEntries.clear();
  m_touched.clear();
  m_holding = false;
  m_pending.clear();
  m_unread.clear();
  m_watchEntries.clear();
  m_watchCount = 0;
  m_cachedFolder = kNone;
  m_backlog = false;
  m_dirty.clear();
  m_gone.clear();
}

// A folder's times change with what it holds: the same folder is the same
// identity. A file is the same when nothing of it changed; its change time
// counts where both sides know it (a rename sets it, and a watcher need
// not look at the file to know where it went).
bool TreeState::Same(const EntryInfo& found, const EntryInfo& now) {
  if (found.folder) return now.folder && found.id == now.id && found.born == now.born;
  return !now.folder && found.size == now.size && found.mtime == now.mtime && found.id == now.id &&
         found.born == now.born && (found.ctime == 0 || now.ctime == 0 || found.ctime == now.ctime);
}

bool TreeState::Moved(const EntryInfo& before, const EntryInfo& now) {
  return SameIdentity(before, now) &&
         (before.folder || (before.size == now.size && before.mtime == now.mtime));
}

bool TreeState::Under(const std::string& path, const std::string& folder) const {
  return path.size() > folder.size() && AtOrUnder(path, folder, m_disk.Separator());
}

std::string JoinPath(const std::string& folder, std::string_view name, char separator) {
  std::string path = folder;
  if (path.empty() || path.back() != separator) path += separator;
  path += name;
  return path;
}

// Watches.

void TreeState::SetWatch(int watch, const std::string& folder) {
  if (watch < 0) return;
  const size_t at = static_cast<size_t>(watch);
  if (at >= m_watchEntries.size()) m_watchEntries.resize(at + 1, kNone);
  const uint32_t entry = Make(folder);
  if (m_watchEntries[at] != kNone)
    Pin(m_watchEntries[at], -1);
  else
    ++m_watchCount;
  m_watchEntries[at] = entry;
  Pin(entry, 1);
  ReleaseTouched();
}

std::string TreeState::WatchedPath(int watch) const {
  const uint32_t entry = WatchedEntry(watch);
  if (entry == kNone) return std::string();
  if (entry == m_cachedFolder) return m_cachedPath;
  std::string path = PathOf(entry);
  Cache(entry, path);  // what the notification names is in it
  return path;
}

void TreeState::EndWatch(int watch) {
  const uint32_t entry = WatchedEntry(watch);
  if (entry == kNone) return;
  m_watchEntries[static_cast<size_t>(watch)] = kNone;
  --m_watchCount;
  Pin(entry, -1);
  ReleaseTouched();
}

std::vector<int> TreeState::EndWatchesAt(const std::string& folder) {
  std::vector<int> ended;
  const uint32_t top = Find(folder);
  if (top == kNone) return ended;  // each watch holds its folder in the tree
  for (size_t watch = 0; watch < m_watchEntries.size(); ++watch)
    if (m_watchEntries[watch] != kNone && AtOrBelow(m_watchEntries[watch], top))
      ended.push_back(static_cast<int>(watch));
  for (const int watch : ended) EndWatch(watch);
  return ended;
}

void TreeState::ForEachWatch(
    const std::function<void(int watch, const std::string& folder)>& each) const {
  for (size_t watch = 0; watch < m_watchEntries.size(); ++watch)
    if (m_watchEntries[watch] != kNone)
      each(static_cast<int>(watch), PathOf(m_watchEntries[watch]));
}

std::vector<int> TreeState::EndAllWatches() {
  std::vector<int> ended;
  for (size_t watch = 0; watch < m_watchEntries.size(); ++watch)
    if (m_watchEntries[watch] != kNone) ended.push_back(static_cast<int>(watch));
  for (const int watch : ended) EndWatch(watch);
  return ended;
}

// What the watchers tell.

bool TreeState::Knows(const std::string& path) const { return Has(Find(path), kKnown); }

std::optional<EntryInfo> TreeState::Known(const std::string& path) const {
  const uint32_t entry = Find(path);
  if (!Has(entry, kKnown)) return std::nullopt;
  return InfoOf(entry);
}

void TreeState::SetPending(uint32_t entry, const Pending& pending) {
  Pending& set = m_pending[entry] = pending;
  if (!set.writer) set.writer = m_delivery.CurrentActor();
  SetFlag(entry, kPending, true);
}

void TreeState::EmitSeen(const std::string& path, FileOperation operation,
                         const std::optional<EntryInfo>& seen) {
  // A file not found is not looked up again (number 0 is no file's): it may
  // be gone from a name the disk looks up slowly.
  const auto number = seen ? m_disk.FileNumber(*seen) : std::optional<uint64_t>(0);
  if (operation != FileOperation::kAdd) return m_delivery.Emit(path, operation, number);
  // The question whether it is a copy, asked instead of the delivery's own.
  const auto askingThis = [&](EventDelivery::CopyCheck check) {
    EventDelivery::CopyCheck before = m_delivery.TakeCopyCheck();
    m_delivery.SetCopyCheck(std::move(check));
    m_delivery.Emit(path, operation, number);
    m_delivery.SetCopyCheck(std::move(before));
  };
  // What cannot be a copy is not asked: it need not wait for the
  // delivery's thread.
  if (!seen || seen->folder || seen->size < kSmallestCopy) {
    if (m_delivery.HasCopyCheck()) return askingThis(nullptr);
    return m_delivery.Emit(path, operation, number);
  }
  if (m_timesKept)
    if (auto sources = KeepingTimesOf(*seen, path); !sources.empty())
      return askingThis([check = m_timesKept, sources = std::move(sources)](
                            const std::string& copy) { return check(copy, sources); });
  m_delivery.Emit(path, operation, number);
}

bool TreeState::ClearPending(uint32_t entry) {
  if (!m_pending.erase(entry)) return false;
  SetFlag(entry, kPending, false);
  return true;
}

void TreeState::Scan(const std::string& folder, bool report, const FolderHook& onFolder) {
  // A folder gone from its path is read where a rename tells it went; one
  // the watcher cannot watch has been logged by the watcher.
  if (onFolder && !onFolder(folder)) {
    SetUnread(Make(folder), true);
    ReleaseTouched();
    return;
  }
  std::vector<std::pair<std::string, EntryInfo>> entries;
  std::string error;
  if (!m_disk.List(folder, entries, error)) {
    SetUnread(Make(folder), true);
    ReleaseTouched();
    if (m_disk.Stat(folder)) m_delivery.Log("cannot read " + folder + ": " + error + " (skipped)");
    return;
  }
  // Made after the hook: a watch set anew there may have let its old entry go.
  const uint32_t at = Make(folder);
  SetUnread(at, false);
  std::vector<std::string> subfolders;
  for (const auto& [name, info] : entries) {
    std::string path = JoinPath(folder, name, m_disk.Separator());
    const uint32_t entry = MakeChild(at, name);
    const bool isNew = !Has(entry, kKnown);
    SetKnown(entry, info);
    if (report && isNew && m_settleFound && !info.folder)
      SetPending(entry,
                 {FileOperation::kAdd, Clock::now(), false, true});  // its writes may still come
    else if (report && isNew)
      EmitSeen(path, FileOperation::kAdd, info);
    if (info.folder) subfolders.push_back(std::move(path));
  }
  entries = {};
  for (const std::string& sub : subfolders) Scan(sub, report, onFolder);
  ReleaseTouched();
}

void TreeState::Load(const std::string& root, const std::string& path, const EntryInfo& info) {
  m_loading = true;
  Make(root);  // else the first path loaded would be a root of its own
  SetKnown(Make(path), info);
  m_loading = false;
  ReleaseTouched();
}

void TreeState::ScanAppeared(const std::string& folder, const FolderHook& onFolder) {
  m_settleFound = true;
  Scan(folder, true, onFolder);
  m_settleFound = false;
}

void TreeState::Created(const std::string& path, bool folder, Clock::time_point now,
                        const FolderHook& onFolder) {
  const uint32_t entry = Make(path);
  if (folder) {
    // Already known when the scan of a new parent found it first.
    if (!Has(entry, kKnown)) {
      const auto info = m_disk.Stat(path);
      SetKnown(entry, info.value_or(EntryInfo{true}));
      EmitSeen(path, FileOperation::kAdd, info);
    }
    // And what was made in it before the watch held: files being written
    // there are reported once, when their writing ends. Who made those is
    // not known: the folder's maker may not have.
    const std::shared_ptr<const Actor> maker = m_delivery.CurrentActor();
    m_delivery.SetActor(nullptr);
    m_settleFound = true;
    Scan(path, true, onFolder);
    m_settleFound = false;
    m_delivery.SetActor(maker);
  } else if (!Has(entry, kKnown)) {
    SetKnown(entry, EntryInfo{});  // completed by the report, which comes at the latest in 1 s
    SetPending(entry, {FileOperation::kAdd, now});
  }
  ReleaseTouched();
}

void TreeState::MovedIn(const std::string& path, bool folder, const FolderHook& onFolder) {
  const auto info = m_disk.Stat(path);
  const uint32_t entry = Find(path);
  const auto known = Has(entry, kKnown) ? std::optional(InfoOf(entry)) : std::nullopt;
  if ((Has(entry, kPending) && m_pending[entry].found) ||
      (folder && known && known->folder && info && Same(*known, *info))) {
    // The read of its new folder came after it had moved in, and reports it
    // (a file once its writing ends, a folder at once).
  } else if (!(m_backlog && info && known && Same(*known, *info))) {  // else the rescan did
    if (known) Removed(path, known->folder);                          // it replaced what was there
    SetKnown(Make(path), info.value_or(EntryInfo{folder}));
    EmitSeen(path, FileOperation::kAdd, info);
  }
  if (folder) Scan(path, true, onFolder);
  ReleaseTouched();
}

void TreeState::Written(const std::string& path, Clock::time_point now) {
  const uint32_t entry = Make(path);
  auto [it, added] = m_pending.try_emplace(entry, Pending{FileOperation::kModify, now, m_backlog});
  if (added)
    SetFlag(entry, kPending, true);
  else
    it->second.last = now;
  if (m_delivery.CurrentActor()) it->second.writer = m_delivery.CurrentActor();
  ReleaseTouched();
}

void TreeState::FlushWrite(const std::string& path, bool gone) {
  const uint32_t entry = Find(path);
  if (!Has(entry, kPending)) return;
  FlushWrite(entry, path, gone);
  ReleaseTouched();
}

void TreeState::FlushWrite(uint32_t entry, const std::string& path, bool gone) {
  const auto it = m_pending.find(entry);
  if (it == m_pending.end()) return;
  const Pending pending = it->second;
  m_pending.erase(it);
  SetFlag(entry, kPending, false);
  // A name already gone would be looked up in vain (a slow look-up when a
  // rename took it), or find another file made there since.
  const auto info = gone ? std::nullopt : m_disk.Stat(path);
  // A write told in a rescan's backlog is reported only when the file has
  // changed since the rescan found it (gone since, it may not have). What
  // is on disk then may already hold later writes: the first write told
  // after that is reported only when the file has changed again.
  const bool ahead = Has(entry, kAhead);
  SetFlag(entry, kAhead, false);
  if ((pending.backlog || ahead) && pending.op == FileOperation::kModify && Has(entry, kKnown) &&
      (!info || Same(InfoOf(entry), *info)))
    return;
  if (pending.backlog) SetFlag(entry, kAhead, true);
  if (info) SetKnown(entry, *info);
  // Gone quiet, no event completes it: its last writer did it.
  if (pending.writer && !m_delivery.CurrentActor()) {
    m_delivery.SetActor(pending.writer);
    EmitSeen(path, pending.op, info);
    m_delivery.SetActor(nullptr);
    return;
  }
  EmitSeen(path, pending.op, info);
}

void TreeState::FlushQuietWrites(Clock::time_point now) {
  std::vector<std::pair<std::string, uint32_t>> quiet;
  for (const auto& [entry, pending] : m_pending)
    if (now - pending.last >= kWriteQuiet) quiet.emplace_back(PathOf(entry), entry);
  FlushInOrder(quiet);
}

void TreeState::FlushAllWrites() {
  std::vector<std::pair<std::string, uint32_t>> all;
  for (const auto& [entry, pending] : m_pending) all.emplace_back(PathOf(entry), entry);
  FlushInOrder(all);
}

// By their paths, as they always were: what comes after them in the same
// tick keeps coming after them.
void TreeState::FlushInOrder(std::vector<std::pair<std::string, uint32_t>>& writes) {
  std::sort(writes.begin(), writes.end());
  for (const auto& [path, entry] : writes) FlushWrite(entry, path);
  ReleaseTouched();
}

void TreeState::Removed(const std::string& path, bool folder) {
  uint32_t entry = Find(path);
  // Neither known nor waiting in a rescan's backlog: the rescan found it gone.
  const bool reported = m_backlog && !Has(entry, kKnown) && !Has(entry, kPending);
  // Created and gone again: both are reported.
  if (Has(entry, kPending)) FlushWrite(entry, path, true);
  bool held = false;
  if (entry != kNone && m_entries[entry].child != kNone) {
    std::vector<uint32_t> below = Subtree(entry);  // the deepest first
    below.pop_back();                              // itself
    for (const uint32_t inside : below) {
      if (!Has(inside, kKnown)) continue;
      held = true;
      ClearPending(inside);
      m_delivery.Emit(PathOf(inside), FileOperation::kDelete);
      Forget(inside);
    }
    for (const uint32_t inside : below) m_touched.push_back(inside);
  }
  ForgetUnread(path);
  const bool known = Has(entry, kKnown);
  if (known) Forget(entry);
  if (known || held || (!folder && !reported)) m_delivery.Emit(path, FileOperation::kDelete);
  ReleaseTouched();
}

void TreeState::ForgetUnread(const std::string& path) {
  const uint32_t top = Find(path);
  if (top == kNone) return;
  const std::vector<uint32_t> unread(m_unread.begin(), m_unread.end());
  for (const uint32_t entry : unread)
    if (AtOrBelow(entry, top)) SetUnread(entry, false);
}

void TreeState::Renamed(const std::string& from, const std::string& to, const FolderHook& onFolder,
                        std::optional<bool> folder) {
  uint32_t moved = Find(from);
  // Gone before a rescan read its folder: the rescan reported where it went.
  if (m_backlog && !Has(moved, kKnown) && !Has(moved, kPending)) return;
  // Never told of where it was: it came into a new folder before the
  // folder's watch held and left before the folder was read. It is reported
  // there first, as one made and renamed at once, so that the pair moves
  // something reported; a folder is read below.
  if (!Has(moved, kKnown) && !Has(moved, kPending)) {
    const EntryInfo info = Known(to).value_or(EntryInfo{});
    SetKnown(moved = Make(from), info);
    m_delivery.Emit(from, FileOperation::kAdd);
  }
  // The read of a new folder came after the rename and found the file at
  // its new path: the pair reports it.
  uint32_t target = Find(to);
  if (Has(target, kPending) && m_pending[target].found) ClearPending(target);
  // What it replaces there and was still to be reported (made or written
  // before the rename took its place) is reported first.
  if (Has(target, kPending) && target != moved) FlushWrite(target, to);
  // A file not yet reported that replaces one that was: its Add comes
  // first, where it was made, so that the pair takes the old one's place.
  if (Has(moved, kPending) && m_pending[moved].op == FileOperation::kAdd && Has(target, kKnown) &&
      target != moved)
    FlushWrite(moved, from, true);
  // Folders there not watched or read, by where they are going.
  std::vector<std::string> unread;
  bool unreadHere = Has(moved, kUnread) || Has(target, kUnread);
  if (!m_unread.empty()) {
    const size_t fromLength = PathOf(moved).size();
    const std::vector<uint32_t> all(m_unread.begin(), m_unread.end());
    for (const uint32_t entry : all)
      if (AtOrBelow(entry, moved)) {
        if (entry != moved) unread.push_back(to + PathOf(entry).substr(fromLength));
        SetUnread(entry, false);
      }
    std::sort(unread.begin(), unread.end());
    if (target != kNone) SetUnread(target, false);
  }
  // Only a folder has anything recorded below it.
  const bool holds = Has(moved, kFolder) || m_entries[moved].child != kNone;
  // It moves with all it holds, and the writes not yet reported with it; a
  // name there already takes on what it brings.
  if (from != to) {
    target = Make(to);
    if (AtOrBelow(target, moved)) target = moved;  // into itself: no disk does that
    const Entry& there = m_entries[target];
    if ((there.flags & ~kDirty) == kLive && !there.watches && there.child == kNone) {
      const std::string name(NameOf(target));
      const uint32_t parent = there.parent;
      Free(target);
      Unlink(moved);
      SetName(moved, name);
      Link(moved, parent);
    } else if (target != moved) {
      Unlink(moved);
      Merge(moved, target);
    }
  }
  if (m_journal && from != to) m_gone.emplace_back(from, holds);
  m_delivery.EmitRename(from, to);
  // Recorded before the watcher could tell what it was (made or moved in and
  // renamed at once, where the system does not say): a folder is read now.
  const uint32_t now = Find(to);
  if (!Has(now, kFolder) && folder.value_or(true)) {
    if (const auto info = m_disk.Stat(to); info && info->folder) {
      FlushWrite(now, to);  // its Add, when it waited as a file's
      SetKnown(now, *info);
      unreadHere = true;
    }
  }
  // A file's change time moved with the rename. A record kept across runs
  // needs it, or the next run would take the file for modified; else it is
  // unknown until the file is looked at again. One reported before it was
  // looked at (made and renamed at once) is looked at now.
  if (Has(now, kKnown) && !Has(now, kFolder) && !Has(now, kPending)) {
    EntryInfo info = InfoOf(now);
    info.ctime = 0;
    const bool unseen = info.id == 0;
    if (const auto seen = m_journal || unseen ? m_disk.Stat(to) : std::nullopt;
        seen && !seen->folder && (unseen || SameIdentity(info, *seen)))
      info = *seen;
    SetKnown(now, info);
  }
  // Folders here that were already gone when they were to be watched: made
  // or moved in and renamed at once. Read now, they are watched from here on,
  // and what they hold is reported once; the topmost holds those below it.
  if (unreadHere) unread.insert(unread.begin(), to);
  std::vector<std::string> topmost;
  for (const std::string& folder : unread)
    if (std::none_of(topmost.begin(), topmost.end(),
                     [&](const std::string& above) { return Under(folder, above); }))
      topmost.push_back(folder);
  m_settleFound = true;
  for (const std::string& folder : topmost) Scan(folder, true, onFolder);
  m_settleFound = false;
  // What it holds is known at new paths now.
  if (const uint32_t at = m_journal && from != to ? Find(to) : kNone; at != kNone)
    for (const uint32_t entry : SubtreeTopDown(at))
      if (Has(entry, kKnown)) MarkDirty(entry);
  ReleaseTouched();
}
