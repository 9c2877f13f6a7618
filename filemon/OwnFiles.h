// The agent's own files (its outputs and log), known by what they are, not
// by how a path spells them: a name in its folder, the folder found by its
// identity (so a relative path, or one through a link, names it as well,
// and a new file made at that name after a rotation is still the agent's);
// and the file itself, still the agent's own under another name.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filemon/OperationSet.h"
#include "filemon/WatchPattern.h"

// What survives renames and spellings: the device and inode on Linux, the
// volume serial and file index on Windows.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : file < other.file;
  }
};

// The identity of what `path` names, links followed; nothing when it cannot
// be read (gone, or no access).
std::optional<FileIdentity> IdentityOf(const std::string& path);

class OwnFiles {
 public:
  OwnFiles() = default;
  // `paths` as the configuration names them; a store's -wal, -shm and
  // -journal files count as the store. `fold`: the file system ignores case
  // so (null: names compare exactly).
  OwnFiles(const std::vector<std::string>& paths, char separator, CaseFold fold);

  // Whether an event on `path` is about one of them. An added file is known
  // by its identity too (an output moved in under another name).
  bool Holds(const std::string& path, FileOperation operation);
  // A rename from or to one of them: the other name is the agent's from now on.
  bool Renamed(const std::string& from, const std::string& to);

 private:
  bool ByName(const std::string& path) const;
  bool ByPath(const std::string& path) const { return m_moved.count(Key(path)) != 0; }
  std::string Key(std::string_view text) const { return m_fold ? m_fold(text) : std::string(text); }

  char m_separator = '/';
  CaseFold m_fold = nullptr;
  // Name -> the folders that hold a file of that name of the agent's.
  std::unordered_map<std::string, std::vector<FileIdentity>> m_names;
  std::set<std::string> m_spelled;  // when a folder's identity could not be read
  std::set<FileIdentity> m_files;   // the outputs open at the start
  std::set<std::string> m_moved;    // paths the outputs were moved to
};
