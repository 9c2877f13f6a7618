// The system's file monitor on real temporary folders: each operation and
// the events it must give, in order. The same table holds on every system.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "filemon/FileMonitor.h"
#include "filemon/WatchPattern.h"
#include "tests/support/EventReplay.h"
#include "tests/support/FolderLinks.h"
#include "tests/support/ReadGate.h"
#ifdef __linux__
#include "tests/support/CopyMethods.h"
#include "tests/support/posix/RunInFolder.h"
#endif

// A sanitizer's runtime needs descriptors of its own: at a descriptor
// limit it fails and reports errors that are not in the program.
#include "tests/support/Sanitized.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::Differences;
using testing_support::Events;
using testing_support::kSep;
using testing_support::MakeFolderLink;
using testing_support::Replay;
using testing_support::Tree;
using testing_support::Under;

// The callback is a plain function: events land in one process-wide list.
std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<std::string> g_events;
std::vector<std::string> g_times;  // of every event since the test began

// What the component marks the event in delivery with, where it marks it.
thread_local const EventMarks* t_marks = nullptr;

void Collect(FileMonRecord* event) {
  std::string text = testing_support::EventText(*event);
  if (t_marks && !t_marks->detected.empty())
    text += " [" + t_marks->detected + (t_marks->since.empty() ? ", no since" : "") + "]";
  if (t_marks && !t_marks->sha256.empty()) text += " sha256=" + t_marks->sha256.substr(0, 8);
  if (t_marks && !t_marks->hashNote.empty()) text += " (" + t_marks->hashNote + ")";
  std::lock_guard lock(g_mutex);
  g_events.push_back(text);
  g_times.push_back(event->time);
  g_arrived.notify_all();
}

void Touch(const fs::path& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::binary) << text;
}

// The two events of a rename under the default rule: the old path, then the new.
Events RenamePair(const std::string& from, const std::string& to) {
  return {"Rename " + from + " <" + to + "> #7", "Rename " + to + " <" + from + "> #7"};
}

// Sets only the modification time of `path`, a year back, as touch -m does.
void SetModifiedAYearAgo(const fs::path& path) {
#ifdef _WIN32
  // The C library's time setting cannot open a folder.
  const HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart -= 365ull * 24 * 3600 * 10000000;
  const FILETIME past{ticks.LowPart, ticks.HighPart};
  EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &past));
  CloseHandle(handle);
#else
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24 * 365));
#endif
}

// The table runs as users deploy the agent (the default: as root, who
// acted is joined from fanotify), and again with inotify alone (see
// CMakeLists).
bool InotifyAlone() {
  const char* watcher = std::getenv("FOMON_TEST_WATCHER");
  return watcher && std::string(watcher) == "inotify";
}
#ifdef __linux__
// Whether reports name who acted (and copies are told by who read their
// source), as the default watcher does as root.
bool ActorsJoined() { return !InotifyAlone() && geteuid() == 0; }
#endif
FileMonitorOptions::Watcher TableWatcher() {
  return InotifyAlone() ? FileMonitorOptions::Watcher::kInotify
                        : FileMonitorOptions::Watcher::kAuto;
}

class FileMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    base = fs::temp_directory_path() / ("Fomon-Watch-" + std::to_string(seed()));
    ASSERT_TRUE(fs::create_directories(base));
    root = base / "Watched";
    outside = base / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    std::lock_guard lock(g_mutex);
    g_events.clear();
    g_times.clear();
  }
  void TearDown() override {
    if (monitor) monitor->StopAndWait();
    for (const fs::path& link : links) testing_support::RemoveFolderLink(link);
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // Watches `root` with the rules as the policy converts them: lower-cased.
  // Returns the events before the first marker: what the start found.
  Events Watch(std::list<FileMonRecord> rules = {}) {
    if (rules.empty())
      rules.push_back({LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""});
    FileMonitorOptions options;
    options.excludedPaths = excluded;
    options.excludePatterns = excludePatterns;
    options.beforeRead = beforeRead;
    options.watchLimit = watchLimit;
    options.beforeAwait = beforeAwait;
    options.reading = reading;
    options.onReadingMoved = onReadingMoved;
    options.stateFolder = stateFolder;
    options.hashLimit = hashLimit;
    options.aroundDelivery = [](FileMonRecord& event, const EventMarks& marks,
                                FileMonEventCallback policy) {
      t_marks = &marks;
      policy(&event);
      t_marks = nullptr;
    };
    options.log = [this](const std::string& line) {
      {
        std::lock_guard lock(g_mutex);
        logs.push_back(line);
      }
      if (onLog) onLog(line);
    };
    options.watcher = TableWatcher();
    monitor = FileMonitor::Create(options);
    EXPECT_NE(monitor, nullptr);
    if (!monitor) return {};
    config.rules = &this->rules;
    this->rules = std::move(rules);
    monitor->Start(Collect, &config);
    // The watches hold once the first marker is seen.
    return Marker();
  }

  // Writes a marker file and waits for its event: everything done before it
  // has been reported by then. Returns the events before the marker; those
  // after it (a move out is told only once its other half has failed to
  // come) stay for the next wait.
  std::vector<std::string> Marker() {
    const fs::path marker = root / ("zz-marker-" + std::to_string(++markers));
    Touch(marker);
    const std::string expected = "Add " + marker.string() + " #7";
    // What may follow: its hash.
    const auto isMarker = [&](const std::string& event) {
      return event.compare(0, expected.size(), expected) == 0 &&
             (event.size() == expected.size() || event[expected.size()] == ' ');
    };
    std::unique_lock lock(g_mutex);
    const bool seen = g_arrived.wait_for(lock, 10s, [&] {
      return std::find_if(g_events.begin(), g_events.end(), isMarker) != g_events.end();
    });
    EXPECT_TRUE(seen) << "no event for " << marker
                      << "; the events: " << testing::PrintToString(g_events)
                      << "; the log: " << testing::PrintToString(logs);
    const auto at = std::find_if(g_events.begin(), g_events.end(), isMarker);
    std::vector<std::string> before(g_events.begin(), at);
    g_events.erase(g_events.begin(), at == g_events.end() ? at : at + 1);
    return before;
  }

  // Like Marker, and also waits for what a read found and reports once its
  // writing has ended: a file written and held open from now on is reported
  // once it has been quiet, no sooner than anything that began to settle
  // before. Returns the events before that file's.
  Events Settled() {
    Events events = Marker();
    const fs::path probe = root / ("zz-marker-probe-" + std::to_string(++markers));
    std::ofstream held(probe);
    held << "x" << std::flush;
    for (const std::string& more : Until("Add " + P(probe) + " #7")) events.push_back(more);
    events.pop_back();
    held.close();
    for (const std::string& more : Marker()) events.push_back(more);
    return events;
  }

  // A move out of the trees is known only once its other half has failed to
  // come: its events may follow later ones. Waits for `last` and returns the
  // events up to it.
  Events Until(const std::string& last) {
    std::unique_lock lock(g_mutex);
    const bool seen = g_arrived.wait_for(lock, 10s, [&] {
      return std::find(g_events.begin(), g_events.end(), last) != g_events.end();
    });
    EXPECT_TRUE(seen) << "no event " << last << " in " << testing::PrintToString(g_events);
    const auto end = std::find(g_events.begin(), g_events.end(), last);
    Events before(g_events.begin(), end == g_events.end() ? end : end + 1);
    g_events.erase(g_events.begin(), end == g_events.end() ? end : end + 1);
    return before;
  }

  std::string P(const fs::path& path) const { return path.string(); }

  // A link to a folder, removed again before the folders are; empty, or why
  // the system cannot make it.
  std::string Link(const fs::path& target, const fs::path& link) {
    const std::string why = MakeFolderLink(target, link);
    if (why.empty()) links.push_back(link);
    return why;
  }

  // Whether the component has logged a line holding `text`.
  bool Logged(const std::string& text) const {
    std::lock_guard lock(g_mutex);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  size_t LoggedCount(const std::string& text) const {
    std::lock_guard lock(g_mutex);
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  // Waits until it has, or `limit` has passed.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Logged(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Waits until the watcher counts `watched` and `notWatched` folders, or
  // `limit` has passed: it counts anew once it has handled what it read with
  // the notification just seen, so its counts may lag a log line or event.
  bool WaitForCounts(size_t watched, size_t notWatched, std::chrono::seconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const FileMonitorState state = monitor->State();
      if (state.foldersWatched == watched && state.foldersNotWatched == notWatched) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << state.foldersWatched << " folders watched, " << state.foldersNotWatched
                      << " not watched";
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void ReplayRandomOperations(int stopEvery);

  fs::path base, root, outside;
  std::vector<fs::path> links;
  std::vector<std::string> excluded, excludePatterns;
  std::function<void()> beforeRead;
  size_t watchLimit = 0;
  std::function<void(const std::string&)> beforeAwait;
  FileMonitorOptions::Reading reading = FileMonitorOptions::Reading::kAdaptive;
  std::function<void(bool)> onReadingMoved;
  std::function<void(const std::string&)> onLog;  // on the watcher's thread
  std::string stateFolder;
  uint64_t hashLimit = 0;
  std::vector<std::string> logs;
  std::list<FileMonRecord> rules;
  FileMonConfig config{2, nullptr};
  std::unique_ptr<FileMonitor> monitor;
  int markers = 0;
};

TEST_F(FileMonitorTest, CreateWriteDelete) {
  Watch();
  Touch(root / "a.txt", "hello");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "a.txt") + " #7"}) << "created and written: one Add";
  Touch(root / "a.txt", "again");
  EXPECT_EQ(Marker(), Events{"Modify " + P(root / "a.txt") + " #7"});
  fs::remove(root / "a.txt");
  EXPECT_EQ(Marker(), Events{"Delete " + P(root / "a.txt") + " #7"});
}

TEST_F(FileMonitorTest, ATruncatedFileIsAModifyAfterItGoesQuiet) {
  Touch(root / "log.txt", "0123456789");
  Watch();
  fs::resize_file(root / "log.txt", 2);
  std::unique_lock lock(g_mutex);
  EXPECT_TRUE(g_arrived.wait_for(lock, 10s, [&] { return !g_events.empty(); }));
  EXPECT_EQ(g_events, Events{"Modify " + P(root / "log.txt") + " #7"});
}

TEST_F(FileMonitorTest, RenamesAreOnePairWithBothPaths) {
  Touch(root / "old.txt");
  fs::create_directories(root / "sub");
  Watch();
  fs::rename(root / "old.txt", root / "new.txt");
  const std::string o = P(root / "old.txt"), n = P(root / "new.txt");
  EXPECT_EQ(Marker(), RenamePair(o, n));
  fs::rename(root / "new.txt", root / "sub" / "moved.txt");
  const std::string m = P(root / "sub" / "moved.txt");
  EXPECT_EQ(Marker(), RenamePair(n, m)) << "across folders of the tree it is still a rename";
}

