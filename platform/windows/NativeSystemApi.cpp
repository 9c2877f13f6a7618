// On Windows the seam forwards to the kernel functions themselves.
#include "platform/SystemApi.h"

namespace platform {
namespace {

// Holds no state, so one instance can serve every caller and thread at once.
class WindowsSystemApi final : public ISystemApi {
 public:
  // The leading :: here and in the methods below picks the global Windows function; without it the
  // name would find the member itself and recurse without end.
  BOOL GetVersionExA(OSVERSIONINFOA* info) override { return ::GetVersionExA(info); }

  BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, WCHAR* buffer, DWORD* size) override {
    return ::GetComputerNameExW(format, buffer, size);
  }

  BOOL GetComputerNameA(CHAR* buffer, DWORD* size) override {
    return ::GetComputerNameA(buffer, size);
  }

  int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                          CHAR* narrow, int narrowSize, const CHAR* defaultChar,
                          BOOL* usedDefault) override {
    return ::WideCharToMultiByte(codePage, flags, wide, wideCount, narrow, narrowSize, defaultChar,
                                 usedDefault);
  }

  void OutputDebugStringA(const CHAR* text) override { ::OutputDebugStringA(text); }

  BOOL IsDBCSLeadByte(BYTE byte) override { return ::IsDBCSLeadByte(byte); }
};

}  // namespace

ISystemApi& NativeSystemApi() {
  // Built on the first call, with initialisation the language makes thread-safe, and kept until
  // the process exits, so callers may hold the reference.
  static WindowsSystemApi api;
  return api;
}

}  // namespace platform
