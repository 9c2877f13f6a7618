/*
 * Identifies a file by its device, its inode number and a generation, which is a hash of its file
 * handle, else its birth time in nanoseconds, else 0.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string_view>

#include "filemon/OwnFiles.h"

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  FileIdentity identity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, 0};
  // The handle holds the generation, which some file systems keep without
  // a birth time.
  alignas(file_handle) char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(bytes);
  // The room offered on the way in; the call replaces it with the length used, which bounds the
  // bytes hashed.
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  // AT_SYMLINK_FOLLOW matches the statx above, so both describe a link's target.
  if (name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mount, AT_SYMLINK_FOLLOW) == 0)
    identity.generation = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes));
  else if (info.stx_mask & STATX_BTIME)
    identity.generation =
        static_cast<uint64_t>(info.stx_btime.tv_sec) * 1000000000ull + info.stx_btime.tv_nsec;
  return identity;
}
