#include "filemon/TreeRecord.h"

#include <algorithm>
#include <utility>

#if defined(FOMON_HAVE_DIGEST)
#include "filemon/FileDigest.h"
#endif

TreeRecord::TreeRecord(const FileMonitorOptions& options, char separator, TreeState& tree,
                       EventDelivery& delivery, ExactIdentity exact, RealPath real)
    : m_options(options),
      m_separator(separator),
      m_tree(tree),
      m_delivery(delivery),
      m_exact(std::move(exact)),
      m_real(std::move(real)) {}

FileMonitorOptions TreeRecord::WithStateExcluded(FileMonitorOptions options, char separator) {
  if (options.stateFolder.empty()) return options;
  options.excludedPaths.push_back(JoinPath(options.stateFolder, StateStore::kFileName, separator));
  options.excludePatterns.push_back(JoinPath(options.stateFolder, "*", separator));
  return options;
}

void TreeRecord::Open() {
  m_compared = false;
  m_compare.clear();
  if (m_options.stateFolder.empty()) return;
  std::string error;
  m_store = StateStore::Open(m_options.stateFolder, m_separator, m_options.log, error);
  if (!m_store) {
    m_delivery.Log(error + "; what changes while the agent is down will not be reported");
    return;
  }
  m_tree.SetJournal(m_store.get());
  m_exact(true);
  const StateStore::LastRun& last = m_store->Last();
  if (!last.known)
    m_delivery.Log("no record of the watched folders in " + m_store->Path() +
                   " yet: what they hold is recorded now, not reported");
  else if (last.orderly)
    m_delivery.Log("the last run stopped in order at " + last.since);
  else
    m_delivery.Log("the last run did not stop in order; it was last seen alive at " + last.running +
                   ", and its record is whole up to " + last.since);
}

void TreeRecord::Close() {
  if (!m_store) return;
  m_tree.FlushJournal();
  m_tree.SetJournal(nullptr);
  m_store->Close();
  m_store.reset();
  m_exact(false);
}

void TreeRecord::Hashed(const std::string& path, const FileDigest& digest) {
  if (m_store) m_store->Hashed(path, digest);
}

bool TreeRecord::ToCompare(const std::string& folder, const std::string& rule, bool arming) {
  if (!arming || !m_store) return false;
  if (m_store->Roots().count(folder)) {
    m_compare.emplace_back(folder, rule);
    return true;
  }
  if (m_store->Last().known)
    m_delivery.Log("watched folder " + folder +
                   " has no record yet: what it holds is recorded now, not reported");
  return false;
}

// Appended with the rest: by WriteNow at arming, by Deliver after.
void TreeRecord::Recorded(const std::string& folder, const std::string& rule) {
  if (!m_store) return;
  m_tree.FlushJournal();
  m_store->AddRoot(folder, rule);
}

void TreeRecord::Dropped(const std::string& folder) {
  if (!m_store) return;
  m_tree.FlushJournal();
  m_store->DropRoot(folder);
}

void TreeRecord::Hold() {
  if (m_store) m_delivery.Hold(EventMarks{});
}

void TreeRecord::Deliver() {
  if (!m_store) return;
  m_tree.FlushJournal();
  m_store->Sync();
  m_delivery.Release();
}

void TreeRecord::Armed(const std::vector<std::string>& roots,
                       const TreeState::FolderHook& watching) {
  if (!m_store) return;
  // What was read without reports is recorded at once: no output waits
  // for it, and a crash soon after leaves a record to compare with.
  m_tree.FlushJournal();
  m_store->WriteNow();
  const std::vector<std::string> rules = m_delivery.Rules().WatchRoots();
  const std::unordered_set<std::string> armed(roots.begin(), roots.end());
  std::vector<std::string> compared, absent;
  for (const auto& [folder, rule] : m_compare) compared.push_back(folder);
  for (const auto& [folder, rule] : m_store->Roots()) {
    if (armed.count(folder)) continue;
    if (std::find(rules.begin(), rules.end(), rule) != rules.end()) {
      absent.push_back(folder);  // what it held is gone
      compared.push_back(folder);
    } else {
      m_delivery.Log("watched folder " + folder +
                     " is no longer in the rules: its record is dropped");
      m_store->DropRoot(folder);
    }
  }
  const std::vector<std::string>& uncertain = m_store->Uncertain();
  if (compared.empty() && uncertain.empty()) {
    m_store->Started();
    return;
  }
  for (const std::string& folder : compared) {
    std::string error;
    if (!m_store->Load(
            folder,
            [&](const std::string& path, const EntryInfo& info) {
              m_tree.Load(folder, path, info);
            },
            error))
      m_delivery.Log("cannot read the record of " + folder + " in " + m_store->Path() + ": " +
                     error + "; what it held is compared with what could be read");
  }
  m_delivery.Hold(EventMarks{.detected = "start", .since = m_store->Last().since});
  // A file whose change time alone moved is read again where the record
  // has its hash: the same content is no modification (a mode or owner
  // changed), another one is, whatever its times say.
  std::vector<std::pair<std::string, FileDigest>> reread;
#if defined(FOMON_HAVE_DIGEST)
  if (m_options.hashLimit)
    m_tree.SetContentCheck([&](const std::string& path, const EntryInfo&, const EntryInfo&) {
      const auto recorded = m_store->RecordedHash(path);
      if (!recorded) return false;
      FileDigest digest = DigestFile(m_real(path), m_options.hashLimit);
      if (digest.outcome != FileDigest::Outcome::kDone || digest.sha256 != *recorded) return false;
      reread.emplace_back(path, std::move(digest));
      return true;
    });
#endif
  TreeState::Differences found;
  if (!compared.empty()) found = m_tree.Rescan(compared, watching);
  m_tree.SetContentCheck(nullptr);
  // What the last run reported just before a crash, and is neither in the
  // record nor there now: the outputs may hold its Add without the Delete
  // that came after it. The deepest first.
  std::vector<std::string> watched = roots;
  watched.insert(watched.end(), absent.begin(), absent.end());
  for (auto it = uncertain.rbegin(); it != uncertain.rend(); ++it) {
    const bool under = std::any_of(watched.begin(), watched.end(), [&](const std::string& root) {
      return m_tree.Under(*it, root);
    });
    if (!under || m_tree.Knows(*it) || m_store->Recorded(*it)) continue;
    m_delivery.Emit(*it, FileOperation::kDelete);
    m_store->Gone(*it, false);  // told again if this report is lost too
    ++found.deleted;
  }
  m_tree.FlushJournal();
  // After the journal's changes, which leave no hash in the record.
  for (const auto& [path, digest] : reread) m_store->Hashed(path, digest);
  for (const auto& [folder, rule] : m_compare) m_store->AddRoot(folder, rule);
  for (const std::string& folder : absent) m_store->DropRoot(folder);
  m_store->Sync();
  m_store->Started();
  m_delivery.Log("changes while the agent was down (since " + m_store->Last().since +
                 "): " + found.Text());
  m_compared = true;
}
