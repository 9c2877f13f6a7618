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

}  // namespace

void CPolicyBase::FillCommonParams(PolicyReport& report) {
  std::list<PolicyParamRecord> records;
  GetPolicyConfigRecords("PolicyCommParam", records);
  for (const PolicyParamRecord& record : records)
    for (const PolicyParamEntry& entry : record)
      for (const CommonKey& common : kCommonKeys)
        if (entry.key == common.key) {
          report.commParams.*common.field = entry.value;
          break;
        }
}
