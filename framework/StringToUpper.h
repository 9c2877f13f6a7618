// The one case rule of the configuration: only the letters a to z change.
#pragma once

#include <string>

// One byte upper-cased: a to z become A to Z, every other byte stays.
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// Upper-cases a to z in place; every other byte, those of 0x80 and above
// included, stays as it is.
void StringToUpper(std::string& text) noexcept;

// True when the two texts are equal once both are upper-cased as above.
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) noexcept;
