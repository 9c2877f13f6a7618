/*
 * Walks a root one name at a time, keeping every folder that matches so far, since a
 * case-sensitive disk can hold several spellings of one name. The walk stops at the first name
 * found in none of them.
 */
#include "filemon/linux/RootResolution.h"

#include <sys/stat.h>

#include "filemon/WatchPattern.h"

Resolution ResolveRoot(const std::string& root, const Listing& listing) {
  Resolution found;
  found.folders = {root.front() == '/' ? "/" : "."};
  size_t start = root.front() == '/' ? 1 : 0;
  while (start < root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string::npos) end = root.size();
    const std::string wanted = root.substr(start, end - start);
    start = end + 1;
    if (wanted.empty() || wanted == ".") continue;
    std::vector<std::string> next;
    for (const std::string& folder : found.folders) {
      std::string error;
      const FolderEntries* entries = listing(folder, error);
      if (!entries) {
        // A folder that can be searched but not read still leads on by
        // the name as the rule writes it.
        const std::string path = JoinPath(folder, wanted, '/');
        if (IsFolder(path))
          next.push_back(path);
        else if (found.error.empty())
          found.error = "cannot read " + folder + ": " + error;
        continue;
      }
      // Only the disk's name is folded, so `wanted` must already be lower-case. For "/srv/data"
      // with /srv and /SRV on disk, both are kept; if only /SRV holds Data, the result is
      // "/SRV/Data".
      for (const auto& [name, info] : *entries)
        if (LowerAscii(name) == wanted &&
            (info.folder || IsFolder(JoinPath(folder, name, '/'))))  // a link to a folder
          next.push_back(JoinPath(folder, name, '/'));
    }
    // `folders` still holds the level above, where `wanted` is awaited.
    if (next.empty()) {
      found.next = wanted;
      return found;
    }
    found.folders.swap(next);
  }
  found.complete = true;
  return found;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
