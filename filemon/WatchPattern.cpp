#include "filemon/WatchPattern.h"

namespace {

// Knuth-Morris-Pratt failure function: searching with it never looks at a
// byte of the path twice.
std::vector<size_t> FailureFunction(const std::string& needle) {
  std::vector<size_t> failure(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = failure[k - 1];
    if (needle[i] == needle[k]) ++k;
    failure[i] = k;
  }
  return failure;
}

// The end of the first occurrence of `needle` in `hay` at or after `from`,
// or npos.
size_t FindEnd(std::string_view hay, size_t from, const std::string& needle,
               const std::vector<size_t>& failure) {
  if (needle.empty()) return from;
  for (size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = failure[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return out;
}

WatchPattern::WatchPattern(std::string_view pattern) {
  m_hasWildcard = pattern.find(".*") != std::string_view::npos;
  if (!m_hasWildcard) {
    m_prefix = pattern;
    m_segments.emplace_back(pattern);
    return;
  }
  // Every "*" of the configured text became ".*" and every "." became "\.",
  // so ".*" is always a wildcard, even after a backslash, and "\." is a dot
  // only where no "*" follows.
  std::string segment;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '.' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      m_segments.push_back(std::move(segment));
      segment.clear();
      i += 2;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == '.' &&
               !(i + 2 < pattern.size() && pattern[i + 2] == '*')) {
      segment += '.';
      i += 2;
    } else {
      segment += pattern[i++];
    }
  }
  m_segments.push_back(std::move(segment));
  m_prefix = m_segments.front();
  for (const std::string& s : m_segments) m_failure.push_back(FailureFunction(s));
}

bool WatchPattern::Matches(std::string_view path) const {
  if (!m_hasWildcard) return path == m_segments.front();
  const std::string& first = m_segments.front();
  const std::string& last = m_segments.back();
  if (path.size() < first.size() + last.size()) return false;
  if (path.substr(0, first.size()) != first) return false;
  if (path.substr(path.size() - last.size()) != last) return false;
  // The middle runs, leftmost first, between the prefix and the suffix: a
  // greedy leftmost choice never loses a match when "*" is the only wildcard.
  size_t at = first.size();
  const size_t limit = path.size() - last.size();
  for (size_t i = 1; i + 1 < m_segments.size(); ++i) {
    const size_t end = FindEnd(path.substr(0, limit), at, m_segments[i], m_failure[i]);
    if (end == std::string_view::npos) return false;
    at = end;
  }
  return at <= limit;
}
