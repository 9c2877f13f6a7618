// Which folders lie on pseudo file systems, on this machine's own mounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "filemon/FileSystemKind.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
TEST(FileSystemKind, WindowsHasNoPseudoFileSystems) {
  EXPECT_EQ(PseudoFileSystemOf("C:\\Windows"), std::nullopt);
  EXPECT_EQ(PseudoFileSystemOf(fs::temp_directory_path().string()), std::nullopt);
}
#else
// The type the mount table gives the file system mounted at `point`.
std::string TypeMountedAt(const std::string& point) {
  // Each line of mountinfo describes one mount. Its first five fields are fixed and the fifth is
  // the mount point.
  std::ifstream in("/proc/self/mountinfo");
  std::string type;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at, field;
    fields >> id >> parent >> device >> root >> at;
    // A varying number of optional fields follows, ended by a lone "-". The file system type is
    // the field right after it, so a fixed position would not find it.
    while (fields >> field && field != "-") {
    }
    if (at == point) fields >> type;  // the last mount there is the one seen
  }
  // Empty when nothing is mounted at that point.
  return type;
}

TEST(FileSystemKind, PseudoFileSystemsAreNamedAndFilesAreNot) {
  if (TypeMountedAt("/proc") != "proc" || TypeMountedAt("/sys") != "sysfs")
    GTEST_SKIP() << "this machine has no /proc or /sys mounted";
  const fs::path temp =
      fs::temp_directory_path() / ("Fomon-Kind-" + std::to_string(std::random_device()()));
  fs::create_directories(temp / "files");
  // The link's own path lies in the temporary folder, so only following it leads to "proc".
  fs::create_directory_symlink("/proc", temp / "to-proc");
  struct Case {
    std::string folder;
    std::optional<std::string> type;
  };
  // Folders that do not exist are asked about too: "/proc/no/such/folder" still counts as proc,
  // and "not/yet" below the temporary folder as none.
  for (const Case& c :
       {Case{"/proc", "proc"}, Case{"/proc/self/fd", "proc"}, Case{"/proc/no/such/folder", "proc"},
        Case{"/sys", "sysfs"}, Case{"/sys/kernel", "sysfs"},
        Case{(temp / "to-proc").string(), "proc"}, Case{(temp / "files").string(), std::nullopt},
        Case{(temp / "not" / "yet").string(), std::nullopt}, Case{"/", std::nullopt}})
    EXPECT_EQ(PseudoFileSystemOf(c.folder), c.type) << c.folder;
  for (const char* mounted : {"/dev", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    const std::string type = TypeMountedAt(mounted);
    // Mounts differ between machines, so a point is checked only if its type is devtmpfs or starts
    // with "cgroup", which takes in cgroup2. An empty type is passed over.
    if (type == "devtmpfs" || type.rfind("cgroup", 0) == 0) {
      EXPECT_EQ(PseudoFileSystemOf(mounted), type) << mounted;
    }
  }
  const MountTable table = MountTable::Read();
  EXPECT_TRUE(table.IsMountPoint("/proc"));
  EXPECT_FALSE(table.IsMountPoint((temp / "files").string()));
  fs::remove_all(temp);
}
#endif

}  // namespace