// The policy folds an event with the path, operation and time of the one
// before as a repeat: each event's time is its own, to the microsecond, so
// that of a rename chain within one second, b's two events stay apart.
TEST_F(FileMonitorTest, EventTimesAreLocalToTheMicrosecondAndIncrease) {
  Touch(root / "a");
  Watch();
  const size_t first = [] {
    std::lock_guard lock(g_mutex);
    return g_times.size();
  }();
  fs::rename(root / "a", root / "b");
  fs::rename(root / "b", root / "c");
  Events expected = RenamePair(P(root / "a"), P(root / "b"));
  for (const std::string& e : RenamePair(P(root / "b"), P(root / "c"))) expected.push_back(e);
  EXPECT_EQ(Until(expected.back()), expected);
  std::lock_guard lock(g_mutex);
  ASSERT_EQ(g_times.size(), first + 4);
  for (size_t i = first; i < g_times.size(); ++i) {
    const std::string& time = g_times[i];
    EXPECT_EQ(time.size(), 26u) << time;  // "%Y-%m-%d %H:%M:%S.uuuuuu"
    for (size_t at = 0; at < time.size(); ++at) {
      const char separator = at == 4 || at == 7     ? '-'
                             : at == 10             ? ' '
                             : at == 13 || at == 16 ? ':'
                             : at == 19             ? '.'
                                                    : 0;
      if (separator)
        EXPECT_EQ(time[at], separator) << time;
      else
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(time[at]))) << time;
    }
    if (i > first) {
      EXPECT_LT(g_times[i - 1], time);
    }
  }
}

// Other writers' events come between the two halves of a move: each rename
// must still be one pair, never a delete and an add.
TEST_F(FileMonitorTest, ConcurrentRenamesAcrossFoldersStayPairs) {
  constexpr int kThreads = 4, kFiles = 20, kRounds = 10;
  for (int t = 0; t < kThreads; ++t) {
    fs::create_directories(root / ("left" + std::to_string(t)));
    fs::create_directories(root / ("right" + std::to_string(t)));
    for (int f = 0; f < kFiles; ++f) Touch(root / ("left" + std::to_string(t)) / std::to_string(f));
  }
  Watch();
  std::vector<std::thread> movers;
  for (int t = 0; t < kThreads; ++t)
    movers.emplace_back([&, t] {
      const fs::path left = root / ("left" + std::to_string(t));
      const fs::path right = root / ("right" + std::to_string(t));
      for (int round = 0; round < kRounds; ++round)
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = std::to_string(f);
          round % 2 ? fs::rename(right / name, left / name) : fs::rename(left / name, right / name);
          Touch(root / ("noise" + std::to_string(t)));  // an event between the halves
        }
    });
  for (std::thread& mover : movers) mover.join();
  size_t renames = 0;
  for (const std::string& event : Marker()) {
    if (event.find(kSep + std::string("noise")) != std::string::npos) continue;
    ++renames;
    EXPECT_EQ(event.rfind("Rename ", 0), 0u) << event;
  }
  EXPECT_EQ(renames, 2u * kThreads * kFiles * kRounds);
}

TEST_F(FileMonitorTest, MovingOutDeletesAndMovingInAdds) {
  fs::create_directories(root / "tree" / "deep");
  Touch(root / "tree" / "deep" / "f.txt");
  Touch(root / "tree.txt");  // sorts between the folder and what it holds
  Touch(outside / "in.txt");
  Watch();
  fs::rename(root / "tree", outside / "tree");
  EXPECT_EQ(Until("Delete " + P(root / "tree") + " #7"),
            (Events{"Delete " + P(root / "tree" / "deep" / "f.txt") + " #7",
                    "Delete " + P(root / "tree" / "deep") + " #7",
                    "Delete " + P(root / "tree") + " #7"}));
  fs::rename(outside / "in.txt", root / "in.txt");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "in.txt") + " #7"});
  // Onto a file there, which it replaces: that one is gone, not added twice.
  Touch(outside / "over.txt");
  fs::rename(outside / "over.txt", root / "in.txt");
  EXPECT_EQ(Marker(),
            (Events{"Delete " + P(root / "in.txt") + " #7", "Add " + P(root / "in.txt") + " #7"}));
  fs::rename(outside / "tree", root / "back");
  Events in = Marker();
  std::sort(in.begin(), in.end());
  EXPECT_EQ(in,
            (Events{"Add " + P(root / "back") + " #7", "Add " + P(root / "back" / "deep") + " #7",
                    "Add " + P(root / "back" / "deep" / "f.txt") + " #7"}));
}

// Folders made with folders below them at once (mkdir -p), and a file
// from outside moved in below before the watcher reads them, many times:
// each file is added once, and its later rename is of a path added.
TEST_F(FileMonitorTest, AFileMovedIntoFoldersJustMadeIsAddedOnce) {
  constexpr int kTimes = 200;
  Watch();
  for (int i = 0; i < kTimes; ++i) {
    const std::string n = std::to_string(i);
    fs::create_directories(root / ("d" + n) / "a" / "b");
    Touch(outside / ("f" + n), n);
    fs::rename(outside / ("f" + n), root / ("d" + n) / "a" / "b" / "f.txt");
  }
  Events events = Settled();
  for (int i = 0; i < kTimes; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i)) / "a" / "b";
    fs::rename(folder / "f.txt", folder / "g.txt");
  }
  for (const std::string& event : Marker()) events.push_back(event);
  Events repeated, unknown;
  EXPECT_EQ(Differences(Replay(events, repeated, &unknown), Tree(root)), "");
  EXPECT_EQ(repeated, Events{});
  EXPECT_EQ(unknown, Events{});
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& event) {
                            return event.rfind("Add ", 0) == 0 &&
                                   event.find(kSep + std::string("f.txt #")) != std::string::npos;
                          }),
            kTimes);
}

// A folder moved out and back in at once, before its move out is known
// (its other half fails to come): the same folder, watched where it came
// back, and what is then done in it is reported there.
TEST_F(FileMonitorTest, AFolderMovedOutAndBackInAtOnceIsWatchedWhereItCameBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine never watches inside a folder moved into the tree, and names what "
                  "happens there by the path the folder had when it began to watch it";
#endif
  Watch();
  fs::create_directories(root / "sub");
  Events events = Marker();
  // Once with the folder watched before it moves, then made and moved at
  // once, before the watcher comes to it.
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    fs::create_directories(root / ("away" + n));
    Touch(outside / ("f" + n));
    fs::rename(outside / ("f" + n), root / ("away" + n) / "f.txt");
    if (i == 0)
      for (const std::string& event : Marker()) events.push_back(event);
    fs::rename(root / ("away" + n), outside / ("away" + n));
    fs::rename(outside / ("away" + n), root / ("back" + n));
    fs::create_directory(root / "sub" / ("x.new" + n));
    fs::rename(root / "sub" / ("x.new" + n), root / ("back" + n) / "x");
    Touch(root / ("back" + n) / "g.txt");
  }
  // The last move out is known once its other half fails to come.
  for (const std::string& event : Until("Delete " + P(root / "away19") + " #7"))
    events.push_back(event);
  for (const std::string& event : Marker()) events.push_back(event);
  Events repeated, unknown;
  EXPECT_EQ(Differences(Replay(events, repeated, &unknown), Tree(root)), "")
      << testing::PrintToString(events);
  EXPECT_TRUE(repeated.empty() && unknown.empty()) << testing::PrintToString(events);
}

TEST_F(FileMonitorTest, FoldersMadeAndWrittenAtOnceLoseNothing) {
  Watch();
  fs::create_directories(root / "a" / "b" / "c");
  Touch(root / "a" / "b" / "c" / "f.txt");
  // Found by the scan of its new folder, it is reported once its writing ends.
  Events events = Until("Add " + P(root / "a" / "b" / "c" / "f.txt") + " #7");
  for (const std::string& more : Marker()) events.push_back(more);
  std::sort(events.begin(), events.end());
  const std::string f = "Add " + P(root / "a" / "b" / "c" / "f.txt") + " #7";
  EXPECT_EQ(std::count(events.begin(), events.end(), f), 1) << testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "Modify " + P(root / "a" / "b" / "c" / "f.txt") + " #7"),
            0)
      << "created and written: one Add, not Add + Modify";
  for (const fs::path& folder : {root / "a", root / "a" / "b", root / "a" / "b" / "c"})
    EXPECT_EQ(std::count(events.begin(), events.end(), "Add " + P(folder) + " #7"), 1) << folder;
}

// A folder renamed before the watcher comes to its creation (or its move
// in) is gone from the path it was made at: it is watched and read where
// the rename took it, whichever order the notifications come in.
TEST_F(FileMonitorTest, FoldersRenamedAsSoonAsMadeOrMovedInAreWatched) {
  constexpr int kMade = 300, kMovedIn = 50;
  Watch();
  for (int i = 0; i < kMade; ++i) {
    fs::create_directory(root / ("tmp" + std::to_string(i)));
    fs::rename(root / ("tmp" + std::to_string(i)), root / ("final" + std::to_string(i)));
  }
  for (int i = 0; i < kMovedIn; ++i) {
    const fs::path made = outside / ("in" + std::to_string(i));
    fs::create_directories(made / "sub");
    Touch(made / "sub" / "f.txt");
    fs::rename(made, root / ("arrived" + std::to_string(i)));
    fs::rename(root / ("arrived" + std::to_string(i)), root / ("moved" + std::to_string(i)));
  }
  // What the moved-in folders hold is found by reading them, under the path
  // they arrived at or the one they were renamed to; a file found so is
  // reported once its writing has ended, which is waited for.
  const Events events = Settled();
  Events repeated;
  EXPECT_EQ(Differences(Replay(events, repeated), Tree(root)), "") << "the events against the disk";
  EXPECT_EQ(repeated, Events{});

#ifdef _WIN32
  // Wine itself does not watch inside most such folders (as inside a folder
  // moved in): the watcher is told nothing of what is made there later.
  GTEST_SKIP() << "under Wine what is made in them later is not told";
#endif
  // Each is watched: what is made in it now is reported.
  Events expected;
  for (int i = 0; i < kMade; ++i) {
    Touch(root / ("final" + std::to_string(i)) / "late.txt");
    expected.push_back("Add " + P(root / ("final" + std::to_string(i)) / "late.txt") + " #7");
  }
  for (int i = 0; i < kMovedIn; ++i) {
    Touch(root / ("moved" + std::to_string(i)) / "sub" / "late.txt");
    expected.push_back("Add " + P(root / ("moved" + std::to_string(i)) / "sub" / "late.txt") +
                       " #7");
  }
  const Events late = Marker();
  EXPECT_EQ(late.size(), expected.size());
  EXPECT_EQ(Differences(late, expected), "");
  EXPECT_FALSE(Logged("cannot")) << testing::PrintToString(logs);
}

// Only what is made, removed, moved or renamed is reported of a folder:
// setting its modification time, as touch -m does, and tar, cp -a and
// rsync -a do after filling it, is no operation.
TEST_F(FileMonitorTest, SettingAFoldersTimeIsNoOperation) {
  fs::create_directories(root / "old");
  Watch();
  SetModifiedAYearAgo(root / "old");

  // Unpacked: each folder made and filled, then its time set, the deepest first.
  const fs::path top = root / "unpacked", deep = top / "deep";
  fs::create_directories(deep);
  Touch(top / "a.txt");
  Touch(deep / "b.txt");
  SetModifiedAYearAgo(deep);
  SetModifiedAYearAgo(top);

  // A Modify would come once the folder had been quiet, as for a file.
  Events events = Settled();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"Add " + P(top) + " #7", "Add " + P(top / "a.txt") + " #7",
                            "Add " + P(deep) + " #7", "Add " + P(deep / "b.txt") + " #7"}));
}

