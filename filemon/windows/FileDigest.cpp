// The system's part of file hashing on Windows: the file's information by
// handle, ReadFile at an offset, the system's CNG (BCrypt).
#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include "filemon/FileDigestSystem.h"
#include "platform/TextEncoding.h"

namespace digest_system {
namespace {

// The code is read first, since FormatMessageW and LocalFree may overwrite the thread's last
// error. FormatMessageW allocates the buffer and stores its address in `text`, hence the cast of
// the pointer's own address and the LocalFree.
std::string LastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = text ? text : L"";
  LocalFree(text);
  // System messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  const std::string utf8 = platform::WideToUtf8(wide.c_str(), wide.size());
  // A code without a message text still reaches the caller as its number, such as "error 1234".
  return utf8.empty() ? "error " + std::to_string(code) : utf8;
}

class WindowsFile final : public OpenFile {
 public:
  explicit WindowsFile(HANDLE file) : m_file(file) {}
  ~WindowsFile() override { CloseHandle(m_file); }
  bool Look(Seen& seen, std::string& error) override {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(m_file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(m_file, FileStandardInfo, &standard, sizeof standard)) {
      error = LastErrorText();
      return false;
    }
    // The last value is true only for a plain file. Open also succeeds on folders and on links
    // themselves, so they are told apart here.
    seen = {static_cast<uint64_t>(standard.EndOfFile.QuadPart), basic.LastWriteTime.QuadPart,
            basic.ChangeTime.QuadPart,
            !standard.Directory &&
                !(basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))};
    return true;
  }
  long long ReadAt(char* buffer, size_t size, uint64_t at, std::string& error) override {
    // The offset travels in two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The
    // handle is opened without FILE_FLAG_OVERLAPPED, so ReadFile still finishes before it returns.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (ReadFile(m_file, buffer, static_cast<DWORD>(size), &got, &where)) return got;
    // With an offset given, a read starting at the end fails with this code; answering 0 keeps the
    // end of the file apart from a failure's -1.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    error = LastErrorText();
    return -1;
  }

 private:
  const HANDLE m_file;
};

class CngSha256 final : public Sha256 {
 public:
  ~CngSha256() override {
    // The hash goes before the provider it was created from; either may be null after a failed
    // Begin.
    if (m_hash) BCryptDestroyHash(m_hash);
    if (m_algorithm) BCryptCloseAlgorithmProvider(m_algorithm, 0);
  }
  bool Begin() {
    // Both calls answer 0 for success, and no hash is created without a provider. The null buffer
    // of size 0 makes CNG allocate the hash object itself.
    return BCryptOpenAlgorithmProvider(&m_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
           BCryptCreateHash(m_algorithm, &m_hash, nullptr, 0, nullptr, 0, 0) == 0;
  }
  void Update(const char* data, size_t size) override {
    BCryptHashData(m_hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)),
                   static_cast<ULONG>(size), 0);
  }
  void Finish(std::array<uint8_t, 32>& out) override {
    BCryptFinishHash(m_hash, out.data(), static_cast<ULONG>(out.size()), 0);
  }

 private:
  BCRYPT_ALG_HANDLE m_algorithm = nullptr;
  BCRYPT_HASH_HANDLE m_hash = nullptr;
};

}  // namespace

std::unique_ptr<OpenFile> Open(const std::string& path, std::string& error, bool& gone,
                               bool& link) {
  // A link is opened as itself, never followed; others may go on writing,
  // renaming or deleting the file meanwhile.
  const HANDLE file = CreateFileW(
      platform::Utf8ToWide(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    gone = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    link = false;
    error = LastErrorText();
    return nullptr;
  }
  return std::make_unique<WindowsFile>(file);
}

std::unique_ptr<Sha256> NewSha256() {
  auto sha256 = std::make_unique<CngSha256>();
  // Update and Finish need the hash that Begin creates, so an object whose Begin failed is never
  // handed out; its destructor releases whatever was opened.
  if (!sha256->Begin()) return nullptr;
  return sha256;
}

}  // namespace digest_system
