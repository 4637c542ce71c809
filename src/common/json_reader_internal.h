// What the parts of the JSON reader share: the syntax and limit messages
// (their texts are part of the interface, see json_reader.h), the digit test
// and the number a scan yields. Included only by json_reader*.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_reader.h"

namespace tavrin::jsonr {
namespace internal {

// The end of the run of string bytes from `pos` that need no care: up to the
// closing quote, an escape, a control character or the end of the text.
inline size_t plain_string_run_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++pos;
  }
  return pos;
}

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kNestingTooDeep = "JSON nesting too deep";
inline constexpr std::string_view kFewerElements = "fewer elements in array";

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

}  // namespace internal

// A scanned number; `kind` says which member holds it (parse_number in
// json_reader_number.cc decides).
struct Reader::Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  // As the record errors name a number: "integer `5`", "floating point `1.5`".
  std::string describe() const;
  json to_json() const;
};

}  // namespace tavrin::jsonr
