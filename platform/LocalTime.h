// Seconds since 1970 as local time text.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// `seconds` in local time, formatted with strftime's `format` into at most
// 127 characters; the empty text when the conversion or the format fails.
std::string FormatLocalTime(int64_t seconds, const char* format);

}  // namespace platform
