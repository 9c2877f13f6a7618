/*
 * Implements the state a host sets on a policy and neutral defaults for the operations left to
 * concrete policies. Parameters sit in one list that is scanned from the front, so insertion order
 * decides which duplicate is found first. The two configuration lists share one mutex: replacing
 * or clearing takes it exclusively, copying out takes it shared. The mutex covers nothing else
 * here.
 */
#include "framework/CPolicyBase.h"

namespace {

// Building a std::string from a null pointer is undefined, so every text from the host passes
// through here before it is stored or compared.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// The reference is added through the adapter's own AddRef, and the caller owes one Release for it.
IPolicy* CPolicyBase::GetMainInterface() {
  m_xPolicy.AddRef();
  return &m_xPolicy;
}

ICommonControl* CPolicyBase::GetControlInterface() {
  m_xCommonControl.AddRef();
  return &m_xCommonControl;
}

int32_t CPolicyBase::QuerySupport(std::string) { return 0; }

int32_t CPolicyBase::done(std::string) { return 0; }

int32_t CPolicyBase::ReservedA(int32_t, int32_t) { return 0; }

std::string CPolicyBase::ReservedB(int32_t) { return {}; }

const char* CPolicyBase::GetDisplayString(int32_t) { return ""; }

int32_t CPolicyBase::SetHostServices(IHostServices* host) {
  m_pHostServices = host;
  return 0;
}

int32_t CPolicyBase::Exec(int32_t) { return 0; }

int32_t CPolicyBase::ReservedC() { return 0; }

int32_t CPolicyBase::ReservedD() { return 0; }

int32_t CPolicyBase::ReservedE(int32_t) { return 0; }

int32_t CPolicyBase::ReservedF(std::string, std::string, std::string, std::string, std::string) {
  return 0;
}

int32_t CPolicyBase::SetIdentity(const char* text) {
  m_strIdentity = Text(text);
  return 0;
}

int32_t CPolicyBase::SetIdentityPair(const char* first, const char* second) {
  m_strIdentityFirst = Text(first);
  m_strIdentitySecond = Text(second);
  return 0;
}

int32_t CPolicyBase::RemoveParams(const char* section) {
  const std::string wanted = Text(section);
  // Removes every entry of the section, whatever its key; a section that is not there changes
  // nothing.
  m_lstParams.remove_if([&](const PolicyParamEntry& e) { return e.section == wanted; });
  return 0;
}

int32_t CPolicyBase::AddParam(const char* section, const char* key, const char* value) {
  m_lstParams.push_back({Text(section), Text(key), Text(value)});
  return 0;
}

std::string CPolicyBase::GetParam(const char* section, const char* key) {
  const std::string s = Text(section), k = Text(key);
  for (const PolicyParamEntry& e : m_lstParams)
    if (e.section == s && e.key == k) return e.value;
  return {};
}

int32_t CPolicyBase::GetParamList(const char* section, const char* key,
                                  std::list<std::string>& values) {
  const std::string s = Text(section), k = Text(key);
  for (const PolicyParamEntry& e : m_lstParams)
    if (e.section == s && e.key == k) values.push_back(e.value);
  // Entries already in `values` count too: one match added to a list of two answers 3.
  return static_cast<int32_t>(values.size());
}

int32_t CPolicyBase::ReservedG() { return 1; }

// Nothing in this class sets the mark back to 0, so repeated calls change nothing.
void CPolicyBase::Mark() { m_nMark = 1; }

int32_t CPolicyBase::SetSwitch(bool flag) {
  m_bSwitch = flag;
  return 0;
}

// The copy is made before the lock is taken, so readers wait only for the swap.
void CPolicyBase::SetPolicyConfig(const std::list<PolicyConfigNode>* nodes) {
  if (!nodes) return;
  std::list<PolicyConfigNode> copy = *nodes;
  // Declared after `copy`, the lock is destroyed before it: the old nodes that the swap leaves in
  // `copy` are freed once the mutex is released.
  std::unique_lock lock(m_configMutex);
  m_lstPolicyConfig.swap(copy);
}

void CPolicyBase::SetAuxConfig(const std::list<PolicyConfigNode>* nodes) {
  if (!nodes) return;
  std::list<PolicyConfigNode> copy = *nodes;
  std::unique_lock lock(m_configMutex);
  m_lstAuxConfig.swap(copy);
}

void CPolicyBase::GetPolicyConfig(std::list<PolicyConfigNode>* nodes) {
  if (!nodes) return;
  // Held until the whole list is copied, so the caller gets one complete configuration, never a
  // mix of old and new nodes.
  std::shared_lock lock(m_configMutex);
  *nodes = m_lstPolicyConfig;
}

void CPolicyBase::GetAuxConfig(std::list<PolicyConfigNode>* nodes) {
  if (!nodes) return;
  std::shared_lock lock(m_configMutex);
  *nodes = m_lstAuxConfig;
}

void CPolicyBase::ClearPolicyConfig() {
  // Must stay above the lock: it takes over the old nodes and, destroyed last, frees them after
  // the mutex is released.
  std::list<PolicyConfigNode> old;
  std::unique_lock lock(m_configMutex);
  m_lstPolicyConfig.swap(old);
}

void CPolicyBase::ClearAuxConfig() {
  std::list<PolicyConfigNode> old;
  std::unique_lock lock(m_configMutex);
  m_lstAuxConfig.swap(old);
}