TEST_F(FileMonitorTest, RenamingAFolderIsOnePairAndItsFilesFollow) {
  fs::create_directories(root / "docs");
  Touch(root / "papers.bak");  // sorts between the folder and what it holds
  Watch();
  fs::rename(root / "docs", root / "papers");
  const std::string d = P(root / "docs"), p = P(root / "papers");
  EXPECT_EQ(Marker(), RenamePair(d, p));
  Touch(root / "papers" / "x.txt");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "papers" / "x.txt") + " #7"});

  // A file being written when its folder is renamed is reported by its new path.
  std::ofstream held(root / "papers" / "held.txt");
  held << "begun" << std::flush;
  fs::rename(root / "papers", root / "letters");
  const std::string l = P(root / "letters");
  held << " and finished" << std::flush;
  held.close();
  Events expected = RenamePair(p, l);
  expected.push_back("Add " + P(root / "letters" / "held.txt") + " #7");
  EXPECT_EQ(Until(expected.back()), expected);

  // What is known of its files followed too: moved out, each is a delete.
  fs::rename(root / "letters", outside / "letters");
  EXPECT_EQ(Until("Delete " + l + " #7"),
            (Events{"Delete " + P(root / "letters" / "x.txt") + " #7",
                    "Delete " + P(root / "letters" / "held.txt") + " #7", "Delete " + l + " #7"}));

#ifndef _WIN32  // Windows renames no folder onto another
  // Renamed onto an empty folder, which it replaces: what is made in it is
  // reported by the path it has now.
  const std::string drafts = P(root / "drafts"), final = P(root / "final");
  fs::create_directories(root / "drafts");
  fs::create_directories(root / "final");
  EXPECT_EQ(Marker(), (Events{"Add " + drafts + " #7", "Add " + final + " #7"}));
  fs::rename(root / "drafts", root / "final");
  EXPECT_EQ(Marker(), RenamePair(drafts, final));
  Touch(root / "final" / "y.txt");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "final" / "y.txt") + " #7"});
#endif
}

TEST_F(FileMonitorTest, ARemovedRootIsWatchedAgainWhenItReturns) {
#ifdef _WIN32
  // Windows ends the watch of a removed folder with an error, which the
  // watcher handles; Wine keeps the folder, delete-pending, for as long as
  // the watcher holds it open, and says nothing.
  GTEST_SKIP() << "under Wine a removed root lives on while it is watched";
#endif
  Watch();
  fs::remove_all(root);
  {
    std::unique_lock lock(g_mutex);
    EXPECT_TRUE(g_arrived.wait_for(lock, 10s, [&] {
      return std::find(g_events.begin(), g_events.end(),
                       "Delete " + P(root / "zz-marker-1") + " #7") != g_events.end();
    }));
  }
  EXPECT_TRUE(WaitForLog("was removed"));
  fs::create_directories(root);
  Touch(root / "back.txt");
  std::unique_lock lock(g_mutex);
  EXPECT_TRUE(g_arrived.wait_for(lock, 10s, [&] {
    return std::find(g_events.begin(), g_events.end(), "Add " + P(root / "back.txt") + " #7") !=
           g_events.end();
  })) << testing::PrintToString(g_events);
}

TEST_F(FileMonitorTest, ARootMissingAtStartIsWatchedOnceItAppears) {
  const fs::path later = base / "Later";
  Watch({{LowerAscii(later.string()) + kSep + ".*", "", "", "7", "", ""},
         {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
  EXPECT_TRUE(Logged("watching for it to appear")) << testing::PrintToString(logs);
  fs::create_directories(later);
  Touch(later / "early.txt");  // before or after the watch takes hold
  EXPECT_EQ(Until("Add " + P(later / "early.txt") + " #7"),
            Events{"Add " + P(later / "early.txt") + " #7"});
  Touch(later / "late.txt");
  EXPECT_EQ(Until("Add " + P(later / "late.txt") + " #7"),
            Events{"Add " + P(later / "late.txt") + " #7"});
  EXPECT_EQ(Marker(), Events{}) << "each reported once";
}

// A root missing at the start that then comes whole, moved in with what it
// holds: each of its files and folders is added once, none deleted.
TEST_F(FileMonitorTest, ARootMissingAtStartAndMovedInWholeIsAddedOnce) {
  const fs::path later = base / "Later";
  Watch({{LowerAscii(later.string()) + kSep + ".*", "", "", "7", "", ""},
         {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
  fs::create_directories(outside / "whole" / "sub");
  Touch(outside / "whole" / "sub" / "f.txt", "f");
  Touch(outside / "whole" / "g.txt", "g");
  fs::rename(outside / "whole", later);
  ASSERT_TRUE(WaitForLog("watched folder " + LowerAscii(later.string()) + " is there"));
  Events events = Settled();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"Add " + P(later / "g.txt") + " #7", "Add " + P(later / "sub") + " #7",
                            "Add " + P(later / "sub" / "f.txt") + " #7"}));
}

// Moved away, a root is as good as moved out: what it held is deleted and
// what happens in it under its new name is none of the watcher's business;
// its path is watched again for a folder to come back.
TEST_F(FileMonitorTest, ARootMovedAwayIsMovedOutAndItsPathWatchedAgain) {
  fs::create_directories(root / "sub");
  Touch(root / "sub" / "known.txt");
  Watch();
  const fs::path away = base / "elsewhere";
  fs::rename(root, away);
#ifdef _WIN32
  // Windows tells nothing of a watched folder's own rename; the watcher
  // finds it at its next read or check (within 0.1 s).
  EXPECT_TRUE(WaitForLog("was moved away")) << testing::PrintToString(logs);
#endif
  Touch(away / "a.txt");
  fs::create_directories(away / "made");
  const std::string known = "Delete " + P(root / "sub" / "known.txt") + " #7";
  Events gone = Until(known);
  EXPECT_TRUE(WaitForLog("was moved away")) << testing::PrintToString(logs);
  fs::create_directories(root);
  Touch(root / "back.txt");
  for (const std::string& more : Until("Add " + P(root / "back.txt") + " #7")) gone.push_back(more);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone,
            (Events{"Add " + P(root / "back.txt") + " #7", "Delete " + P(root / "sub") + " #7",
                    known, "Delete " + P(root / "zz-marker-1") + " #7"}));
  EXPECT_EQ(Marker(), Events{}) << "nothing from the folder under its new name";
}

#ifdef _WIN32
// Windows: the check that a root is still at its path sees a parent
// renamed as well; the root is moved out as when it moves away itself.
TEST_F(FileMonitorTest, ARootWhoseParentIsRenamedIsMovedOutAndItsPathWatchedAgain) {
  root = base / "Parent" / "Watched";
  fs::create_directories(root);
  Touch(root / "known.txt");
  Watch();
  fs::rename(base / "Parent", base / "Renamed");
  const std::string known = "Delete " + P(root / "known.txt") + " #7";
  Events gone = Until(known);
  EXPECT_TRUE(WaitForLog("was moved away")) << testing::PrintToString(logs);
  Touch(base / "Renamed" / "Watched" / "later.txt");
  fs::create_directories(root);
  Touch(root / "back.txt");
  for (const std::string& more : Until("Add " + P(root / "back.txt") + " #7")) gone.push_back(more);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Events{"Add " + P(root / "back.txt") + " #7", known,
                          "Delete " + P(root / "zz-marker-1") + " #7"}));
}
#endif

#ifdef _WIN32
// A rule for a whole drive ("q:\*") watches the drive's root, "Q:\": what
// happens right in it is placed there, not read again.
TEST_F(FileMonitorTest, ARuleForAWholeDriveWatchesItsRoot) {
  std::string drive;
  if (const std::string why = testing_support::MapDrive(outside, drive); !why.empty())
    GTEST_SKIP() << why;
  struct Unmap {
    ~Unmap() {
      monitor->StopAndWait();
      testing_support::UnmapDrive(drive, target);
    }
    std::unique_ptr<FileMonitor>& monitor;
    const std::string& drive;
    const fs::path& target;
  } unmap{monitor, drive, outside};
  Watch({{LowerAscii(drive) + "\\.*", "", "", "3", "", ""},
         {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
  Touch(outside / "a.txt");
  fs::create_directories(outside / "d");
  Touch(outside / "d" / "b.txt");
  const std::string b = "Add " + drive + "\\d\\b.txt #3";
  Events events = Until(b);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"Add " + drive + "\\a.txt #3", "Add " + drive + "\\d #3", b}));
  // Once more, now that it is watched (under Wine the first look at a
  // folder reached through a second drive may give another volume serial,
  // and the root is then armed again).
  Touch(outside / "c.txt");
  const std::string c = "Add " + drive + "\\c.txt #3";
  EXPECT_EQ(Until(c), Events{c});
  EXPECT_FALSE(Logged("rescanning")) << testing::PrintToString(logs);
}
#endif

