#include "filemon/TreeState.h"

#include <algorithm>
#include <iterator>
#include <utility>

void TreeState::Clear() {
  m_known.clear();
  m_pending.clear();
  m_unread.clear();
  m_ahead.clear();
  m_backlog = false;
}

// A folder's times change with what it holds: the same folder is the same
// identity. A file is the same when nothing of it changed.
bool TreeState::Same(const EntryInfo& found, const EntryInfo& now) {
  return found.folder ? now.folder && found.id == now.id : found == now;
}

bool TreeState::Under(const std::string& path, const std::string& folder) const {
  const char separator = m_disk.Separator();
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == separator || path[folder.size()] == separator);
}

std::string JoinPath(const std::string& folder, std::string_view name, char separator) {
  std::string path = folder;
  if (path.empty() || path.back() != separator) path += separator;
  path += name;
  return path;
}

std::optional<EntryInfo> TreeState::Known(const std::string& path) const {
  const auto it = m_known.find(path);
  if (it == m_known.end()) return std::nullopt;
  return it->second;
}

void TreeState::Scan(const std::string& folder, bool report, const FolderHook& onFolder) {
  // A folder gone from its path is read where a rename tells it went; one
  // the watcher cannot watch has been logged by the watcher.
  if (onFolder && !onFolder(folder)) {
    m_unread.insert(folder);
    return;
  }
  std::vector<std::pair<std::string, EntryInfo>> entries;
  std::string error;
  if (!m_disk.List(folder, entries, error)) {
    m_unread.insert(folder);
    if (m_disk.Stat(folder)) m_delivery.Log("cannot read " + folder + ": " + error + " (skipped)");
    return;
  }
  m_unread.erase(folder);
  std::vector<std::string> subfolders;
  for (const auto& [name, info] : entries) {
    std::string path = JoinPath(folder, name, m_disk.Separator());
    const bool isNew = !m_known.count(path);
    m_known[path] = info;
    if (report && isNew && m_settleFound && !info.folder)
      m_pending[path] = {FileOperation::kAdd, Clock::now(), false,
                         true};  // its writes may still come
    else if (report && isNew)
      m_delivery.Emit(path, FileOperation::kAdd);
    if (info.folder) subfolders.push_back(std::move(path));
  }
  for (const std::string& sub : subfolders) Scan(sub, report, onFolder);
}

void TreeState::ScanAppeared(const std::string& folder, const FolderHook& onFolder) {
  m_settleFound = true;
  Scan(folder, true, onFolder);
  m_settleFound = false;
}

void TreeState::Created(const std::string& path, bool folder, Clock::time_point now,
                        const FolderHook& onFolder) {
  if (folder) {
    // Already known when the scan of a new parent found it first.
    if (!m_known.count(path)) {
      m_known[path] = m_disk.Stat(path).value_or(EntryInfo{true});
      m_delivery.Emit(path, FileOperation::kAdd);
    }
    // And what was made in it before the watch held: files being written
    // there are reported once, when their writing ends.
    m_settleFound = true;
    Scan(path, true, onFolder);
    m_settleFound = false;
  } else if (!m_known.count(path)) {
    m_known[path] = EntryInfo{};  // completed by the report, which comes at the latest in 1 s
    m_pending[path] = {FileOperation::kAdd, now};
  }
}

void TreeState::MovedIn(const std::string& path, bool folder, const FolderHook& onFolder) {
  const auto info = m_disk.Stat(path);
  const auto known = Known(path);
  const auto pending = m_pending.find(path);
  if ((pending != m_pending.end() && pending->second.found) ||
      (folder && known && known->folder && info && Same(*known, *info))) {
    // The read of its new folder came after it had moved in, and reports it
    // (a file once its writing ends, a folder at once).
  } else if (!(m_backlog && info && known && Same(*known, *info))) {  // else the rescan did
    m_known[path] = info.value_or(EntryInfo{folder});
    m_delivery.Emit(path, FileOperation::kAdd);
  }
  if (folder) Scan(path, true, onFolder);
}

void TreeState::Written(const std::string& path, Clock::time_point now) {
  auto [it, added] = m_pending.try_emplace(path, Pending{FileOperation::kModify, now, m_backlog});
  if (!added) it->second.last = now;
}

void TreeState::FlushWrite(const std::string path) {
  const auto it = m_pending.find(path);
  if (it == m_pending.end()) return;
  const Pending pending = it->second;
  m_pending.erase(it);
  const auto info = m_disk.Stat(path);
  const auto known = m_known.find(path);
  // A write told in a rescan's backlog is reported only when the file has
  // changed since the rescan found it (gone since, it may not have). What
  // is on disk then may already hold later writes: the first write told
  // after that is reported only when the file has changed again.
  const bool ahead = m_ahead.erase(path) != 0;
  if ((pending.backlog || ahead) && pending.op == FileOperation::kModify &&
      known != m_known.end() && (!info || Same(known->second, *info)))
    return;
  if (pending.backlog) m_ahead.insert(path);
  if (info) m_known[path] = *info;
  m_delivery.Emit(path, pending.op);
}

void TreeState::FlushQuietWrites(Clock::time_point now) {
  std::vector<std::string> quiet;
  for (const auto& [path, pending] : m_pending)
    if (now - pending.last >= kWriteQuiet) quiet.push_back(path);
  for (const std::string& path : quiet) FlushWrite(path);
}

void TreeState::FlushAllWrites() {
  while (!m_pending.empty()) FlushWrite(m_pending.begin()->first);
}

