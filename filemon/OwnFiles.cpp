/*
 * Decides whether an event concerns one of the agent's own files. The constructor notes each
 * file's name with its folder's identity, and the file's own identity where it exists. Holds and
 * Renamed then update that knowledge as events arrive, so they must see deletions and renames in
 * the order these happened.
 */
#include "filemon/OwnFiles.h"

#include <algorithm>

namespace {

// The folder part and the name of `path`; a bare name is in ".".
std::pair<std::string, std::string> Split(const std::string& path, char separator) {
  size_t cut = path.find_last_of(separator);
  if (separator == '\\') {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && (cut == std::string::npos || slash > cut)) cut = slash;
  }
  if (cut == std::string::npos) return {".", path};
  // A file directly under "/" keeps "/" as its folder: "/log" gives {"/", "log"}, not an empty
  // folder.
  return {cut == 0 ? path.substr(0, 1) : path.substr(0, cut), path.substr(cut + 1)};
}

}  // namespace

OwnFiles::OwnFiles(const std::vector<std::string>& paths, char separator, CaseFold fold)
    : m_separator(separator), m_fold(fold) {
  for (const std::string& path : paths) {
    const auto [folder, name] = Split(path, separator);
    const auto folderId = IdentityOf(folder);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const auto file = IdentityOf(path + suffix);
      if (folderId)
        m_names[Key(name + suffix)].push_back(Named{*folderId, file});
      else
        m_spelled.insert(Key(path + suffix));
      if (file) m_files.insert(*file);
    }
  }
}

OwnFiles::Named* OwnFiles::ByName(const std::string& path) {
  const auto [folder, name] = Split(path, m_separator);
  const auto named = m_names.find(Key(name));
  if (named == m_names.end()) return nullptr;
  // Only for a name the agent uses: the folder is asked what it is.
  const auto folderId = IdentityOf(folder);
  if (!folderId) return nullptr;
  for (Named& own : named->second)
    if (own.folder == *folderId) return &own;
  return nullptr;
}

bool OwnFiles::Holds(const std::string& path, FileOperation operation,
                     std::optional<uint64_t> fileNumber) {
  if (m_names.empty() && m_spelled.empty()) return false;
  const bool deleted = operation == FileOperation::kDelete;
  if (const auto moved = m_moved.find(Key(path)); moved != m_moved.end()) {
    // The file is gone and the path is free, so both its identity and the moved name are
    // forgotten. This last event still counts as the agent's.
    if (deleted) {
      if (moved->second) m_files.erase(*moved->second);
      m_moved.erase(moved);
    }
    return true;
  }
  if (m_spelled.count(Key(path))) return true;
  if (Named* named = ByName(path)) {
    if (deleted && named->file) m_files.erase(*named->file);
    // The name itself stays in m_names: a file made there later is the agent's as well.
    if (deleted) named->file.reset();
    return true;
  }
  if (operation != FileOperation::kAdd || m_files.empty()) return false;
  // A cheap first test on the number alone. An equal number may belong to another device, so a
  // match still goes on to the full identity below.
  if (fileNumber && std::none_of(m_files.begin(), m_files.end(),
                                 [&](const FileIdentity& own) { return own.file == *fileNumber; }))
    return false;
  const auto file = IdentityOf(path);
  if (!file || !m_files.count(*file)) return false;
  m_moved[Key(path)] = file;
  return true;
}

bool OwnFiles::Renamed(const std::string& from, const std::string& to) {
  if (m_names.empty() && m_spelled.empty()) return false;
  // The file at the start follows its name to `to`.
  std::optional<FileIdentity> file;
  bool fromOwn = true;
  if (const auto moved = m_moved.find(Key(from)); moved != m_moved.end()) {
    file = moved->second;
    m_moved.erase(moved);
  } else if (Named* named = ByName(from)) {
    file = named->file;
    // The identity now travels with the new path, and the old name stays reserved for the next
    // file made there.
    named->file.reset();
  } else {
    fromOwn = m_spelled.count(Key(from)) != 0;
  }
  if (fromOwn) {
    m_moved[Key(to)] = file;
    return true;
  }
  return ByPath(to) || m_spelled.count(Key(to)) || ByName(to);
}
