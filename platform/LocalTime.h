// Seconds since 1970 as local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// `seconds` broken down in local time, or in UTC; false when the system
// cannot.
bool ToLocalTime(int64_t seconds, std::tm* out);
bool ToUtcTime(int64_t seconds, std::tm* out);

// `seconds` in local time as "YYYY-MM-DD HH:MM:SS", written into `out`
// (replacing what it held); the empty text when the conversion fails.
void FormatLocalTimestamp(int64_t seconds, std::string& out);

}  // namespace platform
