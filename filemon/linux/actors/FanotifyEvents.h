// fanotify's events as the kernel packs them, read without trusting a
// length: each event's fixed part, the folder it names (a file handle)
// with the name in it, the new folder and name of a rename, and the file
// handle of the object itself. The handles are the bytes a folder is known
// by: its file system's id and its handle, as name_to_handle_at gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct FanotifyName {
  std::string_view folder;  // the folder's key (see FolderKey)
  std::string_view name;    // empty for the folder itself
};

struct FanotifyEvent {
  uint64_t mask = 0;
  int32_t pid = 0;
  int fd = -1;                          // FAN_NOFD with file handles reported
  std::optional<FanotifyName> at;       // where it happened (the old name of a rename)
  std::optional<FanotifyName> renamed;  // FAN_RENAME: the new folder and name
  std::string_view object;              // the key of what it happened to, where reported
};

// The bytes of a file system's id, which each folder key begins with.
constexpr size_t kFsidBytes = 8;

// The key a folder's events name it by: its file system's id (`fsid`, 8
// bytes) and its handle (`handle_bytes`, `handle_type`, the handle), as
// they lie in an event.
std::string FolderKey(const void* fsid, const void* fileHandle);
// The same key of the open folder `fd`; nothing, with the reason in
// `error`, where its file system gives no handles.
std::optional<std::string> FolderKeyOf(int fd, std::string& error);

// Calls `each` for every event in `buffer`, a read of a fanotify group
// that reports file handles; false, with the reason in `error`, at the
// first event whose lengths do not hold (nothing after it is read).
bool ForEachFanotifyEvent(std::string_view buffer,
                          const std::function<void(const FanotifyEvent&)>& each,
                          std::string& error);
