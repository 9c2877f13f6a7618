#include "filemon/CopySources.h"

#include <filesystem>
#include <system_error>

#include "filemon/FileDigest.h"

namespace {

// A regular file's size, links not followed; nothing for anything else.
std::optional<uint64_t> RegularSize(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path at(std::u8string(path.begin(), path.end()));  // UTF-8, as the watchers hold paths
  std::error_code failed;
  if (!fs::is_regular_file(fs::symlink_status(at, failed))) return std::nullopt;
  const uintmax_t size = fs::file_size(at, failed);
  if (failed) return std::nullopt;
  return size;
}

}  // namespace

bool CanCompareContents() {
#if defined(FOMON_HAVE_DIGEST)
  return true;
#else
  return false;
#endif
}

std::optional<std::string> CopiedFrom(const std::string& path,
                                      const std::vector<std::string>& sources) {
#if defined(FOMON_HAVE_DIGEST)
  const auto size = RegularSize(path);
  if (!size || *size < static_cast<uint64_t>(kSmallestCopy)) return std::nullopt;
  std::optional<FileDigest> digest;
  for (const std::string& source : sources) {
    if (source == path || RegularSize(source) != size) continue;
    if (!digest) digest = DigestFile(path, kLargestCopy);
    if (digest->outcome != FileDigest::Outcome::kDone) return std::nullopt;
    const FileDigest other = DigestFile(source, kLargestCopy);
    if (other.outcome == FileDigest::Outcome::kDone && other.sha256 == digest->sha256)
      return source;
  }
#else
  (void)path;
  (void)sources;
#endif
  return std::nullopt;
}
