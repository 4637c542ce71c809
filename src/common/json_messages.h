// The error texts of the JSON record reader, built in one place so that
// readers which check values themselves say exactly what the reader says:
//   "missing field `k`", "duplicate field `k`",
//   "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>",
//   "invalid length N, expected <element-count text>",
//   "unknown variant `x`, expected one of `a`, `b`, `c`",
// and the descriptions of a found value that those texts quote.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tavrin::jsonr {

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
// "unknown variant `x`, " then "there are no variants", "expected `a`",
// "expected `a` or `b`" or "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "string \"a\\\"b\"" (quotes, backslashes and control characters escaped).
std::string describe_string(std::string_view s);
// "floating point `2.5`" (shortest round-trip digits; 1e3 is `1000.0`).
std::string describe_float(double d);
// The description of a parsed value: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const json& value);

}  // namespace tavrin::jsonr
