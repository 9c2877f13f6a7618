#include "filemon/EventDelivery.h"

#include <ctime>

#include "platform/LocalTime.h"

namespace {

// Events come in bursts within one second: the text is made once per second.
const std::string& LocalTimeNow() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const auto now = static_cast<int64_t>(std::time(nullptr));
  if (now != second) {
    platform::FormatLocalTimestamp(now, text);
    second = now;
  }
  return text;
}

}  // namespace

std::string WildcardToPattern(std::string_view wildcard) {
  const std::string lower = LowerAscii(wildcard);
  if (lower.find('*') == std::string::npos) return lower;  // an exact path
  std::string pattern;
  for (const char c : lower) {
    if (c == '*')
      pattern += ".*";
    else if (c == '.')
      pattern += "\\.";
    else
      pattern += c;
  }
  return pattern;
}

EventDelivery::EventDelivery(const FileMonitorOptions& options,
                             std::function<bool(const std::string&, std::string&)> toPolicy,
                             CaseFold foldCase)
    : m_options(options), m_toPolicy(std::move(toPolicy)), m_foldCase(foldCase) {
  for (const std::string& wildcard : m_options.excludePatterns)
    m_excluded.emplace_back(m_foldCase ? m_foldCase(WildcardToPattern(wildcard))
                                       : WildcardToPattern(wildcard));
  for (const std::string& own : m_options.excludedPaths)
    m_ownPaths.push_back(m_foldCase ? m_foldCase(own) : own);
}

void EventDelivery::Reset(RuleSet rules, FileMonEventCallback callback) {
  m_rules = std::move(rules);
  m_callback = callback;
  for (const std::string& word : m_rules.UnknownOperations())
    Log("unknown operation \"" + word + "\" in a rule's operate; it admits nothing");
}

void EventDelivery::Log(const std::string& text) const {
  if (m_options.log) m_options.log(text);
}

bool EventDelivery::Excluded(const std::string& given) const {
  const std::string folded = m_foldCase ? m_foldCase(given) : std::string();
  const std::string& path = m_foldCase ? folded : given;
  for (const std::string& own : m_ownPaths)
    if (path.starts_with(own) &&
        (path.size() == own.size() || path.substr(own.size()) == "-wal" ||
         path.substr(own.size()) == "-shm" || path.substr(own.size()) == "-journal"))
      return true;
  if (m_excluded.empty()) return false;
  const std::string lower = m_foldCase ? folded : LowerAscii(path);
  for (const WatchPattern& pattern : m_excluded)
    if (pattern.Matches(lower)) return true;
  return false;
}

bool EventDelivery::ToPolicy(const std::string& path, std::string& out) const {
  if (!m_toPolicy) {
    out = path;
    return true;
  }
  if (m_toPolicy(path, out)) return true;
  Log("not reported: the path " + path +
      " cannot be written in the system's code page, which the policy works in");
  return false;
}

void EventDelivery::Emit(const std::string& path, FileOperation operation) {
  if (Excluded(path)) return;
  const auto rank = m_rules.RankFor(path, operation);
  if (!rank) return;
  std::string policyPath;
  if (!ToPolicy(path, policyPath)) return;
  FileMonRecord event{
      std::move(policyPath), LocalTimeNow(), OperationName(operation), *rank, "", ""};
  m_callback(&event);
}

void EventDelivery::EmitRename(const std::string& from, const std::string& to) {
  if (Excluded(from) && Excluded(to)) return;
  auto rank = m_rules.RankFor(to, FileOperation::kRename);
  if (!rank) rank = m_rules.RankFor(from, FileOperation::kRename);
  if (!rank) return;
  std::string oldPath, newPath;
  if (!ToPolicy(from, oldPath) || !ToPolicy(to, newPath)) return;
  const std::string& time = LocalTimeNow();
  FileMonRecord old{oldPath, time, "Rename", *rank, newPath, ""};
  m_callback(&old);
  FileMonRecord renamed{newPath, time, "Rename", *rank, oldPath, ""};
  m_callback(&renamed);
}
