// The common parameters every report carries.
#include <array>
#include <cstddef>
#include <string_view>

#include "framework/CPolicyBase.h"

namespace {

struct CommonKey {
  std::string_view key;
  std::string PolicyCommParams::*field;
};

// In the order each entry's key is tested.
constexpr CommonKey kCommonKeys[] = {
    {"PolicyParamVesion", &PolicyCommParams::paramVersion},
    {"Account", &PolicyCommParams::account},
    {"AccountID", &PolicyCommParams::accountId},
    {"AuthType", &PolicyCommParams::authType},
    {"OrgID", &PolicyCommParams::orgId},
    {"OrgName", &PolicyCommParams::orgName},
    {"UserID", &PolicyCommParams::userId},
    {"UserName", &PolicyCommParams::userName},
    {"Bsid", &PolicyCommParams::bsid},
};

// The keys of each length, in table order: no two keys share a length and a
// first letter, so an entry's key is compared with one key at most.
constexpr size_t kLongestKey = 17;
struct SameLength {
  const CommonKey* keys[2] = {nullptr, nullptr};
};
constexpr std::array<SameLength, kLongestKey + 1> kKeysByLength = [] {
  std::array<SameLength, kLongestKey + 1> byLength{};
  for (const CommonKey& common : kCommonKeys) {
    SameLength& same = byLength[common.key.size()];
    same.keys[same.keys[0] ? 1 : 0] = &common;
  }
  return byLength;
}();

// Byte by byte in place: the keys are a few bytes long, shorter than the
// call to a library comparison would be.
bool SameBytes(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The field an entry's key names, or null.
std::string PolicyCommParams::*FieldFor(const std::string& key) {
  if (key.empty() || key.size() > kLongestKey) return nullptr;
  for (const CommonKey* common : kKeysByLength[key.size()].keys)
    if (common && common->key[0] == key[0])
      return SameBytes(key.data(), common->key.data(), key.size()) ? common->field : nullptr;
  return nullptr;
}

}  // namespace

// The records are read afresh for every report, in place under the
// configuration lock: copying them first would cost more than the rest of
// an event's work.
void CPolicyBase::FillCommonParams(PolicyReport& report) {
  std::shared_lock lock(m_configMutex);
  const std::list<PolicyParamRecord>* records =
      FindConfigRecords("PolicyCommParam", m_lstPolicyConfig);
  if (!records) return;
  for (const PolicyParamRecord& record : *records)
    for (const PolicyParamEntry& entry : record)
      if (std::string PolicyCommParams::*field = FieldFor(entry.key))
        report.commParams.*field = entry.value;
}
