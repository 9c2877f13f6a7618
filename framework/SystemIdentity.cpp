/*
 * Turns the Windows version record into a small code and reduces the computer's name to one label.
 * The probes reach the system only through the ISystemApi they are given, and each tries the
 * richer query first, then a simpler one. ProbeOsVersionCode feeds the fields it reads to
 * ClassifyOsVersion, which depends on its arguments alone. Nothing is kept between calls.
 */
#include "framework/SystemIdentity.h"

#include <cstring>

namespace {
constexpr DWORD kPlatformWin32s = 0;
constexpr DWORD kPlatformWindows9x = 1;
constexpr DWORD kPlatformNt = 2;
}  // namespace

OsVersionCode ClassifyOsVersion(DWORD platformId, DWORD major, DWORD minor, BYTE productType) {
  // A product type of 0, as the plain record leaves it, counts as a server: version 6.0 then gives
  // 110, not 108.
  const bool workstation = productType == VER_NT_WORKSTATION;
  switch (platformId) {
    case kPlatformWin32s: return 100;
    case kPlatformWindows9x:
      if (major != 4) return -1;
      if (minor == 0) return 101;   // 95
      if (minor == 10) return 102;  // 98
      if (minor == 90) return 103;  // Me
      return -1;
    case kPlatformNt:
      if (major <= 4) return 104;
      if (major == 5 && minor == 0) return 105;                      // 2000
      if (major == 5 && minor == 1) return 106;                      // XP
      if (major == 5 && minor == 2) return 107;                      // Server 2003
      if (major == 6 && minor == 0) return workstation ? 108 : 110;  // Vista, Server 2008
      if (major == 6 && minor == 1) return workstation ? 109 : 111;  // 7, Server 2008 R2
      return 109;  // every later release counts as 7
    default: return -1;
  }
}

bool ProbeOsVersionCode(platform::ISystemApi& system, OsVersionCode* code, int32_t* servicePack) {
  *code = -1;
  *servicePack = -1;
  OSVERSIONINFOEXA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  // The extended record begins with the plain one's fields, so one buffer serves both calls; the
  // size field tells the system which record it gets.
  auto* plain = reinterpret_cast<OSVERSIONINFOA*>(&info);
  if (!system.GetVersionExA(plain)) {
    // Older systems know only the plain record; the extended fields stay 0.
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!system.GetVersionExA(plain)) return false;
  }
  *servicePack = static_cast<int32_t>(info.wServicePackMajor);
  *code = ClassifyOsVersion(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion,
                            info.wProductType);
  return true;
}

std::string ProbeMachineName(platform::ISystemApi& system) {
  std::string result;

  WCHAR wide[1024] = {};
  DWORD wideSize = 1024;
  // The result is not checked: the buffer starts zeroed, so a call that writes nothing yields an
  // empty name and leads to the fallback below.
  system.GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, wide, &wideSize);
  wide[1023] = 0;
  char narrow[256] = {};
  system.WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
  narrow[sizeof narrow - 1] = '\0';
  const std::string fullName = narrow;
  // "pc1.example.org" gives "pc1"; without a dot, find returns npos and the whole name is kept.
  if (!fullName.empty()) result = fullName.substr(0, fullName.find('.'));

  if (result.empty()) {
    std::memset(narrow, 0, sizeof narrow);
    DWORD narrowSize = sizeof narrow;
    if (system.GetComputerNameA(narrow, &narrowSize) == 1) {
      narrow[sizeof narrow - 1] = '\0';
      result = narrow;
    }
  }
  return result;
}
