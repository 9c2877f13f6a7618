// What `fomon reports --since` reads: an ISO 8601 time, in UTC or with its
// offset from UTC ("2026-12-22", "2026-12-22T10:00", "...:05.250Z",
// "...T05:00-05:00"), or a span back from now ("30s", "10m", "2h", "7d").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The time as the stored receive times are written ("2026-12-22T10:00:00.000Z"),
// `now` being seconds since 1970; nothing, with `error` saying why, for a text
// that is no such time or one outside the years 0000 to 9999.
std::optional<std::string> SinceTime(std::string_view text, int64_t now, std::string* error);
