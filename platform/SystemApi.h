// The operating-system services the module calls, behind one small seam.
// Production code reaches them through CurrentSystemApi(); tests install a
// scripted implementation to play every answer the system can give.
#pragma once

#include "platform/WinApi.h"

namespace platform {

class ISystemApi {
 public:
  // Same contracts as the Windows functions of the same names.
  virtual BOOL GetVersionExA(OSVERSIONINFOA* info) = 0;
  virtual BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, WCHAR* buffer, DWORD* size) = 0;
  virtual BOOL GetComputerNameA(CHAR* buffer, DWORD* size) = 0;
  virtual int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                                  CHAR* narrow, int narrowSize, const CHAR* defaultChar,
                                  BOOL* usedDefault) = 0;
  virtual void OutputDebugStringA(const CHAR* text) = 0;
  // Whether `byte` leads a double-byte character in the ANSI code page.
  virtual BOOL IsDBCSLeadByte(BYTE byte) = 0;

 protected:
  ~ISystemApi() = default;
};

// The running system's services (never null).
ISystemApi& CurrentSystemApi();

// Replaces the services for the whole process and returns the previous
// override (null when the real system was in use). Null restores the real
// system. The caller keeps ownership and must outlive its installation.
ISystemApi* InstallSystemApi(ISystemApi* api);

// The real system's implementation, picked by the build.
ISystemApi& NativeSystemApi();

}  // namespace platform
