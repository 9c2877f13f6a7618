// What the hashing of a file needs from the system, in a file per system
// (linux/FileDigest.cpp, windows/FileDigest.cpp); FileDigest.cpp holds the
// rest, shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace digest_system {

// What a look at an open file tells: changed between two looks when these
// differ.
struct Seen {
  uint64_t size = 0;
  int64_t mtime = 0, ctime = 0;
  bool regular = false;  // a plain file: not a folder, a link, a pipe or a device
  bool operator==(const Seen&) const = default;
};

class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // False, with the reason in `error`, when the system cannot say.
  virtual bool Look(Seen& seen, std::string& error) = 0;
  // Bytes read at `at` into `buffer`: 0 at the end, -1 on a failure (why in `error`).
  virtual long long ReadAt(char* buffer, size_t size, uint64_t at, std::string& error) = 0;
};

// Opens `path` for reading, never following a link: null, with why in
// `error`, `gone` when nothing is there and `link` when it is a link the
// system would not open as itself.
std::unique_ptr<OpenFile> Open(const std::string& path, std::string& error, bool& gone, bool& link);

// SHA-256, fed in pieces.
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void Update(const char* data, size_t size) = 0;
  virtual void Finish(std::array<uint8_t, 32>& out) = 0;
};
// Null when the system cannot make one.
std::unique_ptr<Sha256> NewSha256();

}  // namespace digest_system
