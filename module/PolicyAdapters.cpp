// The two host-facing adapters of the policy base. They keep no state: the
// object that embeds one is found from the member's fixed offset, and every
// call is forwarded through the object's virtual operation of the same name.
#include <cstddef>

#include "framework/CPolicyBase.h"
#include "platform/SystemApi.h"

// offsetof on a class with virtual functions is conditionally supported; GCC
// and Clang support it for classes without virtual bases, which is all the
// adapters need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

CPolicyBase& CPolicyBase::XCommonControl::Owner() {
  return *reinterpret_cast<CPolicyBase*>(reinterpret_cast<char*>(this) -
                                         offsetof(CPolicyBase, m_xCommonControl));
}

CPolicyBase& CPolicyBase::XPolicy::Owner() {
  return *reinterpret_cast<CPolicyBase*>(reinterpret_cast<char*>(this) -
                                         offsetof(CPolicyBase, m_xPolicy));
}

#pragma GCC diagnostic pop

// ICommonControl. Its pointer holds no reference: AddRef and Release only
// report the count that the IPolicy side keeps.

HRESULT STDMETHODCALLTYPE CPolicyBase::XCommonControl::QueryInterface(REFIID, void** object) {
  *object = static_cast<ICommonControl*>(this);
  return 0;
}

ULONG STDMETHODCALLTYPE CPolicyBase::XCommonControl::AddRef() {
  return static_cast<ULONG>(Owner().m_nRefCount);
}

ULONG STDMETHODCALLTYPE CPolicyBase::XCommonControl::Release() {
  return static_cast<ULONG>(Owner().m_nRefCount);
}

int32_t CPolicyBase::XCommonControl::QuerySupport(std::string id) {
  return Owner().QuerySupport(id);
}

int32_t CPolicyBase::XCommonControl::done(std::string text) { return Owner().done(text); }

int32_t CPolicyBase::XCommonControl::ReservedA(int32_t a, int32_t b) {
  return Owner().ReservedA(a, b);
}

int32_t CPolicyBase::XCommonControl::GetAuxValue() { return Owner().GetAuxValue(); }

std::string CPolicyBase::XCommonControl::ReservedB(int32_t a) { return Owner().ReservedB(a); }

std::string CPolicyBase::XCommonControl::GetComponentText() { return Owner().GetComponentText(); }

int32_t CPolicyBase::XCommonControl::SetLanguage(int32_t language) {
  return Owner().SetLanguage(language);
}

int32_t CPolicyBase::XCommonControl::RegisterService(int32_t id, void* service, uintptr_t extra) {
  return Owner().RegisterService(id, service, extra);
}

int32_t CPolicyBase::XCommonControl::UnregisterService(int32_t id, uintptr_t extra) {
  return Owner().UnregisterService(id, extra);
}

int32_t CPolicyBase::XCommonControl::HandleCommand(std::string command) {
  return Owner().HandleCommand(command);
}

int32_t CPolicyBase::XCommonControl::SetAuxValue2(int32_t value) {
  return Owner().SetAuxValue2(value);
}

bool CPolicyBase::XCommonControl::GetOsVersionCode(OsVersionCode* code, int32_t* servicePack) {
  return Owner().GetOsVersionCode(code, servicePack);
}

std::string CPolicyBase::XCommonControl::GetMachineName() { return Owner().GetMachineName(); }

// IPolicy. Its references own the object: the last Release deletes it.

HRESULT STDMETHODCALLTYPE CPolicyBase::XPolicy::QueryInterface(REFIID, void** object) {
  *object = static_cast<IPolicy*>(this);
  return 0;
}

ULONG STDMETHODCALLTYPE CPolicyBase::XPolicy::AddRef() {
  return static_cast<ULONG>(++Owner().m_nRefCount);
}

ULONG STDMETHODCALLTYPE CPolicyBase::XPolicy::Release() {
  CPolicyBase& owner = Owner();
  const int32_t count = --owner.m_nRefCount;
  if (count != 0) return static_cast<ULONG>(count);
  delete &owner;  // `this` is gone from here on
  platform::CurrentSystemApi().OutputDebugStringA("A CPolicy object was deleted!\n");
  return 0;
}

int32_t CPolicyBase::XPolicy::SetHostServices(IHostServices* host) {
  return Owner().SetHostServices(host);
}

int32_t CPolicyBase::XPolicy::Exec(int32_t value) { return Owner().Exec(value); }

int32_t CPolicyBase::XPolicy::ReservedC() { return Owner().ReservedC(); }

int32_t CPolicyBase::XPolicy::ReservedD() { return Owner().ReservedD(); }

int32_t CPolicyBase::XPolicy::SetIdentity(const char* text) { return Owner().SetIdentity(text); }

int32_t CPolicyBase::XPolicy::SetIdentityPair(const char* first, const char* second) {
  return Owner().SetIdentityPair(first, second);
}

int32_t CPolicyBase::XPolicy::RemoveParams(const char* section) {
  return Owner().RemoveParams(section);
}

int32_t CPolicyBase::XPolicy::AddParam(const char* section, const char* key, const char* value) {
  return Owner().AddParam(section, key, value);
}

int32_t CPolicyBase::XPolicy::ReservedG() { return Owner().ReservedG(); }

void CPolicyBase::XPolicy::Mark() { Owner().Mark(); }

int32_t CPolicyBase::XPolicy::SetSwitch(bool flag) { return Owner().SetSwitch(flag); }

void CPolicyBase::XPolicy::SetPolicyConfig(const std::list<PolicyConfigNode>* nodes) {
  Owner().SetPolicyConfig(nodes);
}

void CPolicyBase::XPolicy::SetAuxConfig(const std::list<PolicyConfigNode>* nodes) {
  Owner().SetAuxConfig(nodes);
}

void CPolicyBase::XPolicy::GetPolicyConfig(std::list<PolicyConfigNode>* nodes) {
  Owner().GetPolicyConfig(nodes);
}

void CPolicyBase::XPolicy::GetAuxConfig(std::list<PolicyConfigNode>* nodes) {
  Owner().GetAuxConfig(nodes);
}

void CPolicyBase::XPolicy::ClearPolicyConfig() { Owner().ClearPolicyConfig(); }

void CPolicyBase::XPolicy::ClearAuxConfig() { Owner().ClearAuxConfig(); }

int32_t CPolicyBase::XPolicy::ReservedE(int32_t a) { return Owner().ReservedE(a); }

int32_t CPolicyBase::XPolicy::ReservedF(std::string a, std::string b, std::string c, std::string d,
                                        std::string e) {
  return Owner().ReservedF(a, b, c, d, e);
}
