// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text's length and
// address; a vectored handler sees it before anything else does.
#include "tests/support/DebugOutputCapture.h"

#include <windows.h>

#include <mutex>

namespace testing_support {
namespace {

constexpr DWORD kDebugPrintException = 0x40010006;  // DBG_PRINTEXCEPTION_C

std::mutex g_mutex;
std::string g_text;
void* g_handler = nullptr;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != kDebugPrintException || record->NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
  const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  std::lock_guard lock(g_mutex);
  if (text && length > 0) g_text.append(text, length - 1);  // length counts the terminator
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  std::lock_guard lock(g_mutex);
  g_text.clear();
  g_handler = AddVectoredExceptionHandler(1, OnException);
}

DebugOutputCapture::~DebugOutputCapture() {
  if (m_active) Finish();
}

std::string DebugOutputCapture::Finish() {
  m_active = false;
  if (g_handler) RemoveVectoredExceptionHandler(g_handler);
  g_handler = nullptr;
  std::lock_guard lock(g_mutex);
  return g_text;
}

}  // namespace testing_support
