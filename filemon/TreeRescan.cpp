// The comparison of the disk with what the tree knew: after the kernel
// dropped notifications, and at a start against the record of the trees.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "filemon/TreeState.h"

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
