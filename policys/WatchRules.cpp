#include "policys/WatchRules.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/StringToUpper.h"
#include "platform/SystemApi.h"
#include "policys/CPolicy.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// The part before the last ".", or the whole pattern. Patterns are plain
// texts to the comparison: one ends at its first zero byte.
std::string_view PatternKey(const std::string& pattern) {
  const std::string_view text(pattern.c_str());
  return text.substr(0, text.rfind('.'));
}

// Positions whose "*" a key's mask records: most keys are shorter.
constexpr size_t kMaskedPositions = 64;

// A pattern key with what the comparison needs kept at hand: its first byte
// (0 for an empty key) and where its "*"s stand (bit i: one at position i,
// for the first 64 positions).
struct SortKey {
  std::string_view key;
  uint64_t stars;
  unsigned char firstByte;
};

SortKey MakeSortKey(std::string_view key) {
  uint64_t stars = 0;
  const size_t masked = std::min(key.size(), kMaskedPositions);
  for (size_t i = 0; i < masked; ++i) stars |= uint64_t{key[i] == '*'} << i;
  return {key, stars, key.empty() ? uint8_t{0} : static_cast<unsigned char>(key[0])};
}

int CompareKeys(const SortKey& a, const SortKey& b) {
  const std::string_view x = a.key, y = b.key;
  const int sameLengthOrder = x.size() == y.size() && a.firstByte >= b.firstByte ? 1 : -1;
  // Positions are compared until the first one at which either key has
  // ended; position 0 always takes part, even for an empty key. Only a "*"
  // at a position can decide anything there: the first position at which
  // one key has a "*" and the other not decides, its key goes after; a "*"
  // both have before it is remembered. The masks answer for the first 64
  // positions, the texts beyond.
  const size_t compared = std::max<size_t>(1, std::min(x.size(), y.size()));
  const size_t compareEnd = std::min(x.size(), y.size());
  const uint64_t inRange =
      compareEnd >= kMaskedPositions ? ~uint64_t{0} : (uint64_t{1} << compareEnd) - 1;
  const uint64_t lone = (a.stars ^ b.stars) & inRange;
  if (lone) return (a.stars >> std::countr_zero(lone)) & 1 ? 1 : -1;
  bool sharedStar = (a.stars & b.stars & inRange) != 0;
  for (size_t i = kMaskedPositions; i < compareEnd; ++i) {
    if (x[i] == y[i]) {
      sharedStar |= x[i] == '*';
    } else if (x[i] == '*') {
      return 1;
    } else if (y[i] == '*') {
      return -1;
    }
  }
  // With one key empty, position 0 of the other is compared against 0.
  if (compareEnd == 0 && compared == 1) {
    if (!x.empty() && x[0] == '*') return 1;
    if (!y.empty() && y[0] == '*') return -1;
  }
  const bool aEnded = x.size() <= compared, bEnded = y.size() <= compared;
  if (aEnded && bEnded) return sameLengthOrder;
  if (aEnded) return sharedStar ? 1 : -1;
  return sharedStar ? -1 : 1;
}

// Whether `key` is `upper` (given in capitals) once its letters a to z are
// upper-cased: the configuration's rule for keys.
bool IsKey(const std::string& key, std::string_view upper) {
  if (key.size() != upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i)
    if (UpperAscii(key[i]) != upper[i]) return false;
  return true;
}

}  // namespace

void ConvertWatchPatternInto(std::string_view file, std::string& out) {
  // Lower-casing keeps every "." and "*", so the converted length is known
  // before the first byte is written: the pattern is sized once and written
  // through a pointer.
  size_t stars = 0, dots = 0;
  for (const char c : file) {
    stars += c == '*';
    dots += c == '.';
  }
  const bool widen = stars > 0;
  out.resize(file.size() + (widen ? stars + dots : 0));
  char* to = out.data();
  // "." becomes "\." and then "*" becomes ".*"; the second step's dots are
  // not escaped, so each byte maps on its own.
  const auto put = [&](char c) {
    if (widen && (c == '.' || c == '*')) {
      *to++ = c == '.' ? '\\' : '.';
      *to++ = c;
    } else {
      *to++ = c;
    }
  };
  platform::ISystemApi& system = platform::CurrentSystemApi();
  for (size_t i = 0; i < file.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file[i]);
    if (byte >= 0x80 && system.IsDBCSLeadByte(byte)) {
      *to++ = file[i];
      // The trail byte may look like a letter; it is not one.
      if (++i < file.size()) put(file[i]);
    } else {
      put(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 0x20) : file[i]);
    }
  }
  const size_t first = out.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    out.clear();
    return;
  }
  out.erase(out.find_last_not_of(kWhiteSpace) + 1);
  out.erase(0, first);
}

