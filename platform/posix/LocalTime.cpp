/*
 * Converts epoch seconds with localtime_r and gmtime_r, which fill the caller's record instead of
 * a shared static one.
 */
#include "platform/LocalTime.h"

namespace platform {

bool ToLocalTime(int64_t seconds, std::tm* out) {
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}

bool ToUtcTime(int64_t seconds, std::tm* out) {
  const time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, out) != nullptr;
}

}  // namespace platform
