// The tree state's own work per notification, on a disk that answers from
// memory (no system calls): a file made, written, closed, renamed to
// another folder and deleted, in a tree of 3,000 folders; and reading a
// tree of 100 x 1,000 folders when it is armed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "filemon/TreeState.h"

namespace {

const std::string kRoot = "/bench/watched/tree";

// Holds no tree, only two counts: folders below the root, and folders in each of those. Ids come
// from one counter, so no two entries share one.
class MemoryDisk final : public FileSystemView {
 public:
  explicit MemoryDisk(size_t folders, size_t below) : m_folders(folders), m_below(below) {}
  std::optional<EntryInfo> Stat(const std::string&) override {
    return EntryInfo{false, 1, 1, ++m_id};
  }
  bool List(const std::string& folder, std::vector<std::pair<std::string, EntryInfo>>& entries,
            std::string&) override {
    const size_t count = folder == kRoot ? m_folders : m_below;
    // Searches past the slash after the root: "/99" has no further one and lists m_below folders,
    // while "/99/999" has one and is empty, which ends the scan.
    if (folder != kRoot && folder.find('/', kRoot.size() + 1) != std::string::npos) return true;
    for (size_t i = 0; i < count; ++i)
      entries.emplace_back(std::to_string(i), EntryInfo{true, 0, 0, ++m_id});
    return true;
  }
  char Separator() const override { return '/'; }

 private:
  size_t m_folders, m_below;
  uint64_t m_id = 0;
};

void Ignore(FileMonRecord*) {}

void FileOperations(benchmark::State& state) {
  MemoryDisk disk(3000, 0);
  FileMonitorOptions options;
  EventDelivery delivery(options, '/');
  delivery.Reset({}, Ignore);
  TreeState tree(disk, delivery);
  tree.Scan(kRoot, false, nullptr);
  std::vector<std::string> folders;
  for (int i = 0; i < 3000; ++i) folders.push_back(kRoot + "/" + std::to_string(i));
  // Read once, so that the clock's cost stays out of the loop.
  const auto now = TreeState::Clock::now();
  size_t i = 0;
  for (auto _ : state) {
    const std::string from = folders[i % 3000] + "/f" + std::to_string(i % 64);
    // Always another folder than the source: the two indexes differ by 6i + 1, which is odd and so
    // no multiple of 3000.
    const std::string to = folders[(i * 7 + 1) % 3000] + "/g" + std::to_string(i % 64);
    // The order is a file's life, and the removal at its end keeps the tree from growing between
    // iterations.
    tree.Created(from, false, now, nullptr);
    tree.Written(from, now);
    tree.Closed(from);
    tree.Renamed(from, to);
    tree.Removed(to, false);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 5);
}
BENCHMARK(FileOperations);

void ArmFolders(benchmark::State& state) {
  MemoryDisk disk(100, 1000);
  FileMonitorOptions options;
  EventDelivery delivery(options, '/');
  delivery.Reset({}, Ignore);
  for (auto _ : state) {
    // A new tree each time, so every scan starts from nothing.
    TreeState tree(disk, delivery);
    tree.Scan(kRoot, false, nullptr);
    // The last folder listed; asking for it keeps the scan's result in use.
    benchmark::DoNotOptimize(tree.Knows(kRoot + "/99/999"));
  }
  // 100 folders plus 100 * 1000 below them.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100100);
}
BENCHMARK(ArmFolders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
