// The Linux watcher: inotify on every folder under the rules' roots, rename
// pairing by cookie, and a rescan against the known tree whenever the
// kernel says it dropped notifications.
//
// Two threads: a reader that only moves the kernel's notifications into
// memory, so the kernel's small queue (16384 by default) is drained as fast
// as a bare reader drains it and bursts wait here instead; and the watcher,
// which makes events of them and delivers them, one at a time.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "filemon/EventDelivery.h"
#include "filemon/FileMonitor.h"
#include "filemon/PendingMoves.h"
#include "filemon/TreeState.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
constexpr auto kTick = std::chrono::milliseconds(100);
// Beyond this backlog the reader waits and lets the kernel's queue overflow;
// the rescan then accounts for what was dropped.
constexpr size_t kMaxBufferedBytes = 32u << 20;

class PosixDisk final : public FileSystemView {
 public:
  std::optional<EntryInfo> Stat(const std::string& path) override {
    return StatAt(AT_FDCWD, path.c_str());
  }

  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string& error) override {
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
      error = std::strerror(errno);
      return false;
    }
    while (dirent* entry = readdir(dir)) {
      if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
      // Beside the open folder, not by its path: it may be renamed meanwhile.
      if (const auto info = StatAt(dirfd(dir), entry->d_name))
        entries.emplace_back(entry->d_name, *info);
    }
    closedir(dir);
    return true;
  }

  char Separator() const override { return '/'; }

 private:
  static std::optional<EntryInfo> StatAt(int folder, const char* name) {
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;  // links are not followed
    return EntryInfo{S_ISDIR(info.st_mode), info.st_size,
                     info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec, info.st_ino};
  }
};

