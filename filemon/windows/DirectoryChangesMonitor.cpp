// The Windows watcher: overlapped ReadDirectoryChangesW over each root's
// whole subtree, all on one thread. Windows reports no closing of a file, so
// a written file is reported once it has been quiet; a move out of a folder
// comes as a removal, paired with the addition that follows it when both
// name the same file (same kind, size and times): a rename then, like the
// old/new name pair Windows gives for a rename in place. A zero-byte
// completion (the buffer overflowed) or ERROR_NOTIFY_ENUM_DIR rescans that
// root against the known tree.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "filemon/EventDelivery.h"
#include "filemon/FileMonitor.h"
#include "filemon/OwnFiles.h"
#include "filemon/PendingMoves.h"
#include "filemon/TreeState.h"
#include "platform/TextEncoding.h"
#include "platform/windows/SystemMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kTickMs = 100;
constexpr DWORD kBufferBytes = 64 * 1024;                  // the most a network share accepts
constexpr size_t kWaitedRoots = MAXIMUM_WAIT_OBJECTS - 1;  // the stop event takes one
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_CREATION;

using platform::Utf8ToWide;
using platform::WideToUtf8;

int64_t Ticks(FILETIME time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

std::string LastError() { return platform::SystemMessage(GetLastError()); }

// Paths are UTF-8 inside the watcher; the system is asked in UTF-16.
class WindowsDisk final : public FileSystemView {
 public:
  std::optional<EntryInfo> Stat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data))
      return std::nullopt;
    return Info(data.dwFileAttributes,
                (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                Ticks(data.ftLastWriteTime), Ticks(data.ftCreationTime));
  }

  // Read through a handle that shares everything: FindFirstFile's does not
  // share deletion, and fails while a program is moving the folder.
  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string& error) override {
    const HANDLE directory =
        CreateFileW(Utf8ToWide(folder).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
      error = LastError();
      return false;
    }
    while (GetFileInformationByHandleEx(directory, FileIdBothDirectoryInfo, m_listing.get(),
                                        kBufferBytes)) {
      const auto* at = reinterpret_cast<const char*>(m_listing.get());
      for (;;) {
        const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..")
          entries.emplace_back(
              WideToUtf8(name.data(), name.size()),
              Info(entry.FileAttributes, static_cast<uint64_t>(entry.EndOfFile.QuadPart),
                   entry.LastWriteTime.QuadPart, entry.CreationTime.QuadPart));
        if (entry.NextEntryOffset == 0) break;
        at += entry.NextEntryOffset;
      }
    }
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    if (!ok) error = LastError();
    CloseHandle(directory);
    return ok;
  }

  char Separator() const override { return '\\'; }

 private:
  // A link or junction to a folder is recorded as a file: never followed.
  static EntryInfo Info(DWORD attributes, uint64_t size, int64_t written, int64_t created) {
    const bool folder =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return EntryInfo{folder, static_cast<int64_t>(size), written, static_cast<uint64_t>(created)};
  }

  // One buffer for every listing: a scan reads thousands of folders.
  std::unique_ptr<DWORD[]> m_listing{new DWORD[kBufferBytes / sizeof(DWORD)]};
};

// Windows compares names without case beyond A to Z ("Ärger" is "ärger"):
// its own lower-casing, the same in every locale.
std::string FoldCase(std::string_view utf8) {
  std::wstring wide = Utf8ToWide(std::string(utf8));
  if (wide.empty()) return LowerAscii(utf8);
  std::wstring folded(wide.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                   static_cast<int>(wide.size()), folded.data(),
                                   static_cast<int>(folded.size()), nullptr, nullptr, 0);
  if (length <= 0) return LowerAscii(utf8);
  return WideToUtf8(folded.data(), static_cast<size_t>(length));
}

