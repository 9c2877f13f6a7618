// fanotify's events read from crafted buffers (none read past its end) and
// from the kernel itself, as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "filemon/linux/actors/FanotifyEvents.h"

namespace {

namespace fs = std::filesystem;

// One event as the kernel packs it: the fixed part, then records.
struct Packed {
  std::string bytes;
  void Record(uint8_t type, const std::string& body) {
    fanotify_event_info_header header{type, 0, static_cast<uint16_t>(sizeof header + body.size())};
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += body;
  }
  std::string Event(uint64_t mask) const {
    fanotify_event_metadata meta{};
    meta.event_len = static_cast<uint32_t>(sizeof meta + bytes.size());
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = sizeof meta;
    meta.mask = mask;
    meta.fd = FAN_NOFD;
    meta.pid = 42;
    return std::string(reinterpret_cast<const char*>(&meta), sizeof meta) + bytes;
  }
};

// A file-handle record's body: fsid, handle_bytes, handle_type, handle, name.
std::string HandleBody(const std::string& handle, const char* name, uint32_t claimed = 0) {
  std::string body(8, 'F');
  const uint32_t bytes = claimed ? claimed : static_cast<uint32_t>(handle.size());
  const int32_t type = 1;
  body.append(reinterpret_cast<const char*>(&bytes), 4);
  body.append(reinterpret_cast<const char*>(&type), 4);
  body += handle;
  if (name) body += std::string(name) + '\0';
  return body;
}

TEST(FanotifyEvents, ReadsEachRecordOfAnEvent) {
  Packed rename;
  rename.Record(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, HandleBody("old-folder", "a.txt"));
  rename.Record(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, HandleBody("new-folder", "b.txt"));
  rename.Record(FAN_EVENT_INFO_TYPE_FID, HandleBody("the-file", nullptr));
  Packed self;
  self.Record(FAN_EVENT_INFO_TYPE_DFID_NAME, HandleBody("folder", "."));
  self.Record(99, "a record of a kind not read");
  const std::string buffer = rename.Event(FAN_RENAME) + self.Event(FAN_DELETE_SELF | FAN_ONDIR);
  std::vector<FanotifyEvent> events;
  std::string error;
  ASSERT_TRUE(ForEachFanotifyEvent(
      buffer, [&](const FanotifyEvent& event) { events.push_back(event); }, error))
      << error;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].mask, FAN_RENAME);
  EXPECT_EQ(events[0].pid, 42);
  ASSERT_TRUE(events[0].at && events[0].renamed);
  EXPECT_EQ(events[0].at->name, "a.txt");
  EXPECT_EQ(events[0].renamed->name, "b.txt");
  EXPECT_EQ(events[0].at->folder.substr(16), "old-folder");
  EXPECT_EQ(events[0].renamed->folder.substr(16), "new-folder");
  EXPECT_EQ(events[0].object.substr(16), "the-file");
  ASSERT_TRUE(events[1].at);
  EXPECT_EQ(events[1].at->name, "") << "the folder itself";
  EXPECT_FALSE(events[1].renamed);
}

