#include "platform/OutputFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/TextEncoding.h"

namespace platform {

std::string ErrorText(int error) {
  char buffer[256];
  if (strerror_s(buffer, sizeof buffer, error) != 0) return "error " + std::to_string(error);
  return buffer;
}

// Who may read a file on Windows is the folder's access list, which new
// files inherit; there are no groups to give them to here.
bool ResolveOutputGroup(const std::string&, OutputAccess*, std::string* error) {
  *error = "not available on Windows, where the folder's permissions decide who reads the outputs";
  return false;
}

OutputFile::~OutputFile() {
  if (m_native && m_native->owned && m_native->fd >= 0) _close(m_native->fd);
}

int OutputFile::NativeOpen(const std::string& path, const OutputAccess&, std::string* error,
                           std::string*) {
  const std::wstring wide = Utf8ToWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *error = path + " is a symbolic link; refusing to write through it";
    return -1;
  }
  const int fd = _wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) *error = path + ": cannot open for writing: " + ErrorText(errno);
  return fd;
}

long long OutputFile::NativeWrite(Native& native, const char* data, size_t size, int* error) {
  const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  const int count = _write(native.fd, data, chunk);
  if (count > 0) return count;
  *error = count < 0 ? errno : ENOSPC;
  return -1;
}

long long OutputFile::NativeSize(Native& native) {
  struct _stat64 st {};
  if (_fstat64(native.fd, &st) != 0 || !(st.st_mode & _S_IFREG)) return -1;
  return static_cast<long long>(st.st_size);
}

bool OutputFile::NativeTruncate(Native& native, long long size) {
  return _chsize_s(native.fd, size) == 0;
}

// An open output cannot be moved or deleted on Windows (it is not opened for
// sharing deletion): the path names it for as long as it is open.
bool OutputFile::StillAtPath() const { return true; }

}  // namespace platform
