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

EventDelivery::EventDelivery(const FileMonitorOptions& options, char separator,
                             ToPolicyText toPolicy, CaseFold foldCase)
    : m_options(options),
      m_separator(separator),
      m_toPolicy(toPolicy),
      m_fold(foldCase ? foldCase : LowerAscii),
      m_own(m_options.excludedPaths, separator, foldCase) {
  for (const std::string& wildcard : m_options.excludePatterns)
    m_excluded.emplace_back(m_fold(WildcardToPattern(wildcard)));
}

void EventDelivery::Reset(const std::list<FileMonRecord>& rules, FileMonEventCallback callback) {
  m_rules = RuleSet(rules, m_separator, m_fold);
  m_callback = callback;
  for (const std::string& word : m_rules.UnknownOperations())
    Log("unknown operation \"" + word + "\" in a rule's operate; it admits nothing");
}

void EventDelivery::Log(const std::string& text) const {
  if (m_options.log) m_options.log(text);
}

bool EventDelivery::Excluded(const std::string& folded) const {
  for (const WatchPattern& pattern : m_excluded)
    if (pattern.Matches(folded)) return true;
  return false;
}

bool EventDelivery::ToPolicy(const std::string& path, std::string& out) const {
  if (!m_toPolicy) {
    out = path;
    return true;
  }
  if (auto text = m_toPolicy(path)) {
    out = std::move(*text);
    return true;
  }
  Log("not reported: the path " + path +
      " cannot be written in the system's code page, which the policy works in");
  return false;
}

void EventDelivery::Deliver(FileMonRecord& event, const EventMarks& marks) const {
  if (m_options.aroundDelivery)
    m_options.aroundDelivery(event, marks, m_callback);
  else
    m_callback(&event);
}

// Each path is folded once: the exclusions and the rules compare the same
// folded text.
void EventDelivery::Emit(const std::string& path, FileOperation operation) {
  const std::string folded = m_fold(path);
  if (m_own.Holds(path, operation) || Excluded(folded)) return;
  const auto rank = m_rules.RankForFolded(folded, operation);
  if (!rank) return;
  std::string policyPath;
  if (!ToPolicy(path, policyPath)) return;
  FileMonRecord event{
      std::move(policyPath), LocalTimeNow(), OperationName(operation), *rank, "", ""};
  static const EventMarks kNone;
  Deliver(event, kNone);
}

void EventDelivery::EmitRename(const std::string& from, const std::string& to) {
  if (m_own.Renamed(from, to)) return;  // the agent's own file, under its new name
  const std::string fromFolded = m_fold(from), toFolded = m_fold(to);
  if (Excluded(fromFolded) && Excluded(toFolded)) return;
  auto rank = m_rules.RankForFolded(toFolded, FileOperation::kRename);
  if (!rank) rank = m_rules.RankForFolded(fromFolded, FileOperation::kRename);
  if (!rank) return;
  std::string oldPath, newPath;
  if (!ToPolicy(from, oldPath) || !ToPolicy(to, newPath)) return;
  const std::string& time = LocalTimeNow();
  FileMonRecord old{oldPath, time, "Rename", *rank, newPath, ""};
  Deliver(old, EventMarks{"", to});
  FileMonRecord renamed{newPath, time, "Rename", *rank, oldPath, ""};
  Deliver(renamed, EventMarks{from, ""});
}
