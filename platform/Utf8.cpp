/*
 * Checks UTF-8 by decoding each sequence to its code point and judging that value too, not just
 * the byte pattern.
 */
#include "platform/TextEncoding.h"

namespace platform {

bool IsValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    char32_t cp, minimum;
    if ((lead >> 5) == 0x6) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead >> 4) == 0xE) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead >> 3) == 0x1E) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] >> 6) != 0x2) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 has well-placed bits but decodes to 0, below 0x80.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace platform