template <class Map>
std::pair<typename Map::iterator, typename Map::iterator> TreeState::Below(
    Map& map, const std::string& folder) const {
  std::string prefix = JoinPath(folder, "", m_disk.Separator());
  const auto first = map.lower_bound(prefix);
  prefix.back() = static_cast<char>(prefix.back() + 1);  // sorts after every key below
  return {first, map.lower_bound(prefix)};
}

void TreeState::Removed(const std::string& path, bool folder) {
  // Neither known nor waiting in a rescan's backlog: the rescan found it gone.
  const bool reported = m_backlog && !m_known.count(path) && !m_pending.count(path);
  FlushWrite(path);  // created and gone again: both are reported
  const auto [first, last] = Below(m_known, path);
  const bool held = first != last;
  for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first);
       ++it) {  // the deepest first
    m_pending.erase(it->first);
    m_delivery.Emit(it->first, FileOperation::kDelete);
  }
  m_known.erase(first, last);
  ForgetUnread(path);
  if (m_known.erase(path) || held || (!folder && !reported))
    m_delivery.Emit(path, FileOperation::kDelete);
}

void TreeState::ForgetUnread(const std::string& path) {
  const auto [first, last] = Below(m_unread, path);
  m_unread.erase(first, last);
  m_unread.erase(path);
}

template <class Value>
void TreeState::MoveKeys(std::map<std::string, Value>& map, const std::string& from,
                         const std::string& to) const {
  std::vector<typename std::map<std::string, Value>::node_type> moved;
  const auto [first, last] = Below(map, from);
  for (auto it = first; it != last;) moved.push_back(map.extract(it++));
  if (const auto self = map.find(from); self != map.end()) moved.push_back(map.extract(self));
  for (auto& node : moved) {
    node.key() = to + node.key().substr(from.size());
    auto placed = map.insert(std::move(node));
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());  // replaced
  }
}

void TreeState::Renamed(const std::string& from, const std::string& to,
                        const FolderHook& onFolder) {
  // Gone before a rescan read its folder: the rescan reported where it went.
  if (m_backlog && !m_known.count(from) && !m_pending.count(from)) return;
  // Never told of where it was: it came into a new folder before the
  // folder's watch held and left before the folder was read. It is reported
  // there first, as one made and renamed at once, so that the pair moves
  // something reported; a folder is read below.
  if (!m_known.count(from) && !m_pending.count(from)) {
    m_known[from] = Known(to).value_or(EntryInfo{});
    m_delivery.Emit(from, FileOperation::kAdd);
  }
  // The read of a new folder came after the rename and found the file at
  // its new path: the pair reports it.
  if (const auto found = m_pending.find(to); found != m_pending.end() && found->second.found)
    m_pending.erase(found);
  MoveKeys(m_known, from, to);
  MoveKeys(m_pending, from, to);  // writes not yet reported follow, its files' as well
  m_delivery.EmitRename(from, to);
  // Recorded before the watcher could tell what it was (made or moved in and
  // renamed at once, where the system does not say): a folder is read now.
  if (!Known(to).value_or(EntryInfo{}).folder) {
    if (const auto info = m_disk.Stat(to); info && info->folder) {
      FlushWrite(to);  // its Add, when it waited as a file's
      m_known[to] = *info;
      m_unread.insert(to);
    }
  }
  // Folders here that were already gone when they were to be watched: made
  // or moved in and renamed at once. Read now, they are watched from here on,
  // and what they hold is reported once; the topmost holds those below it.
  std::vector<std::string> unread;
  const auto [first, last] = Below(m_unread, from);
  for (auto it = first; it != last; ++it) unread.push_back(to + it->substr(from.size()));
  if (m_unread.count(from) || m_unread.count(to)) unread.insert(unread.begin(), to);
  ForgetUnread(from);
  m_unread.erase(to);
  std::vector<std::string> topmost;
  for (const std::string& folder : unread)
    if (std::none_of(topmost.begin(), topmost.end(),
                     [&](const std::string& above) { return Under(folder, above); }))
      topmost.push_back(folder);
  m_settleFound = true;
  for (const std::string& folder : topmost) Scan(folder, true, onFolder);
  m_settleFound = false;
}

void TreeState::Rescan(const std::vector<std::string>& roots, const FolderHook& onFolder) {
  // What was seen before the loss is reported first, so that the comparison
  // is against a tree that includes it.
  FlushAllWrites();
  std::map<std::string, EntryInfo> before;
  before.swap(m_known);
  for (const std::string& root : roots) {
    ForgetUnread(root);  // tried again now
    Scan(root, false, onFolder);
  }
  const auto inside = [&](const std::string& path) {
    for (const std::string& root : roots)
      if (path == root || Under(path, root)) return true;
    return false;
  };
  size_t added = 0, modified = 0, deleted = 0;
  for (const auto& [path, entry] : m_known) {  // all read again just now
    const auto old = before.find(path);
    if (old == before.end()) {
      ++added;
      m_delivery.Emit(path, FileOperation::kAdd);
    } else if (!entry.folder && !(old->second == entry)) {
      ++modified;
      m_delivery.Emit(path, FileOperation::kModify);
    }
  }
  for (const auto& [path, entry] : before)
    if (!inside(path))
      m_known.insert({path, entry});  // not read again: it stays as it was
    else if (!m_known.count(path)) {
      ++deleted;
      m_delivery.Emit(path, FileOperation::kDelete);
    }
  m_delivery.Log("rescan done: " + std::to_string(added) + " added, " + std::to_string(modified) +
                 " modified, " + std::to_string(deleted) + " deleted");
}
