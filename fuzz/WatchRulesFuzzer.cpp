// Arbitrary "filelist" records through conversion and rule order: the sort
// must end, keep every rule and agree with a plain model of the bin merge
// sort written over vectors.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "policys/CPolicy.h"
#include "policys/WatchRules.h"

namespace {

using Rule = std::tuple<std::string, std::string, std::string>;

Rule Fields(const FileMonRecord& r) { return {r.path, r.operation, r.rank}; }

// The same algorithm over vectors of indices, as a check on the list splicing.
std::vector<size_t> ModelSort(const std::vector<FileMonRecord>& rules) {
  // The later element goes first only when PatternBefore says so; otherwise the earlier one does.
  // The argument order therefore decides ties and must stay as it is.
  auto merge = [&](std::vector<size_t> earlier, std::vector<size_t> later) {
    std::vector<size_t> out;
    size_t e = 0, l = 0;
    while (e < earlier.size() && l < later.size()) {
      if (PatternBefore(rules[later[l]], rules[earlier[e]]))
        out.push_back(later[l++]);
      else
        out.push_back(earlier[e++]);
    }
    out.insert(out.end(), earlier.begin() + e, earlier.end());
    out.insert(out.end(), later.begin() + l, later.end());
    return out;
  };
  std::vector<std::vector<size_t>> bins;
  // Works like a binary counter: bin b is empty or holds 2^b rules. With three rules, 0 lands in
  // bin 0, 1 merges with it into bin 1, and 2 lands in bin 0 again.
  for (size_t i = 0; i < rules.size(); ++i) {
    std::vector<size_t> carry{i};
    size_t bin = 0;
    for (; bin < bins.size() && !bins[bin].empty(); ++bin) {
      carry = merge(bins[bin], carry);
      bins[bin].clear();
    }
    if (bin == bins.size()) bins.emplace_back();
    bins[bin] = carry;
  }
  // Higher bins hold earlier rules, so they are the first argument. For three rules this is
  // merge({0,1}, {2}), and the last bin ends up with everything.
  for (size_t bin = 1; bin < bins.size(); ++bin) bins[bin] = merge(bins[bin], bins[bin - 1]);
  return bins.empty() ? std::vector<size_t>{} : bins.back();
}

// The comparison step by step as the rule order defines it, on the patterns
// as plain texts (up to a zero byte), to check the faster loop against.
int ReferenceCompare(const std::string& fullA, const std::string& fullB) {
  const std::string a = fullA.c_str(), b = fullB.c_str();
  const std::string keyA = a.substr(0, a.rfind('.')), keyB = b.substr(0, b.rfind('.'));
  const auto at = [](const std::string& key, size_t i) -> unsigned char {
    return i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
  };
  // The answer when both keys end together. Equal keys give 1 whichever comes first, so swapping
  // the arguments does not always flip the sign.
  const int r = keyA.size() == keyB.size() && at(keyA, 0) >= at(keyB, 0) ? 1 : -1;
  bool f = false;
  for (size_t i = 0;; ++i) {
    const unsigned char x = at(keyA, i), y = at(keyB, i);
    if (x == y) {
      if (x == '*') f = true;
    } else if (x == '*') {
      return 1;
    } else if (y == '*') {
      return -1;
    }
    // Two different ordinary characters decide nothing, and the loop goes on. "ab" against "abc"
    // gives -1 because the shorter key ends first; "*a" against "*ab" gives 1 because the shared
    // star set f.
    const unsigned char nx = at(keyA, i + 1), ny = at(keyB, i + 1);
    if (nx == 0 && ny == 0) return r;
    if (nx == 0) return f ? 1 : -1;
    if (ny == 0) return f ? -1 : 1;
  }
}

// Several spellings of one key exercise the case-blind lookup, and a record may draw the same key
// twice.
const char* const kKeys[] = {"file", "FILE", "File", "operate", "rank", "RANK", "other", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::list<PolicyParamRecord> records;
  while (input.remaining_bytes() > 0 && records.size() < 512) {
    PolicyParamRecord record;
    const int entries = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < entries; ++i) {
      const char* key = kKeys[input.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
      record.push_back({"", key, input.ConsumeRandomLengthString(64)});
    }
    records.push_back(std::move(record));
  }
  PolicyConfigNode node;
  node.kind = kPolicyConfigGroupNode;
  node.children["filelist"] = records;
  const std::list<PolicyConfigNode> config{node};

  CPolicy policy;
  policy.SetPolicyConfig(&config);
  std::list<FileMonRecord> rules;
  policy.LoadWatchRules(rules);
  // One rule per record, even for a record with no entries.
  if (rules.size() != records.size()) std::abort();

  const std::vector<FileMonRecord> before(rules.begin(), rules.end());
  // Both directions are checked, since one result does not imply the other.
  for (size_t i = 0; i + 1 < before.size(); ++i) {
    const std::string &a = before[i].path, &b = before[i + 1].path;
    if (ComparePatterns(a, b) != ReferenceCompare(a, b)) std::abort();
    if (ComparePatterns(b, a) != ReferenceCompare(b, a)) std::abort();
  }
  SortWatchRules(rules);

  std::vector<Rule> original, sorted;
  for (const FileMonRecord& r : before) original.push_back(Fields(r));
  for (const FileMonRecord& r : rules) sorted.push_back(Fields(r));
  std::vector<Rule> model;
  for (size_t i : ModelSort(before)) model.push_back(Fields(before[i]));
  // The exact order must be compared before the sorts below, which destroy it to check only that
  // no rule was lost, added or altered.
  if (sorted != model) std::abort();
  std::sort(original.begin(), original.end());
  std::sort(sorted.begin(), sorted.end());
  if (original != sorted) std::abort();
  return 0;
}
