// A watcher's events as text, and replayed onto a model of the tree they
// tell of: the model must be the tree on disk. Shared by the tests of the
// system's watchers and of the tree they keep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "policys/FileMonRecord.h"

namespace testing_support {

using Events = std::vector<std::string>;

inline constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

// "Operation path <other path> #rank", the other path only for a rename.
inline std::string EventText(const FileMonRecord& event) {
  std::string text = event.operation + " " + event.path;
  if (!event.extra1.empty()) text += " <" + event.extra1 + ">";
  return text + " #" + event.rank;
}

inline bool Under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string p = path.string(), f = folder.string();
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == kSep;
}

// The paths below a root as the events tell them, markers left out: each
// Add (or Copy) adds, each Delete removes, each pair of Renames moves a path and what
// is below it. An Add of a path already there goes to `repeated`; a Rename
// or Modify of a path the events never added, to `unknown` where given.
inline std::set<std::string> Replay(const Events& events, Events& repeated,
                                    Events* unknown = nullptr) {
  std::set<std::string> model;
  std::string secondHalf;  // the new path's event of the pair just applied
  for (const std::string& event : events) {
    const size_t space = event.find(' ');
    const std::string op = event.substr(0, space);
    std::string rest = event.substr(space + 1, event.rfind(" #") - space - 1);
    std::string other;
    if (const size_t open = rest.find(" <"); open != std::string::npos) {
      other = rest.substr(open + 2, rest.size() - open - 3);
      rest = rest.substr(0, open);
    }
    if (op == "Add" || op == "Copy") {
      if (!model.insert(rest).second) repeated.push_back(event);
    } else if (op == "Delete") {
      model.erase(rest);
    } else if (op == "Modify") {
      if (unknown && !model.count(rest)) unknown->push_back(event);
    } else if (op == "Rename" && rest == secondHalf) {
      secondHalf.clear();         // the pair's second event names the new path: already applied
    } else if (op == "Rename") {  // the first of the pair names the old path
      secondHalf = other;
      if (unknown && !model.count(rest)) unknown->push_back(event);
      std::vector<std::string> moved;
      for (const std::string& path : model)
        if (path == rest || Under(path, rest)) moved.push_back(path);
      for (const std::string& path : moved) {
        model.erase(path);
        model.insert(other + path.substr(rest.size()));
      }
    }
  }
  for (auto it = model.begin(); it != model.end();)
    it = it->find((kSep + std::string("zz-marker-"))) != std::string::npos ? model.erase(it)
                                                                           : std::next(it);
  return model;
}

// What is below `root` on disk, markers left out.
inline std::set<std::string> Tree(const std::filesystem::path& root) {
  std::set<std::string> disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().filename().string().rfind("zz-marker-", 0) != 0)
      disk.insert(entry.path().string());
  return disk;
}

// What only `a` holds and what only `b` holds; empty when they are the same.
template <class Texts>
std::string Differences(const Texts& a, const Texts& b) {
  const std::set<std::string> first(a.begin(), a.end()), second(b.begin(), b.end());
  Events onlyFirst, onlySecond;
  std::set_difference(first.begin(), first.end(), second.begin(), second.end(),
                      std::back_inserter(onlyFirst));
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(),
                      std::back_inserter(onlySecond));
  if (onlyFirst.empty() && onlySecond.empty()) return "";
  return "only in the first: " + testing::PrintToString(onlyFirst) +
         "; only in the second: " + testing::PrintToString(onlySecond);
}

}  // namespace testing_support
