// The rules' folders that are not there, each waiting in its nearest
// existing folder for the next name on its path: one watch per folder,
// shared by every root waiting there; nothing is polled. Bookkeeping only:
// the watcher sets and ends the watches.
#pragma once

#include <sys/inotify.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class RootWaits {
 public:
  void Clear() {
    m_waits.clear();
    m_waitingAt.clear();
  }
  // `root` waits at the watch `wd` of `folder` for `name`; true when it is
  // the first to wait there (it reads the folder once its watch holds; those
  // after it see that reading).
  bool Add(int wd, const std::string& folder, const std::string& name, const std::string& root);
  // `root` no longer waits at `wd`; true when it waits nowhere else.
  bool Forget(const std::string& root, int wd);
  // `root` appeared in one of the folders it waited in: it waits no more in
  // the others. The watches no root waits at any more.
  std::vector<int> Remove(const std::string& root);
  bool Waits(int wd) const { return m_waits.count(wd) > 0; }
  size_t Roots() const { return m_waitingAt.size(); }

  // What a notification of a watch waited at tells: the roots whose folder
  // is gone from its place (they wait further up), and those whose name
  // appeared; `ended`: no root waits at that watch any more. Nothing where
  // no root waits there.
  struct Told {
    std::vector<std::string> moveUp, appeared;
    bool ended = false;
  };
  std::optional<Told> Notified(const inotify_event& event);

 private:
  // The roots waiting in one folder, by the name each waits for.
  struct Wait {
    std::string folder;
    std::unordered_map<std::string, std::vector<std::string>> byName;
  };
  std::unordered_map<int, Wait> m_waits;
  std::unordered_map<std::string, std::vector<int>> m_waitingAt;  // root -> its waits
};