class InotifyFileMonitor final : public FileMonitor {
 public:
  explicit InotifyFileMonitor(FileMonitorOptions options)
      : m_options(std::move(options)), m_delivery(m_options, '/'), m_tree(m_disk, m_delivery) {}
  ~InotifyFileMonitor() override { StopAndWait(); }

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
    // The rules are copied: the policy may rebuild its list at any time.
    static const std::list<FileMonRecord> kNoRules;
    m_delivery.Reset(config && config->rules ? *config->rules : kNoRules, callback);
    // The watches are armed before Start returns: from then on nothing is
    // missed. The threads take the state over when they start.
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
      m_delivery.Log(std::string("cannot start watching: ") + std::strerror(errno));
      return -1;
    }
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_buffered.clear();
    m_bufferedBytes = 0;
    m_stopping = m_readerDone = false;
    m_roots.clear();
    m_wdPath.clear();
    m_moves.Clear();
    m_tree.Clear();
    m_backlogBytes = 0;
    m_rescanned = false;
    ArmRoots();
    m_reader = std::thread([this] { Read(); });
    m_thread = std::thread([this] { Run(); });
    return 0;
  }

  void StopAndWait() override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
  }

 private:
  void StopLocked() {
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) return;  // from inside a callback
    {
      std::lock_guard lock(m_bufferMutex);
      m_stopping = true;
    }
    m_bufferRoom.notify_one();
    const uint64_t one = 1;
    if (write(m_stopEvent, &one, sizeof one) < 0)
      m_delivery.Log("cannot signal the reader to stop");
    m_reader.join();
    m_thread.join();  // after it has delivered what was read
    close(m_stopEvent);
    m_stopEvent = -1;
    close(m_inotify);
    m_inotify = -1;
  }

  // Watching a folder comes before reading it: what is made in it after the
  // watch holds is seen, what came before is found by the read.
  bool AddWatch(const std::string& folder) {
    const int wd = inotify_add_watch(m_inotify, folder.c_str(), kWatchMask);
    // Gone from this path since the notification came: the tree watches it
    // where the rename that follows takes it, or forgets it when it is gone.
    if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
    if (wd < 0) {
      if (errno == ENOSPC)
        m_delivery.Log("cannot watch " + folder +
                       ": the limit of inotify watches is reached; raise it with "
                       "sysctl fs.inotify.max_user_watches=N (going on with what is watched)");
      else
        m_delivery.Log("cannot watch " + folder + ": " + std::strerror(errno) + " (skipped)");
      return false;
    }
    m_wdPath[wd] = folder;
    return true;
  }

  TreeState::FolderHook Watching() {
    return [this](const std::string& folder) { return AddWatch(folder); };
  }

  // For a folder read only now, where a rename took it: a watch set on it
  // when it could not be read has queued what happened in it since, which
  // this read finds too. Set anew, the watch leaves those behind.
  TreeState::FolderHook Rewatching() {
    return [this, top = std::string()](const std::string& folder) mutable {
      if (top.empty() || !m_tree.Under(folder, top)) {  // its own and those below it
        Unwatch(folder);
        top = folder;
      }
      return AddWatch(folder);
    };
  }

  void Unwatch(const std::string& folder) {
    for (auto it = m_wdPath.begin(); it != m_wdPath.end();) {
      if (it->second == folder || m_tree.Under(it->second, folder)) {
        inotify_rm_watch(m_inotify, it->first);
        it = m_wdPath.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The folders on disk a rule's root names; the policy lower-cases every
  // rule, so each component is matched against the disk without case.
  std::vector<std::string> ResolveRoot(const std::string& root) {
    std::vector<std::string> found{root.front() == '/' ? "/" : "."};
    size_t start = root.front() == '/' ? 1 : 0;
    while (start < root.size() && !found.empty()) {
      size_t end = root.find('/', start);
      if (end == std::string::npos) end = root.size();
      const std::string wanted = root.substr(start, end - start);
      start = end + 1;
      if (wanted.empty() || wanted == ".") continue;
      std::vector<std::string> next;
      for (const std::string& folder : found) {
        std::vector<std::pair<std::string, EntryInfo>> entries;
        std::string error;
        if (!m_disk.List(folder, entries, error)) continue;
        for (const auto& [name, info] : entries)
          if (info.folder && LowerAscii(name) == wanted)
            next.push_back(JoinPath(folder, name, '/'));
      }
      found.swap(next);
    }
    return found;
  }

  void ArmRoots() {
    m_missingRoots.clear();
    for (const std::string& root : m_delivery.Rules().WatchRoots()) {
      const auto folders = ResolveRoot(root);
      if (folders.empty()) {
        m_delivery.Log("watched folder " + root + " does not exist; watching for it to appear");
        m_missingRoots.push_back(root);
      }
      for (const std::string& folder : folders) {
        m_roots.push_back(folder);
        m_tree.Scan(folder, false, Watching());
      }
    }
  }

  // Roots that appear again are watched again, and what they hold reported.
  void CheckMissingRoots() {
    std::vector<std::string> still;
    for (const std::string& root : m_missingRoots) {
      const auto folders = ResolveRoot(root);
      if (folders.empty()) {
        still.push_back(root);
        continue;
      }
      m_delivery.Log("watched folder " + root + " is back");
      for (const std::string& folder : folders) {
        m_roots.push_back(folder);
        m_tree.Scan(folder, true, Watching());
      }
    }
    m_missingRoots.swap(still);
  }

  // A move out of the trees: its watches go, and it and what was under it
  // are deleted.
  void MovedOut(const PendingMoves::Move& move) {
    if (move.info.folder) Unwatch(move.path);
    m_tree.Removed(move.path, move.info.folder);
  }

  void Renamed(const std::string& from, const std::string& to, bool folder) {
    if (folder)  // its watches and those below it follow
      for (auto& [wd, watched] : m_wdPath)
        if (watched == from || m_tree.Under(watched, from))
          watched = to + watched.substr(from.size());
    m_tree.Renamed(from, to, Rewatching());
  }

  // Notifications were lost: compare the trees with what was known. The
  // watches stay, since dropping them would lose more while the scan runs:
  // adding a watch again gives its number again, now with the folder's
  // present path; folders no longer found are let go.
  void Rescan() {
    m_delivery.Log("the kernel dropped file notifications; rescanning the watched folders");
    m_moves.ExpireAll();
    std::unordered_map<int, std::string> watched;
    watched.swap(m_wdPath);
    m_tree.Rescan(m_roots, Watching());
    for (const auto& [wd, folder] : watched)
      if (!m_wdPath.count(wd)) inotify_rm_watch(m_inotify, wd);
    m_rescanned = true;
  }

  // What is queued now, behind the rescan's notification (`rest` bytes of
  // the chunk being handled, what the reader holds, what the kernel holds),
  // came before the rescan ended: its backlog.
  void BeginBacklog(size_t rest) {
    size_t queued = rest;
    {
      std::lock_guard lock(m_bufferMutex);  // the reader reads under it
      int kernel = 0;
      queued += m_bufferedBytes;
      if (ioctl(m_inotify, FIONREAD, &kernel) == 0 && kernel > 0)
        queued += static_cast<size_t>(kernel);
    }
    m_backlogBytes = queued;
    m_tree.RescanBacklog(queued > 0);
  }

  void Handled(size_t bytes) {
    if (m_backlogBytes == 0) return;
    m_backlogBytes -= std::min(bytes, m_backlogBytes);
    if (m_backlogBytes == 0) m_tree.RescanBacklog(false);
  }

  void Handle(const inotify_event& event, Clock::time_point now) {
    if (event.mask & IN_IGNORED) {
      m_wdPath.erase(event.wd);
      return;
    }
    if (event.mask & IN_Q_OVERFLOW) {
      Rescan();
      return;
    }
    const auto folderIt = m_wdPath.find(event.wd);
    if (folderIt == m_wdPath.end()) return;
    const std::string& folder = folderIt->second;
    if (event.mask & IN_DELETE_SELF) {
      const auto root = std::find(m_roots.begin(), m_roots.end(), folder);
      if (root != m_roots.end()) {
        m_delivery.Log("watched folder " + folder +
                       " was removed; watching for it to appear again");
        m_roots.erase(root);
        m_missingRoots.push_back(LowerAscii(folder));  // matched like the rule it came from
      }
      return;
    }
    if (event.len == 0) return;
    const std::string path = JoinPath(folder, event.name, '/');
    const bool isFolder = event.mask & IN_ISDIR;
    if (!m_moves.Empty()) m_moves.ExpireTouching(path, event.mask & IN_MOVED_TO ? event.cookie : 0);

    if (event.mask & IN_CREATE) {
      m_tree.Created(path, isFolder, now, Watching());
    } else if (event.mask & IN_MODIFY) {
      // A folder's comes when only its modification time is set (touch -m,
      // tar): no operation; what it holds changing is told on its own.
      if (!isFolder) m_tree.Written(path, now);
    } else if (event.mask & IN_CLOSE_WRITE) {
      m_tree.Closed(path);
    } else if (event.mask & IN_DELETE) {
      m_tree.Removed(path, isFolder);
    } else if (event.mask & IN_MOVED_FROM) {
      m_tree.Closed(path);
      // In a rescan's backlog, what it found gone was reported gone.
      if (m_backlogBytes == 0 || m_tree.Knows(path))
        m_moves.Add(event.cookie, path, EntryInfo{isFolder});
    } else if (event.mask & IN_MOVED_TO) {
      const auto from =
          m_moves.Take([&](const PendingMoves::Move& move) { return move.cookie == event.cookie; });
      if (from) {
        Renamed(from->path, path, isFolder);
      } else {  // moved in from outside the watched trees
        m_tree.MovedIn(path, isFolder, Watching());
      }
    }
  }

  void Read() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    for (;;) {
      {
        std::unique_lock lock(m_bufferMutex);
        m_bufferRoom.wait(lock, [&] { return m_stopping || m_bufferedBytes < kMaxBufferedBytes; });
        if (m_stopping) break;
      }
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (!(fds[0].revents & POLLIN)) continue;
      if (m_options.beforeRead) m_options.beforeRead();
      // Read under the lock: what the kernel holds and what is held here
      // are counted together after a rescan.
      std::lock_guard lock(m_bufferMutex);
      const ssize_t length = read(m_inotify, buffer, sizeof buffer);
      if (length <= 0) continue;
      m_buffered.emplace_back(buffer, buffer + length);
      m_bufferedBytes += static_cast<size_t>(length);
      m_bufferReady.notify_one();
    }
    std::lock_guard lock(m_bufferMutex);
    m_readerDone = true;
    m_bufferReady.notify_one();
  }

  void Run() {
    auto lastTick = Clock::now();
    for (;;) {
      std::vector<char> chunk;
      {
        std::unique_lock lock(m_bufferMutex);
        m_bufferReady.wait_for(lock, kTick, [&] { return !m_buffered.empty() || m_readerDone; });
        if (m_buffered.empty() && m_readerDone) break;
        if (!m_buffered.empty()) {
          chunk = std::move(m_buffered.front());
          m_buffered.pop_front();
          m_bufferedBytes -= chunk.size();
          m_bufferRoom.notify_one();
        }
      }
      const auto now = Clock::now();
      for (size_t at = 0; at + sizeof(inotify_event) <= chunk.size();) {
        const auto* event = reinterpret_cast<const inotify_event*>(chunk.data() + at);
        const size_t size = sizeof(inotify_event) + event->len;
        Handle(*event, now);
        at += size;
        if (m_rescanned) {
          m_rescanned = false;
          BeginBacklog(chunk.size() - at);
        } else {
          Handled(size);
        }
      }
      m_moves.ExpireOld(Clock::now());
      if (Clock::now() - lastTick >= kTick || chunk.empty()) {
        lastTick = Clock::now();
        m_tree.FlushQuietWrites(lastTick);
        if (!m_missingRoots.empty()) CheckMissingRoots();
      }
    }
    // Stopping: what was written is reported, what moved out is gone.
    m_moves.ExpireAll();
    m_tree.FlushAllWrites();
  }

  const FileMonitorOptions m_options;
  PosixDisk m_disk;
  EventDelivery m_delivery;
  TreeState m_tree;  // the watcher thread's, like everything below it
  std::mutex m_lifecycle;
  std::thread m_reader, m_thread;
  int m_stopEvent = -1;

  // From the reader to the watcher: the notifications as the kernel gave them.
  std::mutex m_bufferMutex;
  std::condition_variable m_bufferReady, m_bufferRoom;
  std::deque<std::vector<char>> m_buffered;
  size_t m_bufferedBytes = 0;
  bool m_stopping = false, m_readerDone = false;

  int m_inotify = -1;  // added to by the watcher, read by the reader
  std::vector<std::string> m_roots;
  std::vector<std::string> m_missingRoots;
  std::unordered_map<int, std::string> m_wdPath;
  bool m_rescanned = false;   // by the notification just handled
  size_t m_backlogBytes = 0;  // of the last rescan's backlog, not yet handled
  PendingMoves m_moves{m_tree, [this](const PendingMoves::Move& move) { MovedOut(move); }};
};

}  // namespace

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions options) {
  return std::make_unique<InotifyFileMonitor>(std::move(options));
}
