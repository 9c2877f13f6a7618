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

// `millis` since 1970 in UTC as ISO 8601, "2026-12-22T10:00:00.123Z". Each
// thread formats the date and time of day once a second, the milliseconds
// every time: reports are stamped with it.
std::string FormatUtcMillis(int64_t millis);

// `seconds` in local time as "YYYY-MM-DD HH:MM:SS", written into `out`
// (replacing what it held); the empty text when the conversion fails.
void FormatLocalTimestamp(int64_t seconds, std::string& out);

}  // namespace platform
