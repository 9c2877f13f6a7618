/*
 * Turns a text into the stored time form, trying a span first and an ISO 8601 time second. Both
 * paths count in seconds since 1970, keep the result within the four-digit years and end in the
 * same formatting function, so their outputs have one layout. A refusal writes its reason through
 * `error`, which has to be non-null, and returns nothing.
 */
#include "host/SinceTime.h"

#include <chrono>
#include <cstdio>
#include <regex>

namespace {

using namespace std::chrono;

// The first and the last second the stored four-digit years can write.
const int64_t kEarliest = sys_seconds(sys_days(year(0) / January / 1)).time_since_epoch().count();
const int64_t kLatest =
    sys_seconds(sys_days(year(9999) / December / 31)).time_since_epoch().count() + 86399;

// `seconds` since 1970 and `millis`, as stored.
std::string StoredForm(int64_t seconds, int millis) {
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Rounds down, not towards zero, so times before 1970 keep a non-negative time of day: -1 gives
  // 1969-12-31T23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                millis);
  return text;
}

// Callers pass groups of two to four digits, so stoi neither throws nor overflows.
int Number(const std::ssub_match& digits) { return std::stoi(digits.str()); }

std::optional<std::string> Refused(std::string* error, std::string why) {
  *error = std::move(why);
  return std::nullopt;
}

std::optional<std::string> Span(const std::string& text, const std::smatch& match, int64_t now,
                                std::string* error) {
  const char unitName = match[2].str()[0];
  const int64_t unit = unitName == 's' ? 1 : unitName == 'm' ? 60 : unitName == 'h' ? 3600 : 86400;
  // Checked digit by digit: the amount may be longer than any integer.
  const int64_t longest = (now - kEarliest) / unit;
  int64_t amount = 0;
  for (const char digit : match[1].str()) {
    // `amount` is at most `longest` before each step, which keeps the multiplication far inside 64
    // bits. For "2h" the loop ends with 2, and 7200 seconds are taken from now.
    amount = amount * 10 + (digit - '0');
    if (amount > longest)
      return Refused(error, "the span \"" + text + "\" reaches back before 0000-01-01");
  }
  return StoredForm(now - amount * unit, 0);
}

}  // namespace

std::optional<std::string> SinceTime(std::string_view text, int64_t now, std::string* error) {
  static const std::regex span("([0-9]+)([smhd])");
  // Groups 1 to 3 are the date, 4 to 7 the time and its fraction, 9 to 11 the offset's sign, hours
  // and minutes. Group 9 stays unmatched for "Z" and for no zone, so both read as UTC.
  static const std::regex iso(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})"
      "(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]{1,3}))?)?"
      "(Z|([+-])([0-9]{2}):?([0-9]{2}))?)?");
  const std::string whole(text);
  const std::string quoted = "\"" + whole + "\"";
  std::smatch match;
  if (std::regex_match(whole, match, span)) return Span(whole, match, now, error);
  if (!std::regex_match(whole, match, iso))
    return Refused(error, quoted + " is neither an ISO 8601 time nor a span such as 10m, 2h, 7d");

  const year_month_day date{year(Number(match[1])), month(static_cast<unsigned>(Number(match[2]))),
                            day(static_cast<unsigned>(Number(match[3])))};
  if (!date.ok()) return Refused(error, quoted + ": no such date");
  const int hours = match[4].matched ? Number(match[4]) : 0;
  const int minutes = match[5].matched ? Number(match[5]) : 0;
  const int secondsPart = match[6].matched ? Number(match[6]) : 0;
  if (hours > 23 || minutes > 59 || secondsPart > 59)
    return Refused(error, quoted + ": no such time of day");
  std::string fraction = match[7].str();
  // Padded on the right, as the digits are a decimal fraction: "5" becomes 500 milliseconds, and
  // no fraction becomes 000.
  fraction.resize(3, '0');
  int offset = 0;  // seconds east of UTC
  if (match[9].matched) {
    const int offsetHours = Number(match[10]), offsetMinutes = Number(match[11]);
    if (offsetHours > 23 || offsetMinutes > 59)
      return Refused(error, quoted + ": no such offset from UTC");
    offset = (match[9] == "-" ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  }
  const int64_t local = sys_seconds(sys_days(date)).time_since_epoch().count() + hours * 3600 +
                        minutes * 60 + secondsPart;
  // "T05:00-05:00" has an offset of -18000, so subtracting it gives 10:00 UTC. The range is
  // checked only after this, since an offset can move a time on the first or last day out of it.
  const int64_t utc = local - offset;
  if (utc < kEarliest || utc > kLatest)
    return Refused(error, quoted + " is outside the years 0000 to 9999 in UTC");
  return StoredForm(utc, std::stoi(fraction));
}
