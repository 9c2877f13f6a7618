// The names that notifications read ahead take away, as the watcher asks
// before it looks a file up whose writing ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filemon/linux/inotify/NamesGoneAhead.h"

namespace {

struct Note {
  int wd;
  uint32_t mask;
  std::string name;
  uint32_t len = 0;  // the name's room with its padding; 0: as the kernel pads it
};

// Notifications laid out as read(2) gives them.
std::string Chunk(const std::vector<Note>& notes) {
  std::string bytes;
  for (const Note& note : notes) {
    inotify_event event{};
    event.wd = note.wd;
    event.mask = note.mask;
    event.len = note.len ? note.len : static_cast<uint32_t>((note.name.size() / 16 + 1) * 16);
    bytes.append(reinterpret_cast<const char*>(&event), sizeof event);
    std::string name = note.name;
    name.resize(event.len, '\0');
    bytes += name;
  }
  return bytes;
}

// One notification, to ask about or hand on.
struct One {
  explicit One(const Note& note) : bytes(Chunk({note})) {}
  const inotify_event& operator*() const {
    return *reinterpret_cast<const inotify_event*>(bytes.data());
  }
  std::string bytes;
};

TEST(NamesGoneAhead, ANameIsGoneWhereAMoveOrRemovalOfItLiesAhead) {
  NamesGoneAhead ahead;
  ahead.Add(Chunk({{1, IN_MOVED_FROM, "a.txt"},
                   {1, IN_DELETE, "b.txt"},
                   {1, IN_CREATE, "c.txt"},
                   {1, IN_MOVED_TO, "d.txt"},
                   {2, IN_DELETE | IN_ISDIR, "e"}}));
  struct Probe {
    Note asked;
    bool gone;
  } probes[] = {
      {{1, IN_CLOSE_WRITE, "a.txt"}, true},    {{1, IN_CLOSE_WRITE, "b.txt"}, true},
      {{1, IN_CLOSE_WRITE, "c.txt"}, false},    // made, not taken
      {{1, IN_CLOSE_WRITE, "d.txt"}, false},    // moved to, not taken
      {{2, IN_CLOSE_WRITE, "a.txt"}, false},    // the same name in another folder
      {{1, IN_CLOSE_WRITE, "a.tx"}, false},     // a name that starts the same
      {{1, IN_CLOSE_WRITE, "a.txt.1"}, false},  // one that goes on
      {{2, IN_CLOSE_WRITE, "e", 64}, true},     // padded otherwise
  };
  for (const Probe& probe : probes)
    EXPECT_EQ(ahead.Gone(*One(probe.asked)), probe.gone)
        << probe.asked.wd << " " << probe.asked.name;
}

TEST(NamesGoneAhead, ANameStaysGoneUntilTheLastMoveOfItIsHandled) {
  NamesGoneAhead ahead;
  const One moved({3, IN_MOVED_FROM, "f"}), removed({3, IN_DELETE, "f"});
  const One asked({3, IN_CLOSE_WRITE, "f"});
  ahead.Add(moved.bytes + removed.bytes);
  ahead.Handling(*moved);
  EXPECT_TRUE(ahead.Gone(*asked)) << "its removal still lies ahead";
  ahead.Handling(*asked);  // takes nothing away
  EXPECT_TRUE(ahead.Gone(*asked));
  ahead.Handling(*removed);
  EXPECT_FALSE(ahead.Gone(*asked));
  // Handling what was never counted changes nothing that comes later.
  ahead.Handling(*removed);
  ahead.Add(moved.bytes);
  EXPECT_TRUE(ahead.Gone(*asked));
  ahead.Clear();
  EXPECT_FALSE(ahead.Gone(*asked));
}

}  // namespace
