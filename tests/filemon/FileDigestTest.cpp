// Content hashes of real files in a temporary folder.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "filemon/FileDigest.h"

namespace {

namespace fs = std::filesystem;
using Outcome = FileDigest::Outcome;

// Runs DigestFile on real files and checks the outcome, hash, size and error it gives back. Each
// test gets a folder of its own, made in SetUp and removed with all it holds in TearDown; Write
// puts a file there and returns the path to hash. The tests cover finished hashes, paths that must
// give none, and a file that grows through a callback while it is being read.
class FileDigestTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("Fomon-Digest-" + std::to_string(std::random_device()()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path Write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before its path is returned. Binary mode keeps the byte count equal to content.size() on
    // Windows too.
    std::ofstream(folder / name, std::ios::binary) << content;
    return folder / name;
  }
  fs::path folder;
};

// The standard's own examples; a million bytes cross many reads.
TEST_F(FileDigestTest, FilesAreHashedAsTheStandardSays) {
  const struct {
    const char* what;
    std::string content;
    const char* sha256;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit, 1048576 bytes, leaves room for the largest case of 1000000.
    const FileDigest digest = DigestFile(Write(c.what, c.content).string(), 1 << 20);
    EXPECT_EQ(digest.outcome, Outcome::kDone) << digest.error;
    EXPECT_EQ(digest.Hex(), c.sha256);
    EXPECT_EQ(digest.size, c.content.size());
  }
}

TEST_F(FileDigestTest, WhatCannotBeHashedSaysWhy) {
  Write("three", "abc");
  fs::create_directory(folder / "sub");
  struct Case {
    const char* name;
    uint64_t limit;
    Outcome outcome;
  };
  std::vector<Case> cases = {
      {"three", 2, Outcome::kTooLarge},
      {"sub", 100, Outcome::kNotAFile},
      {"missing", 100, Outcome::kUnreadable},
  };
  // Making a symbolic link can be refused, as on Windows without the privilege; the case is then
  // left out rather than failed.
  std::error_code failed;
  fs::create_symlink(folder / "three", folder / "link", failed);
  if (!failed) cases.push_back({"link", 100, Outcome::kNotAFile});  // never followed
#ifndef _WIN32
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  cases.push_back({"pipe", 100, Outcome::kNotAFile});  // and never waited on
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileDigest digest = DigestFile((folder / c.name).string(), c.limit);
    EXPECT_EQ(digest.outcome, c.outcome) << digest.error;
    EXPECT_EQ(digest.Hex(), "");
  }
  EXPECT_FALSE(DigestFile((folder / "missing").string(), 100).error.empty());
  EXPECT_TRUE(DigestFile((folder / "missing").string(), 100).gone);
  EXPECT_FALSE(DigestFile((folder / "sub").string(), 100).gone);
}

// Written to in the middle of every read: no read is trusted, and none is
// told as its hash. Written to during the first read only: the second is,
// and gives the hash of what the file holds at the end.
TEST_F(FileDigestTest, AFileWrittenWhileItIsReadIsNeverGivenAWrongHash) {
  const fs::path file = Write("growing", std::string(200000, 'x'));
  int writes = 0;
  const auto append = [&] {
    // Opened and closed on each call, so the byte has reached the file before the read goes on.
    std::ofstream(file, std::ios::binary | std::ios::app) << 'y';
    ++writes;
  };
  const FileDigest busy = DigestFile(file.string(), 1 << 20, 3, append);
  EXPECT_EQ(busy.outcome, Outcome::kChanging);
  EXPECT_EQ(busy.Hex(), "");
  EXPECT_EQ(writes, 3) << "three reads";
  const FileDigest once = DigestFile(file.string(), 1 << 20, 3, [&] {
    // The busy call left writes at 3, so only the first callback appends and raises it to 4; later
    // reads find the file unchanged. Its size is then 200000 + 3 + 1 = 200004.
    if (writes == 3) append();
  });
  EXPECT_EQ(once.outcome, Outcome::kDone);
  EXPECT_EQ(once.size, 200004u);
  std::ofstream(folder / "same", std::ios::binary) << std::string(200000, 'x') << "yyyy";
  EXPECT_EQ(once.Hex(), DigestFile((folder / "same").string(), 1 << 20).Hex());
}

}  // namespace
