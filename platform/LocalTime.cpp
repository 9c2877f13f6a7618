#include "platform/LocalTime.h"

namespace platform {

// Written digit by digit: this runs for every file event, and strftime with
// its locale handling costs several times as much.
void FormatLocalTimestamp(int64_t seconds, std::string& out) {
  std::tm local{};
  if (!ToLocalTime(seconds, &local)) {
    out.clear();
    return;
  }
  const int year = local.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buffer[128];
    out.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
    return;
  }
  char text[] = "0000-00-00 00:00:00";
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
