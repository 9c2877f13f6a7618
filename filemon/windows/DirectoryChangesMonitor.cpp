// The Windows watcher: overlapped ReadDirectoryChangesW over each root's
// whole subtree, all on one thread. Windows reports no closing of a file, so
// a written file is reported once it has been quiet; a move out of a folder
// comes as a removal, paired with the addition that follows it when both
// name the same file (same kind, size and times): a rename then, like the
// old/new name pair Windows gives for a rename in place. A zero-byte
// completion (the buffer overflowed) or ERROR_NOTIFY_ENUM_DIR rescans that
// root against the known tree.
//
// A rule's folder is looked up name by name from its volume, links on the
// way followed once, when it is armed; the reports spell paths as the rule
// does. An absent one waits in its nearest existing folder: one watch of the
// folders made there (not of its subtree), shared by every root waiting in
// it, whose reads complete on the watcher's thread as it waits.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "filemon/CopySources.h"
#include "filemon/EventDelivery.h"
#include "filemon/FileMonitor.h"
#include "filemon/OwnFiles.h"
#include "filemon/PendingMoves.h"
#include "filemon/RootLinks.h"
#include "filemon/TreeRecord.h"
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
// A wait hears of folders made or moved in; an overflow only means looking
// its roots up again, so its buffer is small.
constexpr DWORD kWaitBufferBytes = 4 * 1024;
// Roots that could not be looked up or watched for an error are tried again
// this often.
constexpr auto kRetry = std::chrono::seconds(2);

using platform::Utf8ToWide;
using platform::WideToUtf8;

// The answer to FileInternalInformation, as documented: the file's number.
struct FileInternalInfo {
  LARGE_INTEGER IndexNumber;
};

