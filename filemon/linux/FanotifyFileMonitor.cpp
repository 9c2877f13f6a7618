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
// A root that is not there is waited for without a watch of its own: the
// mark of its file system tells of every folder made or moved there, and a
// name on the root's path brings a look whether it is there now.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "filemon/CopySources.h"
#include "filemon/EventDelivery.h"
#include "filemon/FileDigest.h"
#include "filemon/FileSystemKind.h"
#include "filemon/TreeRecord.h"
#include "filemon/TreeState.h"
#include "filemon/WatchPattern.h"
#include "filemon/linux/ElfInterpreter.h"
#include "filemon/linux/FanotifyEvents.h"
#include "filemon/linux/LinuxWatchers.h"
#include "filemon/linux/PosixDisk.h"
#include "filemon/linux/ProcessWatch.h"
#include "filemon/linux/RootResolution.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kExecMask = FAN_OPEN_EXEC;
constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE |
                           FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR | kExecMask;
// Reads have a group of their own: with FAN_ONDIR in the same mask folders'
// reads would come too, and the kernel folds a folder's removal into its
// read still queued, ahead of what came between.
constexpr uint64_t kReadMask = FAN_ACCESS;
// A file written by a process that read another of the same content this
// shortly before is a copy of it (see CopySources).
constexpr auto kCopyWindow = std::chrono::seconds(2);
constexpr size_t kReadsKept = 16;       // per process, the latest
constexpr size_t kMostPrograms = 4096;  // known by their files, before they are forgotten
constexpr unsigned kInit = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_NONBLOCK |
                           FAN_CLOEXEC | FAN_UNLIMITED_QUEUE;
constexpr int kTickMs = 100;
constexpr size_t kReadBytes = 256 * 1024;
constexpr size_t kMostBufferedBytes = 64 * 1024 * 1024;  // read, not yet handled
constexpr size_t kGatherBytes = 64 * 1024;
constexpr auto kGather = std::chrono::milliseconds(1);

