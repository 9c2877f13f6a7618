#include "platform/TextEncoding.h"

#include <windows.h>

namespace platform {

std::optional<std::string> CodePageToUtf8(const std::string& text, unsigned codePage) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int wideLength =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (wideLength <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), wideLength);
  const int narrowLength =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (narrowLength <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(narrowLength), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, out.data(), narrowLength, nullptr,
                      nullptr);
  return out;
}

}  // namespace platform
