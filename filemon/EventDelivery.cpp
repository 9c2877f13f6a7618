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
  m_actor.reset();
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

void EventDelivery::Deliver(FileMonRecord& event, EventMarks marks, const std::string* hashed) {
  Deliver(Waiting{event, std::move(marks), hashed ? *hashed : std::string(), nullptr, "", ""});
}

void EventDelivery::Deliver(Waiting waiting) {
  if (m_holding) {
    waiting.marks.detected = m_found.detected;
    waiting.marks.since = m_found.since;
    m_held.push_back(std::move(waiting));
    return;
  }
  if (m_hasher.joinable()) {
    std::unique_lock lock(m_waitingMutex);
    // With nothing to hash or ask, and nothing before it on the way, an
    // event is delivered at once, on this thread: the other thread is woken
    // only for events that need it.
    if (waiting.hashed.empty() && !waiting.copyCheck && m_waiting.empty() && !m_hashBusy) {
      lock.unlock();
      DeliverNow(waiting.event, waiting.marks);
      return;
    }
    // Bounded: a burst of large files makes the watcher wait, not the memory grow.
    m_waitingChanged.wait(lock, [this] { return m_waiting.size() < kMostWaiting; });
    // The thread takes all that waits at once: it is woken only when it
    // may be waiting, not for every event.
    const bool wake = m_waiting.empty();
    m_waiting.push_back(std::move(waiting));
    if (wake) m_waitingChanged.notify_all();
    return;
  }
  DeliverNow(waiting.event, waiting.marks);
}

void EventDelivery::AsCopy(Waiting& waiting) const {
  const auto source = waiting.copyCheck(waiting.path);
  std::string policySource;
  if (!source || !ToPolicy(*source, policySource)) return;
  waiting.event.operation = OperationName(FileOperation::kCopy);
  waiting.event.rank = waiting.copyRank;
  waiting.event.extra1 = std::move(policySource);
  waiting.marks.copiedFrom = *source;
}

void EventDelivery::DeliverNow(FileMonRecord& event, const EventMarks& marks) const {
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
  const bool content = operation == FileOperation::kAdd || operation == FileOperation::kModify;
  Waiting waiting{std::move(event),
                  EventMarks{.actor = Acting()},
                  content && m_hashLimit ? path : std::string(),
                  nullptr,
                  "",
                  ""};
  // An Add may be a copy, where a rule wants copies.
  if (operation == FileOperation::kAdd && m_copyCheck && m_hasher.joinable())
    if (const auto copyRank = m_rules.RankForFolded(folded, FileOperation::kCopy)) {
      waiting.copyCheck = m_copyCheck;
      waiting.path = path;
      waiting.copyRank = *copyRank;
    }
  Deliver(std::move(waiting));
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
  Deliver(old, EventMarks{.renamedTo = to, .actor = Acting()});
  FileMonRecord renamed{newPath, NextTime(), "Rename", *rank, oldPath, ""};
  Deliver(renamed, EventMarks{.renamedFrom = from, .actor = Acting()});
}

void EventDelivery::Hold(const EventMarks& found) {
  m_holding = true;
  m_found = found;
}

void EventDelivery::Release() {
  m_holding = false;
  std::vector<Waiting> held;
  held.swap(m_held);
  for (Waiting& next : held) Deliver(std::move(next));
}

bool EventDelivery::StartHashing(uint64_t limit, Hashed hashed,
                                 std::function<void(const std::string& path)> opened) {
#if defined(FOMON_HAVE_DIGEST)
  StopHashing();
  m_hashLimit = limit;
  m_hashed = std::move(hashed);
  m_opened = std::move(opened);
  m_hashStopping = false;
  m_hasher = std::thread([this] { Hash(); });
  return true;
#else
  (void)limit;
  (void)hashed;
  (void)opened;
  Log("this build cannot hash files (it has no libcrypto): reports carry no \"sha256\"");
  return false;
#endif
}

void EventDelivery::StopHashing() {
  if (!m_hasher.joinable()) return;
  {
    std::lock_guard lock(m_waitingMutex);
    m_hashStopping = true;
  }
  m_waitingChanged.notify_all();
  m_hasher.join();
  m_hasher = std::thread();
  m_hashLimit = 0;
}

// In the order they came: an event waits for the hash of the one before it.
void EventDelivery::Hash() {
  std::deque<Waiting> batch;
  for (;;) {
    {
      std::unique_lock lock(m_waitingMutex);
      m_waitingChanged.wait(lock, [this] { return m_hashStopping || !m_waiting.empty(); });
      m_hashBusy = false;
      if (m_waiting.empty()) return;  // stopping, and all delivered
      batch.swap(m_waiting);
      m_hashBusy = true;
      if (batch.size() >= kMostWaiting)
        m_waitingChanged.notify_all();  // the watcher waits for room
    }
    for (Waiting& next : batch) Finish(next);
    batch.clear();
  }
}

void EventDelivery::Finish(Waiting& next) {
#if defined(FOMON_HAVE_DIGEST)
  if (!next.hashed.empty()) {
    const FileDigest digest = DigestFile(next.hashed, m_hashLimit, 3, nullptr, [&] {
      if (m_opened) m_opened(next.hashed);
    });
    switch (digest.outcome) {
      case FileDigest::Outcome::kDone:
        next.marks.sha256 = digest.Hex();
        if (m_hashed) m_hashed(next.hashed, digest);
        break;
      case FileDigest::Outcome::kChanging: next.marks.hashNote = "changing"; break;
      case FileDigest::Outcome::kTooLarge: next.marks.hashNote = "too large"; break;
      case FileDigest::Outcome::kNotAFile: break;  // a folder has no content
      case FileDigest::Outcome::kUnreadable:
        next.marks.hashNote = digest.gone ? "gone" : "unreadable: " + digest.error;
        break;
    }
  }
#endif
  if (next.copyCheck) AsCopy(next);
  DeliverNow(next.event, next.marks);
}
