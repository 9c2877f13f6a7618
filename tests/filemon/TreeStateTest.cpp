// The tree every watcher keeps, on real temporary folders, told what a
// watcher passes on: orders of operations that a real watcher meets only
// now and then, under load, are set up here exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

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

// A disk in memory, each file and folder with a number and a birth time of
// its own, so that a comparison can tell a rename from a new file.
class ModelDisk final : public FileSystemView {
 public:
  std::optional<EntryInfo> Stat(const std::string& path) override {
    const auto it = m_entries.find(path);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
  }
  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string&) override {
    const std::string prefix = folder + kSep;
    for (auto it = m_entries.lower_bound(prefix);
         it != m_entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      if (it->first.find(kSep, prefix.size()) == std::string::npos)
        entries.emplace_back(it->first.substr(prefix.size()), it->second);
    return true;
  }
  char Separator() const override { return kSep; }

  void Make(const std::string& path, bool folder, uint64_t id = 0) {
    ++m_clock;
    m_entries[path] = EntryInfo{folder, 0, m_clock, id ? id : ++m_ids, false, m_clock, m_clock};
  }
  void Write(const std::string& path, int64_t bytes = 1) {
    EntryInfo& info = m_entries.at(path);
    info.size += bytes;
    info.mtime = info.ctime = ++m_clock;
  }
  // A copy as Windows' CopyFile makes one: a file of its own with its
  // source's size and modification time.
  void CopyKeepingTimes(const std::string& from, const std::string& to) {
    EntryInfo copy = m_entries.at(from);
    copy.id = ++m_ids;
    copy.ctime = copy.born = ++m_clock;
    m_entries[to] = copy;
  }
  // touch -r: the modification time set back; the change time moves all the same.
  void TouchBack(const std::string& path) { m_entries.at(path).ctime = ++m_clock; }
  uint64_t Remove(const std::string& path) {
    const uint64_t id = m_entries.at(path).id;
    std::erase_if(m_entries, [&](const auto& e) { return Below(e.first, path); });
    return id;
  }
  void Move(const std::string& from, const std::string& to) {
    std::map<std::string, EntryInfo> moved;
    for (const auto& [path, info] : m_entries)
      if (Below(path, from)) moved[to + path.substr(from.size())] = info;
    moved.at(to).ctime = ++m_clock;  // a rename sets the change time
    Remove(from);
    m_entries.merge(moved);
  }
  std::set<std::string> Paths() const {
    std::set<std::string> paths;
    for (const auto& [path, info] : m_entries) paths.insert(path);
    return paths;
  }
  const std::map<std::string, EntryInfo>& Entries() const { return m_entries; }

 private:
  static bool Below(const std::string& path, const std::string& at) {
    return path == at || (path.size() > at.size() && path.compare(0, at.size(), at) == 0 &&
                          path[at.size()] == kSep);
  }
  std::map<std::string, EntryInfo> m_entries;
  uint64_t m_ids = 1000;
  int64_t m_clock = 0;
};

