/*
 * Keeps a map of unwatched subtree tops and a running total of their folders. LeftOut walks the
 * disk to count a subtree; Retry empties the map and hands each top back to the watcher, whose
 * callback may call LeftOut again. Said turns changes between empty and non-empty into messages.
 */
#include "filemon/linux/inotify/FoldersLeftOut.h"

#include <utility>
#include <vector>

void FoldersLeftOut::Clear() {
  m_left.clear();
  m_folders = 0;
  m_full = m_freed = m_said = false;
}

void FoldersLeftOut::LeftOut(const std::string& folder, bool report, FileSystemView& disk) {
  m_full = true;
  size_t folders = 0;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    ++folders;
    std::vector<std::pair<std::string, EntryInfo>> entries;
    std::string error;
    // An unreadable folder still counts as one; what lies below it is not counted.
    if (!disk.List(at, entries, error)) continue;
    for (const auto& [name, info] : entries)
      if (info.folder) pending.push_back(JoinPath(at, name, disk.Separator()));
  }
  const auto [it, added] = m_left.try_emplace(folder, Left{report, folders});
  // Left out again with 7 folders after 5, the total drops 5 and gains 7; the first `report`
  // stays.
  if (!added) {
    m_folders -= it->second.folders;
    it->second.folders = folders;
  }
  m_folders += folders;
}

void FoldersLeftOut::Retry(
    const std::function<bool(const std::string& folder)>& gone,
    const std::function<void(const std::string& folder, bool report)>& watch) {
  m_freed = false;
  std::map<std::string, Left> pending;
  // Swapped out because `watch` can insert into m_left during the loop.
  pending.swap(m_left);
  m_folders = 0;
  m_full = false;
  for (const auto& [folder, left] : pending) {
    if (gone(folder)) continue;
    // Set by LeftOut from within `watch`; the remaining tops go back with their old counts.
    if (m_full) {
      m_left.emplace(folder, left);
      m_folders += left.folders;
      continue;
    }
    watch(folder, left.report);
  }
}

std::string FoldersLeftOut::Said(size_t limit) {
  if (!m_left.empty() && !m_said) {
    m_said = true;
    // The next multiple of 1024 above the sum: 8192 + 100 gives 9216.
    const size_t enough = ((limit + m_folders) / 1024 + 1) * 1024;
    return "the limit of inotify watches is reached (fs.inotify.max_user_watches is " +
           std::to_string(limit) +
           ", for all of the user's programs): " + std::to_string(m_folders) +
           " folders are not watched, and what happens in them is not reported; raise it with "
           "sysctl fs.inotify.max_user_watches=" +
           std::to_string(enough) + " (they are tried again as watches are freed)";
  }
  if (m_left.empty() && m_said) {
    m_said = false;
    return "all folders are watched again";
  }
  return "";
}
