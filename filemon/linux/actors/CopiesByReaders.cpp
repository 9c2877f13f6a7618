/*
 * Remembers which pids wrote each open file and who made the latest folders, and turns that, with
 * the reads kept per process, into questions the delivery can ask later. Writes are gathered until
 * the file's close, which uses them up; makers serve files that have no known writer. A question
 * carries its own copy of the sources and shares the folder handles, so it touches none of this
 * object's state when it runs on the other thread.
 */
#include "filemon/linux/actors/CopiesByReaders.h"

#include <optional>
#include <utility>

#include "filemon/CopySources.h"
#include "filemon/linux/WatchedNameKey.h"

void CopiesByReaders::Clear() {
  m_reads.Clear();
  m_writers.clear();
  m_makers.clear();
}

void CopiesByReaders::Wrote(int watch, std::string_view name, int32_t pid) {
  // Everything is dropped at once to bound the memory; files still open then keep only later
  // writers and their closer.
  if (m_writers.size() >= kMostWritten) m_writers.clear();  // files written and never closed
  m_writers[WatchedNameKey(watch, name)].insert(pid);
}

void CopiesByReaders::FolderMade(const std::string& path, int32_t pid, Clock::time_point now) {
  m_makers.push_back({path, pid, now});
  if (m_makers.size() > kMakersKept) m_makers.pop_front();
}

// Empty when the outside folder can no longer be found.
std::string CopiesByReaders::Source::Path(const FolderHandles& handles) const {
  if (!path.empty()) return path;
  const std::string folder = handles.PathOf(outside);
  return folder.empty() ? std::string() : JoinPath(folder, name, '/');
}

std::vector<CopiesByReaders::Source> CopiesByReaders::Located(
    const std::vector<ReadsByProcess::Source>& read) const {
  std::vector<Source> sources;
  for (const ReadsByProcess::Source& source : read) {
    if (source.watch < 0) {
      sources.push_back({"", source.outside, source.name});
    } else if (const std::string folder = m_tree.WatchedPath(source.watch); !folder.empty()) {
      // A source whose watch no longer has a path is left out, and does not count towards the
      // limit.
      sources.push_back({JoinPath(folder, source.name, '/'), "", ""});
    }
    if (sources.size() >= kMostSources) break;
  }
  return sources;
}

EventDelivery::CopyCheck CopiesByReaders::ForClosed(int watch, std::string_view name,
                                                    const std::shared_ptr<const Actor>& closer,
                                                    Clock::time_point now,
                                                    std::shared_ptr<const FolderHandles> handles) {
  std::set<int32_t> writers;
  if (const auto it = m_writers.find(WatchedNameKey(watch, name)); it != m_writers.end()) {
    // Taken out, not copied: the next close of this name starts with no writers from before this
    // one.
    writers = std::move(it->second);
    m_writers.erase(it);
  }
  if (closer) writers.insert(closer->pid);
  // Written in a folder made a moment ago, before it was marked for who
  // acts: what its maker read, as for the files found in it.
  if (writers.empty() && !m_makers.empty()) {
    const std::string folder = m_tree.WatchedPath(watch);
    // Latest first, so a folder removed and made again under the same path goes to its newest
    // maker. Only the file's direct folder is matched here, not those above it.
    for (auto maker = m_makers.rbegin(); maker != m_makers.rend(); ++maker)
      if (maker->folder == folder && now - maker->at <= kFoundWithin) {
        writers.insert(maker->pid);
        break;
      }
  }
  // Null rather than a question that could find nothing, so the caller has none to ask.
  if (writers.empty()) return nullptr;
  std::vector<Source> sources =
      Located(m_reads.ReadBy(writers, now, {watch, std::string(name), ""}));
  if (sources.empty()) return nullptr;
  return [sources = std::move(sources), handles = std::move(handles)](const std::string& copy) {
    return CopiedFrom(copy, sources.size(), [&](size_t i) { return sources[i].Path(*handles); });
  };
}

EventDelivery::CopyCheck CopiesByReaders::ForFound(Clock::time_point now,
                                                   std::shared_ptr<const FolderHandles> handles) {
  while (!m_makers.empty() && now - m_makers.front().at > kFoundWithin) m_makers.pop_front();
  std::vector<std::pair<std::string, std::vector<Source>>> byFolder;
  // Gathered per folder, so a file is compared only with what the maker of a folder above it read,
  // not with every maker's reads.
  for (const Maker& maker : m_makers) {
    std::vector<Source> sources = Located(m_reads.ReadBy({maker.pid}, now, {-1, "", ""}));
    if (!sources.empty()) byFolder.emplace_back(maker.folder, std::move(sources));
  }
  if (byFolder.empty()) return nullptr;
  return [byFolder = std::move(byFolder),
          handles = std::move(handles)](const std::string& copy) -> std::optional<std::string> {
    for (const auto& made : byFolder) {
      const std::string& folder = made.first;
      const std::vector<Source>& sources = made.second;
      // The slash keeps siblings apart: folder /a/b takes in /a/b/c but not /a/bc. The oldest
      // folder that matches gives the answer, even when it finds no source.
      if (copy.size() > folder.size() && copy.compare(0, folder.size(), folder) == 0 &&
          copy[folder.size()] == '/')
        return CopiedFrom(copy, sources.size(),
                          [&](size_t i) { return sources[i].Path(*handles); });
    }
    return std::nullopt;
  };
}
