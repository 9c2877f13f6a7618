/*
 * Turns one read of a fanotify group into FanotifyEvent values, and makes keys in the same byte
 * layout for folders that are open. ForEachFanotifyEvent steps over the events and, within each
 * one, over its info records, which ReadHandle splits into a key and a name. Keys cut from events
 * and keys from FolderKey compare byte for byte, which is how an event is matched to a known
 * folder. The views handed out point into the caller's buffer, so a callback that keeps them
 * longer must copy them.
 */
#include "filemon/linux/actors/FanotifyEvents.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kHandleHead = 2 * sizeof(uint32_t);  // handle_bytes, handle_type

uint32_t ReadU32(const char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One file-handle record's body (after its header): the key, and the name
// that follows it in a record that has one.
bool ReadHandle(std::string_view body, bool named, FanotifyName& out) {
  // The file system's id (8 bytes) and the handle's two counts (8) must be there before the length
  // is read from among them: 16 bytes at least.
  if (body.size() < kFsidBytes + kHandleHead) return false;
  const size_t handleBytes = ReadU32(body.data() + kFsidBytes);
  const size_t keyBytes = kFsidBytes + kHandleHead + handleBytes;
  // The handle's length is checked alone first, because the sum can wrap where size_t has 32 bits:
  // 16 + 0xFFFFFFF8 would give 8 and pass.
  if (handleBytes > body.size() || keyBytes > body.size()) return false;
  out.folder = body.substr(0, keyBytes);
  out.name = {};
  if (!named) return true;
  const std::string_view rest = body.substr(keyBytes);
  const size_t end = rest.find('\0');
  // A name must end inside its own record; without its NUL the event is refused rather than read
  // on into the next one.
  if (end == std::string_view::npos) return false;
  // "." names the folder itself.
  if (rest.substr(0, end) != ".") out.name = rest.substr(0, end);
  return true;
}

}  // namespace

// The caller vouches for `handle_bytes`, as that many bytes are copied after the head. A handle of
// 8 bytes gives a key of 8 + 8 + 8 = 24.
std::string FolderKey(const void* fsid, const void* fileHandle) {
  uint32_t handleBytes;
  std::memcpy(&handleBytes, fileHandle, sizeof handleBytes);
  std::string key(static_cast<const char*>(fsid), kFsidBytes);
  key.append(static_cast<const char*>(fileHandle), kHandleHead + handleBytes);
  return key;
}

std::optional<std::string> FolderKeyOf(int fd, std::string& error) {
  struct statfs system {};
  if (fstatfs(fd, &system) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  alignas(file_handle) char space[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(space);
  // Tells the kernel how much room there is; on success it holds the length used, which FolderKey
  // then reads.
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  // The empty path with AT_EMPTY_PATH asks for the handle of `fd` itself.
  if (name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return FolderKey(&system.f_fsid, handle);
}

bool ForEachFanotifyEvent(std::string_view buffer,
                          const std::function<void(const FanotifyEvent&)>& each,
                          std::string& error) {
  constexpr size_t kFixed = sizeof(fanotify_event_metadata);
  while (!buffer.empty()) {
    fanotify_event_metadata meta;
    if (buffer.size() < kFixed) {
      error = "an event cut short";
      return false;
    }
    std::memcpy(&meta, buffer.data(), kFixed);
    if (meta.vers != FANOTIFY_METADATA_VERSION) {
      error = "an event of version " + std::to_string(meta.vers);
      return false;
    }
    // Together these give kFixed <= metadata_len <= event_len <= what is left, so the cuts below
    // stay inside the buffer and each turn of the loop moves forward.
    if (meta.event_len < meta.metadata_len || meta.metadata_len < kFixed ||
        meta.event_len > buffer.size()) {
      error = "an event whose lengths do not hold";
      return false;
    }
    FanotifyEvent event;
    event.mask = meta.mask;
    event.pid = meta.pid;
    event.fd = meta.fd;
    std::string_view records = buffer.substr(meta.metadata_len, meta.event_len - meta.metadata_len);
    while (!records.empty()) {
      fanotify_event_info_header header;
      if (records.size() < sizeof header) {
        error = "an event's record cut short";
        return false;
      }
      std::memcpy(&header, records.data(), sizeof header);
      // A length of 0 would keep the loop on the same record for ever.
      if (header.len < sizeof header || header.len > records.size()) {
        error = "an event's record whose length does not hold";
        return false;
      }
      const std::string_view body = records.substr(sizeof header, header.len - sizeof header);
      FanotifyName name;
      bool read = true;
      switch (header.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
          read = ReadHandle(body, true, name);
          event.at = name;
          break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
          read = ReadHandle(body, true, name);
          event.renamed = name;
          break;
        case FAN_EVENT_INFO_TYPE_DFID:
          read = ReadHandle(body, false, name);
          event.at = name;
          break;
        case FAN_EVENT_INFO_TYPE_FID:
          read = ReadHandle(body, false, name);
          event.object = name.folder;
          break;
        default: break;  // a record this reader has no use for
      }
      if (!read) {
        error = "an event's file handle whose length does not hold";
        return false;
      }
      records.remove_prefix(header.len);
    }
    // Called once all records of the event are read, so a broken event is never told in part;
    // those before it have been told already.
    each(event);
    buffer.remove_prefix(meta.event_len);
  }
  return true;
}
