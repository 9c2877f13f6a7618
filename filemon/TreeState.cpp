#include "filemon/TreeState.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "filemon/CopySources.h"

namespace {

// `path` is `folder` or below it, by whole names.
bool AtOrUnder(std::string_view path, std::string_view folder, char separator) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder.back() == separator ||
         path[folder.size()] == separator;
}

}  // namespace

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

// One and the same file or folder: by its number and, where both sides
// know it, its birth time (a number freed and given again gets a new one).
static bool SameIdentity(const EntryInfo& a, const EntryInfo& b) {
  return a.folder == b.folder && a.id == b.id && (a.born == 0 || b.born == 0 || a.born == b.born);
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

// The tree's own bookkeeping.

size_t TreeState::Slot(uint32_t parent, std::string_view name) const {
  uint64_t hash = 14695981039346656037ull ^ (parent * 0x9E3779B97F4A7C15ull);
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  hash = (hash ^ (hash >> 33)) * 0xFF51AFD7ED558CCDull;  // every bit reaches the low ones
  return static_cast<size_t>(hash ^ (hash >> 33)) & (m_index.size() - 1);
}

uint32_t TreeState::Child(uint32_t parent, std::string_view name) const {
  if (m_index.empty()) return kNone;
  const size_t mask = m_index.size() - 1;
  for (size_t at = Slot(parent, name);; at = (at + 1) & mask) {
    const uint32_t entry = m_index[at];
    if (entry == kNone) return kNone;
    if (m_entries[entry].parent == parent && NameOf(entry) == name) return entry;
  }
}

void TreeState::IndexGrow() {
  std::vector<uint32_t> old(m_index.empty() ? 64 : m_index.size() * 2, kNone);
  old.swap(m_index);
  for (const uint32_t entry : old)
    if (entry != kNone) {
      const size_t mask = m_index.size() - 1;
      size_t at = Slot(m_entries[entry].parent, NameOf(entry));
      while (m_index[at] != kNone) at = (at + 1) & mask;
      m_index[at] = entry;
    }
}

void TreeState::IndexAdd(uint32_t entry) {
  // At most half full: beyond that, linear probing's runs grow long, and each
  // step of a run reads an entry elsewhere in memory.
  if ((m_indexed + 1) * 2 > m_index.size()) IndexGrow();
  const size_t mask = m_index.size() - 1;
  size_t at = Slot(m_entries[entry].parent, NameOf(entry));
  while (m_index[at] != kNone) at = (at + 1) & mask;
  m_index[at] = entry;
  ++m_indexed;
}

void TreeState::IndexRemove(uint32_t entry) {
  const size_t mask = m_index.size() - 1;
  size_t hole = Slot(m_entries[entry].parent, NameOf(entry));
  while (m_index[hole] != entry) hole = (hole + 1) & mask;
  // Those after it that it kept from their first slot move back.
  for (size_t at = (hole + 1) & mask; m_index[at] != kNone; at = (at + 1) & mask) {
    const uint32_t other = m_index[at];
    const size_t home = Slot(m_entries[other].parent, NameOf(other));
    const bool between = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (between) continue;
    m_index[hole] = other;
    hole = at;
  }
  m_index[hole] = kNone;
  --m_indexed;
}

void TreeState::SetName(uint32_t entry, std::string_view name) {
  m_deadNames += m_entries[entry].nameLength;
  AddName(entry, name);
}

void TreeState::AddName(uint32_t entry, std::string_view name) {
  Entry& e = m_entries[entry];
  const size_t length = std::min<size_t>(name.size(), kNameBlock - 1);
  if (length > kNameBlock - m_nameEnd) {
    m_names.push_back(std::make_unique<char[]>(kNameBlock));
    m_nameEnd = 0;
  }
  e.name = static_cast<uint32_t>(((m_names.size() - 1) << kNameShift) | m_nameEnd);
  e.nameLength = static_cast<uint16_t>(length);
  std::copy_n(name.data(), length, m_names.back().get() + m_nameEnd);
  m_nameEnd += static_cast<uint32_t>(length);
  m_nameBytes += length;
}

uint32_t TreeState::NewEntry(uint32_t parent, std::string_view name) {
  uint32_t entry = m_free;
  if (entry != kNone)
    m_free = m_entries[entry].next;
  else
    entry = m_entries.Add();
  m_entries[entry] = Entry{};
  m_entries[entry].flags = kLive;
  SetName(entry, name);
  Link(entry, parent);
  return entry;
}

void TreeState::Link(uint32_t entry, uint32_t parent) {
  Entry& e = m_entries[entry];
  e.parent = parent;
  e.prev = kNone;
  if (parent == kNone) {
    e.next = kNone;
    m_roots.push_back(entry);
    return;
  }
  Entry& p = m_entries[parent];
  e.next = p.child;
  if (p.child != kNone) m_entries[p.child].prev = entry;
  p.child = entry;
  IndexAdd(entry);
}

void TreeState::Unlink(uint32_t entry) {
  Uncache(entry);
  Entry& e = m_entries[entry];
  if (e.parent == kNone) {
    m_roots.erase(std::find(m_roots.begin(), m_roots.end(), entry));
    return;
  }
  IndexRemove(entry);
  if (e.prev != kNone)
    m_entries[e.prev].next = e.next;
  else
    m_entries[e.parent].child = e.next;
  if (e.next != kNone) m_entries[e.next].prev = e.prev;
  e.next = e.prev = kNone;
}

uint32_t TreeState::RootOf(std::string_view path, size_t& rest) const {
  const char separator = m_disk.Separator();
  for (const uint32_t root : m_roots) {
    const std::string_view name = NameOf(root);
    if (name.empty() || !AtOrUnder(path, name, separator)) continue;
    rest =
        path.size() == name.size() ? path.size() : name.size() + (name.back() == separator ? 0 : 1);
    return root;  // roots never lie below one another
  }
  return kNone;
}

uint32_t TreeState::CachedFolder(std::string_view path, std::string_view& name) const {
  if (m_cachedFolder == kNone) return kNone;
  const size_t last = path.rfind(m_disk.Separator());
  if (last == std::string_view::npos || path.substr(0, last) != m_cachedPath) return kNone;
  name = path.substr(last + 1);
  return m_cachedFolder;
}

void TreeState::Cache(uint32_t folder, std::string_view path) const {
  // A root that ends in its separator ("/") is not named by the text
  // before the last separator of what is in it.
  const std::string_view name = NameOf(folder);
  if (m_entries[folder].parent == kNone && !name.empty() && name.back() == m_disk.Separator())
    return;
  m_cachedFolder = folder;
  m_cachedPath.assign(path.data(), path.size());
}

void TreeState::Uncache(uint32_t entry) const {
  if (m_cachedFolder != kNone && (entry == m_cachedFolder || (m_entries[entry].child != kNone &&
                                                              AtOrBelow(m_cachedFolder, entry))))
    m_cachedFolder = kNone;
}

template <class Step>
uint32_t TreeState::Walk(std::string_view path, uint32_t entry, size_t at, Step step) const {
  const char separator = m_disk.Separator();
  bool plain = true;  // no empty name on the way: the text is the folder's path
  while (entry != kNone && at < path.size()) {
    const size_t end = std::min(path.find(separator, at), path.size());
    plain = plain && end != at;
    if (end == path.size() && plain) Cache(entry, path.substr(0, at - 1));
    entry = step(entry, path.substr(at, end - at));
    at = end + 1;
  }
  return entry;
}

uint32_t TreeState::Find(std::string_view path) const {
  std::string_view name;
  if (const uint32_t folder = CachedFolder(path, name); folder != kNone) return Child(folder, name);
  size_t at = 0;
  const uint32_t root = RootOf(path, at);
  return Walk(path, root, at,
              [this](uint32_t parent, std::string_view n) { return Child(parent, n); });
}

uint32_t TreeState::MakeChild(uint32_t parent, std::string_view name) {
  const uint32_t found = Child(parent, name);
  return found != kNone ? found : NewEntry(parent, name);
}

uint32_t TreeState::Make(std::string_view path) {
  std::string_view name;
  if (const uint32_t folder = CachedFolder(path, name); folder != kNone) {
    const uint32_t entry = MakeChild(folder, name);
    m_touched.push_back(entry);
    return entry;
  }
  size_t at = 0;
  uint32_t entry = RootOf(path, at);
  if (entry == kNone) {
    entry = MakeRoot(path);
    m_touched.push_back(entry);
    return entry;
  }
  entry = Walk(path, entry, at,
               [this](uint32_t parent, std::string_view n) { return MakeChild(parent, n); });
  m_touched.push_back(entry);  // freed again if the caller keeps nothing in it
  return entry;
}

uint32_t TreeState::MakeRoot(std::string_view path) {
  const uint32_t root = NewEntry(kNone, path);
  // Roots made before, below this one, become its entries.
  const char separator = m_disk.Separator();
  const std::vector<uint32_t> roots = m_roots;
  for (const uint32_t other : roots) {
    const std::string name(NameOf(other));
    if (other == root || name.size() <= path.size() || !AtOrUnder(name, path, separator)) continue;
    uint32_t parent = root;
    size_t at = path.size() + (path.back() == separator ? 0 : 1);
    for (size_t end; (end = name.find(separator, at)) != std::string::npos; at = end + 1)
      parent = MakeChild(parent, std::string_view(name).substr(at, end - at));
    Unlink(other);
    SetName(other, std::string_view(name).substr(at));
    Link(other, parent);
  }
  return root;
}

std::string TreeState::PathOf(uint32_t entry) const {
  if (entry == m_cachedFolder) return m_cachedPath;
  std::vector<uint32_t> chain;
  for (uint32_t at = entry; at != kNone; at = m_entries[at].parent) chain.push_back(at);
  std::string path(NameOf(chain.back()));
  const char separator = m_disk.Separator();
  for (auto it = std::next(chain.rbegin()); it != chain.rend(); ++it) {
    if (path.empty() || path.back() != separator) path += separator;
    path += NameOf(*it);
  }
  return path;
}

bool TreeState::AtOrBelow(uint32_t entry, uint32_t folder) const {
  for (uint32_t at = entry; at != kNone; at = m_entries[at].parent)
    if (at == folder) return true;
  return false;
}

std::vector<uint32_t> TreeState::SubtreeTopDown(uint32_t entry) const {
  std::vector<uint32_t> all{entry};
  for (size_t i = 0; i < all.size(); ++i)
    for (uint32_t c = m_entries[all[i]].child; c != kNone; c = m_entries[c].next) all.push_back(c);
  return all;
}

std::vector<uint32_t> TreeState::Subtree(uint32_t entry) const {
  std::vector<uint32_t> all = SubtreeTopDown(entry);
  std::reverse(all.begin(), all.end());
  return all;
}

void TreeState::SetKnown(uint32_t entry, const EntryInfo& info) {
  if (m_journal && (!Has(entry, kKnown) || !(InfoOf(entry) == info))) MarkDirty(entry);
  Entry& e = m_entries[entry];
  const bool slot = !info.folder || info.born != 0;
  bool stillFindable = false;
  if (slot && !HoldsSlot(e)) {
    if (m_freeFiles.empty()) {
      e.data[0] = m_files.Add();
    } else {
      e.data[0] = m_freeFiles.back();
      m_freeFiles.pop_back();
    }
  } else if (!slot && HoldsSlot(e)) {
    FreeSlot(e.data[0]);
  } else if (slot) {
    // Found as long as its size and time stay: the one known longest is
    // named where several are alike.
    const FileInfo& was = m_files[e.data[0]];
    stillFindable =
        !info.folder && !(e.flags & kFolder) && was.size == info.size && was.mtime == info.mtime;
    if (!stillFindable) Findable(e.data[0], entry, false);
  }
  e.flags = static_cast<uint8_t>((e.flags & ~(kFolder | kSlot)) | kKnown |
                                 (info.folder ? kFolder : 0) | (info.folder && slot ? kSlot : 0));
  if (slot) {
    m_files[e.data[0]] = {info.size, info.mtime, info.ctime, info.born, info.id};
    if (!info.folder && !stillFindable) Findable(e.data[0], entry, true);
  } else {
    e.data[0] = static_cast<uint32_t>(info.id);
    e.data[1] = static_cast<uint32_t>(info.id >> 32);
  }
}

EntryInfo TreeState::InfoOf(uint32_t entry) const {
  const Entry& e = m_entries[entry];
  const bool folder = e.flags & kFolder;
  if (HoldsSlot(e)) {
    const FileInfo& file = m_files[e.data[0]];
    return EntryInfo{folder, file.size, file.mtime, file.id, false, file.ctime, file.born};
  }
  return EntryInfo{true, 0, 0, (static_cast<uint64_t>(e.data[1]) << 32) | e.data[0]};
}

void TreeState::FreeSlot(uint32_t slot) {
  Findable(slot, kNone, false);
  m_freeFiles.push_back(slot);
}

// A file's size and modification time in one number, to look it up by.
static uint64_t TimesKey(int64_t size, int64_t mtime) {
  uint64_t key = static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(mtime);
  key = (key ^ (key >> 33)) * 0xFF51AFD7ED558CCDull;
  return key ^ (key >> 33);
}

void TreeState::Findable(uint32_t slot, uint32_t entry, bool on) {
  if (!m_timesKept) return;
  const FileInfo& file = m_files[slot];
  if (file.size < kSmallestCopy) return;
  const uint64_t key = TimesKey(file.size, file.mtime);
  if (on) {
    if (m_slotEntries.size() <= slot) m_slotEntries.resize(slot + 1, kNone);
    m_slotEntries[slot] = entry;
    m_byTimes.emplace(key, FileByTimes{slot, ++m_findableOrder});
    return;
  }
  for (auto [at, end] = m_byTimes.equal_range(key); at != end; ++at)
    if (at->second.slot == slot) {
      m_byTimes.erase(at);
      return;
    }
}

std::vector<std::string> TreeState::KeepingTimesOf(const EntryInfo& copy,
                                                   const std::string& path) const {
  std::vector<std::string> sources;
  if (copy.folder || copy.size < kSmallestCopy) return sources;
  // Copies of one file hold the same: the one known longest is named.
  std::vector<FileByTimes> like;
  for (auto [at, end] = m_byTimes.equal_range(TimesKey(copy.size, copy.mtime)); at != end; ++at) {
    const FileInfo& file = m_files[at->second.slot];
    if (file.size == copy.size && file.mtime == copy.mtime) like.push_back(at->second);
  }
  std::sort(like.begin(), like.end(),
            [](const FileByTimes& a, const FileByTimes& b) { return a.order < b.order; });
  for (const FileByTimes& one : like) {
    std::string source = PathOf(m_slotEntries[one.slot]);
    if (source != path) sources.push_back(std::move(source));
    if (sources.size() == kMostSources) break;
  }
  return sources;
}

void TreeState::Forget(uint32_t entry) {
  Entry& e = m_entries[entry];
  if (!(e.flags & kKnown)) return;
  MarkDirty(entry);
  if (HoldsSlot(e)) FreeSlot(e.data[0]);
  e.flags = static_cast<uint8_t>(e.flags & ~(kKnown | kFolder | kSlot));
  m_touched.push_back(entry);
}

void TreeState::MarkDirty(uint32_t entry) {
  if (!m_journal || m_holding || m_loading || Has(entry, kDirty)) return;
  m_entries[entry].flags |= kDirty;
  m_dirty.push_back(entry);
}

void TreeState::FlushJournal() {
  if (!m_journal) return;
  for (const auto& [path, below] : m_gone) m_journal->Gone(path, below);
  m_gone.clear();
  std::vector<uint32_t> waiting;
  for (const uint32_t entry : m_dirty) {
    if (!Has(entry, kDirty)) continue;  // freed since, and told then
    if (Has(entry, kPending) && m_pending[entry].op == FileOperation::kAdd) {
      waiting.push_back(entry);
      continue;
    }
    SetFlag(entry, kDirty, false);
    if (Has(entry, kKnown))
      m_journal->Known(PathOf(entry), InfoOf(entry));
    else
      m_journal->Gone(PathOf(entry), false);
  }
  m_dirty.swap(waiting);
  ReleaseTouched();
}

void TreeState::SetFlag(uint32_t entry, Flag flag, bool on) {
  Entry& e = m_entries[entry];
  if (on) {
    e.flags |= flag;
  } else if (e.flags & flag) {
    e.flags = static_cast<uint8_t>(e.flags & ~flag);
    m_touched.push_back(entry);
  }
}

void TreeState::SetUnread(uint32_t entry, bool on) {
  SetFlag(entry, kUnread, on);
  if (on)
    m_unread.insert(entry);
  else
    m_unread.erase(entry);
}

void TreeState::Free(uint32_t entry) {
  if (Has(entry, kDirty)) m_gone.emplace_back(PathOf(entry), false);
  Unlink(entry);
  Discard(entry);
}

void TreeState::Discard(uint32_t entry) {
  Entry& e = m_entries[entry];
  if (HoldsSlot(e)) FreeSlot(e.data[0]);
  m_deadNames += e.nameLength;
  e = Entry{};
  e.next = m_free;
  m_free = entry;
}

void TreeState::Release(uint32_t entry) {
  while (entry != kNone) {
    const Entry& e = m_entries[entry];
    if ((e.flags & ~(kLive | kDirty)) || !(e.flags & kLive) || e.watches || e.child != kNone)
      return;
    const uint32_t parent = e.parent;
    Free(entry);
    entry = parent;
  }
}

void TreeState::ReleaseTouched() {
  if (m_holding) return;
  for (const uint32_t entry : m_touched) Release(entry);
  m_touched.clear();
  // Names written anew once half of them are no longer used.
  if (m_deadNames < kNameBlock || m_deadNames * 2 < m_nameBytes) return;
  std::vector<std::unique_ptr<char[]>> names;
  names.swap(m_names);
  m_nameEnd = kNameBlock;
  m_nameBytes = m_deadNames = 0;
  for (uint32_t entry = 0; entry < m_entries.size(); ++entry) {
    Entry& e = m_entries[entry];
    if (!(e.flags & kLive) || e.nameLength == 0) continue;
    AddName(entry, {names[e.name >> kNameShift].get() + (e.name & (kNameBlock - 1)), e.nameLength});
  }
}

void TreeState::Merge(uint32_t from, uint32_t onto) {
  Entry& f = m_entries[from];
  if (f.flags & kKnown) {
    SetKnown(onto, InfoOf(from));
    // The read of a new folder there found what the rename brings: the
    // pair reports it.
    if (Has(onto, kPending) && m_pending[onto].found) ClearPending(onto);
  }
  if (f.flags & kPending) {
    auto pending = m_pending.extract(from);
    pending.key() = onto;
    m_pending.insert_or_assign(onto, pending.mapped());
    SetFlag(onto, kPending, true);
  }
  if (f.flags & kUnread) SetUnread(onto, true);
  if (f.flags & kAhead) SetFlag(onto, kAhead, true);
  if (f.watches) {
    for (uint32_t& watched : m_watchEntries)
      if (watched == from) {
        watched = onto;
        Pin(onto, 1);
      }
  }
  while (f.child != kNone) {
    const uint32_t child = f.child;
    const std::string name(NameOf(child));
    Unlink(child);
    const uint32_t there = Child(onto, name);
    if (there == kNone) {
      Link(child, onto);
      continue;
    }
    // A folder is renamed only onto an empty one: what is known there was
    // read after the rename and reported already (a move in's read of a
    // folder above it), so an Add this one still had waiting is that report.
    if (Has(there, kKnown) && !Has(there, kPending) && Has(child, kPending) &&
        m_pending[child].op == FileOperation::kAdd)
      ClearPending(child);
    Merge(child, there);
  }
  m_pending.erase(from);
  m_unread.erase(from);
  Discard(from);
}

void TreeState::Pin(uint32_t entry, int by) {
  Entry& e = m_entries[entry];
  if (e.watches == UINT8_MAX) return;  // too many to count: kept for good
  e.watches = static_cast<uint8_t>(e.watches + by);
  if (e.watches == 0) m_touched.push_back(entry);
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

TreeState::Differences TreeState::Rescan(const std::vector<std::string>& roots,
                                         const FolderHook& onFolder) {
  // What was seen before the loss is reported first, so that the comparison
  // is against a tree that includes it.
  FlushAllWrites();
  // Every entry stays until the comparison ends: the same entry is the same path.
  m_holding = true;
  std::unordered_map<uint32_t, EntryInfo> before;
  for (const std::string& root : roots)
    if (const uint32_t top = Find(root); top != kNone)
      for (const uint32_t entry : SubtreeTopDown(top))
        if (Has(entry, kKnown)) {
          before.emplace(entry, InfoOf(entry));
          Forget(entry);
        }
  for (const std::string& root : roots) {
    ForgetUnread(root);  // tried again now
    Scan(root, false, onFolder);
  }
  std::vector<uint32_t> tops;
  for (const std::string& root : roots)
    if (const uint32_t top = Find(root); top != kNone) tops.push_back(top);
  std::erase_if(tops, [&](uint32_t top) {
    return std::any_of(tops.begin(), tops.end(),
                       [&](uint32_t other) { return other != top && AtOrBelow(top, other); });
  });
  std::sort(tops.begin(), tops.end());
  tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
  std::vector<uint32_t> read;  // all read again just now, each after its folder
  for (const uint32_t top : tops) {
    const std::vector<uint32_t> below = SubtreeTopDown(top);
    read.insert(read.end(), below.begin(), below.end());
  }
  const Differences found = Compare(read, before);
  m_holding = false;
  // The journal is told what differs, not what was read again.
  if (m_journal) {
    for (const uint32_t entry : read)
      if (Has(entry, kKnown) && !before.count(entry)) MarkDirty(entry);
    for (const auto& [entry, info] : before)
      if (!Has(entry, kKnown) || !(InfoOf(entry) == info)) MarkDirty(entry);
  }
  ReleaseTouched();
  return found;
}

std::string TreeState::Differences::Text() const {
  return std::to_string(added) + " added, " + std::to_string(modified) + " modified, " +
         std::to_string(deleted) + " deleted, " + std::to_string(renamed) + " renamed";
}

// Another file or folder at the same path. Told only where both sides know
// the birth time: without it, a number that differs may be the system's
// answer differing (the number some systems give is no identity), and the
// change is reported as a modification, as it always was.
static bool Replaced(const EntryInfo& was, const EntryInfo& now) {
  return was.folder != now.folder || (was.born != 0 && now.born != 0 && !SameIdentity(was, now));
}

// Reports what differs between `before` (what was known of the entries in
// `read` before they were read again) and what the tree knows of them now.
// A file or folder found under another path is reported renamed where that
// can be told apart (both sides know its birth time) and replayed in order:
// every folder above its old path stayed, every one above its new path
// stayed or is new, and nothing was at its new path before. What moves with a renamed folder is
// reported only where it changed. Everything else is an Add or a Delete.
TreeState::Differences TreeState::Compare(const std::vector<uint32_t>& read,
                                          const std::unordered_map<uint32_t, EntryInfo>& before) {
  Differences counts;
  const auto was = [&](uint32_t entry) -> const EntryInfo* {
    const auto it = before.find(entry);
    return it == before.end() ? nullptr : &it->second;
  };
  const auto replaced = [&](uint32_t entry) {
    const EntryInfo* old = was(entry);
    return old && Has(entry, kKnown) && Replaced(*old, InfoOf(entry));
  };
  // Changed where not the same; where only the change time moved, the
  // content check may tell it is as it was.
  const auto modified = [&](const EntryInfo& old, uint32_t entry) {
    const EntryInfo now = InfoOf(entry);
    if (Same(old, now)) return false;
    return !(m_contentCheck && old.size == now.size && old.mtime == now.mtime && old.id == now.id &&
             old.born == now.born && m_contentCheck(PathOf(entry), old, now));
  };
  // The same path, the same file or folder, before and now; or a root,
  // known neither time.
  const auto stays = [&](uint32_t entry) {
    if (entry == kNone) return true;
    return was(entry) ? Has(entry, kKnown) && !replaced(entry) : !Has(entry, kKnown);
  };
  // It and every folder above it.
  const auto allStay = [&](uint32_t entry) {
    for (uint32_t at = entry; at != kNone; at = m_entries[at].parent)
      if (!stays(at)) return false;
    return true;
  };
  std::unordered_set<uint32_t> gone, came;  // candidates for the pairs
  for (const uint32_t entry : read) {
    const bool isNew = Has(entry, kKnown) && (!was(entry) || replaced(entry));
    const bool isGone = was(entry) && (!Has(entry, kKnown) || replaced(entry));
    if (isNew) came.insert(entry);
    if (isGone) gone.insert(entry);
  }
  // The gone, by number; only those with a birth time can pair.
  std::unordered_multimap<uint64_t, uint32_t> goneById;
  for (const uint32_t entry : read)
    if (gone.count(entry) && was(entry)->born != 0) goneById.emplace(was(entry)->id, entry);
  struct Pair {
    uint32_t from, to;
  };
  std::vector<Pair> pairs;
  std::unordered_set<uint32_t> addedFirst;  // new folders a pair's new path is in
  std::vector<uint32_t> movedAndModified;
  std::vector<uint32_t> goneBelowPairs;            // told gone where the pair took them
  std::unordered_map<uint32_t, uint32_t> movedTo;  // a pair's gone entry -> its new one, for nowAt
  for (const uint32_t entry : read) {              // each after its folder
    if (!came.count(entry) || was(entry) || goneById.empty()) continue;
    const EntryInfo now = InfoOf(entry);
    if (now.born == 0) continue;
    const auto [first, last] = goneById.equal_range(now.id);
    auto match = last;
    for (auto it = first; it != last; ++it)
      if (SameIdentity(*was(it->second), now) && allStay(m_entries[it->second].parent)) match = it;
    if (match == last) continue;
    // Its new folder stayed, or is new in folders that stayed: those come first.
    std::vector<uint32_t> newFolders;
    uint32_t up = m_entries[entry].parent;
    for (; up != kNone && !stays(up); up = m_entries[up].parent) {
      if (!came.count(up) || was(up) || !Has(up, kFolder)) break;
      newFolders.push_back(up);
    }
    if (!allStay(up)) continue;
    const uint32_t from = match->second;
    goneById.erase(match);
    addedFirst.insert(newFolders.begin(), newFolders.end());
    pairs.push_back({from, entry});
    movedTo[from] = entry;
    gone.erase(from);
    came.erase(entry);
    // A rename sets the change time: the size and modification time tell
    // whether it was written too.
    if (!now.folder) {
      const EntryInfo& old = *was(from);
      if (old.size != now.size || old.mtime != now.mtime) movedAndModified.push_back(entry);
      continue;
    }
    // What moved with it, name by name: where the same file or folder is
    // at the same name below the new path, it moved along. Whatever else was
    // below the old path is gone from where the pair takes it, and what is at
    // its old path now is new there.
    std::vector<Pair> level{{from, entry}};
    while (!level.empty()) {
      const Pair at = level.back();
      level.pop_back();
      for (uint32_t c = m_entries[at.from].child; c != kNone; c = m_entries[c].next) {
        if (!was(c)) continue;
        const uint32_t there = at.to == kNone ? kNone : Child(at.to, NameOf(c));
        const bool along = there != kNone && came.count(there) && !was(there) &&
                           SameIdentity(*was(c), InfoOf(there));
        gone.erase(c);
        if (along) {
          came.erase(there);
          if (!was(c)->folder && modified(*was(c), there))
            movedAndModified.push_back(there);  // told after the pair
        } else {
          goneBelowPairs.push_back(c);
          if (Has(c, kKnown)) came.insert(c);
        }
        if (was(c)->folder) level.push_back({c, along ? there : kNone});
      }
    }
  }
  // The new folders that pairs move into, then the pairs.
  for (const uint32_t entry : read)
    if (addedFirst.count(entry)) {
      ++counts.added;
      came.erase(entry);
      m_delivery.Emit(PathOf(entry), FileOperation::kAdd);
    }
  std::sort(pairs.begin(), pairs.end(),
            [&](const Pair& a, const Pair& b) { return PathOf(a.to) < PathOf(b.to); });
  for (const Pair& pair : pairs) {
    ++counts.renamed;
    m_delivery.EmitRename(PathOf(pair.from), PathOf(pair.to));
  }
  for (const uint32_t entry : movedAndModified) {
    ++counts.modified;
    m_delivery.Emit(PathOf(entry), FileOperation::kModify);
  }
  // Where the pairs took what was below their old paths.
  const auto nowAt = [&](uint32_t entry) {
    std::string rest;
    for (uint32_t at = entry; at != kNone; at = m_entries[at].parent) {
      if (const auto moved = movedTo.find(at); moved != movedTo.end())
        return PathOf(moved->second) + rest;
      rest = m_disk.Separator() + std::string(NameOf(at)) + rest;
    }
    return PathOf(entry);
  };
  // Before anything is added there.
  for (const uint32_t entry : goneBelowPairs) {
    ++counts.deleted;
    m_delivery.Emit(nowAt(entry), FileOperation::kDelete);
  }
  for (const uint32_t entry : read) {
    if (gone.count(entry) && Has(entry, kKnown)) {  // replaced: the old one goes first
      ++counts.deleted;
      gone.erase(entry);
      m_delivery.Emit(PathOf(entry), FileOperation::kDelete);
    }
    if (came.count(entry)) {
      ++counts.added;
      m_delivery.Emit(PathOf(entry), FileOperation::kAdd);
    } else if (was(entry) && Has(entry, kKnown) && !Has(entry, kFolder) &&
               modified(*was(entry), entry)) {  // replaced ones are added above
      ++counts.modified;
      m_delivery.Emit(PathOf(entry), FileOperation::kModify);
    }
  }
  for (const uint32_t entry : read)
    if (gone.count(entry)) {
      ++counts.deleted;
      m_delivery.Emit(PathOf(entry), FileOperation::kDelete);
    }
  return counts;
}
