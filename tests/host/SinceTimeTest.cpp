// What `fomon reports --since` reads: a time, with its offset from UTC, or a
// span back from now; as the UTC text the stored receive times compare with.
#include <gtest/gtest.h>

#include "host/SinceTime.h"

namespace {

// A fixed present, so every span has one exact answer: "30s" is always 09:59:30.
constexpr int64_t kNow = 1797933600;  // 2026-12-22T10:00:00Z

// A null `utc` also selects the branch of the test that checks the error, so `reason` must be set
// exactly when `utc` is null.
struct SinceCase {
  const char* name;
  const char* text;
  const char* utc;     // null: refused
  const char* reason;  // in the error of a refused text
};

std::ostream& operator<<(std::ostream& out, const SinceCase& c) { return out << c.name; }

class SinceTimeReads : public testing::TestWithParam<SinceCase> {};

TEST_P(SinceTimeReads, AsStoredUtcOrAClearError) {
  const SinceCase& c = GetParam();
  std::string error;
  const std::optional<std::string> utc = SinceTime(c.text, kNow, &error);
  if (c.utc) {
    EXPECT_EQ(utc, c.utc) << error;
  } else {
    // The message is evaluated only when the check fails, and then `utc` holds a value, so the
    // dereference is sound.
    EXPECT_EQ(utc, std::nullopt) << *utc;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The error must quote the refused text as it was typed.
    EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
  }
}

// A time without an offset is taken as UTC, and a fraction is filled up to three digits. The
// offset is subtracted: 01:15 at +05:30 is 19:45 the day before, and 23:00 at -0200 on 28 February
// 2024 is 01:00 on the 29th, a leap day. The same subtraction carries 9999-12-31T23:00-02:00 into
// the year 10000, which is refused although the written date is valid.
INSTANTIATE_TEST_SUITE_P(
    Times, SinceTimeReads,
    testing::Values(
        SinceCase{"Date", "2026-12-22", "2026-12-22T00:00:00.000Z", nullptr},
        SinceCase{"Minutes", "2026-12-22T10:05", "2026-12-22T10:05:00.000Z", nullptr},
        SinceCase{"SpaceAndZ", "2026-12-22 10:05:07Z", "2026-12-22T10:05:07.000Z", nullptr},
        SinceCase{"Fraction", "2026-12-22T10:05:07.5Z", "2026-12-22T10:05:07.500Z", nullptr},
        SinceCase{"UtcOffset", "2026-12-22T10:05+00:00", "2026-12-22T10:05:00.000Z", nullptr},
        SinceCase{"WestOfUtc", "2026-12-22T05:30:00-05:00", "2026-12-22T10:30:00.000Z", nullptr},
        SinceCase{"EastAcrossMidnight", "2026-01-01T01:15:00.250+05:30", "2025-12-31T19:45:00.250Z",
                  nullptr},
        SinceCase{"OffsetWithoutColon", "2024-02-28T23:00-0200", "2024-02-29T01:00:00.000Z",
                  nullptr},
        SinceCase{"NoSuchDay", "2026-02-29", nullptr, "no such date"},
        SinceCase{"NoSuchMonth", "2026-13-01", nullptr, "no such date"},
        SinceCase{"NoSuchHour", "2026-12-22T24:00", nullptr, "no such time of day"},
        SinceCase{"NoSuchOffset", "2026-12-22T10:00+24:00", nullptr, "no such offset"},
        SinceCase{"PastTheYear9999InUtc", "9999-12-31T23:00-02:00", nullptr,
                  "outside the years 0000 to 9999"},
        SinceCase{"NotATime", "yesterday", nullptr, "neither an ISO 8601 time nor a span"},
        SinceCase{"OffsetWithoutTime", "2026-12-22+01:00", nullptr, "neither"}),
    testing::PrintToStringParamName());

// 740337 days before kNow is the first day of the year 0000 with the time of day kept, so one day
// more is refused. The large numbers fail at different steps: twenty nines do not fit in 64 bits,
// 106751991167301 fits but overflows when multiplied by 86400, and 9223372036854775807 seconds
// fits yet lies far before the year 0000. "Minutes" may appear here and in Times because the
// suite's prefix keeps the test names apart.
INSTANTIATE_TEST_SUITE_P(
    Spans, SinceTimeReads,
    testing::Values(
        SinceCase{"Seconds", "30s", "2026-12-22T09:59:30.000Z", nullptr},
        SinceCase{"Minutes", "10m", "2026-12-22T09:50:00.000Z", nullptr},
        SinceCase{"Hours", "2h", "2026-12-22T08:00:00.000Z", nullptr},
        SinceCase{"Days", "7d", "2026-12-15T10:00:00.000Z", nullptr},
        SinceCase{"Nothing", "0s", "2026-12-22T10:00:00.000Z", nullptr},
        SinceCase{"BackToTheYear0000", "740337d", "0000-01-01T10:00:00.000Z", nullptr},
        SinceCase{"BeforeTheYear0000", "740338d", nullptr, "reaches back before 0000-01-01"},
        SinceCase{"PastEveryInteger", "99999999999999999999d", nullptr, "reaches back before"},
        SinceCase{"OverflowsWhenMultiplied", "106751991167301d", nullptr, "reaches back before"},
        SinceCase{"LargestInteger", "9223372036854775807s", nullptr, "reaches back before"},
        SinceCase{"Negative", "-5m", nullptr, "neither"},
        SinceCase{"NoUnit", "15", nullptr, "neither"},
        SinceCase{"UnknownUnit", "3w", nullptr, "neither"}),
    testing::PrintToStringParamName());

}  // namespace
