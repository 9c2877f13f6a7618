/*
 * Searches from cheap to costly: sizes come from file metadata, and contents are hashed only once
 * a source of equal size turns up. The first match in the caller's order wins. Without a digest in
 * the build the answer is always nothing.
 */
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

std::optional<std::string> CopiedFrom(const std::string& path, size_t count,
                                      const std::function<std::string(size_t)>& source,
                                      const Opened& opened) {
#if defined(FOMON_HAVE_DIGEST)
  const auto size = RegularSize(path);
  // No upper bound is tested here: a file above kLargestCopy gets kTooLarge from digestOf and ends
  // at the outcome test below.
  if (!size || *size < static_cast<uint64_t>(kSmallestCopy)) return std::nullopt;
  const auto digestOf = [&](const std::string& file) {
    return DigestFile(file, kLargestCopy, 3, nullptr, [&] {
      if (opened) opened(file);
    });
  };
  std::optional<FileDigest> digest;
  for (size_t i = 0; i < count; ++i) {
    const std::string from = source(i);
    // A source that is missing or not regular has no size, which never equals the one held here,
    // so it is skipped too.
    if (from.empty() || from == path || RegularSize(from) != size) continue;
    if (!digest) digest = digestOf(path);
    if (digest->outcome != FileDigest::Outcome::kDone) return std::nullopt;
    const FileDigest other = digestOf(from);
    if (other.outcome == FileDigest::Outcome::kDone && other.sha256 == digest->sha256) return from;
  }
#else
  (void)path;
  (void)count;
  (void)source;
  (void)opened;
#endif
  return std::nullopt;
}
