// Clock and timestamp forms: RFC 3339 UTC with "+00:00" (never "Z") and
// fractional seconds only as needed; local calendar dates as %Y-%m-%d.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using SystemTime = std::chrono::system_clock::time_point;

// A point in time as whole seconds since 1970-01-01T00:00:00Z (rounded
// down, also before 1970) and the nanoseconds past them. Unlike SystemTime,
// whose nanosecond count ends in the years 1677 and 2262, it holds every
// timestamp a text can write (years 0000-9999), so stored times compare
// correctly whatever their year.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 .. 999'999'999
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Current time as RFC 3339 UTC, e.g. "2026-01-02T03:04:05.123+00:00".
std::string now_rfc3339();
std::string format_rfc3339(SystemTime t);
// Parses RFC 3339 with any offset (or Z); none when malformed.
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// A stored timestamp as an instant: RFC 3339 with any offset, or the same
// without one (SQLite's "YYYY-MM-DD HH:MM:SS", fractions allowed) read as
// UTC; none when malformed.
std::optional<Instant> parse_utc_instant(std::string_view text);
// The same two as time points; also none when the instant lies outside
// SystemTime's range (before 1677 or after 2262).
std::optional<SystemTime> parse_rfc3339(std::string_view text);
std::optional<SystemTime> parse_utc_timestamp(std::string_view text);

// Today's local calendar date as "YYYY-MM-DD".
std::string local_date_today();
// SQLite's datetime('now') form: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string now_sqlite_datetime();
// The same form in local wall-clock time, without offset.
std::string now_local_datetime();

int64_t now_unix_ms();

}  // namespace tavrin
