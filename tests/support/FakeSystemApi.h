// A scripted stand-in for the operating-system services, and a guard that
// installs it for the whole process for the length of a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/SystemApi.h"

namespace testing_support {

class FakeSystemApi final : public platform::ISystemApi {
 public:
  // What the version query knows. The extended record (156 bytes) is filled
  // only when `acceptsExtended`; the plain one (148 bytes) when `acceptsPlain`.
  struct Version {
    bool acceptsExtended = true;
    bool acceptsPlain = true;
    DWORD platformId = 2;
    DWORD major = 6;
    DWORD minor = 1;
    WORD servicePackMajor = 0;
    BYTE productType = 1;
  };
  Version version;
  std::vector<DWORD> versionSizesSeen;
  bool versionRecordsArrivedZeroed = true;

  std::optional<std::u16string> fullyQualifiedName;  // nothing: the query fails
  bool conversionFails = false;
  std::optional<std::string> netbiosName;  // nothing: the query fails
  std::string debugOutput;
  std::vector<BYTE> leadBytes;  // the ANSI code page's double-byte lead bytes

  BOOL GetVersionExA(OSVERSIONINFOA* info) override {
    const DWORD size = info->dwOSVersionInfoSize;
    versionSizesSeen.push_back(size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(info);
    for (size_t i = sizeof(DWORD); i < size; ++i)
      if (bytes[i] != 0) versionRecordsArrivedZeroed = false;
    const bool extended = size == sizeof(OSVERSIONINFOEXA);
    if (extended ? !version.acceptsExtended : !version.acceptsPlain) return FALSE;
    info->dwMajorVersion = version.major;
    info->dwMinorVersion = version.minor;
    info->dwPlatformId = version.platformId;
    if (extended) {
      auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
      ex->wServicePackMajor = version.servicePackMajor;
      ex->wProductType = version.productType;
    }
    return TRUE;
  }

  BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT, WCHAR* buffer, DWORD* size) override {
    if (!fullyQualifiedName || *size < fullyQualifiedName->size() + 1) return FALSE;
    for (size_t i = 0; i < fullyQualifiedName->size(); ++i)
      buffer[i] = static_cast<WCHAR>((*fullyQualifiedName)[i]);
    buffer[fullyQualifiedName->size()] = 0;
    *size = static_cast<DWORD>(fullyQualifiedName->size());
    return TRUE;
  }

  BOOL GetComputerNameA(CHAR* buffer, DWORD* size) override {
    if (!netbiosName || *size < netbiosName->size() + 1) return FALSE;
    netbiosName->copy(buffer, netbiosName->size());
    buffer[netbiosName->size()] = 0;
    *size = static_cast<DWORD>(netbiosName->size());
    return TRUE;
  }

  // Narrows unit by unit; enough for the ASCII names the tests script.
  int WideCharToMultiByte(UINT, DWORD, const WCHAR* wide, int, CHAR* narrow, int narrowSize,
                          const CHAR*, BOOL*) override {
    if (conversionFails) return 0;
    int i = 0;
    for (; i < narrowSize; ++i) {
      narrow[i] = static_cast<CHAR>(wide[i] < 0x80 ? wide[i] : '?');
      if (wide[i] == 0) return i + 1;
    }
    return 0;
  }

  void OutputDebugStringA(const CHAR* text) override { debugOutput += text; }

  BOOL IsDBCSLeadByte(BYTE byte) override {
    for (BYTE lead : leadBytes)
      if (lead == byte) return TRUE;
    return FALSE;
  }

  // Sets the OS version answer to a release of the given code.
  void SetOsVersionCode(int code) {
    version = Version{};
    switch (code) {
      case 106: version.major = 5, version.minor = 1; break;
      case 108: version.major = 6, version.minor = 0; break;
      case 109: version.major = 6, version.minor = 1; break;
      case 111: version.productType = 3; break;
      default: version.acceptsExtended = version.acceptsPlain = false; break;  // -1
    }
  }
};

class ScopedSystemApi {
 public:
  explicit ScopedSystemApi(platform::ISystemApi& api)
      : m_previous(platform::InstallSystemApi(&api)) {}
  ~ScopedSystemApi() { platform::InstallSystemApi(m_previous); }
  ScopedSystemApi(const ScopedSystemApi&) = delete;
  ScopedSystemApi& operator=(const ScopedSystemApi&) = delete;

 private:
  platform::ISystemApi* m_previous;
};

}  // namespace testing_support
