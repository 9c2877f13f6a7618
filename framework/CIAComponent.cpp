/*
 * Supplies the default behaviour of a component: plain stored values, neutral answers for the
 * operations it does not implement, and identity probes run against the current system API.
 * Registering and unregistering a service both go through ServiceSlot, which turns an id into the
 * address of a member, so a new id needs its case there only.
 */
#include "framework/CIAComponent.h"

#include "framework/SystemIdentity.h"
#include "platform/SystemApi.h"

std::string CIAComponent::GetComponentText() { return {}; }

int32_t CIAComponent::SetLanguage(int32_t language) {
  m_nLanguage = language;
  return 0;
}

int32_t CIAComponent::GetAuxValue() { return m_nAuxValue; }

// The ids are not evenly spaced: after 0x900 (2304) comes 0x1000 (4096), so 0xA00 has no slot and
// yields null.
void** CIAComponent::ServiceSlot(int32_t id) {
  switch (id) {
    case 0x100: return &m_pService256;
    case 0x200: return &m_pService512;
    case 0x300: return &m_pService768;
    case 0x400: return &m_pService1024;
    case 0x500: return &m_pService1280;
    case 0x600: return &m_pService1536;
    case 0x700: return &m_pService1792;
    case 0x800: return &m_pService2048;
    case 0x900: return &m_pService2304;
    case 0x1000: return &m_pService4096;
    default: return nullptr;
  }
}

int32_t CIAComponent::RegisterService(int32_t id, void* service, uintptr_t) {
  if (void** slot = ServiceSlot(id)) {
    // A null service is refused before the slot is touched, so an earlier registration survives;
    // only UnregisterService empties a slot.
    if (!service) return -1;
    *slot = service;
  }
  return 0;
}

int32_t CIAComponent::UnregisterService(int32_t id, uintptr_t) {
  if (void** slot = ServiceSlot(id)) *slot = nullptr;
  return 0;
}

int32_t CIAComponent::Reserved1() { return 0; }

int32_t CIAComponent::Reserved2(int32_t, int32_t) { return 0; }

int32_t CIAComponent::GetLanguage() { return m_nLanguage; }

int32_t CIAComponent::SetAuxValue(int32_t value) {
  m_nAuxValue = value;
  return 0;
}

int32_t CIAComponent::HandleCommand(std::string) { return -1; }

int32_t CIAComponent::SetAuxValue2(int32_t value) {
  m_nAuxValue2 = value;
  return 0;
}

bool CIAComponent::GetOsVersionCode(OsVersionCode* code, int32_t* servicePack) {
  return ProbeOsVersionCode(platform::CurrentSystemApi(), code, servicePack);
}

std::string CIAComponent::GetMachineName() {
  return ProbeMachineName(platform::CurrentSystemApi());
}
