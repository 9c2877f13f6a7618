// Small builders for the configuration lists a host hands to a policy.
#pragma once

#include <initializer_list>
#include <list>
#include <string>
#include <utility>

#include "framework/PolicyConfig.h"

namespace testing_support {

inline PolicyConfigNode ValueNode(std::string key, std::string value) {
  PolicyConfigNode node;
  node.key = std::move(key);
  node.value = std::move(value);
  node.kind = kPolicyConfigValueNode;
  return node;
}

// A record from key/value pairs.
inline PolicyParamRecord Record(
    std::initializer_list<std::pair<const char*, const char*>> entries) {
  PolicyParamRecord record;
  for (const auto& [key, value] : entries) record.push_back({"", key, value});
  return record;
}

inline PolicyConfigNode GroupNode(std::string child, std::list<PolicyParamRecord> records,
                                  int32_t kind = kPolicyConfigGroupNode) {
  PolicyConfigNode node;
  node.kind = kind;
  node.children[std::move(child)] = std::move(records);
  return node;
}

// A watch rule record with the three keys the policy reads.
inline PolicyParamRecord Rule(const char* file, const char* operate = "A", const char* rank = "1") {
  return Record({{"file", file}, {"operate", operate}, {"rank", rank}});
}

}  // namespace testing_support