int64_t Ticks(FILETIME time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

std::string LastError() { return platform::SystemMessage(GetLastError()); }

// Whether `path` leads to a folder, links followed.
bool LeadsToFolder(const std::string& path) {
  const HANDLE handle = CreateFileW(Utf8ToWide(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(handle, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(handle);
  return folder;
}

// A handle that reads only attributes and shares everything, so a file
// another program holds open is still answered for; links are not followed.
HANDLE OpenForAttributes(const std::string& path) {
  return CreateFileW(Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether the file just added at `path` copies one of `sources`, files of
// its size and last-write time. CopyFile gives a copy its source's
// last-write time, and a creation time (Windows) or change time (Wine;
// Windows too, as the copy's times are set) of when the copy was made: a
// file whose content is older than the file is looked at, not one just
// written that happens to share a size and a clock tick with another.
std::optional<std::string> CopyKeepingTimes(const std::string& path,
                                            const std::vector<std::string>& sources) {
  const HANDLE handle = OpenForAttributes(path);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_BASIC_INFO basic{};
  const bool read = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(handle);
  constexpr int64_t kOneSecond = 10'000'000;  // in FILETIME's 100 ns
  const int64_t made = std::max(basic.CreationTime.QuadPart, basic.ChangeTime.QuadPart);
  if (!read || made - basic.LastWriteTime.QuadPart <= kOneSecond) return std::nullopt;
  return CopiedFrom(path, sources.size(), [&](size_t i) { return sources[i]; });
}

// Paths are UTF-8 inside the watcher; the system is asked in UTF-16. A root
// reached through links is asked about at its real folder.
class WindowsDisk final : public FileSystemView {
 public:
  // A name in a folder as a rule's path is looked up in it.
  struct Name {
    std::string name;  // as the disk spells it
    bool folder;       // or a link to one
  };
  // By the name folded, and by the short name (8.3) folded too.
  using Names = std::unordered_map<std::string, Name>;

  std::optional<EntryInfo> Stat(const std::string& path) override {
    const std::string real = m_links.Real(path);
    if (m_recordIdentity)
      if (auto info = StatThroughHandle(real)) return info;
    // Gone, or no handle to be had (an access list denies even that): then
    // what its attributes say, taken for another file than the one known.
    return StatReal(real);
  }

  // Without a record of the trees, the creation time stands for the file:
  // it survives a rename, and one call tells it. A record needs what tells
  // a file across runs: its id, and its change time, which moves with its
  // contents and attributes whatever its modification time says. Both are
  // asked through a handle, which costs more (a tenth of a millisecond
  // under Wine, against a hundredth).
  void SetRecordIdentity(bool on) { m_recordIdentity = on; }

  // What is at `real`, a path on disk as it is (no root's spelling), by
  // its creation time.
  static std::optional<EntryInfo> StatReal(const std::string& real) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8ToWide(real).c_str(), GetFileExInfoStandard, &data))
      return std::nullopt;
    return Info(data.dwFileAttributes,
                (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                Ticks(data.ftLastWriteTime), Ticks(data.ftCreationTime));
  }

  // Nothing when no handle can be had (the access list denies even that).
  static std::optional<EntryInfo> StatThroughHandle(const std::string& real) {
    const HANDLE handle = OpenForAttributes(real);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    // Not GetFileInformationByHandle: it asks the volume too, which is slow
    // (a third of a millisecond under Wine).
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FileInternalInfo internal{};
    IO_STATUS_BLOCK status{};
    const bool read =
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        NT_SUCCESS(NtQueryInformationFile(handle, &status, &internal, sizeof internal,
                                          FileInternalInformation));
    CloseHandle(handle);
    if (!read) return std::nullopt;
    return RecordInfo(basic.FileAttributes, static_cast<uint64_t>(standard.EndOfFile.QuadPart),
                      basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart,
                      static_cast<uint64_t>(internal.IndexNumber.QuadPart));
  }

  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string& error) override {
    return Read(folder, error, [&](const FILE_ID_BOTH_DIR_INFO& entry, std::string name) {
      const auto size = static_cast<uint64_t>(entry.EndOfFile.QuadPart);
      entries.emplace_back(
          std::move(name),
          m_recordIdentity
              ? RecordInfo(entry.FileAttributes, size, entry.LastWriteTime.QuadPart,
                           entry.ChangeTime.QuadPart, static_cast<uint64_t>(entry.FileId.QuadPart))
              : Info(entry.FileAttributes, size, entry.LastWriteTime.QuadPart,
                     entry.CreationTime.QuadPart));
    });
  }

  // The names in `folder`, by their folded forms.
  bool ListNames(const std::string& folder, CaseFold fold, Names& names, std::string& error) {
    return Read(folder, error, [&](const FILE_ID_BOTH_DIR_INFO& entry, std::string name) {
      bool isFolder = (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        isFolder = LeadsToFolder(JoinPath(m_links.Real(folder), name, '\\'));
      if (entry.ShortNameLength) {
        std::string shortName =
            WideToUtf8(entry.ShortName, entry.ShortNameLength / sizeof(wchar_t));
        const std::string key = fold(shortName);
        names.emplace(key, Name{std::move(shortName), isFolder});
      }
      const std::string key = fold(name);
      names[key] = Name{std::move(name), isFolder};
    });
  }

  char Separator() const override { return '\\'; }

  RootLinks& Links() { return m_links; }
  // The system's error code of the last listing that failed.
  DWORD Failure() const { return m_failure; }

 private:
  // Read through a handle that shares everything: FindFirstFile's does not
  // share deletion, and fails while a program is moving the folder.
  template <class Each>
  bool Read(const std::string& folder, std::string& error, Each each) {
    const HANDLE directory =
        CreateFileW(Utf8ToWide(m_links.Real(folder)).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
      m_failure = GetLastError();
      error = platform::SystemMessage(m_failure);
      return false;
    }
    while (GetFileInformationByHandleEx(directory, FileIdBothDirectoryInfo, m_listing.get(),
                                        kBufferBytes)) {
      const auto* at = reinterpret_cast<const char*>(m_listing.get());
      for (;;) {
        const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") each(entry, WideToUtf8(name.data(), name.size()));
        if (entry.NextEntryOffset == 0) break;
        at += entry.NextEntryOffset;
      }
    }
    m_failure = GetLastError();
    const bool ok = m_failure == ERROR_NO_MORE_FILES;
    if (!ok) error = platform::SystemMessage(m_failure);
    CloseHandle(directory);
    return ok;
  }

  // A link or junction to a folder is recorded as a file: never followed.
  static EntryInfo Info(DWORD attributes, uint64_t size, int64_t written, int64_t created) {
    const bool folder =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return EntryInfo{folder, static_cast<int64_t>(size), written, static_cast<uint64_t>(created)};
  }
  // For a record: the file id is the file's number on its volume with a
  // count of the number's reuses (NTFS), so it tells a new file from the
  // old one alone, as a number and a birth time do on Linux. Every file
  // then has the same birth, which says its id can be trusted. The
  // creation time would not do: a folder's changes with what it holds
  // under Wine, and a file's is handed on to one made under its name soon
  // after it was deleted.
  static EntryInfo RecordInfo(DWORD attributes, uint64_t size, int64_t written, int64_t changed,
                              uint64_t fileId) {
    EntryInfo info = Info(attributes, size, written, static_cast<int64_t>(fileId));
    info.ctime = changed;
    info.born = kIdTellsTheFile;
    return info;
  }
  static constexpr int64_t kIdTellsTheFile = 1;

  // One buffer for every listing: a scan reads thousands of folders.
  std::unique_ptr<DWORD[]> m_listing{new DWORD[kBufferBytes / sizeof(DWORD)]};
  DWORD m_failure = 0;
  RootLinks m_links{'\\'};
  bool m_recordIdentity = false;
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
  std::string rule;       // the rule's folder, as the rules hold it
  std::string path;       // UTF-8, as the rule spells it, each name's case as the disk's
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

// An existing folder that absent roots wait in: a watch of the folders made
// or moved into it, whose reads complete on the watcher's thread, in its
// alertable wait. The routine only records what came.
struct Wait {
  std::string key;     // the folder folded
  std::string folder;  // spelled as the rules that wait in it do
  std::string real;    // where the links on the way led when it was made
  FileIdentity identity;
  uint64_t created = 0;
  HANDLE directory = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};  // hEvent carries the wait: a completion routine leaves it free
  // Folded name awaited -> the rules' folders waiting for it.
  std::unordered_map<std::string, std::vector<std::string>> byName;
  bool reading = false;  // a read is under way: the buffer is the system's
  bool ended = false;    // no root waits here any more
  DWORD error = 0, bytes = 0;
  std::vector<struct Wait*>* completed = nullptr;
  std::unique_ptr<DWORD[]> buffer{new DWORD[kWaitBufferBytes / sizeof(DWORD)]};

  ~Wait() {
    if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  }
};

void CALLBACK WaitRead(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
  auto* wait = static_cast<Wait*>(overlapped->hEvent);
  wait->reading = false;
  wait->error = error;
  wait->bytes = bytes;
  wait->completed->push_back(wait);
}

class DirectoryChangesMonitor final : public FileMonitor {
 public:
  explicit DirectoryChangesMonitor(FileMonitorOptions options)
      : m_options(TreeRecord::WithStateExcluded(std::move(options), '\\')),
        // The policy works in the ANSI code page: a name it cannot hold is
        // logged, never sent as a wrong path.
        m_delivery(m_options, '\\', platform::Utf8ToAnsi, FoldCase),
        m_tree(m_disk, m_delivery) {
    if (CanCompareContents()) m_tree.FindCopiesKeepingTimes(CopyKeepingTimes);
  }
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
    m_tree.Clear();
    m_record.Open();
    // The delivery's thread also asks whether an added file is a copy.
    if (m_options.hashLimit || CanCompareContents())
      m_delivery.StartHashing(m_options.hashLimit,
                              [this](const std::string& path, const FileDigest& digest) {
                                m_record.Hashed(path, digest);
                              });
    // Without its stop event the thread could never be told to end.
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_stopEvent) {
      StopLocked();
      return Refuse("cannot start watching: cannot make its stop event: " + LastError());
    }
    m_roots.clear();
    m_toAwait.clear();
    m_retryRoots.clear();
    m_disk.Links().Clear();
    m_removals.Clear();
    m_folderRenames.clear();
    // Armed before Start returns: from then on nothing is missed. The
    // absent ones are awaited by the thread, whose waits' reads complete
    // only there; what appears meanwhile is found when it looks them up.
    m_arming = true;
    for (const std::string& root : m_delivery.Rules().WatchRoots()) {
      const Resolution found = Resolve(root);
      if (found.complete) {
        Arm(root, found.path, false);
      } else if (!found.error.empty()) {
        RetryLater(root, "cannot be looked up: " + found.error);
      } else {
        m_delivery.Log("watched folder " + root + " does not exist; watching for it to appear");
        m_toAwait.push_back(root);
      }
    }
    std::vector<std::string> armed;
    for (const auto& root : m_roots) armed.push_back(root->path);
    m_record.Armed(armed, nullptr);
    // What the system queued while the trees were compared with their
    // record is, in part, what the comparison found.
    if (m_record.Compared())
      for (const auto& root : m_roots) root->rescanned = true;
    EndBatch();
    UpdateState();
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& failed) {
      m_roots.clear();
      CloseHandle(m_stopEvent);
      m_stopEvent = nullptr;
      StopLocked();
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

 private:
  int32_t Refuse(const std::string& reason) {
    m_delivery.Log(reason);
    SetStartFailure(reason);
    return -1;
  }
  void UpdateState() {
    m_watchedCount = m_roots.size();
    m_absentCount = m_waitingIn.size() + m_retryRoots.size() + m_toAwait.size();
  }

  void StopLocked() {
    // From inside a callback.
    if (m_thread.get_id() == std::this_thread::get_id() || m_delivery.OnDeliveryThread()) return;
    if (!m_thread.joinable()) {
      m_delivery.StopHashing();  // a start that failed after hashing began
      m_record.Close();          // or after the record was opened
      return;
    }
    SetEvent(m_stopEvent);
    m_thread.join();
    m_delivery.StopHashing();  // what waits for its hash is delivered
    m_record.Close();
    m_roots.clear();
    CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
  }

  // Where an open folder is, as the disk spells it: its links resolved.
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

  // Opens and watches a rule's folder, found at `path`; `report`: what it
  // holds is new. Opened through the links on the way, so the real folder
  // is watched; its paths are spelled as the rule does. A failure is
  // logged and the rule tried again.
  void Arm(const std::string& rule, const std::string& path, bool report) {
    auto root = std::make_unique<Root>();
    root->rule = rule;
    root->path = path;
    root->directory =
        CreateFileW(Utf8ToWide(path).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root->directory == INVALID_HANDLE_VALUE)
      return RetryLater(rule, "cannot be opened: " + LastError());
    const std::string real = DiskSpelling(root->directory, path);
    if (real != path) m_disk.Links().Link(path, real);
    const auto failed = [&] {
      m_disk.Links().Unlink(path);
      RetryLater(rule, "cannot be watched: " + LastError());
    };
    const auto info = m_disk.Stat(path);
    if (!info) return failed();
    root->created = info->id;
    // Asked where it is checked later: Wine gives a folder reached through
    // another drive letter that drive's volume serial.
    const auto identity = IdentityOf(real);
    if (!identity) return failed();
    root->identity = *identity;
    root->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!root->overlapped.hEvent || !Issue(*root)) return failed();
    m_retryRoots.erase(rule);
    if (!m_arming) m_delivery.Log("watched folder " + rule + " is there; watching it");
    m_roots.push_back(std::move(root));
    // One with a record is compared with it once all are armed.
    if (m_record.ToCompare(path, rule, m_arming)) return;
    if (report)
      m_tree.ScanAppeared(path, nullptr);
    else
      m_tree.Scan(path, false, nullptr);
    m_record.Recorded(path, rule);
  }

  // A root that cannot be looked up or watched for an error: said once for
  // each error, and tried again every kRetry.
  void RetryLater(const std::string& rule, const std::string& why) {
    std::string& said = m_retryRoots[rule];
    if (said != why)
      m_delivery.Log("watched folder " + rule + " " + why + "; trying again every " +
                     std::to_string(kRetry.count()) + " s");
    said = why;
  }

  struct Resolution {
    bool complete = false;
    // Complete: the rule's folder spelled as the rule does, with each name
    // as the disk spells it; absent: its nearest existing folder, so spelled.
    std::string path;
    std::string next;   // absent: the name awaited in `path`, as the rule writes it
    std::string error;  // a folder on the way that cannot be read, and why
  };

  // The volume a rule's folder is on ("C:\", "\\server\share"), and where its
  // names begin; empty for a form that is not looked up name by name.
  static std::string Volume(const std::string& root, size_t& names) {
    const auto letter = [&](size_t at) {
      return root.size() > at + 1 && root[at + 1] == ':' &&
             std::isalpha(static_cast<unsigned char>(root[at]));
    };
    const auto after = [&](size_t at, int separators) {  // past that many more separators
      size_t end = at;
      for (int i = 0; i < separators && end != std::string::npos; ++i)
        end = root.find('\\', end + (i ? 1 : 0));
      return end == std::string::npos ? root.size() : end;
    };
    std::string volume;
    if (letter(0)) {
      volume = root.substr(0, 2);
    } else if (root.rfind("\\\\?\\", 0) == 0 || root.rfind("\\\\.\\", 0) == 0) {
      if (letter(4))
        volume = root.substr(0, 6);
      else if (root.compare(4, 4, "unc\\") == 0 || root.compare(4, 4, "UNC\\") == 0)
        volume = root.substr(0, after(8, 2));
      else
        volume = root.substr(0, after(4, 1));
    } else if (root.rfind("\\\\", 0) == 0) {
      volume = root.substr(0, after(2, 2));
    } else {
      return "";
    }
    names = volume.size() + 1;
    // The drive letter as Windows spells it; the rest as written.
    const size_t drive = volume.size() >= 2 && volume[volume.size() - 1] == ':' ? volume.size() - 2
                                                                                : std::string::npos;
    if (drive != std::string::npos)
      volume[drive] = static_cast<char>(std::toupper(static_cast<unsigned char>(volume[drive])));
    return volume + '\\';
  }

  // Looks a rule's folder up on disk, name by name without case as Windows
  // compares names: the links on the way lead on, and each name is spelled
  // as the disk does (the rules are lower-cased).
  Resolution Resolve(const std::string& root) {
    Resolution found;
    size_t start = 0;
    found.path = Volume(root, start);
    if (found.path.empty()) {  // not a path to look up: opened as written
      found.path = root;
      found.complete = true;
      return found;
    }
    while (start < root.size()) {
      size_t end = root.find('\\', start);
      if (end == std::string::npos) end = root.size();
      const std::string wanted = root.substr(start, end - start);
      start = end + 1;
      if (wanted.empty() || wanted == ".") continue;
      const auto name = Lookup(found.path, wanted, found.error);
      if (!name) {
        if (found.error.empty()) found.next = wanted;
        return found;
      }
      found.path = JoinPath(found.path, *name, '\\');
    }
    found.complete = true;
    return found;
  }

  // The folder `wanted` names in `folder`, as the disk spells it; nothing
  // when there is none, or (with `error` set) when `folder` cannot be read.
  std::optional<std::string> Lookup(const std::string& folder, const std::string& wanted,
                                    std::string& error) {
    const Listed& listed = Listing(folder, false);
    if (!listed.names) {
      // A folder that can be searched but not read still leads on by the
      // name as the rule writes it.
      if (listed.denied && LeadsToFolder(JoinPath(folder, wanted, '\\'))) return wanted;
      error = "cannot read " + folder + ": " + listed.error;
      return std::nullopt;
    }
    const auto name = listed.names->find(FoldCase(wanted));
    if (name != listed.names->end()) {
      if (!name->second.folder) return std::nullopt;
      return name->second.name;
    }
    // A folder a listing does not show (Wine leaves some of the host's own,
    // such as Z:\dev, out of a drive's listing) still leads on by its name.
    if (LeadsToFolder(JoinPath(folder, wanted, '\\'))) return wanted;
    return std::nullopt;
  }

  struct Listed {
    std::optional<WindowsDisk::Names> names;  // none: the folder cannot be read
    std::string error;                        // why
    bool denied = false;                      // for want of the right to read it
  };

  // A folder's names. Within a batch of lookups each folder is read once:
  // many rules share their first folders. `fresh`: read now, whatever was
  // read before.
  const Listed& Listing(const std::string& folder, bool fresh) {
    const std::string key = FoldCase(folder);
    if (!fresh) {
      const auto cached = m_listings.find(key);
      if (cached != m_listings.end()) return cached->second;
    }
    Listed& listed = m_listings[key];
    listed.names.emplace();
    if (!m_disk.ListNames(folder, FoldCase, *listed.names, listed.error)) {
      listed.names.reset();
      listed.denied = m_disk.Failure() == ERROR_ACCESS_DENIED;
    }
    return listed;
  }

  void EndBatch() {
    m_listings.clear();
    m_arming = false;
  }

  // What to say when a root is not there.
  enum class Say { kAbsence, kNothing };

  // Looks rules' folders up again and watches those that are there; the
  // others wait in their nearest existing folders. What appears in a new
  // wait's folder before its watch holds is found by reading the folder once
  // it holds: those rules are looked up again.
  void AwaitRoots(std::vector<std::string> rules, Say say) {
    for (int looks = 0; !rules.empty(); ++looks) {
      std::set<std::string> made;  // the waits made in this round
      for (const std::string& rule : rules) {
        const Resolution found = Resolve(rule);
        if (found.complete) {
          Arm(rule, found.path, true);
        } else if (!found.error.empty()) {
          RetryLater(rule, "cannot be looked up: " + found.error);
        } else {
          if (say == Say::kAbsence && looks == 0 && m_retryRoots.count(rule))
            m_delivery.Log("watched folder " + rule + " does not exist; watching for it to appear");
          WaitIn(rule, found, made);
        }
      }
      m_listings.clear();
      rules.clear();
      for (const std::string& key : made) {
        const auto wait = m_waits.find(key);
        if (wait == m_waits.end()) continue;
        const Listed& listed = Listing(wait->second->folder, true);
        if (!listed.names) continue;  // it is watched: what comes is heard
        const WindowsDisk::Names* names = &*listed.names;
        auto& byName = wait->second->byName;
        for (auto it = byName.begin(); it != byName.end();) {
          const auto there = names->find(it->first);
          if (there == names->end() || !there->second.folder || looks >= 3) {
            ++it;
            continue;
          }
          for (const std::string& rule : it->second) {
            m_waitingIn.erase(rule);
            rules.push_back(rule);
          }
          it = byName.erase(it);
        }
        if (byName.empty()) EndWait(wait);
      }
      m_listings.clear();
    }
  }

  // `rule` waits in `found.path` for `found.next`, in a wait shared by every
  // rule waiting there; a wait made for it is added to `made`.
  void WaitIn(const std::string& rule, const Resolution& found, std::set<std::string>& made) {
    m_retryRoots.erase(rule);
    const std::string key = FoldCase(found.path);
    auto wait = m_waits.find(key);
    if (wait == m_waits.end()) {
      std::string error;
      auto opened = OpenWait(key, found.path, error);
      if (!opened)
        return RetryLater(rule, "does not exist, and " + found.path +
                                    " cannot be watched for it to appear: " + error);
      wait = m_waits.emplace(key, std::move(opened)).first;
      made.insert(key);
    }
    wait->second->byName[FoldCase(found.next)].push_back(rule);
    m_waitingIn[rule] = key;
  }

  // A wait in `folder`, its read issued; null with the system's error.
  std::unique_ptr<Wait> OpenWait(const std::string& key, const std::string& folder,
                                 std::string& error) {
    auto wait = std::make_unique<Wait>();
    wait->key = key;
    wait->folder = folder;
    wait->completed = &m_waitsRead;
    wait->overlapped.hEvent = wait.get();
    wait->directory =
        CreateFileW(Utf8ToWide(folder).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (wait->directory == INVALID_HANDLE_VALUE) {
      error = LastError();
      return nullptr;
    }
    wait->real = DiskSpelling(wait->directory, folder);
    const auto info = WindowsDisk::StatReal(wait->real);
    const auto identity = IdentityOf(wait->real);  // as the root's
    if (!info || !identity || !IssueWait(*wait)) {
      error = LastError();
      return nullptr;
    }
    wait->created = info->id;
    wait->identity = *identity;
    return wait;
  }

  static bool IssueWait(Wait& wait) {
    wait.reading = ReadDirectoryChangesW(wait.directory, wait.buffer.get(), kWaitBufferBytes, FALSE,
                                         FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &wait.overlapped,
                                         WaitRead) != 0;
    return wait.reading;
  }

  // No root waits there any more: its read is cancelled, and the wait kept
  // until the read has ended (the system writes into its buffer until then).
  void EndWait(std::map<std::string, std::unique_ptr<Wait>>::iterator wait) {
    wait->second->ended = true;
    if (wait->second->reading) CancelIoEx(wait->second->directory, &wait->second->overlapped);
    m_endedWaits.push_back(std::move(wait->second));
    m_waits.erase(wait);
  }

  // The waits whose reads completed: the rules awaited by the names that
  // came are looked up again, and all of a wait's rules when its read
  // failed (its folder gone) or overflowed.
  void WaitsRead() {
    std::vector<Wait*> read;
    read.swap(m_waitsRead);
    std::vector<std::string> appeared;
    for (Wait* wait : read) {
      if (wait->ended) continue;
      auto& byName = wait->byName;
      const auto take = [&](std::vector<std::string>& rules) {
        for (std::string& rule : rules) {
          m_waitingIn.erase(rule);
          appeared.push_back(std::move(rule));
        }
      };
      if (wait->error != 0 || wait->bytes == 0) {
        for (auto& [name, rules] : byName) take(rules);
        byName.clear();
      } else {
        const auto* at = reinterpret_cast<const char*>(wait->buffer.get());
        for (;;) {
          const auto& change = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
          if (change.Action == FILE_ACTION_ADDED || change.Action == FILE_ACTION_RENAMED_NEW_NAME) {
            const auto named = byName.find(
                FoldCase(WideToUtf8(change.FileName, change.FileNameLength / sizeof(wchar_t))));
            if (named != byName.end()) {
              take(named->second);
              byName.erase(named);
            }
          }
          if (change.NextEntryOffset == 0) break;
          at += change.NextEntryOffset;
        }
      }
      if (!byName.empty() && !IssueWait(*wait)) {
        for (auto& [name, rules] : byName) take(rules);
        byName.clear();
      }
      if (byName.empty())
        if (const auto it = m_waits.find(wait->key); it != m_waits.end()) EndWait(it);
    }
    std::erase_if(m_endedWaits, [](const std::unique_ptr<Wait>& wait) { return !wait->reading; });
    if (!appeared.empty()) AwaitRoots(std::move(appeared), Say::kNothing);
  }

  // Windows tells nothing of a watched folder's own rename: a wait whose
  // folder is no longer at its path moves up, its rules looked up again.
  void CheckWaits() {
    std::vector<std::string> moved;
    for (auto wait = m_waits.begin(); wait != m_waits.end();) {
      if (AtItsPath(wait->second->real, wait->second->identity, wait->second->created)) {
        ++wait;
        continue;
      }
      for (auto& [name, rules] : wait->second->byName)
        for (std::string& rule : rules) {
          m_waitingIn.erase(rule);
          moved.push_back(std::move(rule));
        }
      auto next = std::next(wait);
      EndWait(wait);
      wait = next;
    }
    if (!moved.empty()) AwaitRoots(std::move(moved), Say::kNothing);
  }

  // Rules that could not be looked up or watched, every kRetry.
  void RetryNow(Clock::time_point now) {
    if (m_retryRoots.empty() || now - m_lastRetry < kRetry) return;
    m_lastRetry = now;
    std::vector<std::string> rules;
    for (const auto& [rule, why] : m_retryRoots) rules.push_back(rule);
    AwaitRoots(std::move(rules), Say::kAbsence);
  }

  // Stopping: each wait's read is cancelled and its end awaited.
  void EndWaits() {
    while (!m_waits.empty()) EndWait(m_waits.begin());
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!m_endedWaits.empty() && Clock::now() < deadline) {
      SleepEx(10, TRUE);
      std::erase_if(m_endedWaits, [](const std::unique_ptr<Wait>& wait) { return !wait->reading; });
    }
    if (!m_endedWaits.empty()) {
      m_delivery.Log(std::to_string(m_endedWaits.size()) +
                     " reads of awaited folders did not end when cancelled; their buffers are "
                     "left to the system");
      for (auto& wait : m_endedWaits) wait.release();
      m_endedWaits.clear();
    }
    m_waitsRead.clear();
    m_waitingIn.clear();
  }

  static bool Issue(Root& root) {
    ResetEvent(root.overlapped.hEvent);
    return ReadDirectoryChangesW(root.directory, root.buffer.get(), kBufferBytes, TRUE,
                                 kNotifyFilter, nullptr, &root.overlapped, nullptr) != 0;
  }

  void Added(const std::string& path, Clock::time_point now) {
    const auto info = m_disk.Stat(path);
    if (info) {
      // The other half of a move out of another folder of the trees?
      const auto from = m_removals.Take(
          [&](const PendingMoves::Move& removal) { return TreeState::Moved(removal.info, *info); });
      if (from) {
        m_tree.Renamed(from->path, path);
        FolderRenamed(from->path, path);
        return;
      }
    }
    m_removals.ExpireTouching(path);
    // A file moved in over one the tree knows is told as added alone: the
    // one it replaced, another file (its identity differs), is gone.
    // A file the scan of its new folder found first is the same file.
    if (info && !info->folder)
      if (const auto known = m_tree.Known(path);
          known && !known->folder && known->id != 0 && known->id != info->id)
        m_tree.Removed(path, false);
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
      // A drive's root ends in its separator ("C:\").
      if (parent == root.path || parent + '\\' == root.path) return true;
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
        m_tree.Closed(path, true);  // what was written before is reported first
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
        m_tree.Closed(path, true);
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
      m_delivery.Log("rescan done: " + m_tree.Rescan({root.path}, nullptr).Text());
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

  bool StillThere(Root& root) {
    return AtItsPath(m_disk.Links().Real(root.path), root.identity, root.created);
  }

  // Whether the folder at `real` (a path on disk) is still the one known by
  // `identity`. Its identity is asked only when the creation time changed:
  // the one Wine gives changes with what the folder holds.
  static bool AtItsPath(const std::string& real, const FileIdentity& identity, uint64_t& created) {
    const auto info = WindowsDisk::StatReal(real);
    if (!info || !info->folder) return false;
    if (info->id == created) return true;
    if (IdentityOf(real) != identity) return false;
    created = info->id;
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
    m_record.Dropped(path);
    m_disk.Links().Unlink(path);
    m_toAwait.push_back(m_roots[index]->rule);  // once the roots are no longer walked
    m_roots.erase(m_roots.begin() + static_cast<long>(index));
  }

  // The absent roots Start left, and the roots gone since.
  void AwaitNow() {
    if (m_toAwait.empty()) return;
    std::vector<std::string> rules;
    rules.swap(m_toAwait);
    AwaitRoots(std::move(rules), Say::kNothing);
  }

  void Run() {
    m_delivery.Release();  // what the start found, from this thread as every event
    m_record.Hold();
    AwaitNow();
    UpdateState();
    m_record.Deliver();
    auto lastTick = Clock::now();
    for (;;) {
      // One wait holds MAXIMUM_WAIT_OBJECTS handles: the roots beyond are
      // polled once a tick below. The waits' reads complete in it.
      std::vector<HANDLE> waits{m_stopEvent};
      for (size_t i = 0; i < m_roots.size() && i < kWaitedRoots; ++i)
        waits.push_back(m_roots[i]->overlapped.hEvent);
      const DWORD count = static_cast<DWORD>(waits.size());
      const DWORD woke = WaitForMultipleObjectsEx(count, waits.data(), FALSE, kTickMs, TRUE);
      if (woke == WAIT_OBJECT_0) break;
      m_record.Hold();
      Woke(woke, count, lastTick);
      m_record.Deliver();
    }
    // Stopping: what was written is reported, what was removed is gone.
    m_record.Hold();
    m_removals.ExpireAll();
    m_tree.FlushAllWrites();
    m_record.Deliver();
    EndWaits();
  }

  // What the wait woke for (`woke` of `count` handles), and once a tick
  // what is looked at in any case.
  void Woke(DWORD woke, DWORD count, Clock::time_point& lastTick) {
    if (!m_waitsRead.empty()) WaitsRead();
    const auto now = Clock::now();
    if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + count) {
      const size_t index = woke - WAIT_OBJECT_0 - 1;
      if (!Completed(*m_roots[index], now)) RootGone(index);
    }
    FlushRenamedFrom();  // its new name would have come in the same buffer
    m_removals.ExpireOld(Clock::now());
    AwaitNow();
    UpdateState();
    if (Clock::now() - lastTick < std::chrono::milliseconds(kTickMs)) return;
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
    AwaitNow();
    CheckWaits();
    RetryNow(lastTick);
    UpdateState();
  }

  const FileMonitorOptions m_options;
  WindowsDisk m_disk;
  EventDelivery m_delivery;
  TreeState m_tree;  // the watcher thread's, like everything below it
  TreeRecord m_record{m_options,
                      '\\',
                      m_tree,
                      m_delivery,
                      [this](bool on) { m_disk.SetRecordIdentity(on); },
                      [this](const std::string& path) { return m_disk.Links().Real(path); }};
  std::mutex m_lifecycle;
  std::thread m_thread;
  HANDLE m_stopEvent = nullptr;
  std::vector<std::unique_ptr<Root>> m_roots;
  bool m_arming = false;                     // Start arms the roots: what they hold is not new
  std::map<std::string, Listed> m_listings;  // by folded folder
  // Absent roots: the waits by their folders folded, each rule's wait, the
  // waits whose reads completed, and those ended whose reads have not.
  std::map<std::string, std::unique_ptr<Wait>> m_waits;
  std::unordered_map<std::string, std::string> m_waitingIn;
  std::vector<Wait*> m_waitsRead;
  std::vector<std::unique_ptr<Wait>> m_endedWaits;
  std::vector<std::string> m_toAwait;               // for the thread to look up and await
  std::map<std::string, std::string> m_retryRoots;  // could not be looked up or watched: why
  Clock::time_point m_lastRetry;
  PendingMoves m_removals{m_tree, [this](const PendingMoves::Move& removal) {
                            m_tree.Removed(removal.path, removal.info.folder);
                          }};
  std::string m_renamedFrom;
  bool m_inBacklog = false;                                         // handling a rescan's backlog
  std::deque<std::pair<std::string, std::string>> m_folderRenames;  // old and new, oldest first
  std::atomic<size_t> m_watchedCount{0}, m_absentCount{0};
};

}  // namespace

std::unique_ptr<FileMonitor> FileMonitor::Create(FileMonitorOptions options) {
  return std::make_unique<DirectoryChangesMonitor>(std::move(options));
}
