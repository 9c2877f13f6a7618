#include "framework/StringToUpper.h"

namespace {

constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

}  // namespace

void StringToUpper(std::string& text) noexcept {
  for (char& c : text) c = Upper(c);
}

// Compares byte by byte instead of upper-casing two copies: the same answer
// without allocating on every lookup.
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}
