/*
 * Splits a count of seconds since 1970 into local or UTC calendar fields, returning false when the
 * C runtime rejects the value.
 */
#include "platform/LocalTime.h"

namespace platform {

bool ToLocalTime(int64_t seconds, std::tm* out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(out, &t) == 0;
}

bool ToUtcTime(int64_t seconds, std::tm* out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _gmtime64_s(out, &t) == 0;
}

}  // namespace platform