// A rule's folder reached through links: the links of its own path are
// followed once, when it is armed; the reports spell paths as the rule does.
TEST_F(FileMonitorTest, ARootReachedThroughALinkIsWatchedAndReportedAsTheRuleSpellsIt) {
  fs::create_directories(outside / "Real" / "Data" / "sub");
  for (const auto& [target, link] :
       {std::pair{outside / "Real", base / "ToReal"},            // a link above the root
        std::pair{outside / "Real" / "Data", base / "ToData"}})  // the root itself
    if (const std::string why = Link(target, link); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    fs::path spelled;
  };
  for (const Case& c : {Case{base / "ToReal" / "Data"}, Case{base / "ToData"}}) {
    SCOPED_TRACE(c.spelled);
    logs.clear();
    Watch({{LowerAscii(c.spelled.string()) + kSep + ".*", "", "", "7", "", ""},
           {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
    EXPECT_FALSE(Logged("does not exist")) << testing::PrintToString(logs);
    Touch(outside / "Real" / "Data" / "sub" / "a.txt");
    const std::string a = "Add " + P(c.spelled / "sub" / "a.txt") + " #7";
    EXPECT_EQ(Until(a), Events{a});
    fs::remove(outside / "Real" / "Data" / "sub" / "a.txt");
    const std::string d = "Delete " + P(c.spelled / "sub" / "a.txt") + " #7";
    EXPECT_EQ(Until(d), Events{d});
    monitor->StopAndWait();
  }
}

// Waiting for an absent root costs a watch of its nearest existing folder;
// it is armed however it comes: made with its parents, moved in whole, or
// made where the folder it waited in was moved away from.
TEST_F(FileMonitorTest, AnAbsentRootIsWatchedHoweverItAppears) {
  const fs::path later = base / "Later" / "Deep";
  struct Case {
    const char* how;
    std::function<void()> appear;
    std::function<void()> before = nullptr;  // the folders there at the start
  };
  const Case cases[] = {
      {"made with its parents",
       [&] {
         fs::create_directories(later);
         Touch(later / "early.txt");
       }},
      {"moved in with what it holds",
       [&] {
         fs::create_directories(outside / "prepared" / "Deep");
         Touch(outside / "prepared" / "Deep" / "early.txt");
         fs::rename(outside / "prepared", base / "Later");
       }},
      {"made after the folder it waited in was moved away",
       [&] {
         fs::rename(base / "Later", outside / "moved");
         fs::create_directories(later);
         Touch(later / "early.txt");
       },
       [&] { fs::create_directories(base / "Later"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    logs.clear();
    if (c.before) c.before();
    Watch({{LowerAscii(later.string()) + kSep + ".*", "", "", "7", "", ""},
           {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
    EXPECT_TRUE(Logged("watching for it to appear")) << testing::PrintToString(logs);
    c.appear();
    const std::string early = "Add " + P(later / "early.txt") + " #7";
    EXPECT_EQ(Until(early), Events{early});
    Touch(later / "late.txt");
    const std::string late = "Add " + P(later / "late.txt") + " #7";
    EXPECT_EQ(Until(late), Events{late});
    EXPECT_EQ(monitor->State().rootsAbsent, 0u);
    monitor->StopAndWait();
    fs::remove_all(base / "Later");
  }
}

// An absent root whose folders keep appearing just before each of the
// watcher's waits holds (a deep mkdir -p racing it) is still watched once it
// is all there: the watcher never ends up waiting for a name that exists.
TEST_F(FileMonitorTest, AnAbsentRootThatAppearsAsItIsAwaitedIsWatched) {
  const fs::path deep = base / "Grows" / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(base / "Grows");
  beforeAwait = [deep](const std::string& folder) {
    // The next folder of the root appears before the wait in `folder` holds.
    const std::string rest =
        deep.string().substr(std::min(folder.size() + 1, deep.string().size()));
    if (!rest.empty()) fs::create_directory(fs::path(folder) / rest.substr(0, rest.find(kSep)));
  };
  Watch({{LowerAscii(deep.string()) + kSep + ".*", "", "", "7", "", ""},
         {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
  fs::create_directories(deep);  // what the race had not made yet
  Touch(deep / "late.txt");
  const std::string late = "Add " + P(deep / "late.txt") + " #7";
  EXPECT_EQ(Until(late), Events{late}) << testing::PrintToString(logs);
  EXPECT_EQ(monitor->State().rootsAbsent, 0u);
}

void Ignore(FileMonRecord*) {}

// Folders made where watched ones were removed are watched as well, while
// another watcher runs throughout. Wine's server keeps its records of the
// folders two levels and more below a watched folder once that watch ends,
// while any other watch lasts, and never watches a new folder given one of
// their inode numbers again: under Wine the tests' temporary folder is on a
// tmpfs, which never gives an inode number out twice (cmake/wine-prefix.sh).
TEST_F(FileMonitorTest, FoldersMadeWhereWatchedOnesWereRemovedAreWatched) {
  fs::create_directories(outside / "other");
  std::list<FileMonRecord> otherRules{
      {LowerAscii((outside / "other").string()) + kSep + ".*", "", "", "7", "", ""}};
  FileMonConfig otherConfig{2, &otherRules};
  const auto other = FileMonitor::Create({});
  ASSERT_EQ(other->Start(Ignore, &otherConfig), 0);
  constexpr int kFolders = 10;
  const auto deep = [&](int i) { return root / ("d" + std::to_string(i)) / "g" / "h"; };
  for (int i = 0; i < kFolders; ++i) fs::create_directories(deep(i));
  Watch();  // reads, and so opens, every folder
  monitor->StopAndWait();
  for (int i = 0; i < kFolders; ++i) fs::remove_all(root / ("d" + std::to_string(i)));

  for (int i = 0; i < kFolders; ++i) fs::create_directories(deep(i));
  Watch();
  Events expected;
  for (int i = 0; i < kFolders; ++i) {
    Touch(deep(i) / "f.txt");
    expected.push_back("Add " + P(deep(i) / "f.txt") + " #7");
  }
  Events events = Marker();
  std::sort(events.begin(), events.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(events, expected);
  other->StopAndWait();
}

// More roots than one Windows wait can hold (64 handles): each is watched.
TEST_F(FileMonitorTest, ManyRootsAreAllWatched) {
  std::list<FileMonRecord> rules{{LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}};
  for (int i = 0; i < 70; ++i) {
    fs::create_directories(base / ("r" + std::to_string(i)));
    rules.push_back({LowerAscii((base / ("r" + std::to_string(i))).string()) + kSep + ".*", "", "",
                     "7", "", ""});
  }
  Watch(rules);
  for (const int i : {0, 69}) {
    const fs::path file = base / ("r" + std::to_string(i)) / "x.txt";
    Touch(file);
    EXPECT_EQ(Until("Add " + P(file) + " #7"), Events{"Add " + P(file) + " #7"});
  }
}

#ifndef _WIN32
// At the limit of watches: one line with the count and the setting to
// raise, the count in the state, and the folders watched once watches are
// freed (here by removing folders).
TEST_F(FileMonitorTest, AtTheWatchLimitTheFoldersLeftOutAreCountedAndTriedAgain) {
  for (int i = 0; i < 10; ++i) fs::create_directories(root / ("f" + std::to_string(i)) / "inner");
  watchLimit = 12;  // the root and 11 of its 20 folders
  Watch();
  EXPECT_EQ(LoggedCount("limit of inotify watches"), 1u) << testing::PrintToString(logs);
  EXPECT_TRUE(Logged("9 folders are not watched")) << testing::PrintToString(logs);
  EXPECT_TRUE(Logged("sysctl fs.inotify.max_user_watches=")) << testing::PrintToString(logs);
  FileMonitorState state = monitor->State();
  EXPECT_EQ(state.foldersWatched, 12u);
  EXPECT_EQ(state.foldersNotWatched, 9u);
  for (int i = 0; i < 5; ++i) fs::remove_all(root / ("f" + std::to_string(i)));
  EXPECT_TRUE(WaitForLog("all folders are watched again")) << testing::PrintToString(logs);
  EXPECT_TRUE(WaitForCounts(11, 0));
  Marker();
  for (int i = 5; i < 10; ++i) Touch(root / ("f" + std::to_string(i)) / "inner" / "x.txt");
  Events events = Marker();
  std::sort(events.begin(), events.end());
  Events expected;
  for (int i = 5; i < 10; ++i)
    expected.push_back("Add " + P(root / ("f" + std::to_string(i)) / "inner" / "x.txt") + " #7");
  EXPECT_EQ(events, expected) << "every folder is watched again";
}

// At the limit of watches, an absent rule folder cannot be waited for: said
// once, with the limit named, not again at each retry (with many such
// rules, lines without end).
TEST_F(FileMonitorTest, AtTheWatchLimitAnAbsentRootThatCannotBeWaitedForIsSaidOnce) {
  watchLimit = 1;                                                         // the root's
  const std::string absent = LowerAscii((base / "Yet-absent").string());  // armed after root
  Watch({{LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""},
         {absent + kSep + ".*", "", "", "7", "", ""}});
  Settled();  // a tick has passed, and with it the first retry
  EXPECT_EQ(LoggedCount("for " + absent + " to appear: the limit of inotify watches is reached"),
            1u)
      << testing::PrintToString(logs);
  EXPECT_EQ(LoggedCount(absent + " does not exist"), 1u) << testing::PrintToString(logs);
  EXPECT_EQ(monitor->State().rootsAbsent, 1u);
}

// Pseudo file systems hold the kernel's state, not files: never watched,
// and said so once.
TEST_F(FileMonitorTest, PseudoFileSystemsAreNeverWatched) {
  Watch({{"/proc/.*", "", "", "7", "", ""},
         {"/sys/kernel/.*", "", "", "7", "", ""},
         {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}});
  EXPECT_EQ(LoggedCount("pseudo file system"), 1u) << testing::PrintToString(logs);
  EXPECT_TRUE(Logged("/proc (proc)")) << testing::PrintToString(logs);
  EXPECT_TRUE(Logged("/sys/kernel (sysfs)")) << testing::PrintToString(logs);
  EXPECT_EQ(monitor->State().foldersWatched, 1u) << "only the temporary root";
}

// Out of file descriptors: each failure is named by the system's error,
// and a watcher that could not be stopped does not start. Run in a child
// whose descriptors are limited to those it holds and `spare` more.
TEST_F(FileMonitorTest, WithoutFileDescriptorsTheErrorIsNamed) {
#ifdef FOMON_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime fails at a descriptor limit";
#endif
  struct Case {
    int spare;  // descriptors left: 1 for inotify alone, 2 with the stop event
    int32_t started;
    const char* logged;
  };
  for (const Case& c :
       {Case{0, -1, "cannot start watching: Too many open files"},
        Case{1, -1, "stop event: Too many open files"}, Case{2, 0, "Too many open files"}}) {
    SCOPED_TRACE(c.spare);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int lowest = dup(0);  // every descriptor below it is taken
      close(lowest);
      const rlimit limit{static_cast<rlim_t>(lowest + c.spare),
                         static_cast<rlim_t>(lowest + c.spare)};
      setrlimit(RLIMIT_NOFILE, &limit);
      FileMonitorOptions options;
      std::vector<std::string> lines;
      options.log = [&](const std::string& line) { lines.push_back(line); };
      options.watcher = FileMonitorOptions::Watcher::kInotify;  // the descriptors it takes
      auto watcher = FileMonitor::Create(options);
      std::list<FileMonRecord> watched{
          {LowerAscii(root.string()) + kSep + ".*", "", "", "7", "", ""}};
      FileMonConfig with{2, &watched};
      const int32_t started = watcher->Start(Collect, &with);
      watcher->StopAndWait();
      bool named = false, missing = false;
      for (const std::string& line : lines) {
        named |= line.find(c.logged) != std::string::npos;
        missing |= line.find("does not exist") != std::string::npos;
      }
      const bool failure = c.started != 0 &&
                           watcher->StartFailure().find("Too many open files") == std::string::npos;
      _exit(started == c.started && named && !missing && !failure ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the start, its log or its failure were wrong";
  }
}
#endif

TEST_F(FileMonitorTest, SymbolicLinksAreNotFollowed) {
#ifdef _WIN32
  // Seen when run beside other tests: Wine then now and then tells nothing
  // at all of a folder made in a folder that holds a link back up.
  if (testing_support::UnderWine())
    GTEST_SKIP() << "under load Wine tells nothing of what happens beside a link loop";
#endif
  fs::create_directories(root / "loop");
  // A loop if followed.
  if (const std::string why = Link(root, root / "loop" / "up"); !why.empty()) GTEST_SKIP() << why;
  Watch();
  fs::create_directories(root / "loop" / "more");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "loop" / "more") + " #7"});
}

// The agent's own files are known by what they are: however their paths are
// given (through a link, relative), after a rotation in the tree (the moved
// file still written, a new one at the old name) and moved in from outside.
TEST_F(FileMonitorTest, TheAgentsOwnFilesAreKnownByWhatTheyAreNotHowTheyAreSpelled) {
  if (const std::string why = Link(root, base / "ToRoot"); !why.empty()) GTEST_SKIP() << why;
  const fs::path viaLink = base / "ToRoot" / "own.jsonl";
  Touch(root / "own.jsonl");
  Touch(outside / "own.log");
  fs::path relative = fs::relative(root / "store.db");
  if (relative.empty()) relative = root / "store.db";  // on another drive
  excluded = {viaLink.string(), relative.string(), P(outside / "own.log")};
  Watch();
  Touch(root / "own.jsonl", "more");
  Touch(root / "store.db");
  Touch(root / "store.db-wal");
  EXPECT_EQ(Marker(), Events{});
  fs::rename(root / "own.jsonl", root / "own.jsonl.1");
  Touch(root / "own.jsonl.1", "still written");
  Touch(root / "own.jsonl", "reopened");
  fs::rename(outside / "own.log", root / "own.log.1");
  Touch(root / "own.log.1", "written");
  EXPECT_EQ(Marker(), Events{});
  Touch(root / "other.txt");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "other.txt") + " #7"});
  // Deleted (as logrotate ends its last rotation), an own file under a
  // name of its own leaves that name, and the file's identity, to others.
  fs::rename(root / "own.jsonl.1", root / "notes.txt");
  fs::remove(root / "notes.txt");
  fs::remove(root / "own.log.1");
  EXPECT_EQ(Marker(), Events{});
  Touch(root / "notes.txt", "a new file of the user's");
  Touch(root / "own.log.1", "another");
  Events made = Marker();
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (Events{"Add " + P(root / "notes.txt") + " #7",
                          "Add " + P(root / "own.log.1") + " #7"}));
}

// A new name for an output (a hard link made in the trees) is one more
// name of the agent's file, whose Add waits for its writing to end.
TEST_F(FileMonitorTest, AHardLinkToAnOwnFileIsTheAgents) {
  Touch(outside / "own.log");
  excluded = {P(outside / "own.log")};
  Watch();
  std::error_code failed;
  fs::create_hard_link(outside / "own.log", root / "linked.log", failed);
  if (failed) GTEST_SKIP() << "no hard link here: " << failed.message();
  EXPECT_EQ(Settled(), Events{});
}

TEST_F(FileMonitorTest, OperateAndRanksAndExclusionsChooseWhatIsReported) {
  excluded = {P(root / "agent.db")};
  excludePatterns = {std::string("*") + kSep + "Build" + kSep + "*", "*.TMP"};
  fs::create_directories(root / "build");
  Touch(root / "build" / "out.o");
  Touch(root / "notes.tmp");
  const std::string r = LowerAscii(root.string());
  Watch({{r + kSep + ".*\\.log", "", "D", "1", "", ""}, {r + kSep + ".*", "", "A,E", "7", "", ""}});
  Touch(root / "x.log");     // the .log rule does not admit Add; the second rule does
  Touch(root / "agent.db");  // the agent's own store
  Touch(root / "agent.db-wal");
  Touch(root / "build" / "out.o");  // the configured exclusions, without case
  fs::remove(root / "notes.tmp");
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "x.log") + " #7"});
  fs::remove(root / "x.log");
  EXPECT_EQ(Marker(), Events{"Delete " + P(root / "x.log") + " #1"});
}

#ifdef _WIN32
// This test program keeps the system's code page (1252 under Wine): a name
// it cannot hold is logged, never reported under a wrong path.
TEST_F(FileMonitorTest, ANameTheCodePageCannotHoldIsLoggedNotReported) {
  ASSERT_NE(GetACP(), 65001u) << "the test needs a code page without Chinese";
  Watch();
  Touch(root / u8"报告.txt");
  EXPECT_TRUE(WaitForLog("cannot be written in the system's code page"));
  EXPECT_EQ(Marker(), Events{});
}
#endif

#ifdef _WIN32
// Windows ignores case beyond A to Z, and so do its rules: one written
// "\xE4rger" (code page 1252, as the policy passes it) watches "Ärger".
TEST_F(FileMonitorTest, RulesMatchWithoutCaseAsWindowsDoes) {
  ASSERT_EQ(GetACP(), 1252u) << "the rule is written in code page 1252";
  excludePatterns = {reinterpret_cast<const char*>(u8"*\\ÜBERSICHT.*")};
  fs::create_directories(root / u8"Ärger");
  Touch(root / "other.txt");
  Touch(root / u8"Ärger" / u8"übersicht.tmp");
  Touch(root / u8"Ärger" / "x.txt");
  const std::string lower = LowerAscii(root.string());
  Watch(
      {{lower + "\\\xE4rger\\.*", "", "", "3", "", ""}, {lower + "\\zz-.*", "", "", "7", "", ""}});
  // Removals are reported in the order they happen.
  fs::remove(root / "other.txt");                    // no rule for it
  fs::remove(root / u8"Ärger" / u8"übersicht.tmp");  // excluded, without case
  fs::remove(root / u8"Ärger" / "x.txt");
  const std::string removed = "Delete " + root.string() + "\\\xC4rger\\x.txt #3";
  EXPECT_EQ(Until(removed), Events{removed});
}
#endif

#ifdef _WIN32
// A program moving a folder holds it open for deletion, sharing only reading
// and writing. The folder is read while that handle is still open.
TEST_F(FileMonitorTest, AFolderMovedInIsReadWhileItsMoverHoldsIt) {
  fs::create_directories(outside / "held");
  Touch(outside / "held" / "f.txt");
  Watch();
  const HANDLE held = CreateFileW((outside / "held").c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::wstring to = (root / "held").wstring();
  std::vector<char> rename(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  ASSERT_TRUE(
      SetFileInformationByHandle(held, FileRenameInfo, info, static_cast<DWORD>(rename.size())));
  const std::string file = "Add " + P(root / "held" / "f.txt") + " #7";
  const Events events = Until(file);
  CloseHandle(held);
  EXPECT_EQ(events, (Events{"Add " + P(root / "held") + " #7", file}));
}
#endif

#if defined(FOMON_HAVE_DIGEST)
// With hashes asked for, an added or modified file's report carries the
// hash of its content, in the order the operations came; a folder, a
// rename and a file over the limit carry none, and say why where one was due.
TEST_F(FileMonitorTest, AddedAndModifiedFilesCarryTheHashOfTheirContent) {
  hashLimit = 1000;
  Watch();
  const struct {
    const char* what;
    std::function<void()> change;
    Events expected;
  } steps[] = {
      {"made",
       [&] { Touch(root / "a.txt", "abc"); },
       {"Add " + P(root / "a.txt") + " #7 sha256=ba7816bf"}},
      {"written",
       [&] { Touch(root / "a.txt", "abcd"); },
       {"Modify " + P(root / "a.txt") + " #7 sha256=88d4266f"}},
      {"a folder", [&] { fs::create_directory(root / "sub"); }, {"Add " + P(root / "sub") + " #7"}},
      {"over the limit",
       [&] { Touch(root / "big.bin", std::string(2000, 'x')); },
       {"Add " + P(root / "big.bin") + " #7 (too large)"}},
      {"renamed", [&] { fs::rename(root / "a.txt", root / "b.txt"); },
       RenamePair(P(root / "a.txt"), P(root / "b.txt"))},
      {"gone before it is hashed",
       [&] {
         Touch(root / "c.txt", "c");
         fs::remove(root / "c.txt");
       },
       {"Add " + P(root / "c.txt") + " #7 (gone)", "Delete " + P(root / "c.txt") + " #7"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(Marker(), step.expected);
  }
}
#endif

#ifdef __linux__
// A file whose content is that of one read just before is its copy: read
// by its writer (fanotify), or opened in the trees (inotify, which names
// no process). The source is the event's extra1. A program copies: the
// agent's own reads are no source.
TEST_F(FileMonitorTest, AFileCopiedInTheTreesIsACopyOfItsSource) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += std::to_string(i);
  Touch(root / "src.bin", content);
  Watch();
  ASSERT_TRUE(
      testing_support::RunInFolder({"/bin/sh", "-c", "cat src.bin > copy.bin"}, root).succeeded);
  EXPECT_EQ(Marker(), Events{"Copy " + P(root / "copy.bin") + " <" + P(root / "src.bin") + "> #7"});
  Touch(root / "other.bin", content + "x");  // a larger file is no copy of it
  EXPECT_EQ(Marker(), Events{"Add " + P(root / "other.bin") + " #7"});
}

#if defined(FOMON_HAVE_DIGEST)
// The agent's own reading of a file (its hash, a comparison) is no program
// taking it up: a file written anew just after with the same content is
// no copy of it.
TEST_F(FileMonitorTest, TheAgentsOwnReadingsAreNoSourceOfCopies) {
  hashLimit = 1 << 20;
  const std::string content(4096, 'q');
  Watch();
  // The one event, its hash left out.
  const auto only = [&](const Events& events) {
    EXPECT_EQ(events.size(), 1u) << testing::PrintToString(events);
    return events.empty() ? "none" : events.front().substr(0, events.front().find(" sha256="));
  };
  Touch(root / "a.bin", content);
  EXPECT_EQ(only(Marker()), "Add " + P(root / "a.bin") + " #7");
  Touch(root / "b.bin", content);
  EXPECT_EQ(only(Marker()), "Add " + P(root / "b.bin") + " #7");
}
#endif

// The table of copy methods holds for sources in the trees, told by who
// read them where fanotify names readers, by a source held open as the
// copy's writing began where inotify is alone; a source outside the trees
// is not heard of by default. inotify alone takes a file whose writing it
// did not see (found by the read of a new folder, as cp -r's mostly are)
// for an Add: another program may have written it. A rule that wants no
// copies has the watcher hear of no openings.
TEST_F(FileMonitorTest, TheCopyMethodsAreToldInTheTrees) {
  const auto methods = testing_support::CopyMethods(root, outside);
  fs::copy_file(root / "src.bin", outside / "same.bin");
  testing_support::ReadGate reads;
  beforeRead = [&] { reads.BeforeRead(); };
  Watch();
  // The report of the file a method made, once it has come: the files of
  // cp -r are found by the read of their new folder, and reported once quiet.
  const auto reportOf = [&](const fs::path& made) {
    std::string found = "no report";
    const auto of = [&](const std::string& event) {
      return event.rfind("Add " + P(made) + " ", 0) == 0 ||
             event.rfind("Copy " + P(made) + " ", 0) == 0;
    };
    std::unique_lock lock(g_mutex);
    g_arrived.wait_for(lock, 10s, [&] {
      const auto it = std::find_if(g_events.begin(), g_events.end(), of);
      if (it != g_events.end()) found = *it;
      return it != g_events.end();
    });
    return found;
  };
  for (const testing_support::CopyMethod& c : methods) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testing_support::RunInFolder(c.argv, root).succeeded);
    const bool seen = !c.copied.empty() && !Under(c.copied, outside);
    const std::string copy = "Copy " + P(root / c.made) + " <" + c.copied + "> #7",
                      add = "Add " + P(root / c.made) + " #7", report = reportOf(root / c.made);
    if (seen && !ActorsJoined() && std::string(c.what).rfind("cp -r", 0) == 0)
      EXPECT_TRUE(report == copy || report == add) << report;  // whether its writing was seen
    else
      EXPECT_EQ(report, seen ? copy : add);
  }
  // cp -r while the watcher lags: the files are found by the read of their
  // new folder, with no event of their own: copies of what the folder's
  // maker read, where that is told; else Adds.
  ASSERT_TRUE(reads.Hold(root / "wake"));
  ASSERT_TRUE(testing_support::RunInFolder({"/usr/bin/cp", "-r", "tree", "held"}, root).succeeded);
  reads.Open();
  for (const char* name : {"one.bin", "two.bin"})
    EXPECT_EQ(reportOf(root / "held" / name),
              ActorsJoined()
                  ? "Copy " + P(root / "held" / name) + " <" + P(root / "tree" / name) + "> #7"
                  : "Add " + P(root / "held" / name) + " #7");
  // A file written anew with the content of one read just before, by a
  // program that no longer holds it, is no copy.
  ASSERT_TRUE(testing_support::RunInFolder(
                  {"/bin/sh", "-c",
                   "cat src.bin > /dev/null; cat " + P(outside / "same.bin") + " > anew.bin"},
                  root)
                  .succeeded);
  EXPECT_EQ(reportOf(root / "anew.bin"), "Add " + P(root / "anew.bin") + " #7");
  monitor->StopAndWait();
  Watch({{LowerAscii(root.string()) + kSep + ".*", "", "A,E,D,R", "7", "", ""}});
  ASSERT_TRUE(
      testing_support::RunInFolder({"/usr/bin/cp", P(root / "src.bin"), "c9"}, root).succeeded);
  EXPECT_EQ(reportOf(root / "c9"), "Add " + P(root / "c9") + " #7");
}
#endif

#if defined(_WIN32) && defined(FOMON_HAVE_DIGEST)
// CopyFile gives a copy its source's last-write time: a new file with the
// size, last-write time and content of a file in the trees is its copy,
// named with its source. Anything else new is an Add.
TEST_F(FileMonitorTest, AFileCopiedByTheSystemIsACopyOfItsSource) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += std::to_string(i);
  const fs::path source = root / "src.bin", tiny = root / "tiny.txt", away = outside / "away.bin";
  fs::create_directories(root / "sub");
  Touch(source, content);
  Touch(tiny, "ab");
  Touch(away, content);
  // Copies of files written just now would keep times of just now too.
  for (const fs::path& path : {source, tiny, away}) SetModifiedAYearAgo(path);
  Watch();
  const auto copy = [](const fs::path& from, const fs::path& to) {
    EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), TRUE)) << GetLastError();
  };
  // Another content under the source's size and last-write time.
  const auto forge = [&](const fs::path& to) {
    std::string other = content;
    other[0] = 'x';
    Touch(to, other);
    FILETIME written{};
    const HANDLE from = CreateFileW(source.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    const HANDLE onto = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(GetFileTime(from, nullptr, nullptr, &written));
    EXPECT_TRUE(SetFileTime(onto, nullptr, nullptr, &written));
    CloseHandle(from);
    CloseHandle(onto);
  };
  const struct {
    const char* what;
    fs::path made;
    std::function<void(const fs::path&)> make;
    bool copied;  // of the source
  } cases[] = {
      {"CopyFile in its folder", root / "copy.bin", [&](const fs::path& to) { copy(source, to); },
       true},
      {"CopyFile into a folder below", root / "sub" / "copy.bin",
       [&](const fs::path& to) { copy(source, to); }, true},
      {"CopyFileEx", root / "copy-ex.bin",
       [&](const fs::path& to) {
         EXPECT_TRUE(CopyFileExW(source.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0));
       },
       true},
      {"the same content written anew", root / "written.bin",
       [&](const fs::path& to) { Touch(to, content); }, false},
      {"a copy written to before it was reported", root / "edited.bin",
       [&](const fs::path& to) {
         copy(source, to);
         std::ofstream(to, std::ios::binary | std::ios::app) << "x";
       },
       false},
      {"another content under the same size and time", root / "forged.bin", forge, false},
      {"CopyFile from outside the trees", root / "away.bin",
       [&](const fs::path& to) { copy(away, to); }, false},
      {"a tiny file's copy", root / "tiny2.txt", [&](const fs::path& to) { copy(tiny, to); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(c.made);
    EXPECT_EQ(Marker(), Events{c.copied ? "Copy " + P(c.made) + " <" + P(source) + "> #7"
                                        : "Add " + P(c.made) + " #7"});
  }
}
#endif

#ifdef __linux__
// One process creates a file and appends to it at once, closing it each
// time, many times over: each file is added, then modified; the kernel
// folds nothing of it away.
TEST_F(FileMonitorTest, AFileCreatedAndAppendedAtOnceIsAddedThenModified) {
  constexpr int kTimes = 1000;
  Watch();
  ASSERT_TRUE(
      testing_support::RunInFolder({"/bin/sh", "-c",
                                    "i=0; while [ $i -lt " + std::to_string(kTimes) +
                                        " ]; do echo a > f$i; echo b >> f$i; i=$((i+1)); done"},
                                   root)
          .succeeded);
  const Events events = Marker();
  for (const char* operation : {"Add ", "Modify "})
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [&](const std::string& event) { return event.rfind(operation, 0) == 0; }),
        kTimes)
        << operation;
  EXPECT_EQ(events.size(), 2u * kTimes);
}

// The first read of a large tree is no flood: the watcher's own reading of
// each folder tells the kernel nothing that fills its queue, and nothing
// is rescanned; the files opened later are heard of (copies are told).
TEST_F(FileMonitorTest, TheFirstReadOfALargeTreeOverflowsNothing) {
  constexpr int kTop = 100, kBelow = 100;  // 10,000 folders: 20,000 openings
  for (int i = 0; i < kTop; ++i)
    for (int j = 0; j < kBelow; ++j)
      fs::create_directories(root / std::to_string(i) / std::to_string(j));
  std::string content;
  for (int i = 0; i < 1000; ++i) content += std::to_string(i);
  Touch(root / "0" / "0" / "src.bin", content);
  Watch();
  EXPECT_FALSE(Logged("dropped")) << testing::PrintToString(logs);
  ASSERT_TRUE(
      testing_support::RunInFolder({"/bin/sh", "-c", "cat src.bin > copy.bin"}, root / "0" / "0")
          .succeeded);
  EXPECT_EQ(Marker(), Events{"Copy " + P(root / "0" / "0" / "copy.bin") + " <" +
                             P(root / "0" / "0" / "src.bin") + "> #7"});
}

// Folders whose paths are longer than the system takes (4096 bytes) cannot
// be watched: each is said with the system's reason and counted, never
// passed over in silence; what is made above them is reported.
TEST_F(FileMonitorTest, FoldersPastTheLongestPathAreSaidNotPassedOver) {
  const std::string name(200, 'l');
  // Made one below the other through descriptors: no path this long opens.
  const auto deepen = [&](const fs::path& top, int levels) {
    int at = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    for (int i = 0; i < levels; ++i) {
      ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0) << std::strerror(errno);
      const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(at);
      ASSERT_GE(at = next, 0);
    }
    close(at);
  };
  deepen(root, 25);  // past 4096 bytes at its 21st folder
  Watch();
  EXPECT_TRUE(Logged("File name too long")) << testing::PrintToString(logs);
  fs::create_directories(root / "later");
  deepen(root / "later", 25);
  Touch(root / "after.txt");
  Events events = Marker();
  EXPECT_NE(std::find(events.begin(), events.end(), "Add " + P(root / "after.txt") + " #7"),
            events.end());
  EXPECT_GE(LoggedCount("File name too long"), 2u) << testing::PrintToString(logs);
}
#endif

TEST_F(FileMonitorTest, StopEndsDeliveryAndStartWorksAgain) {
  Watch();
  monitor->Control(2);
  Touch(root / "after-stop.txt");
  monitor->Start(Collect, &config);
  EXPECT_EQ(Marker(), Events{}) << "nothing from while it was stopped";
}

// The record of the trees across runs.
class FileMonitorRecordTest : public FileMonitorTest {
 protected:
  void SetUp() override {
    FileMonitorTest::SetUp();
    stateFolder = P(base / "state");
  }
  // Whether the file system here tells a file from one made later under
  // its freed number: Linux by the birth time, Windows by the file id,
  // which counts its number's reuses. Without it a replaced file is a
  // modification, and a renamed folder is deleted and added again.
  bool TellsIdentities() const {
#ifdef __linux__
    struct statx info {};
    return statx(AT_FDCWD, root.c_str(), 0, STATX_BTIME, &info) == 0 &&
           (info.stx_mask & STATX_BTIME);
#else
    return true;
#endif
  }
  // Starts watching; the events the start found, the marker files' own left out.
  Events Start() {
    Events events = Watch();
    std::erase_if(events,
                  [](const std::string& e) { return e.find("zz-marker-") != std::string::npos; });
    return events;
  }
};

// Stopped, a change of each kind, started again: each is reported once, as
// the operation it was, marked as found at start.
TEST_F(FileMonitorRecordTest, WhatChangedWhileStoppedIsReportedAtStart) {
  const bool identities = TellsIdentities();
  const std::string found = " [start]";
  const auto at = [&](const char* name) { return P(root / name); };
  const auto pair = [&](const char* from, const char* to) {
    return Events{"Rename " + at(from) + " <" + at(to) + "> #7" + found,
                  "Rename " + at(to) + " <" + at(from) + "> #7" + found};
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    Events expected;
    bool needsIdentities = false;
  };
  const fs::path a = root / "a.txt", sub = root / "sub";
  const Case cases[] = {
      {"nothing", [] {}, {}},
      {"a file added", [&] { Touch(root / "new.txt"); }, {"Add " + at("new.txt") + " #7" + found}},
      {"a file deleted", [&] { fs::remove(a); }, {"Delete " + at("a.txt") + " #7" + found}},
      {"a file written to the same size, its time set back",
       [&] {
         const auto time = fs::last_write_time(a);
         Touch(a, "bbb");
         fs::last_write_time(a, time);
       },
       {"Modify " + at("a.txt") + " #7" + found}},
      {"a file renamed", [&] { fs::rename(a, root / "b.txt"); }, pair("a.txt", "b.txt"), true},
      {"a folder renamed", [&] { fs::rename(sub, root / "moved"); }, pair("sub", "moved"), true},
      {"a file moved out",
       [&] { fs::rename(sub / "f.txt", outside / "f.txt"); },
       {"Delete " + P(sub / "f.txt") + " #7" + found}},
      {"a file moved in",
       [&] {
         Touch(outside / "in.txt");
         fs::rename(outside / "in.txt", root / "in.txt");
       },
       {"Add " + at("in.txt") + " #7" + found}},
      {"a file replaced by another of the same name",
       [&] {
         fs::remove(a);
         Touch(root / "other.txt", "aaa");
         fs::rename(root / "other.txt", a);
       },
       {"Delete " + at("a.txt") + " #7" + found, "Add " + at("a.txt") + " #7" + found},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsIdentities && !identities) {
      std::cout << "not run for " << c.what << ": the file system tells no birth times\n";
      continue;
    }
    fs::remove_all(root);
    fs::remove_all(base / "state");
    fs::create_directories(sub / "deep");
    Touch(a, "aaa");
    Touch(sub / "f.txt");
    Touch(sub / "deep" / "g.txt");
    EXPECT_EQ(Start(), Events{}) << "the first start: what is there is recorded, not reported";
    EXPECT_TRUE(Logged("no record of the watched folders"));
    monitor->StopAndWait();
    c.change();
    logs.clear();
    EXPECT_EQ(Start(), c.expected);
    EXPECT_TRUE(Logged("the last run stopped in order at "));
    EXPECT_TRUE(Logged("changes while the agent was down (since "));
    monitor->StopAndWait();
    monitor.reset();
  }
}

// A crash soon after reports: what they told may not have reached the
// outputs, so the start reports again what changed since the record was
// last written, and what those reports named that is gone now.
TEST_F(FileMonitorRecordTest, AfterACrashWhatWasJustReportedIsReportedAgainAsItIsNow) {
#ifdef _WIN32
  GTEST_SKIP() << "the run that crashes is a forked copy";
#else
  Touch(root / "a.txt");
  const pid_t child = fork();
  if (child == 0) {  // a run that records the tree, reports two files and dies
    Watch();
    Touch(root / "x.txt");
    Touch(root / "y.txt");
    Marker();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  fs::remove(root / "x.txt");
  markers = 100;  // past the child's, whose files are there
  EXPECT_EQ(Start(), (Events{"Add " + P(root / "y.txt") + " #7 [start]",
                             "Delete " + P(root / "x.txt") + " #7 [start]"}));
  EXPECT_TRUE(Logged("the last run did not stop in order")) << testing::PrintToString(logs);
#endif
}

#if defined(FOMON_HAVE_DIGEST)
// Where reports carry hashes the record keeps them: at start, a file whose
// change time alone moved is read again, and a change of its mode alone is
// no modification, while content written with the times set back is one.
// Without hashes both are taken for modified.
TEST_F(FileMonitorRecordTest, WithHashesAChangeOfModeAloneIsNoModification) {
  for (const bool hashes : {true, false}) {
    SCOPED_TRACE(hashes ? "with hashes" : "without");
    fs::remove_all(root);
    fs::remove_all(base / "state");
    fs::create_directories(root);
    hashLimit = hashes ? 1 << 20 : 0;
    Watch();
    Touch(root / "mode.txt", "m");
    Touch(root / "restored.txt", "aaa");
    Marker();  // their reports, and their hashes recorded
    monitor->StopAndWait();
    fs::permissions(root / "mode.txt", fs::perms::owner_read, fs::perm_options::replace);
    const auto time = fs::last_write_time(root / "restored.txt");
    Touch(root / "restored.txt", "bbb");
    fs::last_write_time(root / "restored.txt", time);
    Events found = Start();
    std::sort(found.begin(), found.end());
    if (hashes)
      EXPECT_EQ(found,
                Events{"Modify " + P(root / "restored.txt") + " #7 [start] sha256=3e744b9d"});
    else
      EXPECT_EQ(found, (Events{"Modify " + P(root / "mode.txt") + " #7 [start]",
                               "Modify " + P(root / "restored.txt") + " #7 [start]"}));
    monitor->StopAndWait();
    monitor.reset();
    // Windows removes no read-only file.
    fs::permissions(root / "mode.txt", fs::perms::owner_all, fs::perm_options::replace);
  }
}
#endif

// A record kept inside a watched tree is the agent's own: its writes are
// never reported (each report would write it again).
TEST_F(FileMonitorRecordTest, ARecordInsideAWatchedTreeIsNeverReported) {
  stateFolder = P(root / "state");
  Watch();
  for (int i = 0; i < 3; ++i) {
    Touch(root / ("f" + std::to_string(i)));
    for (const std::string& event : Marker())
      EXPECT_EQ(event.find(stateFolder), std::string::npos) << event;
  }
  monitor->StopAndWait();
  for (const std::string& event : Start())
    EXPECT_EQ(event.find(stateFolder), std::string::npos) << event;
}

// Roots the rules gain are recorded without reports; those they lose are
// dropped from the record; one that is gone is reported emptied.
TEST_F(FileMonitorRecordTest, RootsTheRulesGainOrLoseAreRecordedOrDropped) {
  const fs::path second = base / "Second", third = base / "Third";
  fs::create_directories(second);
  fs::create_directories(third);
  Touch(second / "s.txt");
  Touch(third / "t.txt");
  const auto rulesFor = [&](std::initializer_list<fs::path> roots) {
    std::list<FileMonRecord> list{{LowerAscii(P(root)) + kSep + ".*", "", "", "7", "", ""}};
    for (const fs::path& other : roots)
      list.push_back({LowerAscii(P(other)) + kSep + ".*", "", "", "7", "", ""});
    return list;
  };
  const auto start = [&](std::initializer_list<fs::path> roots) {
    logs.clear();
    Events events = Watch(rulesFor(roots));
    std::erase_if(events,
                  [](const std::string& e) { return e.find("zz-marker-") != std::string::npos; });
    return events;
  };
  EXPECT_EQ(start({second}), Events{});
  monitor->StopAndWait();
  Touch(second / "while-stopped.txt");
  EXPECT_EQ(start({third}), Events{});
  EXPECT_TRUE(Logged("watched folder " + P(second) + " is no longer in the rules"));
  EXPECT_TRUE(Logged("watched folder " + P(third) + " has no record yet"));
  monitor->StopAndWait();
  Touch(third / "new.txt");
  EXPECT_EQ(start({third}), Events{"Add " + P(third / "new.txt") + " #7 [start]"});
  monitor->StopAndWait();
  EXPECT_EQ(start({second, third}), Events{}) << "its record was dropped";
  EXPECT_TRUE(Logged("watched folder " + P(second) + " has no record yet"));
  monitor->StopAndWait();
  fs::remove_all(third);
  Events gone = start({third});
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Events{"Delete " + P(third / "new.txt") + " #7 [start]",
                          "Delete " + P(third / "t.txt") + " #7 [start]"}));
  EXPECT_TRUE(Logged("watched folder " + LowerAscii(P(third)) + " does not exist"));
  fs::create_directories(third);
  Touch(third / "back.txt");
  EXPECT_EQ(Until("Add " + P(third / "back.txt") + " #7"),
            Events{"Add " + P(third / "back.txt") + " #7"});
  monitor->StopAndWait();
  EXPECT_EQ(start({third}), Events{}) << "recorded again once it was there";
}

