/*
 * Opens folders again from the keys that events carry. Keep stores one descriptor for each file
 * system id, Open looks it up by the key's first bytes and hands the rest to the kernel as a file
 * handle, and PathOf asks /proc where the opened folder lies now. A file system must have been
 * kept before its keys can be opened.
 */
#include "filemon/linux/actors/FolderHandles.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "filemon/linux/actors/FanotifyEvents.h"

FolderHandles::~FolderHandles() {
  for (const auto& [fsid, fd] : m_fileSystems) close(fd);
}

bool FolderHandles::Keep(int fd, std::string& error) {
  const auto key = FolderKeyOf(fd, error);
  return key && Keep(fd, *key, error);
}

bool FolderHandles::Keep(int fd, std::string_view key, std::string& error) {
  const std::string fsid(key.substr(0, kFsidBytes));
  std::lock_guard lock(m_mutex);
  if (m_fileSystems.count(fsid)) return true;
  // A duplicate of its own, so the caller may close `fd` at once; the destructor closes the
  // duplicate.
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    error = std::strerror(errno);
    return false;
  }
  m_fileSystems.emplace(fsid, kept);
  return true;
}

int FolderHandles::Open(std::string_view key, int flags) const {
  if (key.size() <= kFsidBytes) return -1;
  std::lock_guard lock(m_mutex);
  const auto fileSystem = m_fileSystems.find(key.substr(0, kFsidBytes));
  if (fileSystem == m_fileSystems.end()) return -1;
  // The key holds the handle as the kernel's file_handle lays it out.
  const std::string_view handle = key.substr(kFsidBytes);
  // The handle lies at any address within the key, so it is copied into 8-byte words to be aligned
  // as a file_handle. The size rounds up: 20 bytes take (20 + 7) / 8 = 3 words.
  std::unique_ptr<uint64_t[]> aligned(new uint64_t[(handle.size() + 7) / 8]);
  std::memcpy(aligned.get(), handle.data(), handle.size());
  return open_by_handle_at(fileSystem->second, reinterpret_cast<file_handle*>(aligned.get()),
                           flags | O_CLOEXEC);
}

std::string FolderHandles::PathOf(std::string_view key) const {
  const int folder = Open(key, O_PATH);
  if (folder < 0) return "";
  char path[PATH_MAX];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), path, sizeof path);
  close(folder);
  // readlink ends its text with no NUL and cuts it silently, so a result that fills the buffer
  // counts as cut and gives no path.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path || path[0] != '/') return "";
  return std::string(path, static_cast<size_t>(length));
}
