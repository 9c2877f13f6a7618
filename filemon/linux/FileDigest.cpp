#include "filemon/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct Seen {
  uint64_t size;
  int64_t mtime, ctime;
  bool operator==(const Seen&) const = default;
};

int64_t Nanos(const statx_timestamp& t) { return t.tv_sec * 1000000000 + t.tv_nsec; }

bool Look(int fd, Seen& seen, bool& regular) {
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME, &info) != 0)
    return false;
  regular = S_ISREG(info.stx_mode);
  seen = {info.stx_size, Nanos(info.stx_mtime), Nanos(info.stx_ctime)};
  return true;
}

struct CloseFd {
  void operator()(const int* fd) const {
    close(*fd);
    delete fd;
  }
};

struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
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
  // Reading it is not using it: its access time stays where the system lets it.
  int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
  if (raw < 0 && errno == EPERM)  // O_NOATIME is for the file's owner
    raw = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    digest.outcome = errno == ELOOP ? FileDigest::Outcome::kNotAFile : digest.outcome;
    digest.gone = errno == ENOENT;
    digest.error = std::strerror(errno);
    return digest;
  }
  const std::unique_ptr<int, CloseFd> fd(new int(raw));
  const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Seen before{}, after{};
    bool regular = false;
    if (!Look(raw, before, regular)) {
      digest.error = std::strerror(errno);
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
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      digest.error = "the digest cannot be set up";
      return digest;
    }
    uint64_t read = 0;
    bool failed = false;
    for (off_t at = 0;;) {
      const ssize_t got = pread(raw, buffer.get(), 1 << 16, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        digest.error = std::strerror(errno);
        failed = true;
        break;
      }
      if (got == 0) break;
      EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(got));
      if (at == 0 && duringRead) duringRead();
      at += got;
      read += static_cast<uint64_t>(got);
      if (read > limit) break;  // grown past it meanwhile: the look after tells
    }
    if (failed) return digest;
    if (!Look(raw, after, regular)) {
      digest.error = std::strerror(errno);
      return digest;
    }
    // What was read is what the file held throughout, and all of it.
    if (before == after && read == after.size) {
      unsigned length = 0;
      EVP_DigestFinal_ex(context.get(), digest.sha256.data(), &length);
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
