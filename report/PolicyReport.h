// The unit in which a policy tells the host what it observed. Host and module
// both read these records in place: fields, order and types are fixed.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "report/CNotifyInfo.h"

// The account, organisation and user under which the endpoint runs.
struct PolicyCommParams {
  std::string paramVersion;  // "PolicyParamVesion"
  std::string account;       // "Account"
  std::string accountId;     // "AccountID"
  std::string orgId;         // "OrgID"
  std::string orgName;       // "OrgName"
  std::string userName;      // "UserName"
  std::string userId;        // "UserID"
  std::string authType;      // "AuthType"
  std::string bsid;          // "Bsid"
};

struct PolicyReport {
  std::string category;
  std::string description;
  std::string policyContent;
  std::string auxText1;
  std::string rank;
  std::string auxText2;
  std::string auxText3;
  std::string auxText4;
  int32_t auxNumber1 = 1;
  int32_t typeCode = 100;
  int32_t auxNumber2 = 0;
  std::string auxText5;
  PolicyCommParams commParams;
  std::list<CNotifyInfo> items;  // in insertion order; names may repeat
};
