// The common parameters every report carries.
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

// The field an entry's key names, or null. The nine keys differ in length
// or, where two share a length, in their first letter: those two pick the one
// key to compare with.
std::string PolicyCommParams::*FieldFor(const std::string& key) {
  if (key.empty()) return nullptr;
  for (const CommonKey& common : kCommonKeys)
    if (common.key.size() == key.size() && common.key[0] == key[0])
      return std::string_view(key) == common.key ? common.field : nullptr;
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
