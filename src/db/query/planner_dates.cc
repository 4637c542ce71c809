// Dates and values for the query planner: calendar arithmetic over day
// numbers, date expressions resolved against one UTC date, and field
// values in the form they are bound in.
#include "db/query/planner.h"

#include <chrono>
#include <string>

namespace tavrin::query_exec {

namespace {

using query::CalendarDate;
using query::DateExpr;
using query::DateExprKind;
using query::Value;
using query::ValueKind;

// ---- Calendar arithmetic over day numbers (days since 1970-01-01) ----

// The calendar range date expressions may reach, that of std::chrono::year.
constexpr int64_t kMinYear = -32767;
constexpr int64_t kMaxYear = 32767;

// Counts years from March, so January and February belong to the year before and a leap day falls
// at the year's end. The 400-year eras of 146097 days then repeat exactly. 1970-01-01 becomes year
// 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and yoe 399, keeping yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * month + 2) / 5 gives the days before a month counted from March: 0, 31, 61, 92.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same eras and March-based years.
CalendarDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; without the last term, an era's final day, doe
  // 146096, would give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return CalendarDate{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

const int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
const int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

int64_t day_number(const CalendarDate& d) {
  return days_from_civil(d.year, d.month, d.day);
}

// Checks the lower bound only, so n must not be negative; kMinDay itself is still accepted.
Result<CalendarDate> minus_days(const CalendarDate& d, int64_t n) {
  const int64_t z = day_number(d) - n;
  if (z < kMinDay) return Status::invalid_argument("date underflow");
  return civil_from_days(z);
}

Result<CalendarDate> plus_days(const CalendarDate& d, int64_t n) {
  const int64_t z = day_number(d) + n;
  if (z > kMaxDay) return Status::invalid_argument("date overflow");
  return civil_from_days(z);
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int64_t days_since_monday(const CalendarDate& d) {
  const int64_t z = day_number(d);
  // The remainder is negative before 1970, hence the + 7; the + 3 puts day 0 on Thursday. Day -1
  // gives 9 % 7 = 2, a Wednesday.
  return ((z % 7) + 7 + 3) % 7;
}

CalendarDate monday_of(const CalendarDate& today) {
  auto monday = minus_days(today, days_since_monday(today));
  // Falls back to today when Monday would lie before kMinDay; kLastWeek still fails then, in its
  // own minus_days.
  return monday.ok() ? *monday : today;
}

}  // namespace

CalendarDate utc_today() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return civil_from_days(days.time_since_epoch().count());
}

Result<CalendarDate> resolve_date_expr(const DateExpr& expr, const CalendarDate& today) {
  switch (expr.kind) {
    case DateExprKind::kAbsolute: return expr.date;
    case DateExprKind::kToday: return today;
    case DateExprKind::kYesterday: return minus_days(today, 1);
    case DateExprKind::kTomorrow: return plus_days(today, 1);
    case DateExprKind::kThisWeek: return monday_of(today);
    // A week stands for its Monday: from Wednesday 2024-05-15 this gives 2024-05-06.
    case DateExprKind::kLastWeek: return minus_days(monday_of(today), 7);
    case DateExprKind::kNextWeek: return plus_days(monday_of(today), 7);
    case DateExprKind::kThisMonth: return CalendarDate{today.year, today.month, 1};
    case DateExprKind::kLastNDays: return minus_days(today, expr.days);
    case DateExprKind::kOverdue: return today;
  }
  return today;
}

Result<SqlValue> query_value_to_sql(const Value& value, const CalendarDate& today) {
  switch (value.kind()) {
    case ValueKind::kStr: return SqlValue(value.as_str());
    case ValueKind::kNum: return SqlValue(value.as_num());
    case ValueKind::kBool: return SqlValue(std::string(value.as_bool() ? "true" : "false"));
    case ValueKind::kArr: return Status::invalid_argument("Array value not expected outside IN/NOT_IN");
    case ValueKind::kDate: return SqlValue(query::format_calendar_date(value.as_date()));
    case ValueKind::kDateExpr: {
      // A date underflow or overflow returns to the caller from here, and nothing is bound.
      TAVRIN_ASSIGN_OR_RETURN(CalendarDate d, resolve_date_expr(value.as_date_expr(), today));
      return SqlValue(query::format_calendar_date(d));
    }
    case ValueKind::kRef: return SqlValue(value.as_ref().value);
  }
  return SqlValue(std::string());
}

}  // namespace tavrin::query_exec
