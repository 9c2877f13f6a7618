// The folders on disk a rule's root names, shared by the Linux watchers:
// the policy lower-cases every rule, so each name is matched against the
// disk without case, and the links on the way are followed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "filemon/TreeState.h"

struct Resolution {
  // The root's folders; when it is absent, its nearest existing ones.
  std::vector<std::string> folders;
  bool complete = false;
  std::string next;   // absent: the name awaited in `folders`
  std::string error;  // a folder on the way that cannot be read, and why
};

using FolderEntries = std::vector<std::pair<std::string, EntryInfo>>;
// A folder's entries; null, with the reason in `error`, when it cannot be read.
using Listing = std::function<const FolderEntries*(const std::string& folder, std::string& error)>;

Resolution ResolveRoot(const std::string& root, const Listing& listing);
// Whether `path` leads to a folder, links followed.
bool IsFolder(const std::string& path);
