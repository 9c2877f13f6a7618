#include <windows.h>

#include "filemon/OwnFiles.h"
#include "platform/TextEncoding.h"

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  // No access asked for, everything shared: a file another program holds
  // open can still be asked what it is; backup semantics open folders too.
  const HANDLE handle = CreateFileW(platform::Utf8ToWide(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!read) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
}
