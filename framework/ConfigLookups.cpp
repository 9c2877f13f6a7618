// The policy base's lookups in its stored configuration.
#include "framework/CPolicyBase.h"
#include "framework/StringToUpper.h"

// Only value nodes take part, so a group node is passed over even when its key matches. The first
// match in list order wins and a later duplicate has no effect. A missing key and a stored empty
// value both give the empty text. No lock is taken here: the callers hold m_configMutex.
std::string CPolicyBase::GetConfigValue(const std::string& key,
                                        const std::list<PolicyConfigNode>& nodes) {
  for (const PolicyConfigNode& node : nodes)
    if (node.kind == kPolicyConfigValueNode && EqualIgnoringAsciiCase(node.key, key))
      return node.value;
  return {};
}

std::string CPolicyBase::GetPolicyConfigValue(const std::string& key) {
  // Held until the returned copy has been built, so the text stays valid after the lock is gone.
  std::shared_lock lock(m_configMutex);
  return GetConfigValue(key, m_lstPolicyConfig);
}

std::string CPolicyBase::GetAuxConfigValue(const std::string& key) {
  std::shared_lock lock(m_configMutex);
  return GetConfigValue(key, m_lstAuxConfig);
}

std::string CPolicyBase::GetParamValue(const std::string& key, const PolicyParamRecord& record) {
  for (const PolicyParamEntry& entry : record)
    if (EqualIgnoringAsciiCase(entry.key, key)) return entry.value;
  return {};
}

// Group names match byte for byte, unlike the keys above. The pointer leads into `nodes`, so use
// it only while the lock is held.
const std::list<PolicyParamRecord>* CPolicyBase::FindConfigRecords(
    const std::string& name, const std::list<PolicyConfigNode>& nodes) {
  for (const PolicyConfigNode& node : nodes) {
    if (node.kind != kPolicyConfigGroupNode) continue;
    const auto child = node.children.find(name);
    if (child != node.children.end()) return &child->second;
  }
  return nullptr;
}

int32_t CPolicyBase::GetConfigRecords(const std::string& name, std::list<PolicyParamRecord>& out,
                                      const std::list<PolicyConfigNode>& nodes) {
  out.clear();
  const std::list<PolicyParamRecord>* records = FindConfigRecords(name, nodes);
  if (!records) return 0;
  // A deep copy, which the caller can read after the lock is released.
  out = *records;
  return static_cast<int32_t>(out.size());
}

int32_t CPolicyBase::GetPolicyConfigRecords(const std::string& name,
                                            std::list<PolicyParamRecord>& out) {
  std::shared_lock lock(m_configMutex);
  return GetConfigRecords(name, out, m_lstPolicyConfig);
}

int32_t CPolicyBase::GetAuxConfigRecords(const std::string& name,
                                         std::list<PolicyParamRecord>& out) {
  std::shared_lock lock(m_configMutex);
  return GetConfigRecords(name, out, m_lstAuxConfig);
}
