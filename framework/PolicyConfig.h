// The configuration the host hands to a policy. Host and module build and read
// these records on both sides: fields, order and types are fixed.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

// One parameter.
struct PolicyParamEntry {
  std::string section;
  std::string key;
  std::string value;
};

// One child record of a group node, such as one watch rule.
using PolicyParamRecord = std::list<PolicyParamEntry>;

enum PolicyConfigNodeKind : int32_t {
  kPolicyConfigValueNode = 0,  // a key/value pair
  kPolicyConfigGroupNode = 1,  // named lists of child records
};

struct PolicyConfigNode {
  std::string section;
  std::string key;
  std::string value;
  std::map<std::string, std::list<PolicyParamRecord>> children;  // byte-wise order of names
  int32_t kind = kPolicyConfigValueNode;
};
