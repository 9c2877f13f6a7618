// The system's part of file hashing on Linux: statx, pread, libcrypto.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filemon/FileDigestSystem.h"

namespace digest_system {
namespace {

// Whole seconds are scaled and the rest added: 2 s and 5 ns give 2000000005.
int64_t Nanos(const statx_timestamp& t) { return t.tv_sec * 1000000000 + t.tv_nsec; }

class PosixFile final : public OpenFile {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override { close(m_fd); }
  bool Look(Seen& seen, std::string& error) override {
    struct statx info {};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor, so the answer stays with
    // this file even if its path is renamed or replaced meanwhile.
    if (statx(m_fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &info) != 0) {
      error = std::strerror(errno);
      return false;
    }
    seen = {info.stx_size, Nanos(info.stx_mtime), Nanos(info.stx_ctime), S_ISREG(info.stx_mode)};
    return true;
  }
  long long ReadAt(char* buffer, size_t size, uint64_t at, std::string& error) override {
    for (;;) {
      // The offset goes with the call, so no file position is kept between reads. The count may
      // fall short of size, and 0 means the end of the file.
      const ssize_t got = pread(m_fd, buffer, size, static_cast<off_t>(at));
      if (got >= 0) return got;
      // A signal broke in before any data was read, so the same read is repeated.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return -1;
    }
  }

 private:
  const int m_fd;
};

class CryptoSha256 final : public Sha256 {
 public:
  CryptoSha256() : m_context(EVP_MD_CTX_new()) {}
  ~CryptoSha256() override { EVP_MD_CTX_free(m_context); }
  // Must succeed before Update or Finish; it also catches a context the constructor could not
  // allocate.
  bool Begin() { return m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1; }
  void Update(const char* data, size_t size) override { EVP_DigestUpdate(m_context, data, size); }
  void Finish(std::array<uint8_t, 32>& out) override {
    unsigned length = 0;
    EVP_DigestFinal_ex(m_context, out.data(), &length);
  }

 private:
  EVP_MD_CTX* m_context;
};

}  // namespace

std::unique_ptr<OpenFile> Open(const std::string& path, std::string& error, bool& gone,
                               bool& link) {
  // Reading it is not using it: its access time stays where the system lets
  // it (O_NOATIME is for the file's owner). O_NONBLOCK: a pipe is never waited on.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM)
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Both flags are written only on failure; a successful open leaves them as the caller set
    // them.
    gone = errno == ENOENT;
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a symbolic link.
    link = errno == ELOOP;
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

std::unique_ptr<Sha256> NewSha256() {
  auto sha256 = std::make_unique<CryptoSha256>();
  if (!sha256->Begin()) return nullptr;
  return sha256;
}

}  // namespace digest_system
