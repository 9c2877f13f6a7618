#include "filemon/linux/actors/FolderActors.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "filemon/FileSystemKind.h"
#include "filemon/TreeState.h"
#include "filemon/linux/actors/ElfInterpreter.h"
#include "filemon/linux/actors/FanotifyEvents.h"
#include "filemon/linux/actors/FolderHandles.h"

namespace {

constexpr uint64_t kExecMask = FAN_OPEN_EXEC;
// The operations inotify tells, each named by its process here.
constexpr uint64_t kFolderMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                 FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR | FAN_EVENT_ON_CHILD;
// Reads have a group of their own: with FAN_ONDIR in the same mask folders'
// reads would come too, and the kernel folds a folder's removal into its
// read still queued, ahead of what came between.
constexpr uint64_t kReadMask = FAN_ACCESS | FAN_EVENT_ON_CHILD;
// Unlimited: the group is read whenever inotify's notifications are, and
// at each tick; a queue that overflowed would name no one for a while.
constexpr unsigned kInit = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_NONBLOCK | FAN_CLOEXEC |
                           FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
// A read's own file too, to tell one file read twice from two.
constexpr unsigned kReadInit = kInit | FAN_REPORT_FID;
constexpr size_t kReadBytes = 256 * 1024;
constexpr size_t kMostPrograms = 4096;

uint64_t Digest(std::string_view key) { return std::hash<std::string_view>()(key); }

std::string Refusal(const char* what) {
  const int error = errno;
  std::string reason = std::string(what) + ": " + std::strerror(error);
  if (error == EPERM) reason += " (it needs CAP_SYS_ADMIN)";
  if (error == EINVAL) reason += " (the kernel has no directory and name events: 5.9 or later)";
  return reason;
}

}  // namespace

