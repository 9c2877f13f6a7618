#include "filemon/OwnFiles.h"

namespace {

// The folder part and the name of `path`; a bare name is in ".".
std::pair<std::string, std::string> Split(const std::string& path, char separator) {
  size_t cut = path.find_last_of(separator);
  if (separator == '\\') {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && (cut == std::string::npos || slash > cut)) cut = slash;
  }
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? path.substr(0, 1) : path.substr(0, cut), path.substr(cut + 1)};
}

}  // namespace

OwnFiles::OwnFiles(const std::vector<std::string>& paths, char separator, CaseFold fold)
    : m_separator(separator), m_fold(fold) {
  for (const std::string& path : paths) {
    const auto [folder, name] = Split(path, separator);
    const auto folderId = IdentityOf(folder);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (folderId)
        m_names[Key(name + suffix)].push_back(*folderId);
      else
        m_spelled.insert(Key(path + suffix));
      if (const auto file = IdentityOf(path + suffix)) m_files.insert(*file);
    }
  }
}

bool OwnFiles::ByName(const std::string& path) const {
  if (m_spelled.count(Key(path))) return true;
  const auto [folder, name] = Split(path, m_separator);
  const auto named = m_names.find(Key(name));
  if (named == m_names.end()) return false;
  // Only for a name the agent uses: the folder is asked what it is.
  const auto folderId = IdentityOf(folder);
  if (!folderId) return false;
  for (const FileIdentity& own : named->second)
    if (own == *folderId) return true;
  return false;
}

bool OwnFiles::Holds(const std::string& path, FileOperation operation) {
  if (m_names.empty() && m_spelled.empty()) return false;
  if (ByPath(path) || ByName(path)) return true;
  if (operation != FileOperation::kAdd || m_files.empty()) return false;
  const auto file = IdentityOf(path);
  if (!file || !m_files.count(*file)) return false;
  m_moved.insert(Key(path));
  return true;
}

bool OwnFiles::Renamed(const std::string& from, const std::string& to) {
  if (m_names.empty() && m_spelled.empty()) return false;
  const bool fromOwn = ByPath(from) || ByName(from);
  if (!fromOwn && !ByPath(to) && !ByName(to)) return false;
  m_moved.erase(Key(from));
  if (fromOwn) m_moved.insert(Key(to));
  return true;
}
