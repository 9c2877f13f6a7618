#include "filemon/linux/inotify/OpensHeld.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

void OpensHeld::OwnOpens::Opened(const std::string& path) {
  std::lock_guard lock(m_mutex);
  const auto now = Clock::now();
  if (m_opens.size() >= kMostKept)
    std::erase_if(m_opens, [&](const auto& open) { return now - open.second.back() > kKept; });
  m_opens[path].push_back(now);
}

size_t OpensHeld::OwnOpens::Between(const std::string& path, Clock::time_point from,
                                    Clock::time_point until) {
  std::lock_guard lock(m_mutex);
  if (m_opens.empty()) return 0;
  const auto it = m_opens.find(path);
  if (it == m_opens.end()) return 0;
  std::deque<Clock::time_point>& at = it->second;
  while (!at.empty() && Clock::now() - at.front() > kKept) at.pop_front();
  if (at.empty()) {
    m_opens.erase(it);
    return 0;
  }
  return static_cast<size_t>(std::upper_bound(at.begin(), at.end(), until) -
                             std::lower_bound(at.begin(), at.end(), from));
}

void OpensHeld::OwnOpens::Clear() {
  std::lock_guard lock(m_mutex);
  m_opens.clear();
}

void OpensHeld::Clear() {
  m_opened.clear();
  m_made.clear();
  m_own.Clear();
}

void OpensHeld::Opened(int watch, std::string_view name, Clock::time_point now, uint64_t at) {
  if (!m_opened.empty() && m_opened.back().watch == watch && m_opened.back().name == name) {
    Open& last = m_opened.back();
    last.at = now;
    ++last.count;
    last.closedAt = 0;  // held again
    return;
  }
  m_opened.push_back({watch, std::string(name), now, 1, at, 0, 0});
  if (m_opened.size() > kOpensKept) m_opened.pop_front();
}

void OpensHeld::LetGo(int watch, std::string_view name, uint64_t at) {
  for (auto it = m_opened.rbegin(); it != m_opened.rend(); ++it)
    if (it->watch == watch && it->name == name) {
      if (++it->closes >= it->count) it->closedAt = at;  // held no longer once each is closed
      return;
    }
}

void OpensHeld::ClosedWritten(int watch, std::string_view name) {
  std::erase_if(m_opened,
                [&](const Open& open) { return open.watch == watch && open.name == name; });
}

void OpensHeld::Made(const std::string& path, Clock::time_point now) {
  if (m_made.size() >= kMadeKept) m_made.clear();  // files made and never closed
  m_made[path] = {now, 0};
}

void OpensHeld::Writing(const std::string& path, uint64_t at) {
  const auto made = m_made.find(path);
  if (made != m_made.end() && made->second.writing == 0) made->second.writing = at;
}

std::vector<std::string> OpensHeld::HeldAt(Clock::time_point since, Clock::time_point read,
                                           const std::string& except, uint64_t writing) {
  std::vector<const Open*> latest;
  for (auto it = m_opened.rbegin();
       it != m_opened.rend() && it->at >= since && latest.size() < kMostSources; ++it)
    if (it->from < writing && (it->closedAt == 0 || it->closedAt > writing) &&
        std::none_of(latest.begin(), latest.end(), [&](const Open* one) {
          return one->watch == it->watch && one->name == it->name;
        }))
      latest.push_back(&*it);
  std::vector<std::string> held;
  for (const Open* one : latest) {
    const std::string folder = m_tree.WatchedPath(one->watch);
    if (folder.empty()) continue;  // its watch has ended since
    std::string path = JoinPath(folder, one->name, '/');
    if (path == except) continue;
    // Counted over less time than the agent's openings are kept.
    size_t times = 0;
    for (const Open& open : m_opened)
      if (open.watch == one->watch && open.name == one->name &&
          read - open.at < OwnOpens::kKept * 3 / 4)
        times += open.count;
    if (times > m_own.Between(path, read - OwnOpens::kKept, read)) held.push_back(std::move(path));
  }
  return held;
}

EventDelivery::CopyCheck OpensHeld::CheckFor(const std::string& path, Clock::time_point now) {
  const auto made = m_made.find(path);
  if (made == m_made.end()) return nullptr;
  const FileMade file = made->second;
  m_made.erase(made);
  if (file.writing == 0) return nullptr;  // a file whose writing was not seen is no copy
  std::vector<std::string> sources =
      HeldAt(std::min(now, file.at) - kWindow, now, path, file.writing);
  if (sources.empty()) return nullptr;
  return [sources = std::move(sources), opened = OwnOpened()](const std::string& copy) {
    return CopiedFrom(
        copy, sources.size(), [&](size_t i) { return sources[i]; }, opened);
  };
}

::Opened OpensHeld::OwnOpened() {
  return [own = &m_own](const std::string& path) {
    own->Opened(path);
    // The kernel folds an opening into the one queued just before it when
    // they are alike: a program's opening of the file right after the
    // agent's would be lost in it. The opening of the file's folder comes
    // between them (and is no file's).
    const int folder =
        open(path.substr(0, path.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) close(folder);
  };
}
