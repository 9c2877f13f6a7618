/*
 * Converts text between UTF-8 and the few code pages IconvName knows, all or nothing, with a fresh
 * iconv descriptor for each call.
 */
#include "platform/TextEncoding.h"

#include <iconv.h>

namespace platform {
namespace {

const char* IconvName(unsigned codePage) {
  switch (codePage) {
    case kCodePageGbk: return "GBK";
    case 65001: return "UTF-8";
    case 1252: return "CP1252";
    default: return nullptr;
  }
}

std::optional<std::string> Convert(const std::string& text, const char* to, const char* from) {
  // IconvName gives null for a code page it does not list, and the conversion then yields nothing.
  if (!to || !from) return std::nullopt;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for four output bytes per input byte, plus four, lets a single iconv call do: 10 bytes of
  // text get 44.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // iconv fails at an invalid or cut-off sequence; what it converted up to there is discarded.
  if (rc == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::optional<std::string> CodePageToUtf8(const std::string& text, unsigned codePage) {
  return Convert(text, "UTF-8", IconvName(codePage));
}

std::optional<std::string> Utf8ToCodePage(const std::string& text, unsigned codePage) {
  return Convert(text, IconvName(codePage), "UTF-8");
}

std::optional<std::string> Utf8ToAnsi(const std::string& text) { return text; }

std::optional<std::string> AnsiToUtf8(const std::string& text) { return text; }

}  // namespace platform
