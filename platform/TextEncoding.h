// Conversions between the system's code pages and UTF-8.
#pragma once

#include <optional>
#include <string>

namespace platform {

constexpr unsigned kCodePageGbk = 936;

// `text` in the given code page as UTF-8; nothing when it is not valid there.
std::optional<std::string> CodePageToUtf8(const std::string& text, unsigned codePage);

// UTF-8 `text` in the given code page; nothing when that page cannot hold it.
std::optional<std::string> Utf8ToCodePage(const std::string& text, unsigned codePage);

// Between UTF-8 and the system's ANSI code page, the one module texts use
// (UTF-8 itself on POSIX, where texts pass unchanged).
std::optional<std::string> Utf8ToAnsi(const std::string& text);
std::optional<std::string> AnsiToUtf8(const std::string& text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& text);

#ifdef _WIN32
// Between UTF-8 and the UTF-16 of the system's wide calls.
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const wchar_t* wide, size_t length);
#endif

}  // namespace platform
