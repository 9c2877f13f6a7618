// The Linux watcher on fanotify: one mark on each file system the roots are
// on, events that name the folder by its file handle and the name in it,
// both names of a rename in one event. No watch per folder: arming a tree
// costs only its scan. Events in folders the trees do not hold are dropped
// after one look-up. Needs CAP_SYS_ADMIN.
//
// Not yet: roots absent at the start or removed later are not waited for,
// and nothing of the actor is told (see docs/file-monitor.md).
#include "filemon/linux/FanotifyFileMonitor.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "filemon/EventDelivery.h"
#include "filemon/FileDigest.h"
#include "filemon/FileSystemKind.h"
#include "filemon/TreeRecord.h"
#include "filemon/TreeState.h"
#include "filemon/linux/FanotifyEvents.h"
#include "filemon/linux/PosixDisk.h"
#include "filemon/linux/RootResolution.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE |
                           FAN_DELETE_SELF | FAN_ONDIR;
constexpr unsigned kInit = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_NONBLOCK |
                           FAN_CLOEXEC | FAN_UNLIMITED_QUEUE;
constexpr int kTickMs = 100;
constexpr size_t kReadBytes = 256 * 1024;

class FanotifyFileMonitor final : public FileMonitor {
 public:
  explicit FanotifyFileMonitor(FileMonitorOptions options)
      : m_options(TreeRecord::WithStateExcluded(std::move(options), '/')),
        m_delivery(m_options, '/'),
        m_tree(m_disk, m_delivery) {}
  ~FanotifyFileMonitor() override { StopAndWait(); }

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
    SetStartFailure("");
    static const std::list<FileMonRecord> kNoRules;
    m_delivery.Reset(config && config->rules ? *config->rules : kNoRules, callback);
    m_group = fanotify_init(kInit, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (m_group < 0)
      return Refuse(std::string("cannot start the fanotify watcher: ") + std::strerror(errno) +
                    (errno == EPERM ? " (it needs CAP_SYS_ADMIN)" : ""));
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0) {
      const std::string error = std::strerror(errno);
      CloseDescriptors();
      return Refuse("cannot start watching: cannot make its stop event: " + error);
    }
    m_tree.Clear();
    m_keys.clear();
    m_marked.clear();
    m_roots.clear();
    m_nextWatch = 1;
    m_record.Open();
    if (m_options.hashLimit)
      m_delivery.StartHashing(m_options.hashLimit,
                              [this](const std::string& path, const FileDigest& digest) {
                                m_record.Hashed(path, digest);
                              });
    m_arming = true;
    m_mounts = MountTable::Read();
    m_pseudo.clear();
    for (const std::string& root : m_delivery.Rules().WatchRoots()) Arm(root);
    m_record.Armed(m_roots, Watching());
    m_arming = false;
    if (!m_pseudo.empty()) m_delivery.Log(NotWatchingPseudo(m_pseudo));
    m_watched = m_tree.WatchCount();
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& failed) {
      StopLocked();
      CloseDescriptors();
      return Refuse(std::string("cannot start watching: cannot start its thread: ") +
                    failed.what());
    }
    return 0;
  }

  void StopAndWait() override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
  }

  FileMonitorState State() const override { return {m_watched.load(), 0, m_absent.load()}; }

 private:
  // A read's writes and closes, by folder key and name, until handled.
  struct Written {
    std::string folder, name;
    bool modify, close;
    Clock::time_point at;
    bool done = false;
  };

  int32_t Refuse(const std::string& reason) {
    m_delivery.Log(reason);
    SetStartFailure(reason);
    return -1;
  }

  void StopLocked() {
    if (m_thread.get_id() == std::this_thread::get_id() || m_delivery.OnDeliveryThread()) return;
    if (m_thread.joinable()) {
      const uint64_t one = 1;
      if (write(m_stopEvent, &one, sizeof one) < 0)
        m_delivery.Log(std::string("cannot signal the watcher to stop: ") + std::strerror(errno));
      m_thread.join();
    }
    m_delivery.StopHashing();
    m_record.Close();
    CloseDescriptors();
  }

  void CloseDescriptors() {
    if (m_stopEvent >= 0) close(m_stopEvent);
    if (m_group >= 0) close(m_group);
    m_stopEvent = m_group = -1;
  }

  // A rule's folders, looked up as they are now.
  void Arm(const std::string& rule) {
    const Resolution found =
        ResolveRoot(rule, [this](const std::string& folder, std::string& error) {
          m_listed.clear();
          return m_disk.List(folder, m_listed, error) ? &m_listed : nullptr;
        });
    if (!found.complete) {
      m_delivery.Log("watched folder " + rule + " is not there" +
                     (found.error.empty() ? "" : " (" + found.error + ")") +
                     "; this watcher does not wait for absent folders yet");
      ++m_absent;
      return;
    }
    for (const std::string& folder : found.folders) {
      char real[PATH_MAX];
      if (!realpath(folder.c_str(), real)) {
        m_delivery.Log("cannot watch " + folder + ": " + std::strerror(errno) + " (skipped)");
        continue;
      }
      if (const auto type = m_mounts.PseudoFileSystemOf(real)) {
        m_pseudo.push_back(folder + " (" + *type + ")");
        continue;
      }
      if (folder != real) m_disk.Link(folder, real);
      m_roots.push_back(folder);
      if (m_record.ToCompare(folder, rule, m_arming)) continue;
      m_tree.Scan(folder, false, Watching());
      m_record.Recorded(folder, rule);
    }
  }

  // Each folder read is known by its key from then on; its file system is
  // marked the first time one of its folders is met.
  TreeState::FolderHook Watching() {
    return [this](const std::string& folder) { return Watch(folder); };
  }

  bool Watch(const std::string& folder) {
    // A pseudo file system mounted inside a tree is not read.
    if (const std::string real = m_disk.Real(folder); m_mounts.IsMountPoint(real))
      if (const auto type = m_mounts.PseudoFileSystemOf(real)) {
        m_pseudo.push_back(folder + " (" + *type + ")");
        return false;
      }
    const int fd =
        open(m_disk.Real(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;  // gone since: the rename or removal that follows tells
    std::string error;
    const auto key = FolderKeyOf(fd, error);
    // The key begins with its file system's id.
    bool marked = key && m_marked.count(key->substr(0, kFsidBytes));
    if (key && !marked) {
      marked = fanotify_mark(m_group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, fd, nullptr) == 0;
      if (marked)
        m_marked.insert(key->substr(0, kFsidBytes));
      else
        error = std::string("cannot mark its file system: ") + std::strerror(errno);
    }
    close(fd);
    if (!marked) {
      m_delivery.Log("cannot watch " + folder + ": " + error + " (skipped)");
      return false;
    }
    const auto [it, added] = m_keys.try_emplace(*key, m_nextWatch);
    if (added) ++m_nextWatch;
    m_tree.SetWatch(it->second, folder);
    return true;
  }

  // The path of a folder an event names; empty outside the trees.
  std::string FolderOf(std::string_view key) {
    const auto it = m_keys.find(key);
    return it == m_keys.end() ? std::string() : m_tree.WatchedPath(it->second);
  }

  void Handle(const FanotifyEvent& event, Clock::time_point now) {
    if (event.mask & FAN_Q_OVERFLOW) {
      m_delivery.Log("the kernel dropped file events; rescanning the watched folders");
      m_delivery.Log("rescan done: " + m_tree.Rescan(m_roots, Watching()).Text());
      return;
    }
    if (!event.at) return;
    const bool isFolder = event.mask & FAN_ONDIR;
    const std::string folder = FolderOf(event.at->folder);
    if (event.mask & FAN_RENAME) {
      WrittenBefore(event.at->folder, event.at->name);
      if (event.renamed) WrittenBefore(event.renamed->folder, event.renamed->name);
      const std::string to = event.renamed ? FolderOf(event.renamed->folder) : std::string();
      const std::string fromPath = folder.empty() ? "" : JoinPath(folder, event.at->name, '/');
      const std::string toPath = to.empty() ? "" : JoinPath(to, event.renamed->name, '/');
      if (!fromPath.empty() && !toPath.empty()) {
        m_tree.Renamed(fromPath, toPath, Watching(), isFolder);
      } else if (!fromPath.empty()) {
        m_tree.Closed(fromPath, true);
        m_tree.Removed(fromPath, isFolder);
      } else if (!toPath.empty()) {
        m_tree.MovedIn(toPath, isFolder, Watching());
      }
      return;
    }
    if (folder.empty()) return;  // elsewhere on the file system
    if (event.at->name.empty()) {
      if ((event.mask & FAN_DELETE_SELF) && IsRoot(folder)) {
        m_delivery.Log("watched folder " + folder +
                       " was removed; this watcher does not wait for it to appear again yet");
        m_tree.Removed(folder, true);
      }
      return;
    }
    const std::string path = JoinPath(folder, event.at->name, '/');
    // The kernel folds an event into an equal one still queued (the same
    // file, name and process), wherever it is: the writes and closes an
    // event carries may have come after the events behind it, until the
    // name changes. They are handled once the name changes, or at the end
    // of the read; their path is looked up then, through the folder's key.
    if (event.mask & FAN_CREATE) m_tree.Created(path, isFolder, now, Watching());
    if ((event.mask & (FAN_MODIFY | FAN_CLOSE_WRITE)) && !isFolder) {
      m_writtenByName[WrittenKey(event.at->folder, event.at->name)].push_back(m_written.size());
      m_written.push_back({std::string(event.at->folder), std::string(event.at->name),
                           (event.mask & FAN_MODIFY) != 0, (event.mask & FAN_CLOSE_WRITE) != 0,
                           now});
    }
    if (event.mask & FAN_DELETE) {
      WrittenBefore(event.at->folder, event.at->name);
      m_tree.Removed(path, isFolder);
    }
  }

  // The writes and closes held for the name `name` in the folder `key`,
  // before that name is removed or renamed.
  void WrittenBefore(std::string_view key, std::string_view name) {
    if (m_written.empty()) return;
    const auto it = m_writtenByName.find(WrittenKey(key, name));
    if (it == m_writtenByName.end()) return;
    for (const size_t index : it->second) ApplyWritten(m_written[index]);
    m_writtenByName.erase(it);
  }
  void ApplyWritten(Written& written) {
    if (written.done) return;
    written.done = true;
    const std::string folder = FolderOf(written.folder);
    if (folder.empty()) return;
    const std::string path = JoinPath(folder, written.name, '/');
    if (written.modify) m_tree.Written(path, written.at);
    if (written.close) m_tree.Closed(path, false);
  }
  void AllWritten() {
    for (Written& written : m_written) ApplyWritten(written);
    m_written.clear();
    m_writtenByName.clear();
  }
  // A folder's key tells its own length, so the name after it is unambiguous.
  static std::string WrittenKey(std::string_view key, std::string_view name) {
    std::string joined(key);
    joined += name;
    return joined;
  }

  bool IsRoot(const std::string& folder) const {
    for (const std::string& root : m_roots)
      if (root == folder) return true;
    return false;
  }

  void Run() {
    m_delivery.Release();  // what the start found, from this thread as every event
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    auto lastTick = Clock::now();
    pollfd fds[2] = {{m_group, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    for (;;) {
      const int polled = poll(fds, 2, kTickMs);
      if (polled < 0 && errno != EINTR) {
        m_delivery.Log(std::string("cannot wait for file events: ") + std::strerror(errno) +
                       "; watching ends");
        break;
      }
      if (fds[1].revents & POLLIN) break;
      m_record.Hold();
      if (polled > 0 && (fds[0].revents & POLLIN)) {
        if (m_options.beforeRead) m_options.beforeRead();
        const ssize_t length = read(m_group, buffer.get(), kReadBytes);
        if (length < 0 && errno != EAGAIN && errno != EINTR) {
          m_delivery.Log(std::string("cannot read file events: ") + std::strerror(errno) +
                         "; watching ends");
          m_record.Deliver();
          break;
        }
        const auto now = Clock::now();
        std::string error;
        if (length > 0 && !ForEachFanotifyEvent(
                              std::string_view(buffer.get(), static_cast<size_t>(length)),
                              [&](const FanotifyEvent& event) { Handle(event, now); }, error))
          m_delivery.Log("cannot read file events: " + error + "; rescanning");
        AllWritten();
      }
      if (Clock::now() - lastTick >= std::chrono::milliseconds(kTickMs)) {
        lastTick = Clock::now();
        m_tree.FlushQuietWrites(lastTick);
      }
      m_record.Deliver();
    }
    // Stopping: what was written is reported.
    m_record.Hold();
    m_tree.FlushAllWrites();
    m_record.Deliver();
  }

  const FileMonitorOptions m_options;
  PosixDisk m_disk;
  EventDelivery m_delivery;
  TreeState m_tree;  // the watcher thread's, like everything below it
  TreeRecord m_record{m_options,
                      '/',
                      m_tree,
                      m_delivery,
                      [this](bool on) { m_disk.SetFolderBirths(on); },
                      [this](const std::string& path) { return m_disk.Real(path); }};
  std::mutex m_lifecycle;
  std::thread m_thread;
  int m_group = -1, m_stopEvent = -1;
  bool m_arming = false;
  std::vector<std::string> m_roots;
  MountTable m_mounts;                // read at each start
  std::vector<std::string> m_pseudo;  // pseudo file systems met at arming, said once
  FolderEntries m_listed;             // the listing a root's look-up is reading
  // Looked up by the bytes of an event, without a copy.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // Folder keys -> the tree's watch numbers.
  std::unordered_map<std::string, int, KeyHash, std::equal_to<>> m_keys;
  int m_nextWatch = 1;
  std::set<std::string> m_marked;  // the file systems marked, by fsid
  std::vector<Written> m_written;  // a read's writes and closes, until handled
  std::unordered_map<std::string, std::vector<size_t>> m_writtenByName;  // by WrittenKey
  std::atomic<size_t> m_watched{0}, m_absent{0};
};

}  // namespace

std::unique_ptr<FileMonitor> CreateFanotifyMonitor(FileMonitorOptions options) {
  return std::make_unique<FanotifyFileMonitor>(std::move(options));
}
