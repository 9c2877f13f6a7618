#include "filemon/FileSystemKind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The kernel's views of itself, and the document portal's view of files
// held elsewhere: none tells inotify of what changes in it.
bool IsPseudo(const std::string& type) {
  static const std::unordered_set<std::string> kPseudo{
      "proc",       "sysfs",      "devtmpfs",  "devpts",      "cgroup",     "cgroup2",
      "securityfs", "debugfs",    "tracefs",   "pstore",      "bpf",        "configfs",
      "fusectl",    "mqueue",     "hugetlbfs", "binfmt_misc", "autofs",     "efivarfs",
      "selinuxfs",  "rpc_pipefs", "nsfs",      "nfsd",        "fuse.portal"};
  return kPseudo.count(type) != 0;
}

// The mount table writes a blank, tab, newline or backslash as \ and three
// octal digits.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

MountTable MountTable::Read() {
  MountTable table;
  std::ifstream in("/proc/self/mountinfo");
  // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (!(fields >> type)) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) continue;
    Mount mount{makedev(major, minor), Unescape(point), type};
    table.m_points.insert(mount.point);
    table.m_mounts.push_back(std::move(mount));
  }
  return table;
}

std::optional<std::string> MountTable::PseudoFileSystemOf(const std::string& folder) const {
  std::string existing = folder.empty() ? "." : folder;
  struct stat info {};
  while (stat(existing.c_str(), &info) != 0) {
    if (existing == "/" || existing == ".") return std::nullopt;
    const size_t cut = existing.find_last_of('/');
    existing = cut == std::string::npos ? "." : cut == 0 ? "/" : existing.substr(0, cut);
  }
  // Mounted at several places (bind mounts), a file system has one type.
  for (const Mount& mount : m_mounts)
    if (mount.device == info.st_dev)
      return IsPseudo(mount.type) ? std::optional(mount.type) : std::nullopt;
  // Some file systems give their files other devices than their mount's:
  // the deepest mount point above the folder tells then.
  char real[PATH_MAX];
  if (!realpath(existing.c_str(), real)) return std::nullopt;
  const std::string path = real;
  const Mount* deepest = nullptr;
  for (const Mount& mount : m_mounts) {
    const bool above =
        mount.point == "/" || path == mount.point || (path.rfind(mount.point + "/", 0) == 0);
    if (above && (!deepest || mount.point.size() >= deepest->point.size())) deepest = &mount;
  }
  if (deepest && IsPseudo(deepest->type)) return deepest->type;
  return std::nullopt;
}

std::vector<std::string> MountTable::FileSystemPoints() const {
  std::vector<std::string> points;
  std::unordered_set<uint64_t> devices;
  for (const Mount& mount : m_mounts)
    if (!IsPseudo(mount.type) && devices.insert(mount.device).second) points.push_back(mount.point);
  return points;
}

std::optional<std::string> PseudoFileSystemOf(const std::string& folder) {
  return MountTable::Read().PseudoFileSystemOf(folder);
}

std::string NotWatchingPseudo(const std::vector<std::string>& mounts) {
  std::string list;
  for (const std::string& mount : mounts) list += (list.empty() ? "" : ", ") + mount;
  return "not watching " + list +
         ": a pseudo file system holds the kernel's state, not files, and tells nothing of its "
         "changes";
}