using testing_support::ReadGate;

// Each way of reading the kernel's notifications, on Linux: the watcher
// alone, a reader thread throughout, and the watcher with the reader thread
// taking over while it falls behind.
class FileMonitorReadingTest : public FileMonitorTest,
                               public testing::WithParamInterface<FileMonitorOptions::Reading> {
 protected:
  void SetUp() override {
    FileMonitorTest::SetUp();
    reading = GetParam();
  }
};

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Reading, FileMonitorReadingTest,
                         testing::Values(FileMonitorOptions::Reading::kAdaptive));
#else
INSTANTIATE_TEST_SUITE_P(Reading, FileMonitorReadingTest,
                         testing::Values(FileMonitorOptions::Reading::kAdaptive,
                                         FileMonitorOptions::Reading::kWatcherOnly,
                                         FileMonitorOptions::Reading::kReaderOnly),
                         [](const testing::TestParamInfo<FileMonitorOptions::Reading>& info) {
                           switch (info.param) {
                             case FileMonitorOptions::Reading::kWatcherOnly: return "WatcherOnly";
                             case FileMonitorOptions::Reading::kReaderOnly: return "ReaderOnly";
                             default: return "Adaptive";
                           }
                         });
#endif

TEST_P(FileMonitorReadingTest, AfterAnOverflowTheRescanAccountsForEveryOperation) {
  constexpr int kLate = 100;
  for (int i = 0; i < 200; ++i) Touch(root / ("old" + std::to_string(i)), "0");
  for (int i = 0; i < kLate; ++i) {
    Touch(root / ("kept" + std::to_string(i)), "0");
    Touch(root / ("gone" + std::to_string(i)), "0");
    Touch(root / ("from" + std::to_string(i)), "0");
  }
  // The reading can be held back at a gate while the kernel's queue
  // overflows, and the watcher when it is about to rescan.
  ReadGate reads;
  std::mutex& gateMutex = reads.mutex;
  std::condition_variable& gate = reads.changed;
  bool& stall = reads.stall;
  bool holdRescan = true, rescanHeld = false;
  beforeRead = [&] { reads.BeforeRead(); };
  onLog = [&](const std::string& line) {
    if (line.find("dropped") == std::string::npos) return;
    std::unique_lock lock(gateMutex);
    rescanHeld = true;
    gate.notify_all();
    gate.wait(lock, [&] { return !holdRescan; });
  };
  Watch();
  ASSERT_TRUE(reads.Hold(root / "wake"));
  // Far more operations than the system keeps: 16384 notifications on
  // Linux, a 64 KiB buffer on Windows.
#ifdef _WIN32
  const int created = 3000;
#else
  const int created = 8000;
#endif
  for (int i = 0; i < 100; ++i) fs::remove(root / ("old" + std::to_string(i)));
  for (int i = 100; i < 200; ++i) Touch(root / ("old" + std::to_string(i)), "changed!");
  for (int i = 0; i < created; ++i) Touch(root / ("new" + std::to_string(i)));
  {
    std::unique_lock lock(gateMutex);
    stall = false;
    gate.notify_all();
    ASSERT_TRUE(gate.wait_for(lock, 30s, [&] { return rescanHeld; })) << "no overflow";
  }
  // Queued behind the mark of the loss, so done before the rescan reads the
  // disk: the rescan finds them, and their notifications come after it.
  for (int i = 0; i < kLate; ++i) {
    const std::string n = std::to_string(i);
    Touch(root / ("late" + n));
    Touch(root / ("kept" + n), "rewritten");
    fs::remove(root / ("gone" + n));
    fs::rename(root / ("from" + n), root / ("to" + n));
  }
  {
    std::lock_guard lock(gateMutex);
    holdRescan = false;
  }
  gate.notify_all();
  // A marker made during the rescan would be found by it, ahead of the
  // removals it reports last.
  WaitForLog("rescan done", 30s);
  Events events = Marker();
  // Once that backlog is through, the same files again: reported.
  Touch(root / "late0", "written again");
  fs::remove(root / "kept0");
  for (const std::string& more : Marker()) events.push_back(more);
  monitor->StopAndWait();  // the gate's locals must outlive the watcher
  std::map<std::string, int> counts;
  for (const std::string& e : events) {
    ++counts[e];
    if (const size_t other = e.find(" <"); other != std::string::npos)  // a rename's half
      ++counts[e.substr(0, other) + " #7"];
  }
  const auto count = [&](const char* op, const std::string& name) {
    return counts["" + std::string(op) + " " + P(root / name) + " #7"];
  };
  std::vector<std::string> wrong;
  const auto once = [&](const char* op, const std::string& name, int times = 1) {
    if (count(op, name) != times)
      wrong.push_back(std::string(op) + " " + name + " x" + std::to_string(count(op, name)));
  };
  for (int i = 0; i < 100; ++i) once("Delete", "old" + std::to_string(i));
  for (int i = 100; i < 200; ++i) once("Modify", "old" + std::to_string(i));
  for (int i = 0; i < created; ++i) once("Add", "new" + std::to_string(i));
  for (int i = 0; i < kLate; ++i) {
    const std::string n = std::to_string(i);
    once("Add", "late" + n);
    once("Modify", "late" + n, i == 0 ? 1 : 0);
    once("Modify", "kept" + n);
    once("Delete", "kept" + n, i == 0 ? 1 : 0);
    once("Delete", "gone" + n);
    // Seen by the rescan as a removal and an addition, or told as a rename.
    if (count("Rename", "from" + n) + count("Delete", "from" + n) != 1 ||
        count("Rename", "to" + n) + count("Add", "to" + n) != 1)
      wrong.push_back("from" + n + " -> to" + n);
  }
  EXPECT_TRUE(wrong.empty()) << "not reported exactly once: " << testing::PrintToString(wrong);
  EXPECT_EQ(count("Add", "wake"), 1);
  EXPECT_TRUE(Logged("dropped")) << "the queue did not overflow: the test proves nothing";
}

