// The Linux watcher: inotify on every folder under the rules' roots, write
// coalescing, rename pairing by cookie, and a rescan against the known tree
// whenever the kernel says it dropped notifications.
//
// Two threads: a reader that only moves the kernel's notifications into
// memory, so the kernel's small queue (16384 by default) is drained as fast
// as a bare reader drains it and bursts wait here instead; and the watcher,
// which makes events of them and delivers them, one at a time.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "filemon/FileMonitor.h"
#include "filemon/RuleSet.h"
#include "platform/LocalTime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
// A file written and held open, or truncated, is reported after this quiet time.
constexpr auto kWriteQuiet = std::chrono::seconds(1);
// A move whose other half has not come by then left the watched trees.
constexpr auto kMovePairing = std::chrono::milliseconds(100);
constexpr auto kTick = std::chrono::milliseconds(100);
// Beyond this backlog the reader waits and lets the kernel's queue overflow;
// the rescan then accounts for what was dropped.
constexpr size_t kMaxBufferedBytes = 32u << 20;

// Events come in bursts within one second: the text is made once per second.
const std::string& LocalTimeNow() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const auto now = static_cast<int64_t>(std::time(nullptr));
  if (now != second) {
    platform::FormatLocalTimestamp(now, text);
    second = now;
  }
  return text;
}

struct Entry {
  bool folder = false;
  off_t size = 0;
  struct timespec mtime {};
  ino_t inode = 0;
  bool operator==(const Entry& o) const {
    return folder == o.folder && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && inode == o.inode;
  }
};

std::optional<Entry> Stat(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Entry{S_ISDIR(info.st_mode), info.st_size, info.st_mtim, info.st_ino};
}

bool Under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

