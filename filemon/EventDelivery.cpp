#include "filemon/EventDelivery.h"

#include <chrono>

#include "platform/LocalTime.h"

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
  m_holding = false;
  m_held.clear();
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

void EventDelivery::Deliver(FileMonRecord& event, EventMarks marks) {
  if (m_holding) {
    marks.detected = m_found.detected;
    marks.since = m_found.since;
    m_held.emplace_back(event, std::move(marks));
    return;
  }
  if (m_options.aroundDelivery)
    m_options.aroundDelivery(event, marks, m_callback);
  else
    m_callback(&event);
}

// The policy folds an event with the path, operation and time of the one
// before it as a repeat: to the microsecond and never the same twice, only
// a true duplicate can be folded. The seconds' text is made once per second.
std::string EventDelivery::NextTime() {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  m_lastMicros = now > m_lastMicros ? now : m_lastMicros + 1;
  const int64_t second = m_lastMicros / 1000000;
  if (second != m_second) {
    platform::FormatLocalTimestamp(second, m_secondText);
    m_second = second;
  }
  char fraction[] = ".000000";
  for (int64_t at = 6, value = m_lastMicros % 1000000; at > 0; --at, value /= 10)
    fraction[at] = static_cast<char>('0' + value % 10);
  return m_secondText + fraction;
}

// Each path is folded once: the exclusions and the rules compare the same
// folded text.
void EventDelivery::Emit(const std::string& path, FileOperation operation,
                         std::optional<uint64_t> fileNumber) {
  const std::string folded = m_fold(path);
  if (m_own.Holds(path, operation, fileNumber) || Excluded(folded)) return;
  const auto rank = m_rules.RankForFolded(folded, operation);
  if (!rank) return;
  std::string policyPath;
  if (!ToPolicy(path, policyPath)) return;
  FileMonRecord event{std::move(policyPath), NextTime(), OperationName(operation), *rank, "", ""};
  Deliver(event, EventMarks{});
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
  FileMonRecord old{oldPath, NextTime(), "Rename", *rank, newPath, ""};
  Deliver(old, EventMarks{.renamedTo = to});
  FileMonRecord renamed{newPath, NextTime(), "Rename", *rank, oldPath, ""};
  Deliver(renamed, EventMarks{.renamedFrom = from});
}

void EventDelivery::Hold(const EventMarks& found) {
  m_holding = true;
  m_found = found;
}

void EventDelivery::Release() {
  m_holding = false;
  std::vector<std::pair<FileMonRecord, EventMarks>> held;
  held.swap(m_held);
  for (auto& [event, marks] : held) Deliver(event, std::move(marks));
}