// What does not hold is refused, never read past.
TEST(FanotifyEvents, RefusesLengthsThatDoNotHold) {
  Packed good;
  good.Record(FAN_EVENT_INFO_TYPE_DFID_NAME, HandleBody("folder", "a"));
  const std::string whole = good.Event(FAN_CREATE);
  struct Case {
    const char* what;
    std::string buffer;
  };
  Packed longHandle, noName, shortRecord;
  longHandle.Record(FAN_EVENT_INFO_TYPE_DFID_NAME, HandleBody("folder", "a", 4096));
  noName.Record(FAN_EVENT_INFO_TYPE_DFID_NAME, HandleBody("folder", nullptr));
  shortRecord.Record(FAN_EVENT_INFO_TYPE_DFID_NAME, "tiny");
  std::string zeroRecord = whole;
  zeroRecord[sizeof(fanotify_event_metadata) + 2] = 0;  // the record's length
  zeroRecord[sizeof(fanotify_event_metadata) + 3] = 0;
  const Case cases[] = {
      {"an event cut short", whole.substr(0, 10)},
      {"an event longer than the read", whole.substr(0, whole.size() - 1)},
      {"a handle longer than its record", longHandle.Event(FAN_CREATE)},
      {"a name without its end", noName.Event(FAN_CREATE)},
      {"a record too short for a handle", shortRecord.Event(FAN_CREATE)},
      {"a record of length 0", zeroRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On the heap and no larger: a read past it is a sanitizer's error.
    const std::unique_ptr<char[]> exact(new char[c.buffer.size()]);
    std::memcpy(exact.get(), c.buffer.data(), c.buffer.size());
    size_t seen = 0;
    std::string error;
    EXPECT_FALSE(ForEachFanotifyEvent(
        std::string_view(exact.get(), c.buffer.size()), [&](const FanotifyEvent&) { ++seen; },
        error));
    EXPECT_EQ(seen, 0u);
    EXPECT_FALSE(error.empty());
  }
}

// What the watcher knows folders by: the same folder the same key, opened
// twice or renamed; another folder another key.
TEST(FanotifyEvents, AFolderKeepsItsKeyAcrossARename) {
  const fs::path base =
      fs::temp_directory_path() / ("Fomon-FolderKey-" + std::to_string(std::random_device()()));
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  const auto keyOf = [](const fs::path& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    const auto key = fd >= 0 ? FolderKeyOf(fd, why) : std::nullopt;
    if (fd >= 0) close(fd);
    EXPECT_TRUE(key) << folder << ": " << why;
    return key.value_or("");
  };
  const std::string a = keyOf(base / "a");
  EXPECT_EQ(keyOf(base / "a"), a);
  EXPECT_NE(keyOf(base / "b"), a);
  fs::rename(base / "a", base / "renamed");
  EXPECT_EQ(keyOf(base / "renamed"), a);
  fs::remove_all(base);
}

// The kernel's own events for a folder, found by the key its open folder
// gives.
TEST(FanotifyEvents, ReadsTheKernelsEventsOfAFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root (CAP_SYS_ADMIN)";
  const fs::path folder =
      fs::temp_directory_path() / ("Fomon-Fanotify-" + std::to_string(std::random_device()()));
  fs::create_directories(folder);
  const int group = fanotify_init(
      FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC,
      O_RDONLY);
  ASSERT_GE(group, 0) << std::strerror(errno);
  ASSERT_EQ(
      fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR, AT_FDCWD, folder.c_str()),
      0)
      << std::strerror(errno);
  const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  std::string why;
  const auto key = FolderKeyOf(opened, why);
  close(opened);
  ASSERT_TRUE(key) << why;

  std::ofstream(folder / "a.txt") << "a";
  fs::rename(folder / "a.txt", folder / "b.txt");
  fs::create_directory(folder / "sub");
  fs::remove(folder / "b.txt");
  std::vector<std::string> seen;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{group, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    alignas(fanotify_event_metadata) char buffer[65536];
    const ssize_t got = read(group, buffer, sizeof buffer);
    if (got <= 0) continue;
    ASSERT_TRUE(ForEachFanotifyEvent(
        std::string_view(buffer, static_cast<size_t>(got)),
        [&](const FanotifyEvent& event) {
          if (!event.at || event.at->folder != *key) return;  // elsewhere on the file system
          std::string text = std::string(event.mask & FAN_ONDIR ? "folder " : "") +
                             (event.mask & FAN_CREATE   ? "create "
                              : event.mask & FAN_DELETE ? "delete "
                              : event.mask & FAN_RENAME ? "rename "
                                                        : "other ") +
                             std::string(event.at->name);
          if (event.renamed)
            text += std::string(" -> ") + (event.renamed->folder == *key ? "" : "elsewhere/") +
                    std::string(event.renamed->name);
          EXPECT_EQ(event.pid, getpid());
          seen.push_back(text);
        },
        error))
        << error;
  }
  close(group);
  fs::remove_all(folder);
  EXPECT_EQ(seen, (std::vector<std::string>{"create a.txt", "rename a.txt -> b.txt",
                                            "folder create sub", "delete b.txt"}));
}

}  // namespace
