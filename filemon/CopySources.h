// Whether a file just added copies one a process read shortly before: the
// same size, then the same SHA-256. Shared by the watchers that see reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Files smaller than this are too alike to tell a copy from a file that
// merely holds the same few bytes; larger than the other, too costly to
// read twice.
constexpr int64_t kSmallestCopy = 64;
constexpr uint64_t kLargestCopy = 1ull << 30;

// Whether this build can compare contents (it hashes with libcrypto or the
// system's CNG).
bool CanCompareContents();

// The first of `sources` whose content `path`'s is, links not followed;
// nothing where none is, or `path` is no regular file of a copy's size.
std::optional<std::string> CopiedFrom(const std::string& path,
                                      const std::vector<std::string>& sources);
