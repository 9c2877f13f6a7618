#include "framework/StringToUpper.h"

void StringToUpper(std::string& text) noexcept {
  for (char& c : text) c = UpperAscii(c);
}

// Compares byte by byte instead of upper-casing two copies: the same answer
// without allocating on every lookup.
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}
