// The disk as the Linux watchers read it: statx beside the open folder,
// links never followed, a root reached through links asked about at its
// real folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filemon/RootLinks.h"
#include "filemon/TreeState.h"

// Paths as the rules spell them: a root reached through links is known by
// its rule's spelling, and asked about at the real folder its links led to
// when it was armed.
class PosixDisk final : public FileSystemView {
 public:
  std::optional<EntryInfo> Stat(const std::string& path) override {
    return StatAt(AT_FDCWD, Real(path).c_str());
  }

  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string& error) override {
    const std::string real = Real(folder);
    DIR* dir = opendir(real.c_str());
    if (!dir) {
      error = std::strerror(errno);
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(dir);
      if (!entry) break;
      if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
      // A folder needs no stat: the tree keeps only its identity, which the
      // listing gives (arming a large tree is mostly this loop), unless its
      // birth time is wanted too.
      if (entry->d_type == DT_DIR && !m_folderBirths) {
        entries.emplace_back(entry->d_name, EntryInfo{true, 0, 0, entry->d_ino});
        continue;
      }
      // Beside the open folder, not by its path: it may be renamed meanwhile.
      if (const auto info = StatAt(dirfd(dir), entry->d_name))
        entries.emplace_back(entry->d_name, *info);
    }
    const int failed = errno;
    closedir(dir);
    if (failed) error = std::strerror(failed);
    return failed == 0;
  }

  char Separator() const override { return '/'; }
  std::optional<uint64_t> FileNumber(const EntryInfo& info) const override {
    return info.link ? std::nullopt : std::optional<uint64_t>(info.id);
  }

  // Folders are told with their birth time as well: a record kept across
  // runs needs it to tell a renamed folder from a new one.
  void SetFolderBirths(bool on) { m_folderBirths = on; }

  // `spelled`, a root, is the folder `real`.
  void Link(const std::string& spelled, const std::string& real) { m_links.Link(spelled, real); }
  void Unlink(const std::string& spelled) { m_links.Unlink(spelled); }
  void ClearLinks() { m_links.Clear(); }
  std::string Real(const std::string& path) const { return m_links.Real(path); }

 private:
  std::optional<EntryInfo> StatAt(int folder, const char* name) const {
    struct statx info {};
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
      return std::nullopt;  // links are not followed
    const auto nanos = [](const statx_timestamp& t) { return t.tv_sec * 1000000000 + t.tv_nsec; };
    const bool isFolder = S_ISDIR(info.stx_mode);
    EntryInfo found{isFolder,
                    static_cast<int64_t>(info.stx_size),
                    nanos(info.stx_mtime),
                    info.stx_ino,
                    S_ISLNK(info.stx_mode),
                    nanos(info.stx_ctime),
                    (info.stx_mask & STATX_BTIME) ? nanos(info.stx_btime) : 0};
    // As the listing tells it: a folder is its identity alone.
    if (isFolder)
      found = EntryInfo{true, 0, 0, info.stx_ino, false, 0, m_folderBirths ? found.born : 0};
    return found;
  }

  RootLinks m_links{'/'};
  bool m_folderBirths = false;
};
