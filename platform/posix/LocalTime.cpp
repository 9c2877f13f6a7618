#include "platform/LocalTime.h"

#include <ctime>

namespace platform {

std::string FormatLocalTime(int64_t seconds, const char* format) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (!localtime_r(&t, &local)) return {};
  char buffer[128];
  const size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

}  // namespace platform
