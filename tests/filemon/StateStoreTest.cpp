// The record of the trees kept across runs, in real SQLite files in a
// temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "filemon/StateStore.h"

namespace {

namespace fs = std::filesystem;

class StateStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("Fomon-State-" + std::to_string(std::random_device()()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::unique_ptr<StateStore> Open() {
    std::string error;
    auto store = StateStore::Open((folder / "state").string(), '/',
                                  [this](const std::string& text) { said.push_back(text); }, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  static std::map<std::string, EntryInfo> Loaded(StateStore& store, const std::string& folder) {
    std::map<std::string, EntryInfo> rows;
    std::vector<std::string> order;
    std::string error;
    EXPECT_TRUE(store.Load(
        folder,
        [&](const std::string& path, const EntryInfo& info) {
          rows[path] = info;
          order.push_back(path);
        },
        error))
        << error;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "each after its folder";
    return rows;
  }

  fs::path folder;
  std::vector<std::string> said;
};

TEST_F(StateStoreTest, WhatItIsToldIsThereAtTheNextOpen) {
  const EntryInfo file{false, 10, 20, 30, false, 40, 50};
  const EntryInfo sub{true, 0, 0, 31, false, 0, 51};
  const std::string odd = std::string("/w/sub/\xff\xfe name");  // no text in any encoding
  {
    auto store = Open();
    EXPECT_FALSE(store->Last().known) << "the first run";
    for (const char* path : {"/w/a", "/w/b", "/w/b-c", "/w/b/c", "/w/b/c/d", "/w/x"})
      store->Known(path, file);
    store->Known("/w/sub", sub);
    store->Known(odd, file);
    store->Known("/other/y", file);
    store->Gone("/w/a", false);
    store->Gone("/w/b", true);  // and what was below it, not its neighbour b-c
    store->Known("/w/x", EntryInfo{false, 11, 21, 30, false, 41, 50});
    store->AddRoot("/w", "/w");
    store->AddRoot("/other", "/other");
    store->Close();
  }
  auto store = Open();
  EXPECT_TRUE(store->Last().known);
  EXPECT_TRUE(store->Last().orderly);
  EXPECT_EQ(store->Last().since.size(), std::string("2026-12-22T10:00:00.123Z").size())
      << store->Last().since;
  EXPECT_EQ(store->Roots(),
            (std::map<std::string, std::string>{{"/w", "/w"}, {"/other", "/other"}}));
  const auto rows = Loaded(*store, "/w");
  std::vector<std::string> paths;
  for (const auto& [path, info] : rows) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/w/b-c", "/w/sub", odd, "/w/x"}));
  EXPECT_EQ(rows.at("/w/sub"), sub);
  EXPECT_EQ(rows.at("/w/x"), (EntryInfo{false, 11, 21, 30, false, 41, 50}));
  store->DropRoot("/w");
  store->Close();
  store = Open();
  EXPECT_EQ(store->Roots(), (std::map<std::string, std::string>{{"/other", "/other"}}));
  EXPECT_TRUE(Loaded(*store, "/w").empty());
  EXPECT_EQ(Loaded(*store, "/other").size(), 1u);
  EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
}

// A hash is kept for the file as it was read: not where the record has it
// otherwise, and not once it changes.
TEST_F(StateStoreTest, AHashIsKeptForTheFileAsItWasRead) {
  const EntryInfo file{false, 3, 20, 30, false, 40, 50};
  std::array<uint8_t, 32> hash{};
  hash.fill(0xab);
  // The file as it was hashed: its size and times.
  const auto read = [&](int64_t ctime) {
    FileDigest digest;
    digest.outcome = FileDigest::Outcome::kDone;
    digest.sha256 = hash;
    digest.size = 3;
    digest.mtime = 20;
    digest.ctime = ctime;
    return digest;
  };
  {
    auto store = Open();
    store->Known("/w/kept", file);
    store->Hashed("/w/kept", read(40));
    store->Known("/w/stale", file);
    store->Hashed("/w/stale", read(41));  // read since
    store->Known("/w/changed", file);
    store->Hashed("/w/changed", read(40));
    store->Known("/w/changed", EntryInfo{false, 4, 21, 30, false, 42, 50});  // written since
    store->Close();
  }
  auto store = Open();
  EXPECT_EQ(store->RecordedHash("/w/kept"), hash);
  EXPECT_EQ(store->RecordedHash("/w/stale"), std::nullopt);
  EXPECT_EQ(store->RecordedHash("/w/changed"), std::nullopt);
  EXPECT_EQ(store->RecordedHash("/w/missing"), std::nullopt);
}

// A record of the first version gains the hash column, and keeps its rows.
TEST_F(StateStoreTest, ARecordOfTheFirstVersionIsMigrated) {
  fs::create_directories(folder / "state");
  sqlite3* db = nullptr;
  sqlite3_open((folder / "state" / StateStore::kFileName).string().c_str(), &db);
  sqlite3_exec(db, R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID;
CREATE TABLE roots(folder BLOB PRIMARY KEY, rule TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE entries(path BLOB PRIMARY KEY, folder INTEGER NOT NULL, size INTEGER NOT NULL,
  mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, born INTEGER NOT NULL, id INTEGER NOT NULL)
  WITHOUT ROWID;
INSERT INTO meta VALUES ('started', 1), ('running', 2), ('stopped', 3);
INSERT INTO roots VALUES (CAST('/w' AS BLOB), '/w');
INSERT INTO entries VALUES (CAST('/w/a' AS BLOB), 0, 1, 2, 3, 4, 5);
PRAGMA user_version = 1;)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto store = Open();
  EXPECT_TRUE(store->Last().orderly);
  EXPECT_EQ(Loaded(*store, "/w").at("/w/a"), (EntryInfo{false, 1, 2, 5, false, 3, 4}));
  FileDigest digest;
  digest.outcome = FileDigest::Outcome::kDone;
  digest.sha256 = {1, 2, 3};
  digest.size = 1;
  digest.mtime = 2;
  digest.ctime = 3;
  store->Hashed("/w/a", digest);
  const std::array<uint8_t, 32> hash = digest.sha256;
  store->Close();
  EXPECT_EQ(Open()->RecordedHash("/w/a"), hash);
}

// Without Close the run did not stop in order: what the record says is as
// of when it was last known to be running.
TEST_F(StateStoreTest, ARunThatDidNotStopInOrderIsToldSo) {
  Open()->Known("/w/a", EntryInfo{});
  auto store = Open();
  EXPECT_TRUE(store->Last().known);
  EXPECT_FALSE(store->Last().orderly);
  EXPECT_FALSE(store->Last().since.empty());
}

// Written while the agent runs, not only when it stops, once the horizon
// has passed.
TEST_F(StateStoreTest, WhatItIsToldIsWrittenOnceTheHorizonHasPassed) {
  std::string error;
  auto store = StateStore::Open((folder / "state").string(), '/', nullptr, error,
                                std::chrono::milliseconds(0));
  ASSERT_TRUE(store) << error;
  store->Known("/w/a", EntryInfo{false, 1, 2, 3, false, 4, 5});
  store->AddRoot("/w", "/w");
  store->Sync();
  const fs::path file = folder / "state" / StateStore::kFileName;
  const auto rows = [&] {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT (SELECT count(*) FROM entries) + (SELECT count(*) FROM roots)",
                             -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rows() != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rows(), 2);
}

#if !defined(_WIN32)  // the crashed agent, and the one at a full disk, are forked copies
// A crash: what was synced but not yet written to the record is not in it
// at the next open (the outputs may not have its reports), and its paths
// are uncertain.
TEST_F(StateStoreTest, AfterACrashWhatWasSyncedIsUncertain) {
  {
    auto store = Open();
    store->Known("/w/old", EntryInfo{false, 1, 2, 3, false, 4, 5});
    store->AddRoot("/w", "/w");
    store->Close();
  }
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    auto store = StateStore::Open((folder / "state").string(), '/', nullptr, error);
    if (!store) _exit(1);
    store->Known("/w/a", EntryInfo{false, 1, 2, 3, false, 4, 5});
    store->Known("/w/b", EntryInfo{});
    store->Gone("/w/b", false);
    store->Gone("/w/old", false);
    store->Sync();
    _exit(0);  // as kill -9 would
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto store = Open();
  EXPECT_FALSE(store->Last().orderly);
  EXPECT_EQ(store->Uncertain(), (std::vector<std::string>{"/w/a", "/w/b", "/w/old"}));
  EXPECT_EQ(Loaded(*store, "/w").size(), 1u) << "the record as it was";
  EXPECT_TRUE(store->Recorded("/w/old"));
  store->Started();
  store->Close();
  EXPECT_TRUE(Open()->Uncertain().empty());
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(folder / "state"))
    left += entry.path().filename().string().find(".ahead.") != std::string::npos;
  EXPECT_EQ(left, 1u) << "only the open one's own";
}

// A full disk (here the process's limit on file size, which a fresh file
// is below again): the record cannot keep up, and says so once each time
// it stops keeping up, and when it keeps up again; the store goes on, and
// its writer stops in time.
TEST_F(StateStoreTest, AFullDiskIsSaidAndSurvived) {
  Open()->Close();
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const rlimit limit{64 << 10, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::string> lines;
    std::string error;
    auto store = StateStore::Open((folder / "state").string(), '/',
                                  [&](const std::string& text) { lines.push_back(text); }, error,
                                  std::chrono::milliseconds(0));
    if (!store) _exit(2);
    // One change each, which no append splits: too long for one file,
    // twice; short, which a fresh file takes; too long again.
    for (const size_t length : {100000, 100001, 1000, 100002}) {
      store->Known("/w/" + std::string(length, 'n'), EntryInfo{});
      store->Sync();
    }
    store->Close();
    std::string told;
    for (const std::string& line : lines)
      if (line.find("cannot append to") != std::string::npos)
        told += 'F';
      else if (line.find("appended to again") != std::string::npos)
        told += 'A';
    _exit(told == "FAF" ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: not opened; 3: not once each time it stopped and began again";
  EXPECT_TRUE(Open()) << "the record opens again";
}

#endif

TEST_F(StateStoreTest, AFileThatIsNoRecordIsSetAsideAndANewOneBegun) {
  fs::create_directories(folder / "state");
  std::ofstream(folder / "state" / StateStore::kFileName) << "not a database, but it is 100 bytes "
                                                             "long so that SQLite reads its header "
                                                             "and finds it is none";
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Last().known);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("cannot be read"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("set aside as"), std::string::npos) << said[0];
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(folder / "state"))
    aside += entry.path().filename().string().find(".unreadable-") != std::string::npos;
  EXPECT_EQ(aside, 1u);
}

TEST_F(StateStoreTest, OpensAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::function<void()> before;
    const char* reason;
  };
  const Case cases[] = {
      {"a record of a newer fomon",
       [&] {
         fs::create_directories(folder / "state");
         sqlite3* db = nullptr;
         sqlite3_open((folder / "state" / StateStore::kFileName).string().c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "written by a newer fomon (schema 99"},
      {"a state folder that cannot be made",
       [&] {
         fs::remove_all(folder);
         fs::create_directories(folder);
         std::ofstream(folder / "state") << "a file where the folder should be";
       },
       "cannot make the state folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    std::string error;
    EXPECT_FALSE(StateStore::Open((folder / "state").string(), '/', nullptr, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
