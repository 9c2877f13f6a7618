/*
 * Looks up the system's text for an error code and trims its line end and full stop, so it fits
 * inside a longer message. Without a text, only " (error CODE)" remains.
 */
#include "platform/windows/SystemMessage.h"

#include <windows.h>

namespace platform {

std::string SystemMessage(unsigned long code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in `text`, hence the cast and
  // the LocalFree below.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length ? std::string(text, length) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message + " (error " + std::to_string(code) + ")";
}

}  // namespace platform
