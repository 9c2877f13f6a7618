// The Linux watcher: inotify on every folder under the rules' roots, rename
// pairing by cookie, and a rescan against the known tree whenever the
// kernel says it dropped notifications. Who reads the notifications is
// NotificationReading's; who did each operation is joined from fanotify
// where it can be used (linux/actors/).
#include <fcntl.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "filemon/CopySources.h"
#include "filemon/EventDelivery.h"
#include "filemon/FileDigest.h"
#include "filemon/FileMonitor.h"
#include "filemon/FileSystemKind.h"
#include "filemon/PendingMoves.h"
#include "filemon/RootLinks.h"
#include "filemon/TreeRecord.h"
#include "filemon/TreeState.h"
#include "filemon/linux/LinuxWatchers.h"
#include "filemon/linux/PosixDisk.h"
#include "filemon/linux/RootResolution.h"
#include "filemon/linux/actors/ActorJoin.h"
#include "filemon/linux/actors/CopiesByReaders.h"
#include "filemon/linux/actors/FolderActors.h"
#include "filemon/linux/inotify/FoldersLeftOut.h"
#include "filemon/linux/inotify/NotificationReading.h"
#include "filemon/linux/inotify/OpensHeld.h"
#include "filemon/linux/inotify/RootWaits.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
// A root watches its own rename too: moved away, it is moved out.
constexpr uint32_t kRootMask = kWatchMask | IN_MOVE_SELF;
// inotify names no process: where a rule wants copies, a file added is a
// copy of one opened in the trees and held open as the copy's writing
// began, whoever opened it: a copier holds its source while it writes, a
// program that merely writes the same content does not. Opens and their
// closes, not reads: two events per file a program takes up, where reads
// give one per read.
constexpr uint32_t kCopiesMask = IN_OPEN | IN_CLOSE_NOWRITE;

// The nearest existing folder of an absent root: what appears in it, and
// its own end (the wait then moves up).
constexpr uint32_t kAwaitMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr auto kTick = NotificationReading::kTick;
// Roots that could not be looked up for an error, and folders left out at
// the limit of watches, are tried again this often (and the latter also
// whenever watches are freed).
constexpr auto kRetry = std::chrono::seconds(2);
// The system's limit of watches per user, or 0 where it cannot be read.
size_t SystemWatchLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  size_t limit = 0;
  in >> limit;
  return limit;
}

