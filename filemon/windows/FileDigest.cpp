#include "filemon/FileDigest.h"

#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <memory>

#include "platform/TextEncoding.h"

namespace {

struct Seen {
  uint64_t size;
  int64_t mtime, ctime;
  bool operator==(const Seen&) const = default;
};

bool Look(HANDLE file, Seen& seen, bool& regular) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
    return false;
  regular = !standard.Directory &&
            !(basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
  seen = {static_cast<uint64_t>(standard.EndOfFile.QuadPart), basic.LastWriteTime.QuadPart,
          basic.ChangeTime.QuadPart};
  return true;
}

std::string LastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = text ? text : L"";
  LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  const std::string utf8 = platform::WideToUtf8(wide.c_str(), wide.size());
  return utf8.empty() ? "error " + std::to_string(code) : utf8;
}

struct CloseFile {
  void operator()(HANDLE file) const { CloseHandle(file); }
};
struct CloseAlgorithm {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct DestroyHash {
  void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

}  // namespace

std::string FileDigest::Hex() const {
  if (outcome != Outcome::kDone) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sha256.size() * 2);
  for (const uint8_t byte : sha256) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

FileDigest DigestFile(const std::string& path, uint64_t limit, int attempts,
                      const std::function<void()>& duringRead) {
  FileDigest digest;
  // A link is opened as itself, never followed; others may go on writing,
  // renaming or deleting it meanwhile.
  const HANDLE raw = CreateFileW(
      platform::Utf8ToWide(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    digest.gone = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    digest.error = LastErrorText();
    return digest;
  }
  const std::unique_ptr<void, CloseFile> file(raw);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    digest.error = "the digest cannot be set up";
    return digest;
  }
  const std::unique_ptr<void, CloseAlgorithm> provider(algorithm);
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Seen before{}, after{};
    bool regular = false;
    if (!Look(raw, before, regular)) {
      digest.error = LastErrorText();
      return digest;
    }
    if (!regular) {
      digest.outcome = FileDigest::Outcome::kNotAFile;
      return digest;
    }
    if (before.size > limit) {
      digest.outcome = FileDigest::Outcome::kTooLarge;
      digest.size = before.size;
      return digest;
    }
    BCRYPT_HASH_HANDLE rawHash = nullptr;
    if (BCryptCreateHash(algorithm, &rawHash, nullptr, 0, nullptr, 0, 0) != 0) {
      digest.error = "the digest cannot be set up";
      return digest;
    }
    const std::unique_ptr<void, DestroyHash> hash(rawHash);
    uint64_t read = 0;
    for (;;) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(read);
      at.OffsetHigh = static_cast<DWORD>(read >> 32);
      DWORD got = 0;
      if (!ReadFile(raw, buffer.get(), 1 << 16, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        digest.error = LastErrorText();
        return digest;
      }
      if (got == 0) break;
      BCryptHashData(rawHash, reinterpret_cast<PUCHAR>(buffer.get()), got, 0);
      if (read == 0 && duringRead) duringRead();
      read += got;
      if (read > limit) break;  // grown past it meanwhile: the look after tells
    }
    if (!Look(raw, after, regular)) {
      digest.error = LastErrorText();
      return digest;
    }
    if (before == after && read == after.size) {
      BCryptFinishHash(rawHash, digest.sha256.data(), static_cast<ULONG>(digest.sha256.size()), 0);
      digest.outcome = FileDigest::Outcome::kDone;
      digest.size = read;
      digest.mtime = after.mtime;
      digest.ctime = after.ctime;
      digest.error.clear();
      return digest;
    }
  }
  digest.outcome = FileDigest::Outcome::kChanging;
  return digest;
}
