// The query lexer: cuts query text into tokens, and the error type of the
// lexer and the parser.
//
// Positions count characters (Unicode scalar values) from 0, never bytes.
// Text that is not valid UTF-8 is read with each invalid sequence as one
// U+FFFD. White space and identifier characters follow the Unicode
// White_Space, Alphabetic and Numeric properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::query {

// The 55 token kinds in their declared order: 32 keywords, 15 punctuation
// tokens, 8 literal kinds. Keywords are recognised only in lower case.
enum class TokenKind : uint8_t {
  kAnd,          // and
  kOr,           // or
  kNot,          // not
  kTrueKw,       // true
  kFalseKw,      // false
  kIn,           // in
  kNotIn,        // not_in
  kContains,     // contains
  kStartsWith,   // starts_with
  kEndsWith,     // ends_with
  kMatches,      // matches
  kEquals,       // equals
  kIs,           // is
  kJournal,      // journal
  kToday,        // today
  kYesterday,    // yesterday
  kTomorrow,     // tomorrow
  kThisWeek,     // this_week
  kLastWeek,     // last_week
  kNextWeek,     // next_week
  kThisMonth,    // this_month
  kOverdue,      // overdue
  kLastNDays,    // last_n_days
  kAncestorKw,   // ancestor
  kContentKw,    // content
  kLinksTo,      // links_to
  kLinkedFrom,   // linked_from
  kRelationKw,   // relation
  kRelatedByKw,  // related_by
  kPageKw,       // page
  kSupertagKw,   // supertag
  kParentKw,     // parent
  kHash,         // #
  kStar,         // *
  kPlus,         // +
  kLParen,       // (
  kRParen,       // )
  kColon,        // :
  kEq,           // =  (`==` is two of these)
  kNeq,          // !=
  kLt,           // <
  kLte,          // <=
  kGt,           // >
  kGte,          // >=
  kComma,        // ,
  kLBracket,     // [
  kRBracket,     // ]
  kIdent,        // text: a word that is not a keyword
  kStr,          // text: between double quotes, escapes resolved
  kNum,          // num: ASCII digits with an optional decimal point
  kDateLit,      // text: exactly YYYY-MM-DD, a valid date
  kPageRef,      // text: between [[ and ]], trimmed
  kBlockRef,     // text: between (( and )), trimmed
  kRegex,        // text: between slashes, backslashes kept
  kEof,          // always the last token
};
inline constexpr size_t kTokenKindCount = 55;

// The kind's name as error messages print it: "And", "TrueKw", "RParen",
// "Ident", "Eof".
std::string_view token_kind_name(TokenKind k);
// A keyword's or punctuation token's own text ("and", "!="); empty for the
// literal kinds.
std::string_view token_kind_text(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::kEof;
  std::string text;  // the literal kinds except kNum (UTF-8)
  double num = 0;    // kNum

  // Kinds equal and, for literals, values equal (numbers by floating-point
  // equality).
  friend bool operator==(const Token& a, const Token& b);
};

// The printed form used in messages: a kind without a value prints its
// name ("RParen"); a literal prints its name and value in parentheses:
// 'Ident("status")', 'Str("a\"b")', 'Num(3.0)', 'Num(1e16)'.
std::string token_to_string(const Token& t);

// The error of lex_query and parse_query.
struct ParseError {
  std::string message;
  size_t position = 0;  // character index; may lie at or past the end
  std::string context;  // the input from position-10 up to position+10

  // "Parse error at <position>: <message> [<context>]", the form clients
  // and tools receive.
  std::string to_string() const;
};
// The error with its context cut from `chars`.
ParseError make_parse_error(std::string message, size_t position, std::u32string_view chars);

// The outcome of lexing or parsing: a value or a ParseError. Access the
// value only after checking ok().
template <class T>
class [[nodiscard]] ParseResult {
 public:
  ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT: implicit
  ParseResult(ParseError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const ParseError& error() const { return std::get<1>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, ParseError> v_;
};

// Cuts the whole text into tokens ending in kEof, or fails with the first
// lexical error: "Unexpected character: '<c>'", "Expected != after !",
// "Invalid number: <text>" (also for a number too large to hold),
// "Unterminated string" and "Unterminated regex" (at the input's length
// plus one; the regex plus two when the input ends in a backslash),
// "Unterminated block ref: expected ))", "Unterminated page ref: expected ]]".
ParseResult<std::vector<Token>> lex_query(std::string_view text);
// The same over text already decoded into characters.
ParseResult<std::vector<Token>> lex_chars(std::u32string_view chars);

// Unicode White_Space.
bool is_query_space(char32_t c);
// The characters of a word: Alphabetic or Numeric, or `_`.
bool is_word_char(char32_t c);
// A word may start with an Alphabetic character or `_`.
bool is_word_start(char32_t c);

}  // namespace tavrin::query