class InotifyFileMonitor final : public FileMonitor {
 public:
  InotifyFileMonitor(FileMonitorOptions options, Actors actors)
      : m_actorsWanted(actors),
        m_options(TreeRecord::WithStateExcluded(std::move(options), '/')),
        m_delivery(m_options, '/'),
        m_tree(m_disk, m_delivery) {}
  ~InotifyFileMonitor() override { StopAndWait(); }

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
    SetStartFailure("");
    // The rules are copied: the policy may rebuild its list at any time.
    static const std::list<FileMonRecord> kNoRules;
    m_delivery.Reset(config && config->rules ? *config->rules : kNoRules, callback);
    // The watches are armed before Start returns: from then on nothing is
    // missed. The threads take the state over when they start.
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) return Refuse(std::string("cannot start watching: ") + std::strerror(errno));
    // Without its stop event the reader could never be told to end.
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0) {
      const std::string error = std::strerror(errno);
      close(m_inotify);
      m_inotify = -1;
      return Refuse("cannot start watching: cannot make its stop event: " + error);
    }
    m_reading.Reset(m_inotify, m_stopEvent);
    m_handledBytes = m_actorHorizon = 0;
    m_roots.clear();
    m_rootSet.clear();
    m_moves.Clear();
    m_tree.Clear();
    m_watchedCount = m_notWatchedCount = m_absentCount = m_markedCount = m_processCount = 0;
    m_backlogBytes = 0;
    m_rescanned = false;
    m_record.Open();
    m_opens.Clear();
    m_copies = CanCompareContents() && m_delivery.Rules().AnyAdmits(FileOperation::kCopy);
    m_mounts = MountTable::Read();
    if (!OpenActors()) {
      CloseDescriptors();
      return -1;
    }
    // The delivery's thread also asks whether an added file is a copy.
    if (m_options.hashLimit || m_copies)
      m_delivery.StartHashing(
          m_options.hashLimit,
          [this](const std::string& path, const FileDigest& digest) {
            m_record.Hashed(path, digest);
          },
          HearOpeningsAtAll() ? m_opens.OwnOpened() : nullptr);
    ArmRoots();
    // What the kernel queued while the trees were compared with their
    // record is, in part, what the comparison found.
    if (m_record.Compared()) BeginBacklog(0);
    try {
      m_reader = std::thread([this] { m_reading.Read(); });
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& failed) {
      StopLocked();
      CloseDescriptors();
      return Refuse(std::string("cannot start watching: cannot start its threads: ") +
                    failed.what());
    }
    return 0;
  }

  void StopAndWait() override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
  }

  FileMonitorState State() const override {
    return {m_watchedCount.load(), m_notWatchedCount.load(), m_absentCount.load(),
            m_markedCount.load(), m_processCount.load()};
  }

 private:
  int32_t Refuse(const std::string& reason) {
    m_delivery.Log(reason);
    SetStartFailure(reason);
    return -1;
  }

  void StopLocked() {
    // From inside a callback.
    if (m_thread.get_id() == std::this_thread::get_id() || m_delivery.OnDeliveryThread()) return;
    if (!m_thread.joinable() && !m_reader.joinable()) {
      m_delivery.StopHashing();
      m_record.Close();  // a start that failed after the record was opened
      return;
    }
    m_reading.Stop();
    if (m_reader.joinable()) m_reader.join();
    if (m_thread.joinable()) m_thread.join();  // after it has delivered what was read
    m_delivery.StopHashing();                  // and what waits for its hash
    CloseDescriptors();
    m_record.Close();
  }

  void CloseDescriptors() {
    m_actors.Close();
    if (m_stopEvent >= 0) close(m_stopEvent);
    m_stopEvent = -1;
    if (m_inotify >= 0) close(m_inotify);
    m_inotify = -1;
    m_disk.ClearLinks();
    m_waits.Clear();
    m_retryRoots.clear();
    m_awaitFailing.clear();
    m_leftOut.Clear();
  }

  // Watching a folder comes before reading it: what is made in it after the
  // watch holds is seen, what came before is found by the read.
  bool AddWatch(const std::string& folder) {
    const std::string real = m_disk.Real(folder);
    if (m_mounts.IsMountPoint(real))
      if (const auto type = m_mounts.PseudoFileSystemOf(real)) return SkipPseudo(folder, *type);
    const bool limited = m_options.watchLimit && m_tree.WatchCount() >= m_options.watchLimit;
    // Opened first: the folder marked for who acts is then the one watched,
    // or it is found another and not marked.
    const int marking = m_actors.IsOpen() && !limited
                            ? open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
    const int wd = limited ? -1
                           : inotify_add_watch(m_inotify, real.c_str(),
                                               (m_rootSet.count(folder) ? kRootMask : kWatchMask) |
                                                   (HearOpenings() ? kCopiesMask : 0));
    const int addError = errno;
    if (marking >= 0) {
      if (wd >= 0 && SameFolder(marking, real)) m_actors.Mark(marking, folder, wd);
      close(marking);
    }
    errno = addError;
    // Gone from this path since the notification came: the tree watches it
    // where the rename that follows takes it, or forgets it when it is gone.
    if (wd < 0 && !limited && (errno == ENOENT || errno == ENOTDIR)) return false;
    if (wd < 0) {
      if (limited || errno == ENOSPC) {
        m_leftOut.LeftOut(folder, !m_arming, m_disk);
        return false;
      }
      m_delivery.Log("cannot watch " + folder + ": " + std::strerror(errno) + " (skipped)");
      return false;
    }
    m_tree.SetWatch(wd, folder);
    return true;
  }

  // Said once, with the other such mounts met at the same time.
  bool SkipPseudo(const std::string& folder, const std::string& type) {
    if (m_pseudoSeen.insert(folder).second) m_pseudoNew.push_back(folder + " (" + type + ")");
    return false;
  }

  // Folders left out are tried again, up to the first that still is not
  // watched; those gone since are forgotten.
  void RetryLeftOut() {
    m_leftOut.Retry(
        [this](const std::string& folder) {
          return !m_tree.Knows(folder) && !m_rootSet.count(folder);
        },
        [this](const std::string& folder, bool report) {
          m_tree.Scan(folder, report, Watching());
        });
  }

  // What the watcher cannot see, said once; the counts for State(), set
  // before the lines that tell them.
  void ReportBlindSpots() {
    m_watchedCount = m_tree.WatchCount();
    m_markedCount = m_actors.FoldersMarked();
    m_notWatchedCount = m_leftOut.Folders();
    m_absentCount = m_waits.Roots() + m_retryRoots.size();
    if (!m_pseudoNew.empty()) {
      m_delivery.Log(NotWatchingPseudo(m_pseudoNew));
      m_pseudoNew.clear();
    }
    const std::string said =
        m_leftOut.Said(m_options.watchLimit ? m_options.watchLimit : SystemWatchLimit());
    if (!said.empty()) m_delivery.Log(said);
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
    for (const int wd : m_tree.EndWatchesAt(folder)) {
      inotify_rm_watch(m_inotify, wd);  // fails only for a watch the kernel ended
      m_actors.Unmark(wd);
    }
  }

  // Whether the open folder `fd` is the one at `real` now.
  static bool SameFolder(int fd, const std::string& real) {
    struct stat opened {
    }, there{};
    return fstat(fd, &opened) == 0 && lstat(real.c_str(), &there) == 0 &&
           opened.st_dev == there.st_dev && opened.st_ino == there.st_ino;
  }

  // Who acts is told by fanotify where it can be used, as asked; said at
  // each start. False where it is required and cannot be had (said).
  bool OpenActors() {
    m_join.Clear();
    m_byReaders.Clear();
    m_readerCopies = false;
    if (m_actorsWanted == Actors::kNone) {
      m_delivery.Log("file events from inotify, as configured; who acted is not told");
      return true;
    }
    std::string error;
    using Reads = FolderActors::Reads;
    const Reads reads = !m_copies ? Reads::kNone
                        : m_options.copySources == FileMonitorOptions::CopySources::kFileSystems
                            ? Reads::kFileSystems
                            : Reads::kTrees;
    const bool open = m_actors.Open(reads, m_mounts, m_options.log, error);
    if (!open && m_actorsWanted == Actors::kRequired) {
      Refuse(error);
      return false;
    }
    if (!open) {
      m_delivery.Log("file events from inotify; who acted is not told: fanotify cannot be used (" +
                     error + ")");
      return true;
    }
    m_readerCopies = m_copies && m_actors.HearsReads();
    m_delivery.Log(std::string("file events from inotify; who acted from fanotify, marked on the "
                               "watched folders") +
                   (m_actorsWanted == Actors::kRequired ? ", as configured" : ""));
    return true;
  }

  // What fanotify has told of who acts, up to now, for the notifications
  // read so far: their twins are all queued by the time they are read.
  void DrainActors() {
    if (!m_actors.IsOpen()) return;
    const uint64_t horizon = m_reading.Horizon();
    m_actors.Drain(horizon, m_join, m_byReaders.Reads());
    m_actorHorizon = horizon;
  }

  // Who did `kind` to the name `event` tells, at `at` bytes into the
  // notifications.
  std::shared_ptr<const Actor> WhoDid(const inotify_event& event, ActorJoin::Kind kind) {
    if (!m_actors.IsOpen()) return nullptr;
    return m_join.Take(event.wd, NameOf(event), kind, m_eventAt);
  }

  // The folders on disk a rule's root names (see RootResolution).
  Resolution ResolveRoot(const std::string& root) {
    return ::ResolveRoot(root, [this](const std::string& folder, std::string& error) {
      const auto* entries = Listing(folder);
      if (!entries) error = m_listError;
      return entries;
    });
  }

  // A folder's entries; null, with the reason in m_listError, when it cannot
  // be read. While the roots are armed at start each folder is read once:
  // many rules share their first folders.
  // `fresh`: read now, whatever was read before.
  const std::vector<std::pair<std::string, EntryInfo>>* Listing(const std::string& folder,
                                                                bool fresh = false) {
    if (m_arming && !fresh) {
      const auto cached = m_listings.find(folder);
      if (cached != m_listings.end()) return &*cached->second;
    }
    std::vector<std::pair<std::string, EntryInfo>> entries;
    if (!m_disk.List(folder, entries, m_listError)) return nullptr;
    if (!m_arming) {
      m_listed = std::move(entries);
      return &m_listed;
    }
    return &*(m_listings[folder] = std::move(entries));
  }

  // What to say when a root is not there.
  enum class Say { kEverything, kAbsence, kNothing };

  // Arms a rule's root, or waits for it; `report`: what it holds is new.
  void ArmRoot(const std::string& root, bool report, Say say) {
    Resolution found = ResolveRoot(root);
    if (!found.complete && !found.error.empty()) {
      if (say == Say::kEverything)
        m_delivery.Log("watched folder " + root + " cannot be looked up: " + found.error +
                       "; trying again every " + std::to_string(kRetry.count()) + " s");
      m_retryRoots.insert(root);
      return;
    }
    if (!found.complete && say != Say::kNothing && !m_awaitFailing.count(root))
      m_delivery.Log("watched folder " + root + " does not exist; watching for it to appear");
    // What appeared before the wait's watch held is found by looking again.
    for (int looks = 0; !found.complete && Await(root, found); ++looks) {
      Unawait(root);
      if (looks == 3) {  // still growing under each wait: the retry looks again
        m_retryRoots.insert(root);
        return;
      }
      found = ResolveRoot(root);
      if (!found.complete && !found.error.empty()) {
        m_retryRoots.insert(root);
        return;
      }
    }
    if (!found.complete) {
      if (!m_retryRoots.count(root)) m_awaitFailing.erase(root);  // its wait holds
      return;
    }
    m_awaitFailing.erase(root);
    if (!m_arming) m_delivery.Log("watched folder " + root + " is there; watching it");
    for (const std::string& folder : found.folders) {
      if (m_rootSet.count(folder)) continue;
      char real[PATH_MAX];
      if (!realpath(folder.c_str(), real)) {
        m_delivery.Log("cannot watch " + folder + ": " + std::strerror(errno) + " (skipped)");
        continue;
      }
      if (const auto type = m_mounts.PseudoFileSystemOf(real)) {
        SkipPseudo(folder, *type);
        continue;
      }
      if (folder != real) m_disk.Link(folder, real);
      m_roots.push_back(folder);
      m_rootSet.insert(folder);
      // One with a record is compared with it once all are armed.
      if (m_record.ToCompare(folder, root, m_arming)) continue;
      if (report)
        m_tree.ScanAppeared(folder, Watching());
      else
        m_tree.Scan(folder, false, Watching());
      m_record.Recorded(folder, root);
    }
  }

  void RemoveRoot(const std::string& folder) {
    m_roots.erase(std::remove(m_roots.begin(), m_roots.end(), folder), m_roots.end());
    m_rootSet.erase(folder);
    m_disk.Unlink(folder);
    m_record.Dropped(folder);
  }

  // An absent root costs one watch of its nearest existing folder, shared
  // with the other roots waiting there; nothing is polled.
  // True when the name awaited is there already, made before the watch held.
  bool Await(const std::string& root, const Resolution& found) {
    bool there = false;
    for (const std::string& folder : found.folders) {
      if (m_options.beforeAwait) m_options.beforeAwait(folder);
      const bool limited = m_options.watchLimit && m_tree.WatchCount() >= m_options.watchLimit;
      const int wd =
          limited ? -1 : inotify_add_watch(m_inotify, m_disk.Real(folder).c_str(), kAwaitMask);
      if (wd < 0) {
        const int error = limited ? ENOSPC : errno;
        // Said once: it is tried again every few seconds until it holds.
        if (m_awaitFailing.insert(root).second)
          m_delivery.Log("cannot watch " + folder + " for " + root + " to appear: " +
                         (error == ENOSPC ? std::string("the limit of inotify watches is reached "
                                                        "(fs.inotify.max_user_watches)")
                                          : std::strerror(error)) +
                         "; trying again every " + std::to_string(kRetry.count()) + " s");
        m_retryRoots.insert(root);
        continue;
      }
      // The first to wait in a folder reads it once its watch holds; those
      // after it see that reading.
      const bool first = m_waits.Add(wd, folder, found.next, root);
      if (const auto* entries = Listing(folder, first))
        for (const auto& [name, info] : *entries)
          there |= LowerAscii(name) == found.next &&
                   (info.folder || IsFolder(JoinPath(folder, name, '/')));
    }
    return there;
  }

  // `root` appeared in one of the folders it waited in: it waits no more in
  // the others, and the watches no root waits at end.
  void Unawait(const std::string& root) {
    for (const int wd : m_waits.Remove(root))
      if (!m_tree.Watched(wd)) inotify_rm_watch(m_inotify, wd);
  }

  // The watches of the roots themselves: an absent root's nearest folder,
  // and a root's own rename. True when `event` is handled.
  bool RootEvent(const inotify_event& event) {
    if (event.mask & IN_IGNORED) m_leftOut.Freed();
    if (const auto told = m_waits.Notified(event)) {
      // A watch the kernel ended is gone already; one a tree's folder has
      // stays.
      if (told->ended && !(event.mask & IN_IGNORED) && !m_tree.Watched(event.wd))
        inotify_rm_watch(m_inotify, event.wd);
      for (const std::string& root : told->moveUp)
        if (m_waits.Forget(root, event.wd)) ArmRoot(root, true, Say::kNothing);
      for (const std::string& root : told->appeared) {
        m_waits.Forget(root, event.wd);
        Unawait(root);
        ArmRoot(root, true, Say::kNothing);
      }
      return !m_tree.Watched(event.wd);  // also a tree's folder: handled as one too
    }
    if (event.mask & IN_MOVE_SELF) {
      const std::string folder = m_tree.WatchedPath(event.wd);
      if (!folder.empty() && m_rootSet.count(folder)) RootMovedAway(folder);
      return true;
    }
    return false;
  }

  // Moved away, a root is moved out: what it held is deleted, and nothing
  // more is reported from it; its path is watched for a folder to come.
  void RootMovedAway(const std::string folder) {
    m_delivery.Log("watched folder " + folder +
                   " was moved away; what it held is reported deleted, and its path is watched "
                   "for a folder to appear there again");
    m_moves.ExpireTouching(folder);
    Unwatch(folder);
    m_tree.Removed(folder, true);
    RemoveRoot(folder);
    ArmRoot(LowerAscii(folder), true, Say::kNothing);  // matched like the rule it came from
  }

  void RootRemoved(const std::string folder) {
    m_delivery.Log("watched folder " + folder + " was removed; watching for it to appear again");
    RemoveRoot(folder);
    ArmRoot(LowerAscii(folder), true, Say::kNothing);
  }

  // Where copies are told by timing alone, the folders hear of the files
  // opened in them; not while the trees are first read: each folder read
  // is an opening in it and in its parent, which would fill the kernel's
  // queue before anything reads it.
  bool HearOpenings() const { return HearOpeningsAtAll() && !m_arming; }
  bool HearOpeningsAtAll() const { return m_copies && !m_readerCopies; }

  void ArmRoots() {
    m_arming = true;
    for (const std::string& root : m_delivery.Rules().WatchRoots())
      ArmRoot(root, false, Say::kEverything);
    m_record.Armed(m_roots, Watching());
    m_listings.clear();
    m_arming = false;
    if (HearOpenings())
      m_tree.ForEachWatch([this](int wd, const std::string& folder) {
        const uint32_t mask = (m_rootSet.count(folder) ? kRootMask : kWatchMask) | kCopiesMask;
        const int now = inotify_add_watch(m_inotify, m_disk.Real(folder).c_str(), mask);
        // Renamed since: what is at its path now is another folder.
        if (now >= 0 && now != wd && !m_tree.Watched(now) && !m_waits.Waits(now))
          inotify_rm_watch(m_inotify, now);
      });
    ReportBlindSpots();
  }

  // Roots that could not be looked up, and folders left out at the limit.
  void RetryNow(Clock::time_point now) {
    if (now - m_lastRetry < kRetry) return;
    m_lastRetry = now;
    if (!m_leftOut.Empty()) RetryLeftOut();
    std::set<std::string> roots;
    roots.swap(m_retryRoots);
    for (const std::string& root : roots) {
      Unawait(root);
      ArmRoot(root, true, Say::kAbsence);
    }
  }

  // A move out of the trees: its watches go, and it and what was under it
  // are deleted.
  void MovedOut(const PendingMoves::Move& move) {
    if (move.info.folder) Unwatch(move.path);
    const Acting acting(m_delivery, move.actor);
    m_tree.Removed(move.path, move.info.folder);
  }

  // The watches below it follow by themselves: they lead to its entries.
  void Renamed(const std::string& from, const std::string& to, bool folder) {
    m_tree.Renamed(from, to, Rewatching(), folder);
  }

  // What the tree reports while it lives was made by `actor`.
  struct Acting {
    Acting(EventDelivery& delivery, std::shared_ptr<const Actor> actor) : delivery(delivery) {
      delivery.SetActor(std::move(actor));
    }
    ~Acting() { delivery.SetActor(nullptr); }
    EventDelivery& delivery;
  };

  // Notifications were lost: compare the trees with what was known. The
  // watches stay, since dropping them would lose more while the scan runs:
  // adding a watch again gives its number again, now with the folder's
  // present path; folders no longer found are let go.
  void Rescan() {
    m_delivery.Log("the kernel dropped file notifications; rescanning the watched folders");
    m_moves.ExpireAll();
    const std::vector<int> watched = m_tree.EndAllWatches();
    m_delivery.Log("rescan done: " + m_tree.Rescan(m_roots, Watching()).Text());
    for (const int wd : watched)
      if (!m_tree.Watched(wd)) inotify_rm_watch(m_inotify, wd);
    m_rescanned = true;
  }

  // What is queued now, behind the rescan's notification (`rest` bytes of
  // the chunk being handled, what the reader thread holds, what the kernel
  // holds), came before the rescan ended: its backlog.
  void BeginBacklog(size_t rest) {
    const size_t queued = rest + m_reading.Queued();
    m_backlogBytes = queued;
    m_tree.RescanBacklog(queued > 0);
  }

  void Handled(size_t bytes) {
    if (m_backlogBytes == 0) return;
    m_backlogBytes -= std::min(bytes, m_backlogBytes);
    if (m_backlogBytes == 0) m_tree.RescanBacklog(false);
  }

  void Handle(const inotify_event& event, Clock::time_point now) {
    // An opening changes nothing: kept, by its folder's watch and its name
    // (the folder's path is built only if it is asked for), for the copies
    // that may follow.
    if (event.mask & (IN_OPEN | IN_CLOSE_NOWRITE)) {
      if (event.len && !(event.mask & IN_ISDIR) && m_tree.Watched(event.wd)) {
        if (event.mask & IN_OPEN) m_opens.Opened(event.wd, NameOf(event), now, m_eventAt);
        if (event.mask & IN_CLOSE_NOWRITE) m_opens.LetGo(event.wd, NameOf(event), m_eventAt);
      }
      return;
    }
    if (RootEvent(event)) return;
    if (event.mask & IN_IGNORED) {
      m_tree.EndWatch(event.wd);
      m_actors.Unmark(event.wd);
      return;
    }
    if (event.mask & IN_Q_OVERFLOW) {
      Rescan();
      return;
    }
    const std::string folder = m_tree.WatchedPath(event.wd);
    if (folder.empty()) return;
    if (event.mask & IN_DELETE_SELF) {
      if (m_rootSet.count(folder)) RootRemoved(folder);
      return;
    }
    if (event.len == 0) return;
    const std::string path = JoinPath(folder, event.name, '/');
    const bool isFolder = event.mask & IN_ISDIR;
    if (!m_moves.Empty()) {
      m_moves.ExpireTouching(path, event.mask & IN_MOVED_TO ? event.cookie : 0);
      // Its folder was moved out by that: the path the watch led to is
      // stale (the same folder may have come back elsewhere, to be read
      // where the tree places it). A move into it left the trees.
      if (!m_tree.Watched(event.wd)) {
        if (event.mask & IN_MOVED_TO)
          if (const auto from = m_moves.Take(
                  [&](const PendingMoves::Move& move) { return move.cookie == event.cookie; }))
            MovedOut(*from);
        return;
      }
    }

    if (event.mask & IN_CREATE) {
      const Acting acting(m_delivery, WhoDid(event, ActorJoin::kCreate));
      if (HearOpeningsAtAll() && !isFolder) m_opens.Made(path, now);
      if (m_readerCopies && isFolder && m_delivery.CurrentActor())
        m_byReaders.FolderMade(path, m_delivery.CurrentActor()->pid, now);
      m_tree.Created(path, isFolder, now, Watching());
    } else if (event.mask & IN_MODIFY) {
      // A folder's comes when only its modification time is set (touch -m,
      // tar): no operation; what it holds changing is told on its own.
      if (isFolder) return;
      const Acting acting(m_delivery, WhoDid(event, ActorJoin::kModify));
      if (m_readerCopies && m_delivery.CurrentActor())
        m_byReaders.Wrote(event.wd, NameOf(event), m_delivery.CurrentActor()->pid);
      if (HearOpeningsAtAll()) m_opens.Writing(path, m_eventAt);
      m_tree.Written(path, now);
    } else if (event.mask & IN_CLOSE_WRITE) {
      const Acting acting(m_delivery, WhoDid(event, ActorJoin::kClose));
      if (!m_copies) {
        m_tree.Closed(path, m_reading.GoneAhead().Gone(event));
        return;
      }
      if (m_readerCopies) {
        m_delivery.SetCopyCheck(m_byReaders.ForClosed(
            event.wd, NameOf(event), m_delivery.CurrentActor(), now, m_actors.Handles()));
      } else {
        // Its opening was its writer's: no reading of what it holds now.
        m_opens.ClosedWritten(event.wd, NameOf(event));
        m_delivery.SetCopyCheck(m_opens.CheckFor(path, now));
      }
      m_tree.Closed(path, m_reading.GoneAhead().Gone(event));
      m_delivery.SetCopyCheck(nullptr);
    } else if (event.mask & IN_DELETE) {
      const Acting acting(m_delivery, WhoDid(event, ActorJoin::kDelete));
      m_tree.Removed(path, isFolder);
    } else if (event.mask & IN_MOVED_FROM) {
      auto mover = WhoDid(event, ActorJoin::kMovedFrom);
      m_tree.Closed(path, true);
      // In a rescan's backlog, what it found gone was reported gone.
      if (m_backlogBytes == 0 || m_tree.Knows(path))
        m_moves.Add(event.cookie, path, EntryInfo{isFolder}, std::move(mover));
    } else if (event.mask & IN_MOVED_TO) {
      auto mover = WhoDid(event, ActorJoin::kMovedTo);
      const auto from =
          m_moves.Take([&](const PendingMoves::Move& move) { return move.cookie == event.cookie; });
      if (from) {
        const Acting acting(m_delivery, mover ? mover : from->actor);
        Renamed(from->path, path, isFolder);
      } else {  // moved in from outside the watched trees
        const Acting acting(m_delivery, std::move(mover));
        m_tree.MovedIn(path, isFolder, Watching());
      }
    }
  }

  static std::string_view NameOf(const inotify_event& event) {
    return {event.name, strnlen(event.name, event.len)};
  }
  void Run() {
    auto lastTick = Clock::now();
    m_delivery.Release();  // what the start found, from this thread as every event
    m_reading.Busy();
    for (std::string_view chunk; m_reading.NextChunk(chunk);) {
      m_record.Hold();
      // Who did what these tell has been queued by now.
      if (!chunk.empty() && m_handledBytes + chunk.size() > m_actorHorizon) DrainActors();
      const auto now = Clock::now();
      for (size_t at = 0; at + sizeof(inotify_event) <= chunk.size();) {
        const auto* event = reinterpret_cast<const inotify_event*>(chunk.data() + at);
        const size_t size = sizeof(inotify_event) + event->len;
        m_reading.GoneAhead().Handling(*event);
        m_eventAt = m_handledBytes + at;
        Handle(*event, now);
        at += size;
        if (m_rescanned) {
          m_rescanned = false;
          BeginBacklog(chunk.size() - at);
        } else {
          Handled(size);
        }
      }
      m_handledBytes += chunk.size();
      m_moves.ExpireOld(Clock::now());
      if (m_leftOut.WatchesFreed() && !m_leftOut.Empty()) RetryLeftOut();
      if (Clock::now() - lastTick >= kTick || chunk.empty()) {
        lastTick = Clock::now();
        // Read at each tick too: programs run anywhere are told there.
        DrainActors();
        m_join.Sweep(m_handledBytes);
        if (m_actors.IsOpen()) m_processCount = m_actors.ProcessesKnown();
        m_byReaders.ForgetOld(lastTick);
        // Files found by the read of a new folder, whose writing was not
        // seen: copies only where who read their source is told.
        if (m_readerCopies && m_tree.WritesPending())
          m_delivery.SetCopyCheck(m_byReaders.ForFound(lastTick, m_actors.Handles()));
        m_tree.FlushQuietWrites(lastTick);
        m_delivery.SetCopyCheck(nullptr);
        RetryNow(lastTick);
      }
      ReportBlindSpots();
      m_record.Deliver();
    }
    // Stopping: what was written is reported, what moved out is gone.
    m_record.Hold();
    m_moves.ExpireAll();
    m_tree.FlushAllWrites();
    m_record.Deliver();
  }

  const Actors m_actorsWanted;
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
  std::thread m_reader, m_thread;
  int m_stopEvent = -1;

  NotificationReading m_reading{m_options,
                                [this](const std::string& text) { m_delivery.Log(text); }};

  int m_inotify = -1;  // added to by the watcher, read by the reader
  std::vector<std::string> m_roots;
  std::unordered_set<std::string> m_rootSet;  // the same roots, to look up
  MountTable m_mounts;
  bool m_arming = false;  // Start arms the roots: what they hold is not new
  std::map<std::string, std::optional<std::vector<std::pair<std::string, EntryInfo>>>> m_listings;
  std::vector<std::pair<std::string, EntryInfo>> m_listed;
  std::string m_listError;

  RootWaits m_waits;
  std::set<std::string> m_retryRoots;    // could not be looked up for an error
  std::set<std::string> m_awaitFailing;  // roots whose wait could not be set, said
  Clock::time_point m_lastRetry;

  FoldersLeftOut m_leftOut;
  std::unordered_set<std::string> m_pseudoSeen;
  std::vector<std::string> m_pseudoNew;  // not said yet

  std::atomic<size_t> m_watchedCount{0}, m_notWatchedCount{0}, m_absentCount{0};
  std::atomic<size_t> m_markedCount{0}, m_processCount{0};
  bool m_rescanned = false;   // by the notification just handled
  size_t m_backlogBytes = 0;  // of the last rescan's backlog, not yet handled
  bool m_copies = false;      // a rule wants copies: files opened are heard of
  OpensHeld m_opens{m_tree};  // inotify alone, where a rule wants copies
  // Who acted, where fanotify tells: its events, joined onto the
  // notifications by their place among them (bytes read from the kernel,
  // as NotificationReading counts them).
  FolderActors m_actors;
  ActorJoin m_join;
  CopiesByReaders m_byReaders{m_tree};
  bool m_readerCopies = false;  // copies are told by who read their source
  uint64_t m_handledBytes = 0, m_actorHorizon = 0;
  uint64_t m_eventAt = 0;  // where the notification being handled lies
  PendingMoves m_moves{m_tree, [this](const PendingMoves::Move& move) { MovedOut(move); }};
};

}  // namespace

std::unique_ptr<FileMonitor> CreateInotifyMonitor(FileMonitorOptions options, Actors actors) {
  return std::make_unique<InotifyFileMonitor>(std::move(options), actors);
}
