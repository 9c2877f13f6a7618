// Whether a file just added copies one a process read shortly before: the
// same size, then the same SHA-256. Shared by the watchers that see reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Files smaller than this are too alike to tell a copy from a file that
// merely holds the same few bytes; larger than the other, too costly to
// read twice.
constexpr int64_t kSmallestCopy = 64;
constexpr uint64_t kLargestCopy = 1ull << 30;

// Whether this build can compare contents (it hashes with libcrypto or the
// system's CNG).
bool CanCompareContents();

// Told of each file once it has been opened to be read.
using Opened = std::function<void(const std::string& path)>;

// The path of the first source whose content `path`'s is, links not
// followed; nothing where none is, or `path` is no regular file of a copy's
// size. `source(i)` gives the path of the i-th of `count` sources (empty:
// none), asked only once `path` can be a copy at all.
std::optional<std::string> CopiedFrom(const std::string& path, size_t count,
                                      const std::function<std::string(size_t)>& source,
                                      const Opened& opened = nullptr);
