/*
 * Hashes a file through one open handle, reading it between two looks at its size and times. An
 * attempt counts only if both looks agree and the byte count equals the size; otherwise the next
 * attempt starts again from offset 0. Failures return at once, without using up the remaining
 * attempts.
 */
#include "filemon/FileDigest.h"

#include "filemon/FileDigestSystem.h"

std::string FileDigest::Hex() const {
  if (outcome != Outcome::kDone) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sha256.size() * 2);
  for (const uint8_t byte : sha256) {
    // High half first: 0xAF gives 10 and 15, hence "af".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

FileDigest DigestFile(const std::string& path, uint64_t limit, int attempts,
                      const std::function<void()>& duringRead,
                      const std::function<void()>& opened) {
  using namespace digest_system;
  FileDigest digest;
  bool link = false;
  const std::unique_ptr<OpenFile> file = Open(path, digest.error, digest.gone, link);
  // Unless it is a link, the outcome stays at its default, kUnreadable, with the error and gone
  // that Open filled in.
  if (!file) {
    if (link) digest.outcome = FileDigest::Outcome::kNotAFile;
    return digest;
  }
  if (opened) opened();
  constexpr size_t kBuffer = 1 << 16;
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Seen before, after;
    if (!file->Look(before, digest.error)) return digest;
    if (!before.regular) {
      digest.outcome = FileDigest::Outcome::kNotAFile;
      return digest;
    }
    if (before.size > limit) {
      digest.outcome = FileDigest::Outcome::kTooLarge;
      digest.size = before.size;
      return digest;
    }
    // A new hash for each attempt, since the last one already holds the bytes of a discarded read.
    const std::unique_ptr<Sha256> hash = NewSha256();
    if (!hash) {
      digest.error = "the digest cannot be set up";
      return digest;
    }
    uint64_t read = 0;
    for (;;) {
      const long long got = file->ReadAt(buffer.get(), kBuffer, read, digest.error);
      if (got < 0) return digest;
      if (got == 0) break;
      hash->Update(buffer.get(), static_cast<size_t>(got));
      if (read == 0 && duringRead) duringRead();
      read += static_cast<uint64_t>(got);
      // Keeps a file that grows without end from holding the loop; read now exceeds before.size,
      // so this attempt cannot pass.
      if (read > limit) break;  // grown past it meanwhile: the look after tells
    }
    if (!file->Look(after, digest.error)) return digest;
    // What was read is what the file held throughout, and all of it.
    if (before == after && read == after.size) {
      hash->Finish(digest.sha256);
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
