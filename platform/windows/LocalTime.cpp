#include "platform/LocalTime.h"

#include <ctime>

namespace platform {

std::string FormatLocalTime(int64_t seconds, const char* format) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  tm local{};
  if (_localtime64_s(&local, &t) != 0) return {};
  char buffer[128];
  const size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

}  // namespace platform
