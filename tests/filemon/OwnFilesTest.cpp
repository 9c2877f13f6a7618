// The agent's own files, known by what they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "filemon/OwnFiles.h"

namespace {

namespace fs = std::filesystem;

// An own file deleted where no watcher sees it (the record's files, beside
// the trees) frees its number; a file given that number later is not the
// agent's. A lost report once: a new file was taken for the record's.
TEST(OwnFiles, ANumberFreedUnseenIsNoLongerTheAgents) {
  const fs::path base =
      fs::temp_directory_path() / ("Fomon-Own-" + std::to_string(std::random_device{}()));
  fs::create_directories(base / "state");
  fs::create_directories(base / "tree");
  const fs::path own = base / "state" / "record.db";
  std::ofstream(own) << "x";
  const auto freed = IdentityOf(own.string());
  ASSERT_TRUE(freed);
  OwnFiles files({own.string()}, '/', nullptr);
  fs::remove(own);
  // The file system gives the freed number again, soon or never.
  std::optional<fs::path> reused;
  for (int i = 0; i < 200 && !reused; ++i) {
    const fs::path made = base / "tree" / ("f" + std::to_string(i));
    std::ofstream(made) << "y";
    const auto identity = IdentityOf(made.string());
    if (identity && identity->device == freed->device && identity->file == freed->file)
      reused = made;
  }
  if (!reused) {
    fs::remove_all(base);
    GTEST_SKIP() << "this file system gave the freed number to none of 200 new files";
  }
  EXPECT_FALSE(files.Holds(reused->string(), FileOperation::kAdd, freed->file))
      << "a new file with a freed number";
  // Moved into the tree, the file itself is still the agent's.
  std::ofstream(own) << "z";
  OwnFiles again({own.string()}, '/', nullptr);
  fs::rename(own, base / "tree" / "moved.db");
  EXPECT_TRUE(again.Holds((base / "tree" / "moved.db").string(), FileOperation::kAdd));
  fs::remove_all(base);
}

}  // namespace
