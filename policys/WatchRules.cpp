#include "policys/WatchRules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

int CompareKeys(std::string_view a, std::string_view b) {
  const auto at = [](std::string_view key, size_t i) -> unsigned char {
    return i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
  };
  const int sameLengthOrder = a.size() == b.size() && at(a, 0) >= at(b, 0) ? 1 : -1;
  // Positions are compared until the first one at which either key has
  // ended; position 0 always takes part, even for an empty key.
  const size_t compared = std::max<size_t>(1, std::min(a.size(), b.size()));
  bool sharedStar = false;
  for (size_t i = 0; i < compared; ++i) {
    const unsigned char x = at(a, i), y = at(b, i);
    if (x == y) {
      sharedStar |= x == '*';
    } else if (x == '*') {
      return 1;  // the first lone "*" decides: its key goes after
    } else if (y == '*') {
      return -1;
    }
  }
  const bool aEnded = a.size() <= compared, bEnded = b.size() <= compared;
  if (aEnded && bEnded) return sameLengthOrder;
  if (aEnded) return sharedStar ? 1 : -1;
  return sharedStar ? -1 : 1;
}

}  // namespace

std::string ConvertWatchPattern(std::string file) {
  platform::ISystemApi& system = platform::CurrentSystemApi();
  for (size_t i = 0; i < file.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file[i]);
    if (byte >= 0x80 && system.IsDBCSLeadByte(byte)) {
      ++i;  // the trail byte may look like a letter; it is not one
    } else if (byte >= 'A' && byte <= 'Z') {
      file[i] = static_cast<char>(byte + 0x20);
    }
  }
  if (file.find('*') != std::string::npos) {
    // "." becomes "\." and then "*" becomes ".*"; the second step's dots are
    // not escaped, so one pass that maps each byte gives the same text.
    std::string wildcard;
    wildcard.reserve(file.size() * 2);
    for (char c : file) {
      if (c == '.')
        wildcard += "\\.";
      else if (c == '*')
        wildcard += ".*";
      else
        wildcard += c;
    }
    file.swap(wildcard);
  }
  const size_t first = file.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  file.erase(file.find_last_not_of(kWhiteSpace) + 1);
  file.erase(0, first);
  return file;
}

int ComparePatterns(const std::string& a, const std::string& b) {
  return CompareKeys(PatternKey(a), PatternKey(b));
}

bool PatternBefore(const FileMonRecord& x, const FileMonRecord& y) {
  return ComparePatterns(x.path, y.path) == -1;
}

void SortWatchRules(std::list<FileMonRecord>& rules) {
  // The bins hold runs of indices into `nodes`, whose pattern keys are taken
  // once; the list is relinked in the final order at the end.
  std::vector<std::list<FileMonRecord>::iterator> nodes;
  std::vector<std::string_view> keys;
  nodes.reserve(rules.size());
  keys.reserve(rules.size());
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    nodes.push_back(it);
    keys.push_back(PatternKey(it->path));
  }

  using Run = std::vector<uint32_t>;
  Run merged;
  // Merges `later` into `earlier`: an element of `later` goes first only
  // when its pattern is before the front of what is left of `earlier`.
  const auto merge = [&](Run& earlier, Run& later) {
    merged.clear();
    size_t e = 0, l = 0;
    while (e < earlier.size() && l < later.size()) {
      if (CompareKeys(keys[later[l]], keys[earlier[e]]) == -1)
        merged.push_back(later[l++]);
      else
        merged.push_back(earlier[e++]);
    }
    merged.insert(merged.end(), earlier.begin() + static_cast<std::ptrdiff_t>(e), earlier.end());
    merged.insert(merged.end(), later.begin() + static_cast<std::ptrdiff_t>(l), later.end());
    earlier.swap(merged);
    later.clear();
  };

  std::vector<Run> bins;  // bin i holds a run, or nothing
  Run carry;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    carry.assign(1, i);
    size_t bin = 0;
    for (; bin < bins.size() && !bins[bin].empty(); ++bin) {
      merge(bins[bin], carry);  // the bin's run is the earlier one
      carry.swap(bins[bin]);
    }
    if (bin == bins.size()) bins.emplace_back();
    bins[bin].swap(carry);
  }
  for (size_t bin = 1; bin < bins.size(); ++bin)
    merge(bins[bin], bins[bin - 1]);  // the lower neighbour is the later run
  if (bins.empty()) return;
  for (uint32_t index : bins.back()) rules.splice(rules.end(), rules, nodes[index]);
}

int32_t CPolicy::LoadWatchRules(std::list<FileMonRecord>& rules) {
  std::list<PolicyParamRecord> records;
  if (GetPolicyConfigRecords("filelist", records) == 0) return 0;
  for (const PolicyParamRecord& record : records) {
    FileMonRecord rule;
    rule.path = ConvertWatchPattern(GetParamValue("file", record));
    rule.operation = GetParamValue("operate", record);
    rule.rank = GetParamValue("rank", record);
    rules.push_back(std::move(rule));
  }
  return 0;
}
