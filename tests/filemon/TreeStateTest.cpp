// The tree every watcher keeps, on real temporary folders, told what a
// watcher passes on: orders of operations that a real watcher meets only
// now and then, under load, are set up here exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "filemon/TreeState.h"
#include "tests/support/EventReplay.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Differences;
using testing_support::Events;
using testing_support::kSep;
using testing_support::Replay;
using testing_support::Tree;

Events g_events;

void Collect(FileMonRecord* event) { g_events.push_back(testing_support::EventText(*event)); }

void Touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "x"; }

// The disk as the standard library reads it; links are not followed.
class StandardDisk final : public FileSystemView {
 public:
  std::optional<EntryInfo> Stat(const std::string& path) override {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) return std::nullopt;
    const bool folder = fs::is_directory(status);
    return EntryInfo{folder, folder ? 0 : static_cast<int64_t>(fs::file_size(path, error)),
                     fs::last_write_time(path, error).time_since_epoch().count(), 0};
  }
  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string& error) override {
    std::error_code failed;
    for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed))
      if (const auto info = Stat(it->path().string()))
        entries.emplace_back(it->path().filename().string(), *info);
    if (failed) error = failed.message();
    return !failed;
  }
  char Separator() const override { return kSep; }
};

class TreeStateTest : public testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("Fomon-Tree-" + std::to_string(std::random_device()()));
    root = base / "Watched";
    ASSERT_TRUE(fs::create_directories(root));
    rules.push_back({LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""});
    delivery.Reset(rules, Collect);
    g_events.clear();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  static std::string P(const fs::path& path) { return path.string(); }

  // The events so far, replayed onto a model, give the disk, each path added once.
  void ExpectTheEventsRebuildTheDisk() const {
    Events repeated;
    EXPECT_EQ(Differences(Replay(g_events, repeated), Tree(root)), "")
        << testing::PrintToString(g_events);
    EXPECT_EQ(repeated, Events{}) << testing::PrintToString(g_events);
  }

  fs::path base, root;
  std::list<FileMonRecord> rules;
  StandardDisk disk;
  FileMonitorOptions options;
  EventDelivery delivery{options, kSep};
};

// A new folder is watched, then read. What moves in it around its read is
// found by the read, told by the notifications, or both: whichever, each
// file and folder is reported once, and the events replayed give the tree.
TEST_F(TreeStateTest, WhatMovesAroundANewFoldersReadIsReportedOnce) {
  struct Case {
    const char* what;
    bool folder;
    bool before;  // came before the watch held, renamed away before the read;
                  // else moved in from outside after the watch, before the read
  };
  const Case cases[] = {
      {"a file renamed away before the read", false, true},
      {"a folder renamed away before the read", true, true},
      {"a file moved in before the read", false, false},
      {"a folder moved in before the read", true, false},
  };
  const auto watchAll = [](const std::string&) { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_events.clear();
    TreeState tree(disk, delivery);
    tree.Scan(P(root), false, watchAll);
    const fs::path made = root / "made", arrived = made / "arrived", moved = root / "moved";
    const fs::path outside = base / "outside" / "arrived";
    const auto make = [&](const fs::path& at) {
      if (!c.folder) return Touch(at);
      fs::create_directories(at / "sub");
      Touch(at / "sub" / "f.txt");
    };
    fs::create_directories(made);
    fs::create_directories(outside.parent_path());
    make(c.before ? arrived : outside);
    tree.Created(P(made), true, TreeState::Clock::now(), [&](const std::string& folder) {
      if (folder == P(made)) fs::rename(c.before ? arrived : outside, c.before ? moved : arrived);
      return true;  // the watch holds, the read comes next
    });
    if (c.before)
      tree.Renamed(P(arrived), P(moved), watchAll);  // the rename's two notifications
    else
      tree.MovedIn(P(arrived), c.folder, watchAll);
    tree.FlushAllWrites();
    ExpectTheEventsRebuildTheDisk();
    fs::remove_all(made);
    fs::remove_all(moved);
  }
}

// A folder renamed onto a new empty folder, which it replaces, before the
// new folder's notification is handled: the read of the new folder finds
// what the renamed one holds, and the rename's pair moves it there too.
// Each is reported once.
TEST_F(TreeStateTest, AFolderRenamedOntoANewFolderIsReportedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows renames no folder onto another";
#endif
  const auto watchAll = [](const std::string&) { return true; };
  const fs::path moved = root / "moved", made = root / "made";
  fs::create_directories(moved / "sub");
  Touch(moved / "f.txt");
  Touch(moved / "sub" / "g.txt");
  TreeState tree(disk, delivery);
  tree.Scan(P(root), true, watchAll);  // reports them: the model starts with them
  fs::create_directory(made);
  fs::rename(moved, made);  // replaces it
  tree.Created(P(made), true, TreeState::Clock::now(), watchAll);
  tree.Renamed(P(moved), P(made), watchAll);
  tree.FlushAllWrites();
  ExpectTheEventsRebuildTheDisk();
}

// The same, where the folder it replaces is read only inside a folder moved
// in after the rename: that read reports the file the rename brings, whose
// own Add (found by an earlier read, not yet quiet) is then no operation.
TEST_F(TreeStateTest, AFolderRenamedOntoOneInAFolderMovedInAfterIsReportedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows renames no folder onto another";
#endif
  const auto watchAll = [](const std::string&) { return true; };
  const fs::path moved = root / "moved",
                 outside = root.parent_path() / (root.filename().string() + "-outer");
  TreeState tree(disk, delivery);
  tree.Scan(P(root), false, watchAll);
  fs::create_directory(moved);
  Touch(moved / "f.txt");
  tree.Created(P(moved), true, TreeState::Clock::now(), watchAll);  // its Add waits
  fs::create_directories(outside / "made");
  fs::rename(outside, root / "outer");
  fs::rename(moved, root / "outer" / "made");  // replaces it
  tree.MovedIn(P(root / "outer"), true, watchAll);
  tree.Renamed(P(moved), P(root / "outer" / "made"), watchAll);
  tree.FlushAllWrites();
  ExpectTheEventsRebuildTheDisk();
}

// A file renamed onto one whose Add still waits (its writing not yet
// ended): the file it replaces is reported first, then the pair; nothing
// is reported at that name after the pair.
TEST_F(TreeStateTest, AFileRenamedOntoOneNotYetReportedIsReportedOnce) {
  Touch(root / "a.txt");
  TreeState tree(disk, delivery);
  tree.Scan(P(root), true, nullptr);  // reports it: the model starts with it
  Touch(root / "b.txt");
  tree.Created(P(root / "b.txt"), false, TreeState::Clock::now(), nullptr);
  fs::rename(root / "a.txt", root / "b.txt");  // replaces it
  tree.Renamed(P(root / "a.txt"), P(root / "b.txt"));
  tree.FlushAllWrites();
  ExpectTheEventsRebuildTheDisk();
}

}  // namespace