#ifndef _WIN32  // the reading moves between two threads on Linux only
// A burst held back goes to the reader thread, which gives the reading back
// to the watcher once it has caught up (during the writes that follow) or
// it is quiet: across the moves every operation is reported once, in order.
TEST_F(FileMonitorTest, ABurstMovesTheReadingToTheReaderThreadAndQuietBackInOrder) {
  ReadGate reads;
  std::vector<bool> moves;  // under reads.mutex
  beforeRead = [&] { reads.BeforeRead(); };
  onReadingMoved = [&](bool reader) {
    std::lock_guard lock(reads.mutex);
    moves.push_back(reader);
    reads.changed.notify_all();
  };
  Watch();
  ASSERT_TRUE(reads.Hold(root / "wake"));
  Events expected;
  const auto add = [&](const std::string& name) {
    Touch(root / name);
    expected.push_back("Add " + P(root / name) + " #7");
  };
  // Far more than one read takes, far less than the kernel's queue holds.
  for (int i = 0; i < 2000; ++i) add("burst" + std::to_string(i));
  {
    std::unique_lock lock(reads.mutex);
    reads.stall = false;
    reads.changed.notify_all();
    ASSERT_TRUE(reads.changed.wait_for(lock, 10s, [&] { return !moves.empty(); }))
        << "the reader thread never took over";
    EXPECT_TRUE(moves.front());
  }
  Events events = Marker();
  for (int i = 0; i < 200; ++i) add("after" + std::to_string(i));
  for (const std::string& more : Marker()) events.push_back(more);
  {
    std::unique_lock lock(reads.mutex);
    ASSERT_TRUE(reads.changed.wait_for(lock, 10s, [&] { return !moves.back(); }))
        << "the reading did not come back to the watcher";
  }
  for (int i = 0; i < 10; ++i) add("quiet" + std::to_string(i));
  for (const std::string& more : Marker()) events.push_back(more);
  monitor->StopAndWait();  // the gate must outlive the watcher
  std::erase_if(events, [&](const std::string& e) { return e.find(P(root / "wake")) != e.npos; });
  EXPECT_EQ(events, expected);
}
#endif