std::string ConvertWatchPattern(std::string file) {
  std::string pattern;
  ConvertWatchPatternInto(file, pattern);
  return pattern;
}

int ComparePatterns(const std::string& a, const std::string& b) {
  return CompareKeys(MakeSortKey(PatternKey(a)), MakeSortKey(PatternKey(b)));
}

bool PatternBefore(const FileMonRecord& x, const FileMonRecord& y) {
  return ComparePatterns(x.path, y.path) == -1;
}

void SortWatchRules(std::list<FileMonRecord>& rules) {
  const size_t count = rules.size();
  if (count < 2) return;
  // The pattern keys are taken once, with their masks.
  std::vector<std::list<FileMonRecord>::iterator> nodes;
  std::vector<SortKey> keys;
  nodes.reserve(count);
  keys.reserve(count);
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    nodes.push_back(it);
    keys.push_back(MakeSortKey(PatternKey(it->path)));
  }

  // The bin merge sort, laid out in one array of indices: the bins' runs are
  // the aligned blocks of 1, 2, 4... rules, each pair of whole blocks merged
  // as the bins merge them, the earlier block counting as the earlier run;
  // what is left at the end (one block per bit of the count) is merged from
  // the last block backwards, as the final pass over the bins does. Two
  // buffers take turns as source and target of the merges.
  std::vector<uint32_t> from(count), to(count);
  for (uint32_t i = 0; i < count; ++i) from[i] = i;
  // Merges from[e, eEnd) (earlier) and from[eEnd, lEnd) (later) into to[e,
  // lEnd): an element of the later run goes first only when its pattern is
  // before the front of what is left of the earlier one.
  const auto merge = [&](size_t e, size_t eEnd, size_t lEnd) {
    size_t l = eEnd, out = e;
    while (e < eEnd && l < lEnd)
      to[out++] = CompareKeys(keys[from[l]], keys[from[e]]) == -1 ? from[l++] : from[e++];
    while (e < eEnd) to[out++] = from[e++];
    while (l < lEnd) to[out++] = from[l++];
  };
  for (size_t width = 1; width < count; width *= 2) {
    size_t start = 0;
    for (; start + 2 * width <= count; start += 2 * width)
      merge(start, start + width, start + 2 * width);
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(start), from.end(),
              to.begin() + static_cast<std::ptrdiff_t>(start));
    from.swap(to);
  }
  // The blocks left, one per set bit of the count, the smallest last.
  size_t tailStart = count;
  for (size_t width = 1; width <= count; width *= 2) {
    if (!(count & width)) continue;
    const size_t blockStart = tailStart - width;
    if (tailStart < count) {
      merge(blockStart, tailStart, count);
      std::copy(to.begin() + static_cast<std::ptrdiff_t>(blockStart), to.end(),
                from.begin() + static_cast<std::ptrdiff_t>(blockStart));
    }
    tailStart = blockStart;
  }
  for (const uint32_t index : from) rules.splice(rules.end(), rules, nodes[index]);
}

int32_t CPolicy::LoadWatchRules(std::list<FileMonRecord>& rules) {
  std::list<FileMonRecord> none;
  LoadWatchRules(rules, none);
  return 0;
}

void CPolicy::LoadWatchRules(std::list<FileMonRecord>& rules, std::list<FileMonRecord>& spare) {
  // Read in place, under the configuration lock, rather than through a copy
  // of every record; each record's entries are walked once for the three
  // keys, the first entry of each key counting, as a lookup by key finds it.
  // The rules are built in a list of their own and joined to the caller's at
  // the end, so a failure leaves the caller's list as it was.
  std::list<FileMonRecord> loaded;
  {
    std::shared_lock lock(m_configMutex);
    const std::list<PolicyParamRecord>* records = FindConfigRecords("filelist", m_lstPolicyConfig);
    if (!records) return;
    for (const PolicyParamRecord& record : *records) {
      const std::string *file = nullptr, *operate = nullptr, *rank = nullptr;
      for (const PolicyParamEntry& entry : record) {
        if (!file && IsKey(entry.key, "FILE"))
          file = &entry.value;
        else if (!operate && IsKey(entry.key, "OPERATE"))
          operate = &entry.value;
        else if (!rank && IsKey(entry.key, "RANK"))
          rank = &entry.value;
      }
      if (spare.empty()) {
        loaded.emplace_back();
      } else {
        // Assigned from an empty one, its strings keep their storage.
        static const FileMonRecord kEmpty;
        loaded.splice(loaded.end(), spare, spare.begin());
        loaded.back() = kEmpty;
      }
      FileMonRecord& rule = loaded.back();
      if (file) ConvertWatchPatternInto(*file, rule.path);
      if (operate) rule.operation = *operate;
      if (rank) rule.rank = *rank;
    }
  }
  rules.splice(rules.end(), loaded);
}
