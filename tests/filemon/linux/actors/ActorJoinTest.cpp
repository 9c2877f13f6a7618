// Who did each operation, joined from fanotify's events onto inotify's,
// where the kernel folds events of either stream: a wrong join may leave an
// actor out, never name another process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filemon/linux/actors/ActorJoin.h"

namespace {

using K = ActorJoin::Kind;

// A read of the second stream (`read`, with its horizon), a twin in it
// (`twin`: `pid` did it), or an operation of the first stream at `at`,
// which must be credited to `pid` (0: to no one).
struct Step {
  enum { kRead, kTwin, kOperation } what;
  uint64_t at;
  int watch;
  const char* name;
  K kind;
  int32_t pid;
};
Step Read(uint64_t horizon) { return {Step::kRead, horizon, 0, "", K::kCreate, 0}; }
Step Twin(int watch, const char* name, K kind, int32_t pid) {
  return {Step::kTwin, 0, watch, name, kind, pid};
}
Step Op(uint64_t at, int watch, const char* name, K kind, int32_t pid) {
  return {Step::kOperation, at, watch, name, kind, pid};
}

TEST(ActorJoin, EachOperationIsCreditedToItsTwinsProcessOrToNoOne) {
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one twin each, in order",
       {Read(100), Twin(1, "f", K::kCreate, 10), Twin(1, "f", K::kDelete, 20),
        Twin(1, "f", K::kCreate, 30), Op(10, 1, "f", K::kCreate, 10),
        Op(20, 1, "f", K::kDelete, 20), Op(30, 1, "f", K::kCreate, 30)}},
      {"names, folders and kinds do not mix",
       {Read(100), Twin(1, "a", K::kModify, 10), Twin(2, "a", K::kClose, 20),
        Op(10, 1, "b", K::kModify, 0), Op(11, 2, "a", K::kModify, 0), Op(12, 1, "a", K::kClose, 0),
        Op(13, 2, "a", K::kClose, 20), Op(14, 1, "a", K::kModify, 10)}},
      {"no twin: no one", {Read(100), Op(10, 1, "f", K::kCreate, 0)}},
      {"one process's twins folded into one: each of its operations is its",
       {Read(100), Twin(1, "f", K::kClose, 10), Op(10, 1, "f", K::kClose, 10),
        Op(20, 1, "f", K::kClose, 10), Read(200), Op(150, 1, "f", K::kClose, 10)}},
      {"two processes, one's twins folded: the operation left over names no one",
       {Read(100), Twin(1, "f", K::kClose, 10), Twin(1, "f", K::kClose, 20),
        Op(10, 1, "f", K::kClose, 10), Op(20, 1, "f", K::kClose, 20),
        Op(30, 1, "f", K::kClose, 0)}},
      {"a twin whose operation the first stream folded is not taken later on",
       {Read(100), Twin(1, "f", K::kModify, 10), Twin(1, "f", K::kModify, 20),
        Op(10, 1, "f", K::kModify, 10), Read(200), Read(300), Op(250, 1, "f", K::kModify, 0)}},
      {"a twin read before its operation is read is taken within the next read",
       {Read(100), Twin(1, "f", K::kCreate, 10), Read(200), Op(150, 1, "f", K::kCreate, 10)}},
      {"what one process did before is not credited once its time is past",
       {Read(100), Twin(1, "f", K::kClose, 10), Op(50, 1, "f", K::kClose, 10), Read(200), Read(300),
        Op(250, 1, "f", K::kClose, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActorJoin join;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::kRead: join.BeginRead(step.at); break;
        case Step::kTwin: {
          auto actor = std::make_shared<Actor>();
          actor->pid = step.pid;
          join.Add(step.watch, step.name, step.kind, std::move(actor));
          break;
        }
        case Step::kOperation: {
          const auto actor = join.Take(step.watch, step.name, step.kind, step.at);
          SCOPED_TRACE(std::string(step.name) + " at " + std::to_string(step.at));
          EXPECT_EQ(actor ? actor->pid : 0, step.pid);
          break;
        }
      }
    }
  }
}

// Twins whose operations the first stream folded away are let go of once
// their time is past, also when nothing comes after them (the watcher
// reads the second stream at each tick while idle).
TEST(ActorJoin, TwinsPastTheirTimeAreLetGo) {
  ActorJoin join;
  join.BeginRead(100);
  for (int i = 0; i < 1000; ++i) join.Add(1, "f" + std::to_string(i), K::kCreate, nullptr);
  join.BeginRead(200);
  join.BeginRead(300);
  EXPECT_EQ(join.Take(1, "g", K::kCreate, 250), nullptr);
  join.Sweep(250);
  EXPECT_EQ(join.Names(), 0u);

  join.BeginRead(400);
  for (int i = 0; i < 1000; ++i) join.Add(2, "f" + std::to_string(i), K::kCreate, nullptr);
  join.Sweep(400);
  EXPECT_EQ(join.Names(), 1000u) << "their operations may come still";
  for (int tick = 0; tick < 3; ++tick) join.BeginRead(400);  // idle: nothing more read
  join.Sweep(400);
  EXPECT_EQ(join.Names(), 0u);
}

}  // namespace