#if defined(FOMON_HAVE_DIGEST)
// Where copies keep their source's size and modification time, an Add with
// those of a known file is asked whether it copies that file, under the
// name the tree knows it by now, the one known longest first; a file
// written or removed since, or too small for a copy, is not offered.
TEST(TreeStateCopyTest, AnAddIsAskedWhetherItCopiesAKnownFileOfItsSizeAndTime) {
  const std::string r = std::string(1, kSep) + "w";
  const auto at = [&](const char* name) { return r + kSep + name; };
  struct Case {
    const char* what;
    // Makes the copy on the disk, telling the tree of all but the copy;
    // returns the copy's path.
    std::function<std::string(ModelDisk&, TreeState&)> make;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"a file known since the scan",
       [&](ModelDisk& d, TreeState&) {
         d.CopyKeepingTimes(at("big.bin"), at("copy.bin"));
         return at("copy.bin");
       },
       {at("big.bin")}},
      {"a file renamed since",
       [&](ModelDisk& d, TreeState& t) {
         d.Move(at("big.bin"), at("moved.bin"));
         t.Renamed(at("big.bin"), at("moved.bin"));
         d.CopyKeepingTimes(at("moved.bin"), at("copy.bin"));
         return at("copy.bin");
       },
       {at("moved.bin")}},
      {"a file copied before, then renamed",
       [&](ModelDisk& d, TreeState& t) {
         d.CopyKeepingTimes(at("big.bin"), at("first.bin"));
         t.Created(at("first.bin"), false, TreeState::Clock::now(), nullptr);
         t.Closed(at("first.bin"));
         d.Move(at("big.bin"), at("moved.bin"));
         t.Renamed(at("big.bin"), at("moved.bin"));
         d.CopyKeepingTimes(at("moved.bin"), at("copy.bin"));
         return at("copy.bin");
       },
       {at("moved.bin"), at("first.bin")}},
      {"a file in a folder renamed since",
       [&](ModelDisk& d, TreeState& t) {
         d.Move(at("sub"), at("sub2"));
         t.Renamed(at("sub"), at("sub2"));
         const std::string in = at("sub2") + kSep + "in.bin";
         d.CopyKeepingTimes(in, at("copy.bin"));
         return at("copy.bin");
       },
       {at("sub2") + kSep + "in.bin"}},
      {"a file written since the copy was made",
       [&](ModelDisk& d, TreeState& t) {
         d.CopyKeepingTimes(at("big.bin"), at("copy.bin"));
         d.Write(at("big.bin"));
         t.Written(at("big.bin"), TreeState::Clock::now());
         t.Closed(at("big.bin"));
         return at("copy.bin");
       },
       {}},
      {"a file removed since the copy was made",
       [&](ModelDisk& d, TreeState& t) {
         d.CopyKeepingTimes(at("big.bin"), at("copy.bin"));
         d.Remove(at("big.bin"));
         t.Removed(at("big.bin"), false);
         return at("copy.bin");
       },
       {}},
      {"a file too small for a copy",
       [&](ModelDisk& d, TreeState&) {
         d.CopyKeepingTimes(at("small.txt"), at("copy.txt"));
         return at("copy.txt");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelDisk disk;
    disk.Make(r, true);
    disk.Make(at("big.bin"), false);
    disk.Write(at("big.bin"), 100);
    disk.Make(at("small.txt"), false);
    disk.Write(at("small.txt"), 10);
    disk.Make(at("sub"), true);
    disk.Make(at("sub") + kSep + "in.bin", false);
    disk.Write(at("sub") + kSep + "in.bin", 200);
    FileMonitorOptions options;
    EventDelivery delivery{options, kSep};
    std::list<FileMonRecord> rules{{LowerAscii(r) + kSep + ".*", "", "", "7", "", ""}};
    delivery.Reset(rules, Collect);
    ASSERT_TRUE(delivery.StartHashing(0));  // copies are asked on the delivery's thread
    g_events.clear();
    TreeState tree(disk, delivery);
    std::vector<std::vector<std::string>> asked;
    tree.FindCopiesKeepingTimes([&](const std::string&, const std::vector<std::string>& sources) {
      asked.push_back(sources);
      return std::optional<std::string>(sources.front());
    });
    tree.Scan(r, false, nullptr);
    const std::string copy = c.make(disk, tree);
    delivery.StopHashing();  // what the tree was told before is delivered
    g_events.clear();
    asked.clear();
    delivery.StartHashing(0);
    tree.Created(copy, false, TreeState::Clock::now(), nullptr);
    tree.Closed(copy);
    delivery.StopHashing();  // what waits is delivered
    EXPECT_EQ(asked, c.offered.empty() ? std::vector<std::vector<std::string>>{}
                                       : std::vector<std::vector<std::string>>{c.offered});
    EXPECT_EQ(g_events,
              Events{c.offered.empty() ? "Add " + copy + " #7"
                                       : "Copy " + copy + " <" + c.offered.front() + "> #7"});
  }
}
#endif

// Notifications were lost while these changes were made, or the agent was
// not running and a record of the tree tells what was there: the rescan
// reports each as the operation it was, renames as pairs where the same
// file or folder has another path now, and the events replayed onto what
// was there before give the disk.
TEST(TreeStateRescanTest, EachChangeIsReportedAsTheOperationItWas) {
  const std::string r = std::string(1, kSep) + "w";
  const auto at = [&](const char* path) {
    std::string p = r;
    for (const char* c = path; *c; ++c) p += *c == '/' ? kSep : *c;
    return p;
  };
  struct Case {
    const char* what;
    std::function<void(ModelDisk&)> change;
    Events expected;
  };
  const std::string add = "Add ", del = "Delete ", mod = "Modify ", ren = "Rename ";
  const auto pair = [&](const char* from, const char* to) {
    return Events{ren + at(from) + " <" + at(to) + "> #7", ren + at(to) + " <" + at(from) + "> #7"};
  };
  const auto join = [](std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Case cases[] = {
      {"nothing changed", [](ModelDisk&) {}, {}},
      {"a file added",
       [&](ModelDisk& d) { d.Make(at("/new.txt"), false); },
       {add + at("/new.txt") + " #7"}},
      {"a file deleted",
       [&](ModelDisk& d) { d.Remove(at("/a.txt")); },
       {del + at("/a.txt") + " #7"}},
      {"a file modified",
       [&](ModelDisk& d) { d.Write(at("/a.txt")); },
       {mod + at("/a.txt") + " #7"}},
      {"a file's modification time set back",
       [&](ModelDisk& d) { d.TouchBack(at("/a.txt")); },
       {mod + at("/a.txt") + " #7"}},
      {"a file renamed", [&](ModelDisk& d) { d.Move(at("/a.txt"), at("/b.txt")); },
       pair("/a.txt", "/b.txt")},
      {"a file renamed and written",
       [&](ModelDisk& d) {
         d.Move(at("/a.txt"), at("/b.txt"));
         d.Write(at("/b.txt"));
       },
       join({pair("/a.txt", "/b.txt"), {mod + at("/b.txt") + " #7"}})},
      {"a file moved into another folder",
       [&](ModelDisk& d) { d.Move(at("/a.txt"), at("/sub/a.txt")); }, pair("/a.txt", "/sub/a.txt")},
      {"a file moved into a new folder",
       [&](ModelDisk& d) {
         d.Make(at("/made"), true);
         d.Move(at("/a.txt"), at("/made/a.txt"));
       },
       join({{add + at("/made") + " #7"}, pair("/a.txt", "/made/a.txt")})},
      {"a folder renamed, a file in it modified, one added and one deleted",
       [&](ModelDisk& d) {
         d.Move(at("/sub"), at("/moved"));
         d.Write(at("/moved/f.txt"));
         d.Make(at("/moved/new.txt"), false);
         d.Remove(at("/moved/deep/g.txt"));
       },
       join({pair("/sub", "/moved"),
             {mod + at("/moved/f.txt") + " #7", del + at("/moved/deep/g.txt") + " #7",
              add + at("/moved/new.txt") + " #7"}})},
      {"a folder renamed, a file and a folder in it replaced",
       [&](ModelDisk& d) {
         d.Move(at("/sub"), at("/moved"));
         d.Remove(at("/moved/f.txt"));
         d.Make(at("/moved/f.txt"), false);
         d.Remove(at("/moved/deep"));
         d.Make(at("/moved/deep"), true);
       },
       join({pair("/sub", "/moved"),
             {del + at("/moved/f.txt") + " #7", del + at("/moved/deep") + " #7",
              del + at("/moved/deep/g.txt") + " #7", add + at("/moved/f.txt") + " #7",
              add + at("/moved/deep") + " #7"}})},
      {"a folder renamed, a new one made under its name, a folder moved back into it",
       [&](ModelDisk& d) {
         d.Move(at("/sub"), at("/moved"));
         d.Make(at("/sub"), true);
         d.Move(at("/moved/deep"), at("/sub/deep"));
       },
       join({pair("/sub", "/moved"),
             {del + at("/moved/deep") + " #7", del + at("/moved/deep/g.txt") + " #7",
              add + at("/sub") + " #7", add + at("/sub/deep") + " #7",
              add + at("/sub/deep/g.txt") + " #7"}})},
      {"a file replaced by another of the same name",
       [&](ModelDisk& d) {
         d.Remove(at("/a.txt"));
         d.Make(at("/a.txt"), false);
       },
       {del + at("/a.txt") + " #7", add + at("/a.txt") + " #7"}},
      {"a file renamed, another made under its old name",
       [&](ModelDisk& d) {
         d.Move(at("/a.txt"), at("/b.txt"));
         d.Make(at("/a.txt"), false);
       },
       join({pair("/a.txt", "/b.txt"), {add + at("/a.txt") + " #7"}})},
      {"a file deleted and a new one given its freed number",
       [&](ModelDisk& d) { d.Make(at("/c.txt"), false, d.Remove(at("/a.txt"))); },
       {add + at("/c.txt") + " #7", del + at("/a.txt") + " #7"}},
      {"a folder deleted and a new one given its freed number",
       [&](ModelDisk& d) { d.Make(at("/other"), true, d.Remove(at("/sub/deep"))); },
       {add + at("/other") + " #7", del + at("/sub/deep") + " #7",
        del + at("/sub/deep/g.txt") + " #7"}},
      {"a file renamed onto another, which it replaces",
       [&](ModelDisk& d) {
         d.Remove(at("/sub/f.txt"));
         d.Move(at("/a.txt"), at("/sub/f.txt"));
       },
       {del + at("/sub/f.txt") + " #7", add + at("/sub/f.txt") + " #7",
        del + at("/a.txt") + " #7"}},
  };
  for (const bool loaded : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(loaded ? "known from a record of the tree" : "known from a read of the tree");
      ModelDisk disk;
      disk.Make(r, true);
      disk.Make(at("/a.txt"), false);
      disk.Make(at("/sub"), true);
      disk.Make(at("/sub/f.txt"), false);
      disk.Make(at("/sub/deep"), true);
      disk.Make(at("/sub/deep/g.txt"), false);
      const std::set<std::string> before = disk.Paths();
      FileMonitorOptions options;
      EventDelivery delivery{options, kSep};
      std::list<FileMonRecord> rules{{LowerAscii(r) + kSep + ".*", "", "", "7", "", ""}};
      delivery.Reset(rules, Collect);
      TreeState tree(disk, delivery);
      if (loaded) {
        for (const std::string& path : before)
          if (path != r) tree.Load(r, path, *disk.Stat(path));
      } else {
        tree.Scan(r, false, nullptr);
      }
      c.change(disk);
      g_events.clear();
      tree.Rescan({r}, nullptr);
      EXPECT_EQ(g_events, c.expected);
      Events replayed;
      for (const std::string& path : before)
        if (path != r) replayed.push_back(add + path + " #7");
      replayed.insert(replayed.end(), g_events.begin(), g_events.end());
      std::set<std::string> after = disk.Paths();
      after.erase(r);
      Events repeated;
      EXPECT_EQ(Differences(Replay(replayed, repeated), after), "");
      EXPECT_EQ(repeated, Events{});
    }
}

// What a journal is told, applied to a record of the trees as a state store
// applies it.
class RecordedJournal final : public TreeJournal {
 public:
  void Gone(const std::string& path, bool below) override {
    record.erase(path);
    if (!below) return;
    const std::string prefix = path + kSep;
    for (auto it = record.lower_bound(prefix);
         it != record.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
      it = record.erase(it);
  }
  void Known(const std::string& path, const EntryInfo& info) override { record[path] = info; }
  std::map<std::string, EntryInfo> record;
};

// What differs between the record and the disk below `root`: a folder by
// its identity, a file by all that is kept of it.
std::string RecordDifferences(const std::map<std::string, EntryInfo>& record, const ModelDisk& disk,
                              const std::string& root) {
  std::string found;
  for (const auto& [path, info] : disk.Entries()) {
    if (path == root) continue;
    const auto it = record.find(path);
    if (it == record.end())
      found += "not recorded: " + path + "\n";
    else if (!TreeState::Same(it->second, info))
      found += "recorded otherwise: " + path + "\n";
  }
  for (const auto& [path, info] : record)
    if (!disk.Entries().count(path)) found += "recorded, not on disk: " + path + "\n";
  return found;
}

// Random changes, each told to the tree as a watcher tells it, or made
// unseen and found by a rescan; now and then the agent stops, by a crash
// that loses the writes not yet reported, and starts again from what its
// journal recorded. The record then equals the disk, and the events of all
// the runs, replayed, give the disk, each path added once.
TEST(TreeStateJournalTest, WhatItIsToldGivesTheDiskAcrossRuns) {
  const std::string r = std::string(1, kSep) + "w";
  // Runs of these broke before: a file renamed and its change time kept as
  // it was, so the next run took it for modified (seed 1); a file renamed
  // onto another before its Add was reported (seed 1, 20 steps), and then
  // not looked at again (seed 2, 1,000 steps).
  const struct {
    unsigned seed;
    int steps;
  } runs[] = {{1, 300}, {2, 1000}, {3, 300}, {4, 300}, {5, 300}, {6, 300}, {7, 300}, {8, 300}};
  for (const auto [seed, steps] : runs) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
    ModelDisk disk;
    disk.Make(r, true);
    FileMonitorOptions options;
    EventDelivery delivery{options, kSep};
    std::list<FileMonRecord> rules{{LowerAscii(r) + kSep + ".*", "", "", "7", "", ""}};
    delivery.Reset(rules, Collect);
    g_events.clear();
    RecordedJournal journal;
    auto tree = std::make_unique<TreeState>(disk, delivery);
    tree->SetJournal(&journal);
    tree->SetWatch(0, r);  // as a watcher's watch keeps its root in the tree
    tree->Scan(r, false, nullptr);
    int names = 0;
    const auto paths = [&](bool folders, bool files) {
      std::vector<std::string> found;
      for (const auto& [path, info] : disk.Entries())
        if (path != r && (info.folder ? folders : files)) found.push_back(path);
      return found;
    };
    const auto folderFor = [&]() {
      std::vector<std::string> folders = paths(true, false);
      folders.push_back(r);
      return folders[pick(folders.size())];
    };
    const auto now = TreeState::Clock::now();
    // One change to the disk; told to the tree when `told`.
    const auto change = [&](bool told) {
      const std::string fresh = folderFor() + kSep + "n" + std::to_string(++names);
      const size_t kind = pick(8);
      switch (kind) {
        case 0:
        case 1:
          disk.Make(fresh, false);
          if (told) tree->Created(fresh, false, now, nullptr);
          if (pick(2)) {
            disk.Write(fresh);
            if (told) tree->Written(fresh, now);
          }
          if (told && pick(3)) tree->Closed(fresh);
          break;
        case 2:
          disk.Make(fresh, true);
          if (told) tree->Created(fresh, true, now, nullptr);
          break;
        case 3:
          if (const auto files = paths(false, true); !files.empty()) {
            const std::string file = files[pick(files.size())];
            disk.Write(file);
            if (told) tree->Written(file, now);
            if (told && pick(2)) tree->Closed(file);
          }
          break;
        case 4:
          if (const auto all = paths(true, true); !all.empty()) {
            const std::string gone = all[pick(all.size())];
            const bool folder = disk.Entries().at(gone).folder;
            disk.Remove(gone);
            if (told) tree->Removed(gone, folder);
          }
          break;
        case 5:
          if (const auto all = paths(true, true); !all.empty()) {
            const std::string from = all[pick(all.size())];
            if (fresh.compare(0, from.size() + 1, from + kSep) == 0) break;  // into itself
            disk.Move(from, fresh);
            if (told) tree->Renamed(from, fresh);
          }
          break;
        case 6:  // a file renamed onto another, which it replaces
          if (const auto files = paths(false, true); files.size() >= 2) {
            const std::string from = files[pick(files.size())], onto = files[pick(files.size())];
            if (from == onto) break;
            disk.Remove(onto);
            disk.Move(from, onto);
            if (told) tree->Renamed(from, onto);
          }
          break;
        case 7:  // a folder and a file in it moved in from outside the trees
          disk.Make(fresh, true);
          disk.Make(fresh + kSep + "in", false);
          if (told) tree->MovedIn(fresh, true, nullptr);
          break;
      }
    };
    for (int step = 0; step < steps; ++step) {
      const size_t what = pick(20);
      if (what == 0) {  // lost notifications
        for (size_t n = 1 + pick(3); n > 0; --n) change(false);
        tree->Rescan({r}, nullptr);
      } else if (what == 1) {  // a crash, changes while stopped, a start
        tree->FlushJournal();
        for (size_t n = pick(4); n > 0; --n) change(false);
        tree = std::make_unique<TreeState>(disk, delivery);
        tree->SetWatch(0, r);
        for (const auto& [path, info] : journal.record) tree->Load(r, path, info);
        tree->SetJournal(&journal);
        tree->Rescan({r}, nullptr);
      } else {
        change(true);
        if (pick(4) == 0) tree->FlushJournal();
      }
    }
    tree->FlushAllWrites();
    tree->FlushJournal();
    EXPECT_EQ(RecordDifferences(journal.record, disk, r), "");
    std::set<std::string> onDisk = disk.Paths();
    onDisk.erase(r);
    Events repeated;
    EXPECT_EQ(Differences(Replay(g_events, repeated), onDisk), "");
    EXPECT_EQ(repeated, Events{}) << testing::PrintToString(g_events);
  }
}

}  // namespace