std::string Join(const std::string& folder, const char* name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

class InotifyFileMonitor final : public FileMonitor {
 public:
  explicit InotifyFileMonitor(FileMonitorOptions options) : m_options(std::move(options)) {}
  ~InotifyFileMonitor() override { StopAndWait(); }

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
    // The rules are copied: the policy may rebuild its list at any time.
    m_rules = RuleSet(config && config->rules ? *config->rules : std::list<FileMonRecord>{});
    for (const std::string& word : m_rules.UnknownOperations())
      Log("unknown operation \"" + word + "\" in a rule's operate; it admits nothing");
    m_callback = callback;
    // The watches are armed before Start returns: from then on nothing is
    // missed. The threads take the state over when they start.
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
      Log(std::string("cannot start watching: ") + std::strerror(errno));
      return -1;
    }
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_buffered.clear();
    m_bufferedBytes = 0;
    m_stopping = m_readerDone = false;
    m_roots.clear();
    m_known.clear();
    m_wdPath.clear();
    m_pending.clear();
    m_moves.clear();
    ArmRoots();
    m_reader = std::thread([this] { Read(); });
    m_thread = std::thread([this] { Run(); });
    return 0;
  }

  int32_t Control(int32_t code) override {
    if (code == 2) StopAndWait();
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
    if (write(m_stopEvent, &one, sizeof one) < 0) Log("cannot signal the watcher to stop");
    m_reader.join();
    m_thread.join();  // after it has delivered what was read
    close(m_stopEvent);
    m_stopEvent = -1;
    close(m_inotify);
    m_inotify = -1;
  }

  void Log(const std::string& text) {
    if (m_options.log) m_options.log(text);
  }

  bool Excluded(const std::string& path) const {
    for (const std::string& excluded : m_options.excludedPaths)
      if (path == excluded || path == excluded + "-wal" || path == excluded + "-shm" ||
          path == excluded + "-journal")
        return true;
    return false;
  }

  void Emit(const std::string& path, FileOperation op, const std::string& other = "") {
    if (Excluded(path)) return;
    const auto rank = m_rules.RankFor(path, op);
    if (!rank) return;
    FileMonRecord event{path, LocalTimeNow(), OperationName(op), *rank, other, ""};
    m_callback(&event);
  }

  void EmitRename(const std::string& from, const std::string& to) {
    if (Excluded(from) && Excluded(to)) return;
    auto rank = m_rules.RankFor(to, FileOperation::kRename);
    if (!rank) rank = m_rules.RankFor(from, FileOperation::kRename);
    if (!rank) return;
    const std::string time = LocalTimeNow();
    FileMonRecord old{from, time, "Rename", *rank, to, ""};
    m_callback(&old);
    FileMonRecord renamed{to, time, "Rename", *rank, from, ""};
    m_callback(&renamed);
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
        DIR* dir = opendir(folder.c_str());
        if (!dir) continue;
        while (dirent* entry = readdir(dir)) {
          if (LowerAscii(entry->d_name) != wanted) continue;
          const std::string path = Join(folder, entry->d_name);
          const auto info = Stat(path);
          if (info && info->folder) next.push_back(path);
        }
        closedir(dir);
      }
      found.swap(next);
    }
    return found;
  }

  // Watches `folder` and everything below it; records what is there, and
  // reports it as added when `report` (a folder that just appeared).
  void WatchTree(const std::string& folder, bool report) {
    const int wd = inotify_add_watch(m_inotify, folder.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC)
        Log("cannot watch " + folder +
            ": the limit of inotify watches is reached; raise it with "
            "sysctl fs.inotify.max_user_watches=N (going on with what is watched)");
      else
        Log("cannot watch " + folder + ": " + std::strerror(errno) + " (skipped)");
      return;
    }
    m_wdPath[wd] = folder;
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
      Log("cannot read " + folder + ": " + std::strerror(errno) + " (skipped)");
      return;
    }
    std::vector<std::string> subfolders;
    while (dirent* entry = readdir(dir)) {
      if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
      const std::string path = Join(folder, entry->d_name);
      const auto info = Stat(path);  // lstat: links are recorded, never followed
      if (!info) continue;
      const bool isNew = !m_known.count(path);
      m_known[path] = *info;
      if (report && isNew) Emit(path, FileOperation::kAdd);
      if (info->folder) subfolders.push_back(path);
    }
    closedir(dir);
    for (const std::string& sub : subfolders) WatchTree(sub, report);
  }

  void Unwatch(const std::string& folder) {
    for (auto it = m_wdPath.begin(); it != m_wdPath.end();) {
      if (it->second == folder || Under(it->second, folder)) {
        inotify_rm_watch(m_inotify, it->first);
        it = m_wdPath.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ArmRoots() {
    m_missingRoots.clear();
    for (const std::string& root : m_rules.WatchRoots('/')) {
      const auto folders = ResolveRoot(root);
      if (folders.empty()) {
        Log("watched folder " + root + " does not exist; watching for it to appear");
        m_missingRoots.push_back(root);
      }
      for (const std::string& folder : folders) {
        m_roots.push_back(folder);
        WatchTree(folder, false);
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
      Log("watched folder " + root + " is back");
      for (const std::string& folder : folders) {
        m_roots.push_back(folder);
        WatchTree(folder, true);
      }
    }
    m_missingRoots.swap(still);
  }

  // By value: callers may pass the key of the entry this erases.
  void FlushWrite(const std::string path) {
    const auto it = m_pending.find(path);
    if (it == m_pending.end()) return;
    const FileOperation op = it->second.op;
    m_pending.erase(it);
    if (const auto info = Stat(path)) m_known[path] = *info;
    Emit(path, op);
  }

  void FlushQuietWrites(Clock::time_point now) {
    std::vector<std::string> quiet;
    for (const auto& [path, pending] : m_pending)
      if (now - pending.last >= kWriteQuiet) quiet.push_back(path);
    for (const std::string& path : quiet) FlushWrite(path);
  }

  // A folder, or file, left the watched trees: it and all that was known
  // under it are deleted as far as the reports go.
  void Gone(const std::string& path, bool isFolder) {
    std::vector<std::string> below;
    for (auto it = m_known.lower_bound(path + "/"); it != m_known.end() && Under(it->first, path);
         ++it)
      below.push_back(it->first);
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      m_pending.erase(*it);
      m_known.erase(*it);
      Emit(*it, FileOperation::kDelete);
    }
    if (isFolder) Unwatch(path);
    m_pending.erase(path);
    m_known.erase(path);
    Emit(path, FileOperation::kDelete);
  }

  void ExpireMoves(Clock::time_point now, bool all) {
    for (auto it = m_moves.begin(); it != m_moves.end();) {
      if (all || now - it->second.when >= kMovePairing) {
        Gone(it->second.path, it->second.folder);
        it = m_moves.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Renamed(const std::string& from, const std::string& to, bool isFolder) {
    // Rename the folder's watches and what is known below it.
    if (isFolder)
      for (auto& [wd, folder] : m_wdPath)
        if (folder == from || Under(folder, from)) folder = to + folder.substr(from.size());
    std::vector<std::pair<std::string, Entry>> moved;
    for (auto it = m_known.lower_bound(from);
         it != m_known.end() && (it->first == from || Under(it->first, from));) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = m_known.erase(it);
    }
    for (auto& [path, entry] : moved) m_known[path] = entry;
    if (auto pending = m_pending.extract(from)) {
      pending.key() = to;
      m_pending.insert(std::move(pending));
    }
    EmitRename(from, to);
  }

  // Notifications were lost: compare the trees with what was known.
  void Rescan() {
    Log("the kernel dropped file notifications; rescanning the watched folders");
    std::map<std::string, Entry> before;
    before.swap(m_known);
    // The watches stay: dropping them would lose more while the scan runs.
    // Adding a watch again gives its number again, now with the folder's
    // present path; folders no longer found are let go.
    std::unordered_map<int, std::string> watched;
    watched.swap(m_wdPath);
    for (const std::string& root : m_roots) WatchTree(root, false);
    for (const auto& [wd, folder] : watched)
      if (!m_wdPath.count(wd)) inotify_rm_watch(m_inotify, wd);
    size_t added = 0, modified = 0, deleted = 0;
    for (const auto& [path, entry] : m_known) {
      const auto old = before.find(path);
      if (old == before.end()) {
        ++added;
        Emit(path, FileOperation::kAdd);
      } else if (!entry.folder && !(old->second == entry)) {
        ++modified;
        Emit(path, FileOperation::kModify);
      }
    }
    for (const auto& [path, entry] : before)
      if (!m_known.count(path)) {
        ++deleted;
        Emit(path, FileOperation::kDelete);
      }
    Log("rescan done: " + std::to_string(added) + " added, " + std::to_string(modified) +
        " modified, " + std::to_string(deleted) + " deleted");
  }

  // A move whose other half has not come yet, while something else happens
  // at its old path, above it or below it, left the trees: it is reported
  // first, so each path's reports keep the order of what happened to it.
  // Other processes' events may come between the halves of a move.
  void ExpireMovesTouching(const std::string& path, uint32_t cookie) {
    for (auto it = m_moves.begin(); it != m_moves.end();) {
      const std::string& from = it->second.path;
      if (it->first != cookie && (path == from || Under(path, from) || Under(from, path))) {
        Gone(from, it->second.folder);
        it = m_moves.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Handle(const inotify_event& event, Clock::time_point now) {
    if (event.mask & IN_IGNORED) {
      m_wdPath.erase(event.wd);
      return;
    }
    if (event.mask & IN_Q_OVERFLOW) {
      // What was seen before the loss is reported first, so that the rescan
      // compares against a tree that includes it.
      while (!m_pending.empty()) FlushWrite(m_pending.begin()->first);
      ExpireMoves(now, true);
      Rescan();
      return;
    }
    const auto folderIt = m_wdPath.find(event.wd);
    if (folderIt == m_wdPath.end()) return;
    const std::string& folder = folderIt->second;
    if (event.mask & IN_DELETE_SELF) {
      const auto root = std::find(m_roots.begin(), m_roots.end(), folder);
      if (root != m_roots.end()) {
        Log("watched folder " + folder + " was removed; watching for it to appear again");
        m_roots.erase(root);
        m_missingRoots.push_back(LowerAscii(folder));  // matched like the rule it came from
      }
      return;
    }
    if (event.len == 0) return;
    const std::string path = Join(folder, event.name);
    const bool isFolder = event.mask & IN_ISDIR;
    if (!m_moves.empty()) ExpireMovesTouching(path, event.mask & IN_MOVED_TO ? event.cookie : 0);

    if (event.mask & IN_CREATE) {
      if (isFolder) {
        // Already known when the scan of a new parent found it first.
        if (!m_known.count(path)) {
          m_known[path] = Stat(path).value_or(Entry{true});
          Emit(path, FileOperation::kAdd);
        }
        WatchTree(path, true);  // and what was made in it before the watch held
      } else if (!m_known.count(path)) {
        m_known[path] = Entry{};  // completed by the report, which comes at the latest in 1 s
        m_pending[path] = {FileOperation::kAdd, now};
      }
    } else if (event.mask & IN_MODIFY) {
      auto [it, added] = m_pending.try_emplace(path, Pending{FileOperation::kModify, now});
      if (!added) it->second.last = now;
    } else if (event.mask & IN_CLOSE_WRITE) {
      FlushWrite(path);
    } else if (event.mask & IN_DELETE) {
      FlushWrite(path);  // created and gone again: both are reported
      if (m_known.erase(path) || !isFolder) Emit(path, FileOperation::kDelete);
    } else if (event.mask & IN_MOVED_FROM) {
      FlushWrite(path);
      m_moves[event.cookie] = {path, isFolder, Clock::now()};  // the batch may be old
    } else if (event.mask & IN_MOVED_TO) {
      const auto from = m_moves.find(event.cookie);
      if (from != m_moves.end()) {
        const std::string old = from->second.path;
        m_moves.erase(from);
        Renamed(old, path, isFolder);
      } else {  // moved in from outside the watched trees
        m_known[path] = Stat(path).value_or(Entry{isFolder});
        Emit(path, FileOperation::kAdd);
        if (isFolder) WatchTree(path, true);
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
      const ssize_t length = read(m_inotify, buffer, sizeof buffer);
      if (length <= 0) continue;
      std::lock_guard lock(m_bufferMutex);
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
        Handle(*event, now);
        at += sizeof(inotify_event) + event->len;
      }
      ExpireMoves(Clock::now(), false);
      if (Clock::now() - lastTick >= kTick || chunk.empty()) {
        lastTick = Clock::now();
        FlushQuietWrites(lastTick);
        if (!m_missingRoots.empty()) CheckMissingRoots();
      }
    }
    // Stopping: what was written is reported, what moved out is gone.
    ExpireMoves(Clock::now(), true);
    while (!m_pending.empty()) FlushWrite(m_pending.begin()->first);
  }

  struct Pending {
    FileOperation op;
    Clock::time_point last;
  };
  struct Move {
    std::string path;
    bool folder;
    Clock::time_point when;
  };

  const FileMonitorOptions m_options;
  std::mutex m_lifecycle;
  std::thread m_reader, m_thread;
  int m_stopEvent = -1;

  // From the reader to the watcher: the notifications as the kernel gave them.
  std::mutex m_bufferMutex;
  std::condition_variable m_bufferReady, m_bufferRoom;
  std::deque<std::vector<char>> m_buffered;
  size_t m_bufferedBytes = 0;
  bool m_stopping = false, m_readerDone = false;
  RuleSet m_rules;
  FileMonEventCallback m_callback = nullptr;

  int m_inotify = -1;  // added to by the watcher, read by the reader

  // The watcher thread's own.
  std::vector<std::string> m_roots;
  std::vector<std::string> m_missingRoots;
  std::unordered_map<int, std::string> m_wdPath;
  std::map<std::string, Entry> m_known;
  std::map<std::string, Pending> m_pending;
  std::map<uint32_t, Move> m_moves;
};

}  // namespace

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions options) {
  return std::make_unique<InotifyFileMonitor>(std::move(options));
}
