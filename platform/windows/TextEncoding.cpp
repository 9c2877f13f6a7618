#include "platform/TextEncoding.h"

#include <windows.h>

namespace platform {
namespace {

// Through UTF-16, refusing bytes the source page does not define and
// characters the target page cannot hold.
std::optional<std::string> Convert(const std::string& text, unsigned from, unsigned to) {
  if (text.empty()) return std::string();
  // The ANSI page may be UTF-8 itself (a manifest says so), which refuses
  // the default-character check below.
  if (from == CP_ACP) from = GetACP();
  if (to == CP_ACP) to = GetACP();
  // With a UTF-8 ANSI page every path would go there and back for nothing.
  if (from == CP_UTF8 && to == CP_UTF8)
    return IsValidUtf8(text) ? std::optional<std::string>(text) : std::nullopt;
  const int length = static_cast<int>(text.size());
  const int wideLength =
      MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (wideLength <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), wideLength);
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = to == CP_UTF8 ? nullptr : &usedDefault;  // CP_UTF8 refuses the flag
  const int narrowLength =
      WideCharToMultiByte(to, 0, wide.data(), wideLength, nullptr, 0, nullptr, usedDefaultOut);
  if (narrowLength <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<size_t>(narrowLength), '\0');
  WideCharToMultiByte(to, 0, wide.data(), wideLength, out.data(), narrowLength, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> CodePageToUtf8(const std::string& text, unsigned codePage) {
  return Convert(text, codePage, CP_UTF8);
}

std::optional<std::string> Utf8ToCodePage(const std::string& text, unsigned codePage) {
  return Convert(text, CP_UTF8, codePage);
}

std::wstring Utf8ToWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string WideToUtf8(const wchar_t* wide, size_t length) {
  if (length == 0) return {};
  const int size = static_cast<int>(length);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, size, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

std::optional<std::string> Utf8ToAnsi(const std::string& text) {
  return Convert(text, CP_UTF8, CP_ACP);
}

std::optional<std::string> AnsiToUtf8(const std::string& text) {
  return Convert(text, CP_ACP, CP_UTF8);
}

}  // namespace platform
