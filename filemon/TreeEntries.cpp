// The tree's own bookkeeping: its entries, their names in blocks, the
// index of (folder, name), paths built from entries, what is known of each
// and when an entry is let go of. The operations are in TreeState.cpp, the
// comparison with the disk in TreeRescan.cpp.
#include <algorithm>

#include "filemon/CopySources.h"
#include "filemon/TreeState.h"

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