struct Root {
  std::string path;       // UTF-8, as the disk spells it
  FileIdentity identity;  // what is at `path` while the root is there
  uint64_t created = 0;   // its creation time when last asked
  HANDLE directory = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  std::unique_ptr<DWORD[]> buffer{new DWORD[kBufferBytes / sizeof(DWORD)]};
  // Its next read holds what the system kept while the root was read again:
  // a rescan's backlog.
  bool rescanned = false;

  ~Root() {
    if (directory != INVALID_HANDLE_VALUE) {
      CancelIoEx(directory, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(directory, &overlapped, &ignored, TRUE);
      CloseHandle(directory);
    }
    if (overlapped.hEvent) CloseHandle(overlapped.hEvent);
  }
};

class DirectoryChangesMonitor final : public FileMonitor {
 public:
  explicit DirectoryChangesMonitor(FileMonitorOptions options)
      : m_options(std::move(options)),
        // The policy works in the ANSI code page: a name it cannot hold is
        // logged, never sent as a wrong path.
        m_delivery(m_options, '\\', platform::Utf8ToAnsi, FoldCase),
        m_tree(m_disk, m_delivery) {}
  ~DirectoryChangesMonitor() override { StopAndWait(); }

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
    // The rules are copied: the policy may rebuild its list at any time.
    // They reach the watcher in the ANSI code page; it holds paths in UTF-8.
    static const std::list<FileMonRecord> kNoRules;
    std::list<FileMonRecord> rules;
    for (const FileMonRecord& rule : config && config->rules ? *config->rules : kNoRules) {
      const auto utf8 = platform::AnsiToUtf8(rule.path);
      if (!utf8) {
        m_delivery.Log("watch rule " + rule.path + " is not text of the system's code page");
        continue;
      }
      rules.push_back(rule);
      rules.back().path = *utf8;
    }
    m_delivery.Reset(rules, callback);
    SetStartFailure("");
    // Without its stop event the thread could never be told to end.
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_stopEvent)
      return Refuse("cannot start watching: cannot make its stop event: " + LastError());
    m_roots.clear();
    m_missingRoots.clear();
    m_removals.Clear();
    m_folderRenames.clear();
    m_tree.Clear();
    // Armed before Start returns: from then on nothing is missed.
    for (const std::string& root : m_delivery.Rules().WatchRoots())
      if (!Arm(root, false)) m_missingRoots.push_back(root);
    UpdateState();
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& failed) {
      m_roots.clear();
      CloseHandle(m_stopEvent);
      m_stopEvent = nullptr;
      return Refuse(std::string("cannot start watching: cannot start its thread: ") +
                    failed.what());
    }
    return 0;
  }

  void StopAndWait() override {
    std::lock_guard lock(m_lifecycle);
    StopLocked();
  }

  // Each root is one watch of its whole subtree.
  FileMonitorState State() const override {
    return {m_watchedCount.load(), 0, m_absentCount.load()};
  }

  std::string StartFailure() const override {
    std::lock_guard lock(m_failureMutex);
    return m_startFailure;
  }

 private:
  void SetStartFailure(const std::string& failure) {
    std::lock_guard lock(m_failureMutex);
    m_startFailure = failure;
  }
  int32_t Refuse(const std::string& reason) {
    m_delivery.Log(reason);
    SetStartFailure(reason);
    return -1;
  }
  void UpdateState() {
    m_watchedCount = m_roots.size();
    m_absentCount = m_missingRoots.size();
  }

  void StopLocked() {
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) return;  // from inside a callback
    SetEvent(m_stopEvent);
    m_thread.join();
    m_roots.clear();
    CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
  }

  // The folder as the disk spells it: reports name files as they are.
  static std::string DiskSpelling(HANDLE directory, const std::string& fallback) {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleW(directory, buffer, MAX_PATH * 4, 0);
    if (length == 0 || length >= MAX_PATH * 4) return fallback;
    std::wstring path(buffer, length);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
      path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0)
      path = path.substr(4);
    return WideToUtf8(path.data(), path.size());
  }

  // Opens and watches a root; `report` adds what it holds (a root that came back).
  bool Arm(const std::string& folder, bool report) {
    auto root = std::make_unique<Root>();
    root->directory =
        CreateFileW(Utf8ToWide(folder).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root->directory == INVALID_HANDLE_VALUE) {
      m_delivery.Log("watched folder " + folder + " cannot be opened: " + LastError() +
                     "; watching for it to appear");
      return false;
    }
    root->path = DiskSpelling(root->directory, folder);
    const auto info = m_disk.Stat(root->path);
    if (!info) {
      m_delivery.Log("cannot watch " + folder + ": " + LastError());
      return false;
    }
    root->created = info->id;
    BY_HANDLE_FILE_INFORMATION byHandle{};
    if (!GetFileInformationByHandle(root->directory, &byHandle)) {
      m_delivery.Log("cannot watch " + folder + ": " + LastError());
      return false;
    }
    root->identity = {
        byHandle.dwVolumeSerialNumber,
        (static_cast<uint64_t>(byHandle.nFileIndexHigh) << 32) | byHandle.nFileIndexLow};
    root->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!root->overlapped.hEvent) {
      m_delivery.Log("cannot watch " + folder + ": " + LastError());
      return false;
    }
    if (!Issue(*root)) {
      m_delivery.Log("cannot watch " + folder + ": " + LastError());
      return false;
    }
    m_tree.Scan(root->path, report, nullptr);
    m_roots.push_back(std::move(root));
    return true;
  }

  static bool Issue(Root& root) {
    ResetEvent(root.overlapped.hEvent);
    return ReadDirectoryChangesW(root.directory, root.buffer.get(), kBufferBytes, TRUE,
                                 kNotifyFilter, nullptr, &root.overlapped, nullptr) != 0;
  }

  void CheckMissingRoots() {
    std::vector<std::string> still;
    for (const std::string& folder : m_missingRoots) {
      const auto info = m_disk.Stat(folder);
      if (!info || !info->folder) {
        still.push_back(folder);
        continue;
      }
      m_delivery.Log("watched folder " + folder + " is back");
      if (!Arm(folder, true)) still.push_back(folder);
    }
    m_missingRoots.swap(still);
  }

  void Added(const std::string& path, Clock::time_point now) {
    const auto info = m_disk.Stat(path);
    if (info) {
      // The other half of a move out of another folder of the trees?
      const auto from =
          m_removals.Take([&](const PendingMoves::Move& removal) { return removal.info == *info; });
      if (from) {
        m_tree.Renamed(from->path, path);
        FolderRenamed(from->path, path);
        return;
      }
    }
    m_removals.ExpireTouching(path);
    m_tree.Created(path, info && info->folder, now, nullptr);
  }

  // Wine names what happens in a renamed folder by the name the folder had
  // when its watch was set up. A path whose folder is unknown is replayed
  // through the folder renames since, in order; when its folder is still
  // unknown, the root is read again instead (nothing is lost, and nothing
  // is reported under a wrong name).
  std::optional<std::string> Current(const Root& root, std::string path) const {
    const auto known = [&](const std::string& p) {
      const std::string parent = p.substr(0, p.rfind('\\'));
      if (parent == root.path) return true;
      const auto folder = m_tree.Known(parent);
      return folder && folder->folder;
    };
    if (known(path)) return path;
    for (const auto& [from, to] : m_folderRenames)
      if (path == from || m_tree.Under(path, from)) path = to + path.substr(from.size());
    if (known(path)) return path;
    return std::nullopt;
  }

  void FolderRenamed(const std::string& from, const std::string& to) {
    const auto known = m_tree.Known(to);
    if (!known || !known->folder) return;
    m_folderRenames.emplace_back(from, to);
    if (m_folderRenames.size() > 64) m_folderRenames.pop_front();
  }

  // False when the notification names a folder the watcher cannot place.
  bool Handle(Root& root, const FILE_NOTIFY_INFORMATION& change, Clock::time_point now) {
    const auto current = Current(
        root, JoinPath(root.path,
                       WideToUtf8(change.FileName, change.FileNameLength / sizeof(wchar_t)), '\\'));
    if (!current) return false;
    const std::string& path = *current;
    if (change.Action != FILE_ACTION_RENAMED_NEW_NAME) FlushRenamedFrom();
    switch (change.Action) {
      case FILE_ACTION_ADDED: Added(path, now); break;
      case FILE_ACTION_REMOVED: {
        m_removals.ExpireTouching(path);
        m_tree.Closed(path);  // what was written before is reported first
        // In a rescan's backlog, what it found gone was reported gone.
        if (!m_inBacklog || m_tree.Knows(path))
          m_removals.Add(0, path, m_tree.Known(path).value_or(EntryInfo{}));
        break;
      }
      case FILE_ACTION_MODIFIED: {
        const auto known = m_tree.Known(path);
        if (known && known->folder) break;  // a folder changes when what it holds does
        m_removals.ExpireTouching(path);
        m_tree.Written(path, now);
        break;
      }
      case FILE_ACTION_RENAMED_OLD_NAME:
        m_removals.ExpireTouching(path);
        m_tree.Closed(path);
        m_renamedFrom = path;
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        if (m_renamedFrom.empty()) {
          const auto info = m_disk.Stat(path);
          m_tree.MovedIn(path, info && info->folder, nullptr);
        } else {
          m_tree.Renamed(m_renamedFrom, path);
          FolderRenamed(m_renamedFrom, path);
          m_renamedFrom.clear();
        }
        break;
      default: break;
    }
    return true;
  }

  // One completed read of a root; false when the root is gone. Windows
  // tells nothing of a watched folder's own rename: a root no longer at its
  // path has its notifications left unread, since they may come from after
  // it moved.
  bool Completed(Root& root, Clock::time_point now) {
    if (!StillThere(root)) return false;
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(root.directory, &root.overlapped, &bytes, FALSE);
    const DWORD error = ok ? 0 : GetLastError();
    bool placed = true;
    if (ok && bytes > 0) {
      m_inBacklog = root.rescanned;
      m_tree.RescanBacklog(m_inBacklog);
      const auto* at = reinterpret_cast<const char*>(root.buffer.get());
      for (;;) {
        const auto& change = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
        placed &= Handle(root, change, now);
        if (change.NextEntryOffset == 0) break;
        at += change.NextEntryOffset;
      }
      m_inBacklog = false;
      m_tree.RescanBacklog(false);
    }
    root.rescanned = false;
    if ((ok && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR || !placed) {
      m_delivery.Log(placed ? "the system dropped file notifications under " + root.path +
                                  "; rescanning it"
                            : "a notification under " + root.path +
                                  " names a folder that is not known; rescanning it");
      FlushRenamedFrom();
      m_removals.ExpireAll();
      m_tree.Rescan({root.path}, nullptr);
      root.rescanned = true;
    } else if (!ok) {
      return false;
    }
    if (m_options.beforeRead) m_options.beforeRead();
    return Issue(root);
  }

  // An old name without its new one: moved out of the trees.
  void FlushRenamedFrom() {
    if (m_renamedFrom.empty()) return;
    m_tree.Removed(m_renamedFrom, m_tree.Known(m_renamedFrom).value_or(EntryInfo{}).folder);
    m_renamedFrom.clear();
  }

  // Its identity is asked only when the creation time changed: the one
  // Wine gives changes with what the folder holds.
  bool StillThere(Root& root) {
    const auto info = m_disk.Stat(root.path);
    if (!info || !info->folder) return false;
    if (info->id == root.created) return true;
    if (IdentityOf(root.path) != root.identity) return false;
    root.created = info->id;
    return true;
  }

  // A root removed, or moved away (moved out then: what it held is deleted,
  // nothing more is reported from it); its path is watched for it to return.
  void RootGone(size_t index) {
    const std::string path = m_roots[index]->path;
    // The handle still holds the folder: removed, it is pending deletion.
    FILE_STANDARD_INFO standard{};
    const bool removed = !GetFileInformationByHandleEx(m_roots[index]->directory, FileStandardInfo,
                                                       &standard, sizeof standard) ||
                         standard.DeletePending;
    if (!removed) {
      m_delivery.Log("watched folder " + path +
                     " was moved away; what it held is reported deleted, and its path is watched "
                     "for a folder to appear there again");
    } else {
      m_delivery.Log("watched folder " + path + " was removed; watching for it to appear again");
    }
    FlushRenamedFrom();
    m_removals.ExpireTouching(path);
    m_tree.Removed(path, true);
    m_missingRoots.push_back(path);
    m_roots.erase(m_roots.begin() + static_cast<long>(index));
  }

  void Run() {
    auto lastTick = Clock::now();
    for (;;) {
      // One wait holds MAXIMUM_WAIT_OBJECTS handles: the roots beyond are
      // polled once a tick below.
      std::vector<HANDLE> waits{m_stopEvent};
      for (size_t i = 0; i < m_roots.size() && i < kWaitedRoots; ++i)
        waits.push_back(m_roots[i]->overlapped.hEvent);
      const DWORD count = static_cast<DWORD>(waits.size());
      const DWORD woke = WaitForMultipleObjects(count, waits.data(), FALSE, kTickMs);
      if (woke == WAIT_OBJECT_0) break;
      const auto now = Clock::now();
      if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + count) {
        const size_t index = woke - WAIT_OBJECT_0 - 1;
        if (!Completed(*m_roots[index], now)) RootGone(index);
      }
      FlushRenamedFrom();  // its new name would have come in the same buffer
      m_removals.ExpireOld(Clock::now());
      if (Clock::now() - lastTick < std::chrono::milliseconds(kTickMs)) continue;
      lastTick = Clock::now();
      for (size_t index = m_roots.size(); index-- > kWaitedRoots;)
        if (WaitForSingleObject(m_roots[index]->overlapped.hEvent, 0) == WAIT_OBJECT_0 &&
            !Completed(*m_roots[index], lastTick))
          RootGone(index);
      // Not every system ends the watch of a folder that is removed, and
      // none tells of its rename.
      for (size_t index = m_roots.size(); index-- > 0;)
        if (!StillThere(*m_roots[index])) RootGone(index);
      m_tree.FlushQuietWrites(lastTick);
      if (!m_missingRoots.empty()) CheckMissingRoots();
      UpdateState();
    }
    // Stopping: what was written is reported, what was removed is gone.
    m_removals.ExpireAll();
    m_tree.FlushAllWrites();
  }

  const FileMonitorOptions m_options;
  WindowsDisk m_disk;
  EventDelivery m_delivery;
  TreeState m_tree;  // the watcher thread's, like everything below it
  std::mutex m_lifecycle;
  std::thread m_thread;
  HANDLE m_stopEvent = nullptr;
  std::vector<std::unique_ptr<Root>> m_roots;
  std::vector<std::string> m_missingRoots;
  PendingMoves m_removals{m_tree, [this](const PendingMoves::Move& removal) {
                            m_tree.Removed(removal.path, removal.info.folder);
                          }};
  std::string m_renamedFrom;
  bool m_inBacklog = false;                                         // handling a rescan's backlog
  std::deque<std::pair<std::string, std::string>> m_folderRenames;  // old and new, oldest first
  std::atomic<size_t> m_watchedCount{0}, m_absentCount{0};
  mutable std::mutex m_failureMutex;
  std::string m_startFailure;
};

}  // namespace

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions options) {
  return std::make_unique<DirectoryChangesMonitor>(std::move(options));
}