class FanotifyFileMonitor final : public FileMonitor {
 public:
  FanotifyFileMonitor(FileMonitorOptions options, bool allOrNothing)
      : m_allOrNothing(allOrNothing),
        m_options(TreeRecord::WithStateExcluded(std::move(options), '/')),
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
    // Without it, no copies: the watching goes on. Only where a rule wants
    // them: it hears of every read on the marked file systems.
    m_readGroup = CanCompareContents() && m_delivery.Rules().AnyAdmits(FileOperation::kCopy)
                      ? fanotify_init(kInit, O_RDONLY | O_LARGEFILE | O_CLOEXEC)
                      : -1;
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
    if (m_allOrNothing) {
      // Before anything is recorded: another watcher may watch instead.
      const std::string unmarkable = Unmarkable();
      if (!unmarkable.empty()) {
        CloseDescriptors();
        return Refuse(unmarkable);
      }
    }
    m_processes.Start([this](const std::string& text) { m_delivery.Log(text); });
    m_roots.clear();
    m_awaited.clear();
    m_waiting.clear();
    m_absent = 0;
    m_nextWatch = 1;
    m_record.Open();
    m_reads.clear();
    m_writers.clear();
    // The delivery's thread also asks whether an added file is a copy.
    if (m_options.hashLimit || m_readGroup >= 0)
      m_delivery.StartHashing(m_options.hashLimit,
                              [this](const std::string& path, const FileDigest& digest) {
                                m_record.Hashed(path, digest);
                              });
    m_arming = true;
    m_mounts = MountTable::Read();
    m_pseudo.clear();
    MarkPrograms();
    for (const std::string& root : m_delivery.Rules().WatchRoots()) ArmRoot(root, false, true);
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
    int32_t pid = 0;
    bool done = false;
  };
  // A file a process read: its folder's key and name, its own key.
  struct FileRead {
    std::string folder, name, object;
    Clock::time_point at;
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
    if (!m_allOrNothing) m_delivery.Log(reason);  // else the one who chooses says it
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
    if (m_readGroup >= 0) close(m_readGroup);
    m_stopEvent = m_group = m_readGroup = -1;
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
      else if (!KeepFileSystem(fd, error))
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
  bool KeepFileSystem(int fd, std::string& error) {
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
    const std::string key = NameKey(event.at->folder, event.at->name);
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
  // The path of the folder an event names by its key, asked of the system
  // (a folder outside the trees) through a descriptor on its file system;
  // empty where it cannot be opened.
  using FileSystems = std::map<std::string, int>;
  static std::string PathOfFolder(const FileSystems& fileSystems, std::string_view folderKey) {
    const auto fileSystem = fileSystems.find(std::string(folderKey.substr(0, kFsidBytes)));
    if (fileSystem == fileSystems.end()) return "";
    // The key holds the handle as the kernel's file_handle lays it out.
    const std::string_view handle = folderKey.substr(kFsidBytes);
    std::unique_ptr<uint64_t[]> aligned(new uint64_t[(handle.size() + 7) / 8]);
    std::memcpy(aligned.get(), handle.data(), handle.size());
    const int folder = open_by_handle_at(
        fileSystem->second, reinterpret_cast<file_handle*>(aligned.get()), O_PATH | O_CLOEXEC);
    if (folder < 0) return "";
    char path[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), path, sizeof path);
    close(folder);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path || path[0] != '/') return "";
    return std::string(path, static_cast<size_t>(length));
  }

  Program ProgramOf(std::string_view folderKey, std::string_view name) {
    Program program;
    const std::string folder = PathOfFolder(m_fileSystems, folderKey);
    if (folder.empty()) return program;
    program.path = JoinPath(folder, name, '/');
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

  Resolution Resolve(const std::string& rule) {
    return ResolveRoot(rule, [this](const std::string& folder, std::string& error) {
      m_listed.clear();
      return m_disk.List(folder, m_listed, error) ? &m_listed : nullptr;
    });
  }

  // A rule's folders, looked up as they are now; or, where it is not there,
  // waited for. `report`: what it holds is new. `say`: its absence is told.
  void ArmRoot(const std::string& rule, bool report, bool say) {
    Resolution found = Resolve(rule);
    // What appears before its file system's mark holds is found by looking
    // again; it looks until two looks agree.
    for (int looks = 0; !found.complete && looks < 64; ++looks) {
      if (looks == 0 && say)
        m_delivery.Log(
            "watched folder " + rule +
            (found.error.empty() ? " does not exist" : " cannot be looked up: " + found.error) +
            "; watching for it to appear");
      for (const std::string& folder : found.folders) {
        if (m_options.beforeAwait) m_options.beforeAwait(folder);
        MarkFileSystemOf(folder);
      }
      Resolution again = Resolve(rule);
      const bool same =
          !again.complete && again.next == found.next && again.folders == found.folders;
      found = std::move(again);
      if (same) break;
    }
    if (!found.complete) {
      Await(rule);
      return;
    }
    const bool waited = Unawait(rule);
    if (waited && !m_arming) m_delivery.Log("watched folder " + rule + " is there; watching it");
    for (const std::string& folder : found.folders) {
      if (IsRoot(folder)) continue;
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
      if (report)
        m_tree.ScanAppeared(folder, Watching());
      else
        m_tree.Scan(folder, false, Watching());
      m_record.Recorded(folder, rule);
    }
    if (!m_arming && !m_pseudo.empty()) {
      m_delivery.Log(NotWatchingPseudo(m_pseudo));
      m_pseudo.clear();
    }
  }

  // Every name on the rule's path is awaited: a folder made or moved in
  // under any of them may complete it, however the path came to be missing.
  void Await(const std::string& rule) {
    if (m_waiting.count(rule)) return;
    std::vector<std::string>& names = m_waiting[rule];
    for (size_t at = 0; at < rule.size();) {
      const size_t end = std::min(rule.find('/', at), rule.size());
      if (end > at) names.push_back(rule.substr(at, end - at));
      at = end + 1;
    }
    for (const std::string& name : names) m_awaited[name].insert(rule);
    m_absent = m_waiting.size();
  }
  // False when it did not wait.
  bool Unawait(const std::string& rule) {
    const auto it = m_waiting.find(rule);
    if (it == m_waiting.end()) return false;
    for (const std::string& name : it->second) {
      const auto awaited = m_awaited.find(name);
      if (awaited == m_awaited.end()) continue;
      awaited->second.erase(rule);
      if (awaited->second.empty()) m_awaited.erase(awaited);
    }
    m_waiting.erase(it);
    m_absent = m_waiting.size();
    return true;
  }
  // A folder made or moved in as `name`, anywhere on a marked file system.
  void MaybeAppeared(std::string_view name) {
    if (m_awaited.empty() || name.empty()) return;
    const auto it = m_awaited.find(LowerAscii(name));
    if (it == m_awaited.end()) return;
    const std::set<std::string> rules = it->second;  // arming changes the waits
    for (const std::string& rule : rules) ArmRoot(rule, true, false);
  }

  void RemoveRoot(const std::string& folder) {
    m_roots.erase(std::remove(m_roots.begin(), m_roots.end(), folder), m_roots.end());
    m_disk.Unlink(folder);
    m_record.Dropped(folder);
  }

  // The first root, or nearest folder of an absent one, whose file system
  // cannot be marked, and why; empty when all can.
  std::string Unmarkable() {
    for (const std::string& rule : m_delivery.Rules().WatchRoots())
      for (const std::string& folder : Resolve(rule).folders) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;  // gone since: looked up again as it is armed
        std::string error;
        const bool marked = Mark(fd, error);
        close(fd);
        if (!marked) return "the file system of " + folder + " cannot be marked: " + error;
      }
    return "";
  }

  // The file system `folder` lies on tells its folders' events from now on.
  void MarkFileSystemOf(const std::string& folder) {
    const int fd = open(m_disk.Real(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // gone since: the look again tells
    std::string error;
    if (!Mark(fd, error))
      m_delivery.Log("cannot watch " + folder + " for a folder to appear: " + error);
    close(fd);
  }

  // Marks the open folder `fd`'s file system, once; false, with the reason
  // in `error`, where it cannot be marked.
  bool Mark(int fd, std::string& error) {
    const auto key = FolderKeyOf(fd, error);
    if (!key) return false;
    // The key begins with its file system's id.
    if (m_marked.count(key->substr(0, kFsidBytes))) return true;
    if (!KeepFileSystem(fd, error)) return false;
    if (m_readGroup >= 0 &&
        fanotify_mark(m_readGroup, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kReadMask, fd, nullptr) != 0)
      m_delivery.Log(std::string("copies are not told: cannot mark the file system for reads: ") +
                     std::strerror(errno));
    if (fanotify_mark(m_group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, fd, nullptr) != 0) {
      error = std::string("cannot mark its file system: ") + std::strerror(errno);
      return false;
    }
    m_marked.insert(key->substr(0, kFsidBytes));
    return true;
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
    const bool marked = Mark(fd, error);
    const auto key = marked ? FolderKeyOf(fd, error) : std::nullopt;
    close(fd);
    if (!key) {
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
    if (event.mask & FAN_CREATE) MaybeAppeared(event.at->name);
    if ((event.mask & FAN_RENAME) && event.renamed) MaybeAppeared(event.renamed->name);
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
      if (!IsRoot(folder)) return;
      if (event.mask & FAN_DELETE_SELF) {
        m_delivery.Log("watched folder " + folder +
                       " was removed; watching for it to appear again");
        m_tree.Removed(folder, true);
      } else if (event.mask & FAN_MOVE_SELF) {
        // Moved away, a root is moved out: what happens in it under its new
        // name is none of the watcher's business.
        m_delivery.Log("watched folder " + folder +
                       " was moved away; what it held is reported deleted, and its path is "
                       "watched for a folder to appear there again");
        m_tree.EndWatchesAt(folder);
        m_tree.Removed(folder, true);
      } else {
        return;
      }
      RemoveRoot(folder);
      ArmRoot(LowerAscii(folder), true, false);  // matched like the rule it came from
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
      m_writtenByName[NameKey(event.at->folder, event.at->name)].push_back(m_written.size());
      m_written.push_back({std::string(event.at->folder), std::string(event.at->name),
                           (event.mask & FAN_MODIFY) != 0, (event.mask & FAN_CLOSE_WRITE) != 0, now,
                           acting.actor, event.pid});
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
    const auto it = m_writtenByName.find(NameKey(key, name));
    if (it == m_writtenByName.end()) return;
    // The name is gone from where it was: not looked up again.
    for (const size_t index : it->second) ApplyWritten(m_written[index], true);
    m_writtenByName.erase(it);
  }
  void ApplyWritten(Written& written, bool gone = false) {
    if (written.done) return;
    written.done = true;
    const std::string folder = FolderOf(written.folder);
    if (folder.empty()) return;
    const std::string path = JoinPath(folder, written.name, '/');
    const Acting acting(m_delivery, written.actor);
    const std::string key = NameKey(written.folder, written.name);
    if (written.modify) {
      m_tree.Written(path, written.at);
      if (m_readGroup >= 0) m_writers[key].insert(written.pid);  // copies are asked about
    }
    if (!written.close) return;
    // Where it is added now, it may be a copy of what its writers read: the
    // one that closed it may not have written it (a shell's redirection).
    std::set<int32_t> writers{written.pid};
    if (const auto it = m_writers.find(key); it != m_writers.end()) {
      writers.insert(it->second.begin(), it->second.end());
      m_writers.erase(it);
    }
    m_delivery.SetCopyCheck(CopyCheckFor(written, writers));
    m_tree.Closed(path, gone);
    m_delivery.SetCopyCheck(nullptr);
  }

  // Kept for the files a process writes next.
  void Remember(const FanotifyEvent& event, Clock::time_point now) {
    if (event.at->name.empty() || event.object.empty()) return;
    std::deque<FileRead>& reads = m_reads[event.pid];
    for (auto it = reads.begin(); it != reads.end(); ++it)
      if (it->object == event.object) {
        reads.erase(it);
        break;
      }
    reads.push_back({std::string(event.at->folder), std::string(event.at->name),
                     std::string(event.object), now});
    if (reads.size() > kReadsKept) reads.pop_front();
  }
  void ForgetOldReads(Clock::time_point now) {
    for (auto it = m_reads.begin(); it != m_reads.end();) {
      std::deque<FileRead>& reads = it->second;
      while (!reads.empty() && now - reads.front().at > kCopyWindow) reads.pop_front();
      it = reads.empty() ? m_reads.erase(it) : std::next(it);
    }
  }

  // What the writer of `written` read shortly before, as paths, the latest
  // first; the question whether the file is a copy of one of them, asked
  // on the delivery's thread once its writing has ended.
  EventDelivery::CopyCheck CopyCheckFor(const Written& written, const std::set<int32_t>& writers) {
    if (!CanCompareContents()) return nullptr;
    std::vector<const FileRead*> read;
    for (const int32_t pid : writers)
      if (const auto reads = m_reads.find(pid); reads != m_reads.end())
        for (const FileRead& one : reads->second)
          if (written.at - one.at <= kCopyWindow &&
              !(one.folder == written.folder && one.name == written.name))
            read.push_back(&one);
    std::sort(read.begin(), read.end(),
              [](const FileRead* a, const FileRead* b) { return a->at > b->at; });
    if (read.empty()) return nullptr;
    std::vector<Source> sources;
    for (const FileRead* one : read)
      sources.push_back({FolderOf(one->folder), one->folder, one->name});
    // Folders outside the trees are looked up there, on the delivery's
    // thread, and only for a file large enough to be a copy.
    return [sources = std::move(sources),
            fileSystems = m_fileSystems](const std::string& path) -> std::optional<std::string> {
      return CopiedFrom(path, sources.size(), [&](size_t i) {
        const Source& from = sources[i];
        const std::string folder =
            from.folder.empty() ? PathOfFolder(fileSystems, from.key) : from.folder;
        return folder.empty() ? std::string() : JoinPath(folder, from.name, '/');
      });
    };
  }

  struct Source {
    std::string folder;  // in the trees; else empty, and found by its key
    std::string key, name;
  };

  void AllWritten() {
    for (Written& written : m_written) ApplyWritten(written);
    m_written.clear();
    m_writtenByName.clear();
  }
  // A name in a folder, by the folder's key: the key tells its own length,
  // so the name after it is unambiguous.
  static std::string NameKey(std::string_view key, std::string_view name) {
    std::string joined(key);
    joined += name;
    return joined;
  }

  bool IsRoot(const std::string& folder) const {
    for (const std::string& root : m_roots)
      if (root == folder) return true;
    return false;
  }

  // Drains the kernel's queue into memory as fast as it can: the kernel
  // folds an event into an equal one still queued, so a queue left to grow
  // while the watcher handles what it read loses events (a rename back and
  // forth) that a drained one keeps.
  void Read() {
    prctl(PR_SET_NAME, "fanotify-read");  // in ps and top, beside the watcher
    pollfd fds[3] = {{m_stopEvent, POLLIN, 0}, {m_group, POLLIN, 0}, {m_readGroup, POLLIN, 0}};
    std::string failure;
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    for (;;) {
      if (poll(fds, m_readGroup >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
        failure = std::string("cannot wait for file events: ") + std::strerror(errno);
        break;
      }
      if (fds[0].revents & POLLIN) break;
      // The reads are taken after the other events, whatever the poll said,
      // and handed over with them: a copy's source, read before the copy's
      // writing ended, is then in the same batch as its end, or before it.
      std::string events, reads;
      if ((fds[1].revents & POLLIN) && !ReadGroup(m_group, buffer.get(), events, failure)) break;
      if (m_readGroup >= 0 && !ReadGroup(m_readGroup, buffer.get(), reads, failure)) break;
      if (events.empty() && reads.empty()) continue;
      std::unique_lock lock(m_chunksMutex);
      // Bounded: past this the kernel's queue holds the rest.
      m_chunksChanged.wait(lock, [this] { return m_chunkBytes < kMostBufferedBytes || m_readEnd; });
      if (m_readEnd) return;
      const size_t before = m_chunkBytes;
      m_chunkBytes += events.size() + reads.size();
      // Else the watcher has not taken the last yet, unless it gathers.
      const bool wake = (m_chunks.empty() && m_readChunks.empty()) ||
                        (m_chunkBytes >= kGatherBytes && before < kGatherBytes);
      if (!events.empty()) m_chunks.push_back(std::move(events));
      if (!reads.empty()) m_readChunks.push_back(std::move(reads));
      if (wake) m_chunksChanged.notify_all();
    }
    std::lock_guard lock(m_chunksMutex);
    m_readEnd = true;
    m_readFailure = std::move(failure);
    m_chunksChanged.notify_all();
  }

  // One read of a group, into `into`; false, with the reason in `failure`,
  // when reading fails.
  static bool ReadGroup(int group, char* buffer, std::string& into, std::string& failure) {
    const ssize_t length = read(group, buffer, kReadBytes);
    if (length < 0 && errno != EAGAIN && errno != EINTR) {
      failure = std::string("cannot read file events: ") + std::strerror(errno);
      return false;
    }
    if (length > 0) into.assign(buffer, static_cast<size_t>(length));
    return true;
  }

  void Run() {
    prctl(PR_SET_NAME, "fanotify-watch");
    m_delivery.Release();  // what the start found, from this thread as every event
    {
      std::lock_guard lock(m_chunksMutex);
      m_chunks.clear();
      m_readChunks.clear();
      m_chunkBytes = 0;
      m_readEnd = false;
      m_readFailure.clear();
    }
    std::thread reader;
    try {
      reader = std::thread([this] { Read(); });
    } catch (const std::system_error& failed) {
      m_delivery.Log(std::string("cannot read file events: cannot start its thread: ") +
                     failed.what() + "; watching ends");
      return;
    }
    auto lastTick = Clock::now();
    for (bool end = false; !end;) {
      std::deque<std::string> chunks, reads;
      std::string failure;
      {
        std::unique_lock lock(m_chunksMutex);
        m_chunksChanged.wait_for(lock, std::chrono::milliseconds(kTickMs), [this] {
          return !m_chunks.empty() || !m_readChunks.empty() || m_readEnd;
        });
        // Woken for a few events, it gathers more for a moment: the reader
        // drains the kernel's queue at once, and the watcher then wakes
        // once for many instead of once for each.
        if (!m_chunks.empty() && !m_readEnd && m_chunkBytes < kGatherBytes)
          m_chunksChanged.wait_for(lock, kGather,
                                   [this] { return m_chunkBytes >= kGatherBytes || m_readEnd; });
        chunks.swap(m_chunks);
        reads.swap(m_readChunks);
        if (m_chunkBytes >= kMostBufferedBytes) m_chunksChanged.notify_all();  // the reader waits
        m_chunkBytes = 0;
        end = m_readEnd;
        failure = m_readFailure;
      }
      m_record.Hold();
      if (!chunks.empty() && m_options.beforeRead) m_options.beforeRead();
      // The processes told of up to now, after the reads: every fork and exec
      // before these events is known by then.
      if (!chunks.empty()) m_processes.CatchUp();
      // The reads first: a copy's source was read before the copy's writing
      // ended, which these events may tell.
      const auto readAt = Clock::now();
      for (const std::string& chunk : reads) {
        std::string ignored;
        ForEachFanotifyEvent(
            chunk,
            [&](const FanotifyEvent& event) {
              if (event.at && !(event.mask & FAN_ONDIR)) Remember(event, readAt);
            },
            ignored);
      }
      for (const std::string& chunk : chunks) {
        const auto now = Clock::now();
        std::string error;
        if (!ForEachFanotifyEvent(
                chunk, [&](const FanotifyEvent& event) { Handle(event, now); }, error))
          m_delivery.Log("cannot read file events: " + error + "; rescanning");
        AllWritten();
      }
      if (!failure.empty()) m_delivery.Log(failure + "; watching ends");
      if (Clock::now() - lastTick >= std::chrono::milliseconds(kTickMs)) {
        lastTick = Clock::now();
        m_tree.FlushQuietWrites(lastTick);
        ForgetOldReads(lastTick);
      }
      m_record.Deliver();
    }
    reader.join();
    // Stopping: what was written is reported.
    m_record.Hold();
    m_tree.FlushAllWrites();
    m_record.Deliver();
  }

  const bool m_allOrNothing;  // refuse to start where a root cannot be marked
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
  // What the reader thread read, for the watcher thread.
  std::mutex m_chunksMutex;
  std::condition_variable m_chunksChanged;
  std::deque<std::string> m_chunks;
  std::deque<std::string> m_readChunks;  // of the group for reads
  size_t m_chunkBytes = 0;
  bool m_readEnd = false;
  std::string m_readFailure;
  int m_group = -1, m_readGroup = -1, m_stopEvent = -1;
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
  std::map<std::string, std::set<std::string>> m_awaited;     // a name -> the rules awaiting it
  std::map<std::string, std::vector<std::string>> m_waiting;  // a rule -> the names it awaits
  std::vector<Written> m_written;  // a read's writes and closes, until handled
  std::unordered_map<int32_t, std::deque<FileRead>> m_reads;  // by pid, the latest last
  // The processes that wrote a file since it was last closed, by NameKey.
  std::unordered_map<std::string, std::set<int32_t>> m_writers;
  std::unordered_map<std::string, std::vector<size_t>> m_writtenByName;  // by NameKey
  std::atomic<size_t> m_watched{0}, m_absent{0};
};

}  // namespace

std::unique_ptr<FileMonitor> CreateFanotifyMonitor(FileMonitorOptions options, bool allOrNothing) {
  return std::make_unique<FanotifyFileMonitor>(std::move(options), allOrNothing);
}
