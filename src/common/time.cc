// Timestamp formatting and parsing.
#include "common/time.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace tavrin {

namespace {

// Days from civil date (proleptic Gregorian); avoids timegm's locale ties.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end, where it shifts no later month.
  y -= m <= 2;
  // Rounds towards minus infinity, which plain division does not. January of year 0 becomes y = -1
  // and must land in era -1, so that the year within the era is 399 and not negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives 0, 1 April (153 + 2) / 5 = 31, 1 January 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// RFC 3339; without `offset_required` a missing offset means UTC.
std::optional<Instant> parse_timestamp(std::string_view s, bool offset_required) {
  // Reads exactly `n` digits at `pos`. Text that ends too early fails here instead of being read
  // past its end, and `out` is written only on success.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must stay ahead of the indexed characters: once 19 bytes are known to be
  // there, every fixed position up to 18 can be read.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se)) {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds. The sum at the end carries it over, so
  // 23:59:60 equals 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the first fractional digit in nanoseconds: ".5" gives 5 * 100000000. After
    // nine digits it reaches 0, and further digits are consumed but dropped, not rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    // East of UTC is positive and is subtracted below, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else if (offset_required) {
    return std::nullopt;
  }
  // Text left over after the offset, even a single space, makes the whole timestamp malformed.
  if (pos != s.size()) return std::nullopt;
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fraction counts forward from the whole second before 1970 too: 1969-12-31T23:59:59.5Z
  // gives -1 seconds and 500000000 nanos, which is what lets Instant compare member by member.
  return Instant{days * 86400 + h * 3600 + mi * 60 + se - offset_s, static_cast<int32_t>(nanos)};
}

std::optional<SystemTime> to_system_time(std::optional<Instant> t) {
  using namespace std::chrono;
  if (!t) return std::nullopt;
  // Whole seconds that fit the nanosecond count, with room for the fraction.
  constexpr int64_t kMaxSeconds = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  // Must come before the conversion: the sum below is formed in nanoseconds, where a year such as
  // 9999 would overflow 64 bits.
  if (t->seconds > kMaxSeconds || t->seconds < -kMaxSeconds) return std::nullopt;
  return SystemTime(duration_cast<SystemTime::duration>(seconds(t->seconds) + nanoseconds(t->nanos)));
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t nanos = ns_total % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives 0 and -500000000, which becomes -1 second and 500000000 nanos.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 120000000 prints ".120",
    // 123456000 prints ".123456", and 1500 needs all nine as ".000001500".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::system_clock::now());
}

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
  return parse_timestamp(s, true);
}

std::optional<Instant> parse_utc_instant(std::string_view s) {
  return parse_timestamp(s, false);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  return to_system_time(parse_rfc3339_instant(s));
}

std::optional<SystemTime> parse_utc_timestamp(std::string_view s) {
  return to_system_time(parse_utc_instant(s));
}

// Follows the process's time zone, so near midnight this date can differ from the one in
// now_rfc3339.
std::string local_date_today() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Whole seconds only. The zero-padded fields make these texts sort in time order, and
// parse_utc_timestamp reads them back because it accepts a space and a missing offset.
std::string now_sqlite_datetime() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The text does not say which zone it is in. Reading it with parse_utc_timestamp would shift it by
// the local offset.
std::string now_local_datetime() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Wall-clock time, which can jump when the system clock is set, so a difference of two values is
// not a reliable duration.
int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrin
