// The agent's own files (its outputs and log), known by what they are, not
// by how a path spells them: a name in its folder, the folder found by its
// identity (so a relative path, or one through a link, names it as well,
// and a new file made at that name after a rotation is still the agent's);
// and the file itself, still the agent's own under another name.
#pragma once

#include <cstdint>
#include <map>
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
  // Linux: an inode number freed is given to a later file, which a rename
  // never does: this tells them apart (a digest of the file's handle, which
  // holds the inode's generation; else its birth time; else 0). Windows'
  // file index counts its reuses itself.
  uint64_t generation = 0;
  bool operator==(const FileIdentity&) const = default;
  bool operator<(const FileIdentity& other) const {
    if (device != other.device) return device < other.device;
    return file != other.file ? file < other.file : generation < other.generation;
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
  // by its identity too (an output moved in under another name). Once one
  // is deleted, its identity may be given to a new file, and a name it was
  // moved to is free again: neither is the agent's any more. `fileNumber`,
  // the added file's number on its device as the watcher just read it,
  // spares that read unless one of them has the same number.
  bool Holds(const std::string& path, FileOperation operation,
             std::optional<uint64_t> fileNumber = std::nullopt);
  // A rename from or to one of them: the other name is the agent's from now on.
  bool Renamed(const std::string& from, const std::string& to);

 private:
  // A name of the agent's in one folder, and the file it named at the start.
  struct Named {
    FileIdentity folder;
    std::optional<FileIdentity> file;
  };
  Named* ByName(const std::string& path);
  bool ByPath(const std::string& path) const { return m_moved.count(Key(path)) != 0; }
  std::string Key(std::string_view text) const { return m_fold ? m_fold(text) : std::string(text); }

  char m_separator = '/';
  CaseFold m_fold = nullptr;
  // Name -> the folders that hold a file of that name of the agent's.
  std::unordered_map<std::string, std::vector<Named>> m_names;
  std::set<std::string> m_spelled;  // when a folder's identity could not be read
  std::set<FileIdentity> m_files;   // the outputs open at the start, while they last
  // Paths the outputs were moved to, with the file there when it could be read.
  std::map<std::string, std::optional<FileIdentity>> m_moved;
};
