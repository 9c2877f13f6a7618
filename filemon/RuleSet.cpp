/*
 * Compiles the policy's rules once, then answers which rank an event gets and which folders a
 * watcher starts from. Rule paths are folded here and event paths in RankFor, so the patterns
 * compare two texts folded alike.
 */
#include "filemon/RuleSet.h"

#include <algorithm>

RuleSet::RuleSet(const std::list<FileMonRecord>& rules, char separator, CaseFold fold)
    : m_separator(separator), m_fold(fold) {
  m_rules.reserve(rules.size());
  for (const FileMonRecord& rule : rules) {
    std::string path = m_fold(rule.path);
    if (separator == '\\') std::replace(path.begin(), path.end(), '/', '\\');
    // The order of the rules is kept, because the first match decides the rank. Operation words
    // that are not understood gather in m_unknown across all the rules.
    m_rules.push_back(
        {WatchPattern(path), OperationSet::Parse(rule.operation, &m_unknown), rule.rank});
  }
}

std::optional<std::string> RuleSet::RankForFolded(std::string_view folded,
                                                  FileOperation operation) const {
  // The operation is a single bit test, so it goes before the pattern match.
  for (const Rule& rule : m_rules)
    if (rule.operations.Admits(operation) && rule.pattern.Matches(folded)) return rule.rank;
  return std::nullopt;
}

bool RuleSet::AnyAdmits(FileOperation operation) const {
  return std::any_of(m_rules.begin(), m_rules.end(),
                     [&](const Rule& rule) { return rule.operations.Admits(operation); });
}

std::vector<std::string> RuleSet::WatchRoots() const {
  std::vector<std::string> roots;
  for (const Rule& rule : m_rules) {
    const std::string& prefix = rule.pattern.LiteralPrefix();
    // A wildcard may stand for the rest of a name: the folder is what comes
    // before the last separator of the literal part.
    const size_t cut = prefix.rfind(m_separator);
    if (cut == std::string::npos) continue;  // no folder to watch
    // A literal part "/data/lo" gives the root "/data". With "/lo" the cut is 0, and the separator
    // itself is kept as the root.
    roots.push_back(cut == 0 ? std::string(1, m_separator) : prefix.substr(0, cut));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  // Sorted, a folder comes right before the folders inside it.
  std::vector<std::string> outermost;
  for (const std::string& root : roots) {
    if (!outermost.empty()) {
      const std::string& parent = outermost.back();
      // The character after the shared part must be a separator: "/database" starts with "/data"
      // but is not inside it. A parent such as "/" already ends in one.
      const bool inside = root.size() > parent.size() &&
                          root.compare(0, parent.size(), parent) == 0 &&
                          (parent.back() == m_separator || root[parent.size()] == m_separator);
      if (inside) continue;
    }
    outermost.push_back(root);
  }
  return outermost;
}