bool FolderActors::Open(Reads reads, const MountTable& mounts, const Log& log, std::string& error) {
  Close();
  m_log = log;
  m_self = getpid();
  m_readsEverywhere = reads == Reads::kFileSystems;
  m_group = fanotify_init(kInit, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (m_group < 0) {
    error = Refusal("cannot start the fanotify group");
    return false;
  }
  // Without it no copies are told; who acted still is.
  if (reads != Reads::kNone) {
    m_readGroup = fanotify_init(kReadInit, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (m_readGroup < 0 && m_log)
      m_log(Refusal("copies are not told: cannot start the fanotify group for reads"));
  }
  m_buffer.reset(new char[kReadBytes]);
  m_processes.Start(m_log);
  MarkPrograms(mounts);
  return true;
}

void FolderActors::Close() {
  m_processes.Stop();
  if (m_group >= 0) close(m_group);
  if (m_readGroup >= 0) close(m_readGroup);
  m_group = m_readGroup = -1;
  m_handles = std::make_shared<FolderHandles>();
  m_fileSystemsForReads.clear();
  m_watches.clear();
  m_keys.clear();
  m_marked = 0;
  m_programs.clear();
  m_markFailSaid = false;
}

// Programs are named wherever they are run from: every file system that
// holds files tells the execution of its files.
void FolderActors::MarkPrograms(const MountTable& mounts) {
  std::string failed;
  for (const std::string& point : mounts.FileSystemPoints()) {
    const int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string error;
    if (fd < 0)
      error = std::strerror(errno);
    else if (!m_handles->Keep(fd, error))
      ;
    else if (fanotify_mark(m_group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kExecMask, fd, nullptr) !=
             0)
      error = std::strerror(errno);
    if (fd >= 0) close(fd);
    if (!error.empty()) failed += (failed.empty() ? "" : ", ") + point + " (" + error + ")";
  }
  if (!failed.empty() && m_log)
    m_log("programs run from " + failed +
          " are named only while they run: their file systems cannot be marked");
}

void FolderActors::Mark(int fd, const std::string& folder, int watch) {
  if (m_group < 0 || watch < 0) return;
  std::string error;
  const auto key = FolderKeyOf(fd, error);
  if (key && !m_handles->Keep(fd, *key, error)) {
  } else if (key && fanotify_mark(m_group, FAN_MARK_ADD, kFolderMask, fd, nullptr) != 0) {
    error = std::strerror(errno);
  } else if (key) {
    if (m_readGroup >= 0) MarkReads(fd, *key);
    const uint64_t digest = Digest(*key) | 1;  // 0 is no folder's
    const size_t at = static_cast<size_t>(watch);
    if (at >= m_keys.size()) m_keys.resize(at + 1, 0);
    if (m_keys[at] != 0) {
      m_watches.erase(m_keys[at]);
      --m_marked;
    }
    m_watches[digest] = watch;
    m_keys[at] = digest;
    ++m_marked;
    return;
  }
  if (!m_markFailSaid && m_log)
    m_log("who acts in " + folder + " is not told: " + error +
          " (its reports, and those of other such folders, do not name the process)");
  m_markFailSaid = true;
}

// Reads of the folder's files; or, for sources anywhere, of every file on
// its file system, marked once.
void FolderActors::MarkReads(int fd, const std::string& key) {
  if (!m_readsEverywhere) {
    fanotify_mark(m_readGroup, FAN_MARK_ADD, kReadMask, fd, nullptr);
    return;
  }
  if (!m_fileSystemsForReads.insert(key.substr(0, kFsidBytes)).second) return;
  if (fanotify_mark(m_readGroup, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_ACCESS, fd, nullptr) !=
          0 &&
      m_log)
    m_log(std::string("copies from outside the watched folders are not told: cannot mark their "
                      "file system for reads: ") +
          std::strerror(errno));
}

void FolderActors::Unmark(int watch) {
  if (watch < 0 || static_cast<size_t>(watch) >= m_keys.size()) return;
  uint64_t& digest = m_keys[static_cast<size_t>(watch)];
  if (digest == 0) return;
  m_watches.erase(digest);
  digest = 0;
  --m_marked;
}

int FolderActors::WatchOf(std::string_view key, bool unmark) {
  const uint64_t digest = Digest(key) | 1;
  const auto it = m_watches.find(digest);
  if (it != m_watches.end()) return it->second;
  if (!unmark) return -1;
  // A folder the watcher let go of (moved out of the trees): its mark is
  // taken off, so that it costs nothing more. One gone is unmarked by the
  // kernel itself.
  const int folder = m_handles->Open(key, O_RDONLY | O_DIRECTORY);
  if (folder < 0) return -1;
  fanotify_mark(m_group, FAN_MARK_REMOVE, kFolderMask, folder, nullptr);
  if (m_readGroup >= 0) fanotify_mark(m_readGroup, FAN_MARK_REMOVE, kReadMask, folder, nullptr);
  close(folder);
  return -1;
}

FolderActors::Program FolderActors::ProgramOf(std::string_view folderKey,
                                              std::string_view name) const {
  Program program;
  const std::string folder = m_handles->PathOf(folderKey);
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

// A program's exec event: its path, as the folder and name it was run by
// (a hard link elsewhere is no name of it), and its loader.
void FolderActors::Executed(const FanotifyEvent& event) {
  if (event.pid == m_lastPid) m_lastActor = nullptr;  // it runs another program from now on
  if (event.at->name.empty()) return;
  std::string key(event.at->folder);
  key += event.at->name;
  const uint64_t digest = Digest(key);
  auto it = m_programs.find(digest);
  if (it == m_programs.end()) {
    if (m_programs.size() >= kMostPrograms) m_programs.clear();
    it = m_programs.emplace(digest, ProgramOf(event.at->folder, event.at->name)).first;
  }
  if (it->second.path.empty()) return;  // cannot be opened: named while it runs
  m_processes.Executed(event.pid, it->second.path, it->second.loader);
}

void FolderActors::Handle(const FanotifyEvent& event, ActorJoin& join) {
  if (!event.at) return;
  if (event.mask & FAN_OPEN_EXEC) {
    Executed(event);
    if (!(event.mask & ~(kExecMask | FAN_ONDIR))) return;
  }
  const int watch = WatchOf(event.at->folder);
  if (watch < 0 || event.at->name.empty()) return;
  // A process's events mostly come in runs: the table is asked once a run.
  if (event.pid != m_lastPid || !m_lastActor) {
    m_lastActor = m_processes.Who(event.pid);
    m_lastPid = event.pid;
  }
  const std::shared_ptr<const Actor>& actor = m_lastActor;
  static constexpr struct {
    uint64_t bit;
    ActorJoin::Kind kind;
  } kKinds[] = {{FAN_CREATE, ActorJoin::kCreate},        {FAN_DELETE, ActorJoin::kDelete},
                {FAN_MODIFY, ActorJoin::kModify},        {FAN_CLOSE_WRITE, ActorJoin::kClose},
                {FAN_MOVED_FROM, ActorJoin::kMovedFrom}, {FAN_MOVED_TO, ActorJoin::kMovedTo}};
  for (const auto& [bit, kind] : kKinds)
    if (event.mask & bit) join.Add(watch, event.at->name, kind, actor);
}

void FolderActors::HandleRead(const FanotifyEvent& event, ReadsByProcess& reads,
                              Clock::time_point now) {
  if (!event.at || (event.mask & FAN_ONDIR) || event.at->name.empty() || event.pid == m_self)
    return;
  // Heard on whole file systems, reads outside the trees are kept by their
  // folder's key, looked up only if a copy asks.
  const int watch = WatchOf(event.at->folder, !m_readsEverywhere);
  if (watch >= 0)
    reads.Read(event.pid, {watch, std::string(event.at->name), ""}, event.object, now);
  else if (m_readsEverywhere)
    reads.Read(event.pid, {-1, std::string(event.at->name), std::string(event.at->folder)},
               event.object, now);
}

void FolderActors::ReadGroup(int group, const std::function<void(const FanotifyEvent&)>& each) {
  std::vector<std::string> chunks;
  for (;;) {
    const ssize_t length = read(group, m_buffer.get(), kReadBytes);
    if (length <= 0) {
      if (length < 0 && errno != EAGAIN && errno != EINTR && m_log)
        m_log(std::string("cannot read who acted: ") + std::strerror(errno));
      break;
    }
    chunks.emplace_back(m_buffer.get(), static_cast<size_t>(length));
  }
  // The processes told of up to now, after the reads: every fork and exec
  // before these events is known by then. At every read, so that those
  // gone are let go of while nothing comes.
  if (group == m_group) m_processes.CatchUp();
  for (const std::string& chunk : chunks) {
    std::string error;
    if (!ForEachFanotifyEvent(chunk, each, error) && m_log)
      m_log("cannot read who acted: " + error);
  }
}

void FolderActors::Drain(uint64_t horizon, ActorJoin& join, ReadsByProcess& reads) {
  if (m_group < 0) return;
  join.BeginRead(horizon);
  m_lastActor = nullptr;  // the process events read since may tell more of it
  // The reads first: a copy's source was read before the copy's writing
  // ended.
  if (m_readGroup >= 0) {
    const auto now = Clock::now();
    ReadGroup(m_readGroup, [&](const FanotifyEvent& event) { HandleRead(event, reads, now); });
  }
  ReadGroup(m_group, [&](const FanotifyEvent& event) { Handle(event, join); });
}
