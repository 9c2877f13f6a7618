// A file's content hash, as a report may carry it: SHA-256 of what the file
// holds once its writing has ended. A file that changes while it is read is
// read again, and told as changing when it does not hold still.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct FileDigest {
  enum class Outcome {
    kDone,        // `sha256` is the content's
    kChanging,    // it changed during each read: no hash could be trusted
    kTooLarge,    // larger than the limit: not read
    kNotAFile,    // a folder, a link (never followed) or a device
    kUnreadable,  // `error` says why
  };
  Outcome outcome = Outcome::kUnreadable;
  std::array<uint8_t, 32> sha256{};
  uint64_t size = 0;             // of what was read
  int64_t mtime = 0, ctime = 0;  // kDone: the file's times while it was read, in ns
  bool gone = false;             // unreadable: nothing is at the path any more
  std::string error;
  // The hash in lower-case hexadecimal; empty unless kDone.
  std::string Hex() const;
};

// Reads the file at `path` (links not followed) up to `limit` bytes and
// hashes it; a read is trusted only when the file's size, modification and
// change times are the same after it as before. `attempts` reads at most.
// Tests only: `duringRead` runs in the middle of each read. `opened` runs
// once the file is open.
FileDigest DigestFile(const std::string& path, uint64_t limit, int attempts = 3,
                      const std::function<void()>& duringRead = nullptr,
                      const std::function<void()>& opened = nullptr);
