// Puts the whole process in a time zone for the length of a test: the TZ
// variable, re-read by the C runtime. Make it before the test starts threads
// that read the clock or the environment.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// Central European time: one hour east of UTC, two in summer. The rules are
// in the text, so no time-zone database is needed; the Windows runtime reads
// the name, the offset and that there is summer time (it applies its own
// dates, so test dates stay clear of March, April, October and November).
inline constexpr char kCentralEuropeanTime[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> m_previous;
};

}  // namespace testing_support
