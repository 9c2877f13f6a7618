// The content hash the agent computes, against sha256sum on the same file:
// MB/s of each over a file in the page cache (read once first).
// Usage: file_digest_bench [MIB]   (default 512; FOMON_BENCH_DIR: where, default /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filemon/FileDigest.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 512;
  const char* where = std::getenv("FOMON_BENCH_DIR");
  const fs::path file =
      fs::path(where ? where : "/tmp") / ("fomon-digest-bench-" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (long i = 0; i < mib; ++i) out << block;
  }
  const auto timed = [](auto&& run) {
    const auto began = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  DigestFile(file.string(), 1ull << 40);  // into the page cache
  std::string ours;
  const double own = timed([&] { ours = DigestFile(file.string(), 1ull << 40).Hex(); });
  const std::string command = "sha256sum " + file.string() + " > " + file.string() + ".sum";
  const double peer = timed([&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  });
  std::ifstream sum(file.string() + ".sum");
  std::string theirs;
  sum >> theirs;
  std::printf("%ld MiB in the page cache\n", mib);
  std::printf("%-12s %8.3f s %8.0f MB/s\n", "DigestFile", own, mib * 1.048576 / own);
  std::printf("%-12s %8.3f s %8.0f MB/s\n", "sha256sum", peer, mib * 1.048576 / peer);
  std::printf("the same hash: %s\n", ours == theirs ? "yes" : "NO");
  fs::remove(file);
  fs::remove(file.string() + ".sum");
  return ours == theirs ? 0 : 1;
}
