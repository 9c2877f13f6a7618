#include "filemon/linux/inotify/RootWaits.h"

#include <algorithm>

#include "filemon/WatchPattern.h"

bool RootWaits::Add(int wd, const std::string& folder, const std::string& name,
                    const std::string& root) {
  Wait& wait = m_waits[wd];
  const bool first = wait.byName.empty();
  wait.folder = folder;
  wait.byName[name].push_back(root);
  m_waitingAt[root].push_back(wd);
  return first;
}

bool RootWaits::Forget(const std::string& root, int wd) {
  const auto at = m_waitingAt.find(root);
  if (at == m_waitingAt.end()) return true;
  at->second.erase(std::remove(at->second.begin(), at->second.end(), wd), at->second.end());
  if (!at->second.empty()) return false;
  m_waitingAt.erase(at);
  return true;
}

std::vector<int> RootWaits::Remove(const std::string& root) {
  std::vector<int> ended;
  const auto at = m_waitingAt.find(root);
  if (at == m_waitingAt.end()) return ended;
  for (const int wd : at->second) {
    const auto wait = m_waits.find(wd);
    if (wait == m_waits.end()) continue;
    for (auto& [name, roots] : wait->second.byName)
      roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
    std::erase_if(wait->second.byName, [](const auto& entry) { return entry.second.empty(); });
    if (wait->second.byName.empty()) {
      m_waits.erase(wait);
      ended.push_back(wd);
    }
  }
  m_waitingAt.erase(at);
  return ended;
}

std::optional<RootWaits::Told> RootWaits::Notified(const inotify_event& event) {
  const auto wait = m_waits.find(event.wd);
  if (wait == m_waits.end()) return std::nullopt;
  Told told;
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
    // The folder waited in is gone from its place: wait further up.
    for (auto& [name, roots] : wait->second.byName)
      told.moveUp.insert(told.moveUp.end(), roots.begin(), roots.end());
    m_waits.erase(wait);
    told.ended = true;
  } else if (event.len && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
    const auto named = wait->second.byName.find(LowerAscii(event.name));
    if (named != wait->second.byName.end()) {
      told.appeared = std::move(named->second);
      wait->second.byName.erase(named);
      if (wait->second.byName.empty()) {
        m_waits.erase(wait);
        told.ended = true;
      }
    }
  }
  return told;
}
