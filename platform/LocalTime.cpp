/*
 * Turns milliseconds since 1970 into UTC text and seconds into local-time text. The UTC side
 * caches its last formatted second per thread, so that cache needs no lock.
 */
#include "platform/LocalTime.h"

#include <climits>

namespace platform {

std::string FormatUtcMillis(int64_t millis) {
  // Rounds down rather than towards zero, so the fraction stays within 0 to 999 before 1970 too:
  // -1 gives second -1 and fraction 999.
  const int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  const auto fraction = static_cast<int>(millis - seconds * 1000);
  // No millisecond count divided by 1000 reaches this value, so a thread's first call fills the
  // prefix.
  thread_local int64_t t_second = INT64_MIN;
  thread_local char t_prefix[24];
  thread_local size_t t_prefixLength = 0;
  if (seconds != t_second) {
    std::tm utc{};
    ToUtcTime(seconds, &utc);
    t_prefixLength = std::strftime(t_prefix, sizeof t_prefix, "%Y-%m-%dT%H:%M:%S", &utc);
    t_second = seconds;
  }
  std::string text;
  text.reserve(t_prefixLength + 5);
  text.append(t_prefix, t_prefixLength);
  const char suffix[5] = {'.', static_cast<char>('0' + fraction / 100),
                          static_cast<char>('0' + fraction / 10 % 10),
                          static_cast<char>('0' + fraction % 10), 'Z'};
  text.append(suffix, 5);
  return text;
}

// Written digit by digit: this runs for every file event, and strftime with
// its locale handling costs several times as much.
void FormatLocalTimestamp(int64_t seconds, std::string& out) {
  std::tm local{};
  if (!ToLocalTime(seconds, &local)) {
    out.clear();
    return;
  }
  const int year = local.tm_year + 1900;
  // Four digits cannot hold such a year: `put` would write 12026 as 2026.
  if (year < 0 || year > 9999) {
    char buffer[128];
    out.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
    return;
  }
  char text[] = "0000-00-00 00:00:00";
  // Fills the field from its last digit back, which gives leading zeros: put(5, 7, 2) writes 07.
  const auto put = [&](int at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, local.tm_mon + 1, 2);
  put(8, local.tm_mday, 2);
  put(11, local.tm_hour, 2);
  put(14, local.tm_min, 2);
  put(17, local.tm_sec, 2);
  out.assign(text, sizeof text - 1);  // reuses what `out` already holds
}

}  // namespace platform
