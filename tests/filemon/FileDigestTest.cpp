// Content hashes of real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "filemon/FileDigest.h"

namespace {

namespace fs = std::filesystem;
using Outcome = FileDigest::Outcome;

class FileDigestTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("Fomon-Digest-" + std::to_string(std::random_device()()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path Write(const std::string& name, const std::string& content) {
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
    const FileDigest digest = DigestFile(Write(c.what, c.content).string(), 1 << 20);
    EXPECT_EQ(digest.outcome, Outcome::kDone) << digest.error;
    EXPECT_EQ(digest.Hex(), c.sha256);
    EXPECT_EQ(digest.size, c.content.size());
  }
}

TEST_F(FileDigestTest, WhatCannotBeHashedSaysWhy) {
  Write("three", "abc");
  fs::create_directory(folder / "sub");
  fs::create_symlink(folder / "three", folder / "link");
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    uint64_t limit;
    Outcome outcome;
  } cases[] = {
      {"three", 2, Outcome::kTooLarge},       {"sub", 100, Outcome::kNotAFile},
      {"link", 100, Outcome::kNotAFile},  // never followed
      {"pipe", 100, Outcome::kNotAFile},  // and never waited on
      {"missing", 100, Outcome::kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileDigest digest = DigestFile((folder / c.name).string(), c.limit);
    EXPECT_EQ(digest.outcome, c.outcome) << digest.error;
    EXPECT_EQ(digest.Hex(), "");
  }
  EXPECT_EQ(DigestFile((folder / "missing").string(), 100).error, std::strerror(ENOENT));
  EXPECT_TRUE(DigestFile((folder / "missing").string(), 100).gone);
  EXPECT_FALSE(DigestFile((folder / "sub").string(), 100).gone);
}

// Written to all the while it is read: no read is trusted, and none is
// told as its hash. Once it holds still, it is hashed.
TEST_F(FileDigestTest, AFileWrittenWhileItIsReadIsNeverGivenAWrongHash) {
  const fs::path file = Write("growing", std::string(32 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    while (!stop) {
      out << 'y' << std::flush;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const FileDigest busy = DigestFile(file.string(), 1ull << 30);
  stop = true;
  writer.join();
  EXPECT_EQ(busy.outcome, Outcome::kChanging);
  EXPECT_EQ(busy.Hex(), "");
  const FileDigest still = DigestFile(file.string(), 1ull << 30);
  EXPECT_EQ(still.outcome, Outcome::kDone);
  EXPECT_EQ(still.size, fs::file_size(file));
}

}  // namespace
