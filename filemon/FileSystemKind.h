// Which kind of file system a folder lies on. Pseudo file systems (proc,
// sysfs, cgroup and the like) hold the kernel's state, not files: watching
// them would spend the watch limit on folders whose changes are never told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// The type of the pseudo file system `folder` lies on ("proc", "sysfs",
// "cgroup2"...), links followed; nothing for one that holds files, or on a
// system without such file systems. A folder that does not exist lies on
// the file system of its nearest existing ancestor.
std::optional<std::string> PseudoFileSystemOf(const std::string& folder);

// What a watcher logs of the pseudo file systems it met and does not watch,
// each as "/proc (proc)".
std::string NotWatchingPseudo(const std::vector<std::string>& mounts);

// The system's mounts, read once, for a watcher that asks about many folders.
class MountTable {
 public:
  // Empty where the system has no mount table to read.
  static MountTable Read();

  // Whether a file system is mounted at `folder`, a path without links.
  bool IsMountPoint(const std::string& folder) const { return m_points.count(folder) != 0; }
  // As the free function, against this table.
  std::optional<std::string> PseudoFileSystemOf(const std::string& folder) const;
  // Linux: a mount point of each file system that holds files, once each.
  std::vector<std::string> FileSystemPoints() const;

 private:
  struct Mount {
    uint64_t device;
    std::string point;
    std::string type;
  };
  std::vector<Mount> m_mounts;
  std::unordered_set<std::string> m_points;
};
