// A watch rule's pattern as the component matches it: the policy's
// converted form, where ".*" matches any run of characters (separators
// included), "\." a literal dot and every other character itself. A pattern
// without ".*" matches exactly its own text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class WatchPattern {
 public:
  explicit WatchPattern(std::string_view pattern);

  // Whether `path`, folded to the pattern's case (the letters A to Z
  // lower-cased, or the system's own folding), matches. Linear in the
  // lengths of path and pattern: no backtracking.
  bool Matches(std::string_view path) const;

  // The text before the first wildcard: what every matching path starts with.
  const std::string& LiteralPrefix() const { return m_prefix; }
  bool HasWildcard() const { return m_hasWildcard; }

 private:
  bool m_hasWildcard = false;
  std::string m_prefix;
  // Literal runs between the wildcards; with a wildcard, the first run must
  // start the path and the last must end it.
  std::vector<std::string> m_segments;
  // For each segment, its failure function for a linear-time search.
  std::vector<std::vector<size_t>> m_failure;
};

// `text` with the letters A to Z lower-cased, as the policy lower-cases rules.
std::string LowerAscii(std::string_view text);

// How a watcher compares names without case: LowerAscii, or the system's
// own folding where the file system ignores case beyond A to Z.
using CaseFold = std::string (*)(std::string_view text);
