// The one header that pins the COM base types and calling convention for
// every interface that crosses a binary boundary. On Windows these are the
// system's own; elsewhere a local IUnknown of the same shape stands in.
#pragma once

#include <cstdint>

#if defined(_WIN32)

#include <unknwn.h>
#include <windows.h>

#else

using HRESULT = int32_t;
using ULONG = uint32_t;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

#define STDMETHODCALLTYPE

// No virtual destructor and no data: the method table holds exactly these
// three slots, as on Windows. Objects are destroyed through Release.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

#endif

// Marks a function for export from a shared library.
#if defined(_WIN32)
#define PLATFORM_EXPORT __declspec(dllexport)
#else
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif
