// Number parsing for the JSON reader: the scan of one number into its kind
// (integers that fit 64 bits stay integers, the rest a correctly rounded
// double) and the typed reads of integers and doubles with their range
// checks.
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_reader_internal.h"

namespace tavrin::jsonr {

std::string Reader::Number::describe() const {
  switch (kind) {
    case kUnsigned: return fmt::format("integer `{}`", u);
    // A zero can land here too: with integer_minus_zero_ set, parse_number stores "-0" as a signed
    // 0, which prints as integer `0`.
    case kSigned: return fmt::format("integer `{}`", i);
    case kFloat: return describe_float(f);
  }
  return {};
}

json Reader::Number::to_json() const {
  switch (kind) {
    case kUnsigned: return json(u);
    case kSigned: return json(i);
    case kFloat: return json(f);
  }
  return json();
}

// At the first digit (the sign, if any, is consumed). Integers that fit 64
// bits stay integers; the rest is parsed as a correctly rounded double.
Status Reader::parse_number(bool positive, Number& out) {
  // Marks where the digits begin, so that the floating-point path can hand the whole number to
  // from_chars. The minus sign lies before this point and is applied at the very end.
  const size_t start = pos_;
  if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofValue));
  const char first = text_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" does not.
    if (internal::is_digit(peek())) return fail_peek(std::string(internal::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (internal::is_digit(peek())) {
      auto digit = static_cast<uint64_t>(text_[pos_] - '0');
      // Tested before multiplying, since significand * 10 + digit would wrap. With
      // 1844674407370955161 read so far, a next digit of 5 gives the largest uint64_t and passes;
      // for 6 the bound drops to 1844674407370955160 and overflow is set. Later digits are then
      // only stepped over, because from_chars still needs the full extent of the number.
      if (overflow || significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else {
        significand = significand * 10 + digit;
      }
      ++pos_;
    }
  } else {
    return fail_here(std::string(internal::kInvalidNumber));
  }
  const size_t int_end = pos_;
  size_t frac_start = pos_, frac_end = pos_;
  int64_t exponent = 0;
  bool is_float = overflow;
  if (peek() == '.') {
    ++pos_;
    frac_start = pos_;
    while (internal::is_digit(peek())) ++pos_;
    frac_end = pos_;
    if (frac_end == frac_start) {
      // Text that stops right after the dot, as in "1.", is reported as an EOF; "1.x" is an
      // invalid number.
      return fail_peek(std::string(peek() < 0 ? internal::kEofValue : internal::kInvalidNumber));
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    bool negative_exp = false;
    if (peek() == '+' || peek() == '-') negative_exp = text_[pos_++] == '-';
    if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofValue));
    if (!internal::is_digit(text_[pos_++])) return fail_here(std::string(internal::kInvalidNumber));
    exponent = text_[pos_ - 1] - '0';
    while (internal::is_digit(peek())) {
      // Growth stops at ten digits, at most 9999999999, so a very long exponent cannot overflow
      // int64_t. The capped copy only serves the too-large or too-small decision below; from_chars
      // reads the exponent from the text itself.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (negative_exp) exponent = -exponent;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::kUnsigned;
      out.u = significand;
    } else if (significand == 0 && !integer_minus_zero_) {
      // An int64_t has no negative zero, so "-0" becomes a double to keep its sign. The integer
      // reads then refuse it as a float.
      out.kind = Number::kFloat;
      out.f = -0.0;
    } else if (significand <= (uint64_t{1} << 63)) {
      out.kind = Number::kSigned;
      // The magnitude 2^63 does not fit a positive int64_t, so it cannot be cast and then negated
      // like the smaller ones; it maps straight to the minimum.
      out.i =
          significand == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(significand);
    } else {
      out.kind = Number::kFloat;
      out.f = -static_cast<double>(significand);
    }
    return Status();
  }
  double value = 0;
  auto res = std::from_chars(text_.data() + start, text_.data() + pos_, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range is either past the largest double or below the smallest;
    // the decimal magnitude of the first non-zero digit tells which.
    int64_t magnitude = 0;
    for (size_t k = start; k < int_end; ++k) {
      if (text_[k] != '0') {
        magnitude = static_cast<int64_t>(int_end - k);
        break;
      }
    }
    if (magnitude == 0) {
      for (size_t k = frac_start; k < frac_end; ++k) {
        if (text_[k] != '0') {
          // Zeros after the dot count downwards: 0.001 gives -2, as it equals 0.1e-2. In the same
          // scale 1234 gives 4.
          magnitude = -static_cast<int64_t>(k - frac_start);
          break;
        }
      }
    }
    // 1234e400 gives 4 + 400 and is refused. 0.001e-400 gives -2 - 400, so it becomes zero instead
    // of an error, and a minus sign turns that into -0.0 below.
    if (magnitude + exponent > 0) return fail_here(std::string(internal::kNumberOutOfRange));
    value = 0;
  }
  out.kind = Number::kFloat;
  out.f = positive ? value : -value;
  return Status();
}

Status Reader::read_number(Number& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
  if (c == '-') {
    ++pos_;
    return parse_number(false, out);
  }
  // The digit stays unread, because parse_number takes its first digit from pos_; only a minus
  // sign is consumed beforehand.
  if (internal::is_digit(c)) return parse_number(true, out);
  return fail_invalid_type(expected);
}

// Shared range check behind the typed integer reads. A number of the right kind but outside [min,
// max] is an invalid value; a kFloat is an invalid type even when whole, so 1.0, 1e3 and integers
// too large for 64 bits are all refused that way.
Status Reader::read_integer(int64_t min, uint64_t max, std::string_view expected, Number& n) {
  TAVRIN_RETURN_IF_ERROR(read_number(n, expected));
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u <= max) return Status();
      return fail_here(invalid_value(n.describe(), expected));
    case Number::kSigned:
      // The sign is tested before the cast, which would turn a negative number into a huge
      // unsigned one and fail it against max.
      if (n.i >= min && (n.i < 0 || static_cast<uint64_t>(n.i) <= max)) return Status();
      return fail_here(invalid_value(n.describe(), expected));
    case Number::kFloat: break;
  }
  return fail_here(invalid_type(n.describe(), expected));
}

Status Reader::read(uint64_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(read_integer(0, std::numeric_limits<uint64_t>::max(), expected, n));
  // With a minimum of 0, the only signed number that gets this far is 0, so the cast loses
  // nothing.
  out = n.kind == Number::kUnsigned ? n.u : static_cast<uint64_t>(n.i);
  return Status();
}

Status Reader::read(uint32_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(read_integer(0, std::numeric_limits<uint32_t>::max(), expected, n));
  out = static_cast<uint32_t>(n.kind == Number::kUnsigned ? n.u : static_cast<uint64_t>(n.i));
  return Status();
}

Status Reader::read(int32_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(
      read_integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), expected, n));
  // The check has already bounded n.u by the int32_t maximum, so both casts keep the value.
  out = static_cast<int32_t>(n.kind == Number::kUnsigned ? static_cast<int64_t>(n.u) : n.i);
  return Status();
}

Status Reader::read(int64_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(
      read_integer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), expected, n));
  out = n.kind == Number::kUnsigned ? static_cast<int64_t>(n.u) : n.i;
  return Status();
}

// Takes integers as well as floats. Beyond 2^53 the conversion rounds: 9007199254740993 is read as
// 9007199254740992.
Status Reader::read(double& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(read_number(n, expected));
  switch (n.kind) {
    case Number::kUnsigned: out = static_cast<double>(n.u); break;
    case Number::kSigned: out = static_cast<double>(n.i); break;
    case Number::kFloat: out = n.f; break;
  }
  return Status();
}

}  // namespace tavrin::jsonr