// Random operations with a fixed seed; the events, replayed onto a model of
// the tree, must give the tree that is on disk. With `stopEvery`, the
// monitor stops that often, some of the operations are made while it is
// stopped, and it starts again: what its record finds is in the events too.
void FileMonitorTest::ReplayRandomOperations(int stopEvery) {
  Events all;
  const auto append = [&](const Events& more) { all.insert(all.end(), more.begin(), more.end()); };
  append(Watch());
  std::mt19937 random(20261222);
  const auto pick = [&](const std::vector<fs::path>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  // Wine does not watch inside a folder moved into the tree, nor, now and
  // then, inside one made together with its parent or just renamed: what
  // happens there is never told. There such folders are left alone once made.
  std::vector<fs::path> unwatched;
  const auto blind = [&](const fs::path& folder) {
#ifdef _WIN32
    unwatched.push_back(folder);
#else
    (void)folder;
#endif
  };
  const auto listing = [&](bool folders) {
    std::vector<fs::path> found;
    if (folders) found.push_back(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
      const fs::path& path = it->path();
      if (std::find(unwatched.begin(), unwatched.end(), path) != unwatched.end()) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() == folders && path.filename().string().rfind("zz-", 0) != 0)
        found.push_back(path);
    }
    return found;
  };
  std::vector<std::string> done;  // what each step did, to explain a failure
  int step = 0;
  const auto did = [&](const std::string& what, const fs::path& a, const fs::path& b = {}) {
    done.push_back(std::to_string(step) + " " + what + " " + a.string() +
                   (b.empty() ? "" : " -> " + b.string()));
  };
  for (; step < 300; ++step) {
    if (stopEvery && step % stopEvery == 0 && step > 0) {
      append(Marker());
      monitor->StopAndWait();
      std::lock_guard lock(g_mutex);
      append(g_events);
      g_events.clear();
      did("stopped", root);
    } else if (stopEvery && step % stopEvery == stopEvery / 4 && step > stopEvery) {
      append(Watch());
      did("started", root);
    }
    const std::vector<fs::path> folders = listing(true), files = listing(false);
    const std::string name = "n" + std::to_string(step);
    std::error_code ignored;
    fs::path a, b;
    switch (std::uniform_int_distribution<int>(0, 19)(random)) {
      case 0:
      case 1:
        Touch(a = pick(folders) / (name + ".txt"), name);
        did("create", a);
        break;
      case 2:
        if (files.empty()) break;
        Touch(a = pick(files), "more " + name);
        did("write", a);
        break;
      case 3:
        if (files.empty()) break;
        fs::remove(a = pick(files));
        did("delete", a);
        break;
      case 4:
        if (files.empty()) break;
        fs::rename(a = pick(files), b = pick(folders) / (name + ".moved"));
        did("rename", a, b);
        break;
      case 5:
        fs::create_directories(a = pick(folders) / name / "inner");
        did("mkdir -p", a);
        blind(a);
        break;
      case 6: {  // a folder renamed, unless into itself
        const fs::path from = pick(folders), into = pick(folders);
#ifdef _WIN32
        // Under load, Wine now and then delivers nothing at all for what
        // happens inside a folder after it was renamed: no watcher can see
        // it. The table tests rename folders one at a time instead.
        did("skipped", from);
        break;
#endif
        if (from != root && !Under(into, from)) fs::rename(from, into / name, ignored);
        did("rename folder", from, into / name);
        break;
      }
      case 7: {  // moved out of the tree, or removed
        const fs::path from = pick(folders);
        if (from == root) {
          did("skipped", from);
        } else if (std::uniform_int_distribution<int>(0, 1)(random)) {
          fs::rename(from, outside / name, ignored);
          did("move out", from, outside / name);
        } else {
          fs::remove_all(from, ignored);
          did("remove all", from);
        }
        break;
      }
      case 8: {  // made outside, then moved in
        fs::create_directories(outside / name / "sub");
        Touch(outside / name / "sub" / "f.txt");
        fs::rename(outside / name, a = pick(folders) / name);
        did("move in", a);
        blind(a);
        break;
      }
      case 9: {  // made and renamed at once, often before the watcher sees it made
        const fs::path made = pick(folders) / (name + ".new");
        fs::create_directory(made);
        fs::rename(made, a = pick(folders) / name);
        did("mkdir and rename", made, a);
        blind(a);
        break;
      }
      case 10: {  // moved in and renamed at once
        fs::create_directories(outside / name / "sub");
        Touch(outside / name / "sub" / "f.txt");
        const fs::path arrived = pick(folders) / (name + ".in");
        fs::rename(outside / name, arrived);
        fs::rename(arrived, a = pick(folders) / name);
        did("move in and rename", arrived, a);
        blind(a);
        break;
      }
      // What a tree that reuses the places of what is gone can get wrong.
      case 11: {  // a folder removed, and made again at once under the same name
        const fs::path again = pick(folders);
        if (again == root) {
          did("skipped", again);
          break;
        }
        fs::remove_all(again, ignored);
        fs::create_directories(again / "sub", ignored);
        Touch(again / "sub" / (name + ".txt"), name);
        did("remove and make again", again);
        blind(again);
        break;
      }
      case 12:  // a file renamed onto another one
        if (files.size() < 2) break;
        a = pick(files), b = pick(files);
        if (a != b) fs::rename(a, b, ignored);
        did("rename onto", a, b);
        break;
      case 13: {  // a folder renamed onto an empty folder there, which it replaces
        const fs::path from = pick(folders), onto = pick(folders) / (name + ".onto");
#ifdef _WIN32
        did("skipped", from);  // Windows renames no folder onto another
        break;
#endif
        if (from == root || Under(onto, from)) break;
        fs::create_directory(onto);
        fs::rename(from, onto, ignored);
        did("rename folder onto", from, onto);
        break;
      }
      case 14: {  // deep folders, their top renamed twice, then written deep inside
        const fs::path top = pick(folders) / name, deep = top / "b" / "c" / "d";
#ifdef _WIN32
        did("skipped", top);
        break;
#endif
        fs::create_directories(deep);
        Touch(deep / "f.txt", name);
        fs::rename(top, top.string() + ".2");
        fs::rename(top.string() + ".2", top.string() + ".3");
        Touch(fs::path(top.string() + ".3") / "b" / "c" / "d" / "f.txt", "more " + name);
        did("deep renames", top, top.string() + ".3");
        break;
      }
      case 15: {  // names that repeat their parents' names
        const fs::path folder = pick(folders);
        const fs::path same = folder / folder.filename() / folder.filename();
        fs::create_directories(same, ignored);
        Touch(same / folder.filename(), name);
        did("same names", same);
        blind(folder / folder.filename());
        break;
      }
      case 16:  // made outside, moved in onto a file there, which it replaces
        if (files.empty()) break;
        Touch(outside / name, name);
        fs::rename(outside / name, a = pick(files), ignored);
        did("move in onto", a);
        break;
      case 17: {  // a folder moved out and back in, elsewhere
        const fs::path from = pick(folders);
        if (from == root) {
          did("skipped", from);
          break;
        }
        fs::rename(from, outside / name, ignored);
        const fs::path into = pick(listing(true));
        fs::rename(outside / name, a = into / name, ignored);
        did("move out and back in", from, a);
        blind(a);
        break;
      }
      case 18: {  // a folder made, and a file moved into it from outside at once
        fs::create_directory(a = pick(folders) / name);
        Touch(outside / name, name);
        fs::rename(outside / name, a / "in.txt");
        did("mkdir, move in", a);
        blind(a);
        break;
      }
      case 19: {  // a folder made, mkdir -p below it, a file moved in from outside
        fs::create_directory(a = pick(folders) / name);
        fs::create_directories(a / "b" / "c");
        Touch(outside / name, name);
        fs::rename(outside / name, b = a / "b" / "c" / "in.txt");
        Touch(b, "more " + name);
        did("mkdir -p, move in", a, b);
        blind(a);
        break;
      }
    }
  }
  if (stopEvery && step % stopEvery < stopEvery / 4) append(Watch());  // stopped at the end
  append(Marker());
  monitor->StopAndWait();  // reports what moved out last
  append(g_events);
  Events& events = all;

  Events repeated, unknown;
  std::set<std::string> model = Replay(events, repeated, &unknown);
  std::set<std::string> disk = Tree(root);
  std::vector<std::string> onlyModel, onlyDisk;
  std::set_difference(model.begin(), model.end(), disk.begin(), disk.end(),
                      std::back_inserter(onlyModel));
  std::set_difference(disk.begin(), disk.end(), model.begin(), model.end(),
                      std::back_inserter(onlyDisk));
  // On a failure: the steps, events and log lines about the wrong paths' folders.
  std::string about;
  std::vector<std::string> again;
  for (const std::string& event : repeated)
    again.push_back(event.substr(event.find(' ') + 1, event.rfind(" #") - event.find(' ') - 1));
  for (const std::string& event : unknown)
    again.push_back(event.substr(event.find(' ') + 1, event.rfind(" #") - event.find(' ') - 1));
  for (const std::vector<std::string>* wrong : {&onlyModel, &onlyDisk, &again})
    for (const std::string& path : *wrong) {
      // By its own name and its folder's: the steps name paths as they
      // were then, before later renames.
      const std::string name = kSep + fs::path(path).filename().string();
      const std::string folder = kSep + fs::path(path).parent_path().filename().string();
      about += "\n" + path + ":";
      for (const auto* lines : {&done, &events, &logs})
        for (const std::string& line : *lines)
          for (const std::string& named : {name, folder})
            if (const size_t at = line.find(named);
                at != std::string::npos &&
                (at + named.size() == line.size() ||
                 (std::string(1, kSep) + " >.").find(line[at + named.size()]) !=
                     std::string::npos)) {
              about += "\n  " + line;
              break;
            }
    }
  if (const char* dump = std::getenv("FOMON_TEST_DUMP")) {
    std::ofstream out(dump);
    for (const auto* lines : {&done, &events, &logs})
      for (const std::string& line : *lines) out << line << "\n";
  }
  EXPECT_TRUE(onlyModel.empty() && onlyDisk.empty() && repeated.empty() && unknown.empty())
      << events.size() << " events; added again: " << testing::PrintToString(repeated)
      << "; of paths never added: " << testing::PrintToString(unknown)
      << "; only in the model: " << testing::PrintToString(onlyModel)
      << "; only on disk: " << testing::PrintToString(onlyDisk) << about;
}

TEST_F(FileMonitorTest, ReplayedEventsRebuildTheTree) { ReplayRandomOperations(0); }

// With stops and starts, and operations made while the monitor is stopped.
TEST_F(FileMonitorRecordTest, ReplayedEventsRebuildTheTreeAcrossStops) {
  ReplayRandomOperations(60);
}

}  // namespace
