// The Linux watcher on fanotify: one mark on each file system the roots are
// on, events that name the folder by its file handle and the name in it,
// both names of a rename in one event. No watch per folder: arming a tree
// costs only its scan. Events in folders the trees do not hold are dropped
// after one look-up. Needs CAP_SYS_ADMIN.
//
// Each event names the process that acted: the group also reports the
// execution of programs on every file system, in order with what the
// processes then do (see ProcessWatch).
//
// Not yet: roots absent at the start or removed later are not waited for
// (see docs/file-monitor.md).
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
#include <map>
#include <memory>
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
#include "filemon/linux/ElfInterpreter.h"
#include "filemon/linux/FanotifyEvents.h"
#include "filemon/linux/PosixDisk.h"
#include "filemon/linux/ProcessWatch.h"
#include "filemon/linux/RootResolution.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kExecMask = FAN_OPEN_EXEC;
constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE |
                           FAN_DELETE_SELF | FAN_ONDIR | kExecMask;
constexpr size_t kMostPrograms = 4096;  // known by their files, before they are forgotten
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
    m_programs.clear();
    m_processes.Start([this](const std::string& text) { m_delivery.Log(text); });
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
    MarkPrograms();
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
    std::shared_ptr<const Actor> actor;
    bool done = false;
  };

  // What the tree reports while it lives was made by `actor`.
  struct Acting {
    Acting(EventDelivery& delivery, std::shared_ptr<const Actor> who)
        : delivery(delivery), actor(std::move(who)) {
      delivery.SetActor(actor);
    }
    ~Acting() { delivery.SetActor(nullptr); }
    EventDelivery& delivery;
    const std::shared_ptr<const Actor> actor;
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
    m_processes.Stop();
    CloseDescriptors();
  }

  void CloseDescriptors() {
    if (m_stopEvent >= 0) close(m_stopEvent);
    if (m_group >= 0) close(m_group);
    m_stopEvent = m_group = -1;
    for (const auto& [fsid, fd] : m_fileSystems) close(fd);
    m_fileSystems.clear();
  }

  // Programs are named wherever they are run from: every file system that
  // holds files tells the execution of its files.
  void MarkPrograms() {
    std::string failed;
    for (const std::string& point : m_mounts.FileSystemPoints()) {
      const int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::string error;
      if (fd < 0)
        error = std::strerror(errno);
      else if (!Known(fd, error))
        ;
      else if (fanotify_mark(m_group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kExecMask, fd, nullptr) !=
               0)
        error = std::strerror(errno);
      if (fd >= 0) close(fd);
      if (!error.empty()) failed += (failed.empty() ? "" : ", ") + point + " (" + error + ")";
    }
    if (!failed.empty())
      m_delivery.Log("programs run from " + failed +
                     " are named only while they run: their file systems cannot be marked");
  }

  // Keeps a descriptor on the open folder `fd`'s file system, to open the
  // files its events name; false where it gives no handles.
  bool Known(int fd, std::string& error) {
    const auto key = FolderKeyOf(fd, error);
    if (!key) return false;
    const std::string fsid = key->substr(0, kFsidBytes);
    if (m_fileSystems.count(fsid)) return true;
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
      error = std::strerror(errno);
      return false;
    }
    m_fileSystems.emplace(fsid, kept);
    return true;
  }

  // A program's exec event: its path, as the folder and name it was run
  // by (a hard link elsewhere is no name of it), and its loader.
  void Executed(const FanotifyEvent& event) {
    if (event.at->name.empty()) return;
    const std::string key = WrittenKey(event.at->folder, event.at->name);
    auto it = m_programs.find(key);
    if (it == m_programs.end()) {
      if (m_programs.size() >= kMostPrograms) m_programs.clear();
      it = m_programs.emplace(key, ProgramOf(event.at->folder, event.at->name)).first;
    }
    if (it->second.path.empty()) return;  // cannot be opened: named while it runs
    m_processes.Executed(event.pid, it->second.path, it->second.loader);
  }

  struct Program {
    std::string path;
    std::optional<std::string> loader;
  };
  Program ProgramOf(std::string_view folderKey, std::string_view name) {
    Program program;
    const auto fileSystem = m_fileSystems.find(std::string(folderKey.substr(0, kFsidBytes)));
    if (fileSystem == m_fileSystems.end()) return program;
    // The key holds the handle as the kernel's file_handle lays it out.
    const std::string_view handle = folderKey.substr(kFsidBytes);
    std::unique_ptr<uint64_t[]> aligned(new uint64_t[(handle.size() + 7) / 8]);
    std::memcpy(aligned.get(), handle.data(), handle.size());
    const int folder = open_by_handle_at(
        fileSystem->second, reinterpret_cast<file_handle*>(aligned.get()), O_PATH | O_CLOEXEC);
    if (folder < 0) return program;
    char path[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), path, sizeof path);
    close(folder);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path || path[0] != '/') return program;
    program.path = JoinPath(std::string(path, static_cast<size_t>(length)), name, '/');
    const int fd = open(program.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return program;
    program.loader = ElfInterpreter(fd);
    close(fd);
    if (program.loader) {
      char real[PATH_MAX];
      if (realpath(program.loader->c_str(), real)) program.loader = real;
    }
    return program;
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
    if (key && !marked && !Known(fd, error)) {
      close(fd);
      m_delivery.Log("cannot watch " + folder + ": " + error + " (skipped)");
      return false;
    }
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
    if (event.mask & FAN_OPEN_EXEC) {
      Executed(event);
      if (!(event.mask & ~(kExecMask | FAN_ONDIR))) return;
    }
    const bool isFolder = event.mask & FAN_ONDIR;
    const std::string folder = FolderOf(event.at->folder);
    if (event.mask & FAN_RENAME) {
      WrittenBefore(event.at->folder, event.at->name);
      if (event.renamed) WrittenBefore(event.renamed->folder, event.renamed->name);
      const std::string to = event.renamed ? FolderOf(event.renamed->folder) : std::string();
      const std::string fromPath = folder.empty() ? "" : JoinPath(folder, event.at->name, '/');
      const std::string toPath = to.empty() ? "" : JoinPath(to, event.renamed->name, '/');
      if (fromPath.empty() && toPath.empty()) return;
      const Acting acting(m_delivery, m_processes.Who(event.pid));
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
    const Acting acting(m_delivery, m_processes.Who(event.pid));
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
                           (event.mask & FAN_MODIFY) != 0, (event.mask & FAN_CLOSE_WRITE) != 0, now,
                           acting.actor});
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
    const Acting acting(m_delivery, written.actor);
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
        m_processes.BeforeRead();
        const ssize_t length = read(m_group, buffer.get(), kReadBytes);
        m_processes.AfterRead();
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
  std::set<std::string> m_marked;            // the file systems marked, by fsid
  std::map<std::string, int> m_fileSystems;  // fsid -> a descriptor on it, to open handles
  ProcessWatch m_processes;
  // Programs by their files' keys, looked up without a copy.
  std::unordered_map<std::string, Program, KeyHash, std::equal_to<>> m_programs;
  std::vector<Written> m_written;  // a read's writes and closes, until handled
  std::unordered_map<std::string, std::vector<size_t>> m_writtenByName;  // by WrittenKey
  std::atomic<size_t> m_watched{0}, m_absent{0};
};

}  // namespace

std::unique_ptr<FileMonitor> CreateFanotifyMonitor(FileMonitorOptions options) {
  return std::make_unique<FanotifyFileMonitor>(std::move(options));
}
