#include "policys/WatchRules.h"

#include <string_view>
#include <vector>

#include "platform/SystemApi.h"
#include "policys/CPolicy.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t start = 0;
  for (size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size())
    out.append(text, start, hit - start).append(to);
  out.append(text, start, std::string::npos);
  text.swap(out);
}

// The part before the last ".", or the whole pattern.
std::string_view PatternKey(const std::string& pattern) {
  return std::string_view(pattern).substr(0, pattern.rfind('.'));
}

unsigned char At(std::string_view key, size_t i) {
  return i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
}

// Moves the elements of `later` into `earlier`, in order; an element of
// `later` goes first only when it is before the front of `earlier`.
void MergeRuns(std::list<FileMonRecord>& earlier, std::list<FileMonRecord>& later) {
  auto e = earlier.begin();
  while (e != earlier.end() && !later.empty()) {
    if (PatternBefore(later.front(), *e))
      earlier.splice(e, later, later.begin());
    else
      ++e;
  }
  earlier.splice(earlier.end(), later);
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
    ReplaceAll(file, ".", "\\.");
    ReplaceAll(file, "*", ".*");
  }
  const size_t first = file.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  return file.substr(first, file.find_last_not_of(kWhiteSpace) - first + 1);
}

int ComparePatterns(const std::string& a, const std::string& b) {
  const std::string_view keyA = PatternKey(a), keyB = PatternKey(b);
  const int sameLengthOrder = keyA.size() == keyB.size() && At(keyA, 0) >= At(keyB, 0) ? 1 : -1;
  bool sharedStar = false;
  for (size_t i = 0;; ++i) {
    const unsigned char x = At(keyA, i), y = At(keyB, i);
    if (x == y) {
      if (x == '*') sharedStar = true;
    } else if (x == '*') {
      return 1;
    } else if (y == '*') {
      return -1;
    }
    const unsigned char nextX = At(keyA, i + 1), nextY = At(keyB, i + 1);
    if (nextX == 0 && nextY == 0) return sameLengthOrder;
    if (nextX == 0) return sharedStar ? 1 : -1;
    if (nextY == 0) return sharedStar ? -1 : 1;
  }
}

bool PatternBefore(const FileMonRecord& x, const FileMonRecord& y) {
  return ComparePatterns(x.path, y.path) == -1;
}

void SortWatchRules(std::list<FileMonRecord>& rules) {
  std::vector<std::list<FileMonRecord>> bins;  // bin i holds a run, or nothing
  while (!rules.empty()) {
    std::list<FileMonRecord> carry;
    carry.splice(carry.begin(), rules, rules.begin());
    size_t bin = 0;
    for (; bin < bins.size() && !bins[bin].empty(); ++bin) {
      MergeRuns(bins[bin], carry);  // the bin's run is the earlier one
      carry.swap(bins[bin]);
    }
    if (bin == bins.size()) bins.emplace_back();
    bins[bin].swap(carry);
  }
  for (size_t bin = 1; bin < bins.size(); ++bin)
    MergeRuns(bins[bin], bins[bin - 1]);  // the lower neighbour is the later run
  if (!bins.empty()) rules.swap(bins.back());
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
