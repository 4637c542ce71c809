// Query lexer: one left-to-right pass over the characters of the text; a
// failed date attempt restarts once at the same index as a number.
#include "query/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/strings.h"
#include "query/tree.h"

namespace tavrin::query {

namespace {

// Turns query text into a flat token list, or into the first error found. lex_query decodes the
// bytes and hands the characters to lex_chars, which runs a Lexer; its loop looks at the first one
// or two characters of a token to choose a scanner. A scanner appends one token and moves the
// shared index i_ past it, or stores an error and returns false, which ends the loop. The table
// kKinds ties keyword lookup, printed names and spellings to the order of TokenKind, so table and
// enum must change together.
struct KindInfo {
  std::string_view name;
  std::string_view text;  // empty for literals
};

// Indexed by TokenKind.
constexpr std::array<KindInfo, kTokenKindCount> kKinds = {{
    {"And", "and"},
    {"Or", "or"},
    {"Not", "not"},
    {"TrueKw", "true"},
    {"FalseKw", "false"},
    {"In", "in"},
    {"NotIn", "not_in"},
    {"Contains", "contains"},
    {"StartsWith", "starts_with"},
    {"EndsWith", "ends_with"},
    {"Matches", "matches"},
    {"Equals", "equals"},
    {"Is", "is"},
    {"Journal", "journal"},
    {"Today", "today"},
    {"Yesterday", "yesterday"},
    {"Tomorrow", "tomorrow"},
    {"ThisWeek", "this_week"},
    {"LastWeek", "last_week"},
    {"NextWeek", "next_week"},
    {"ThisMonth", "this_month"},
    {"Overdue", "overdue"},
    {"LastNDays", "last_n_days"},
    {"AncestorKw", "ancestor"},
    {"ContentKw", "content"},
    {"LinksTo", "links_to"},
    {"LinkedFrom", "linked_from"},
    {"RelationKw", "relation"},
    {"RelatedByKw", "related_by"},
    {"PageKw", "page"},
    {"SupertagKw", "supertag"},
    {"ParentKw", "parent"},
    {"Hash", "#"},
    {"Star", "*"},
    {"Plus", "+"},
    {"LParen", "("},
    {"RParen", ")"},
    {"Colon", ":"},
    {"Eq", "="},
    {"Neq", "!="},
    {"Lt", "<"},
    {"Lte", "<="},
    {"Gt", ">"},
    {"Gte", ">="},
    {"Comma", ","},
    {"LBracket", "["},
    {"RBracket", "]"},
    {"Ident", ""},
    {"Str", ""},
    {"Num", ""},
    {"DateLit", ""},
    {"PageRef", ""},
    {"BlockRef", ""},
    {"Regex", ""},
    {"Eof", ""},
}};
// The keywords fill the first 32 rows of kKinds, so keyword_kind searches just these and uses the
// row index as the kind. A keyword added after them needs this count raised, or it is read as a
// plain word.
constexpr size_t kKeywordCount = 32;

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// A keyword spelled exactly like `word`, or kIdent.
TokenKind keyword_kind(std::string_view word) {
  // A cheap test ahead of the search: keywords have 2 (`or`) to 11 (`last_n_days`) bytes and begin
  // with a letter from a to y. A new keyword outside these bounds is not found until they are
  // widened.
  if (word.size() < 2 || word.size() > 11 || word[0] < 'a' || word[0] > 'y') return TokenKind::kIdent;
  for (size_t k = 0; k < kKeywordCount; ++k) {
    if (kKinds[k].text == word) return static_cast<TokenKind>(k);
  }
  return TokenKind::kIdent;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// A token text as messages quote it: \" \\ \n \r \t escaped, characters
// that do not print (controls, format and unassigned characters, separators
// other than the space, combining marks) as \u{hex}, the rest as they are.
void append_debug_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (char32_t c : decode_utf8_lossy(text)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    bool printable = true;
    if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: printable = false; break;
        default: printable = !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
      }
    }
    if (printable) {
      append_utf8(out, c);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  out += '"';
}

class Lexer {
 public:
  explicit Lexer(std::u32string_view s) : s_(s), n_(s.size()) {}

  ParseResult<std::vector<Token>> run() {
    std::vector<Token> out;
    out.reserve(n_ / 4 + 2);
    while (true) {
      while (i_ < n_ && is_query_space(s_[i_])) ++i_;
      if (i_ >= n_) {
        // The end token is appended even for blank input, so a successful result has at least one
        // token. The parser's error placement subtracts one from the count and relies on this.
        out.push_back(Token{TokenKind::kEof, {}, 0});
        return out;
      }
      char32_t c = s_[i_];
      bool ok = true;
      if (is_ascii_digit(c)) {
        ok = number_or_date(out);
      } else if (i_ + 1 < n_ && c == '(' && s_[i_ + 1] == '(') {
        // Two adjacent opening parentheses start a block reference wherever they stand, so nested
        // groups need a space between them: `( (a = 1) )`. This test has to come before other(),
        // which would take the first one as kLParen.
        ok = reference(')', TokenKind::kBlockRef, "Unterminated block ref: expected ))", out);
      } else if (i_ + 1 < n_ && c == '[' && s_[i_ + 1] == '[') {
        ok = reference(']', TokenKind::kPageRef, "Unterminated page ref: expected ]]", out);
      } else {
        ok = other(c, out);
      }
      if (!ok) return std::move(*error_);
    }
  }

 private:
  // Returns false so that a scanner can record the error and give up in one statement.
  bool fail(std::string message, size_t position) {
    error_ = make_parse_error(std::move(message), position, s_);
    return false;
  }
  void punct(TokenKind k, size_t width, std::vector<Token>& out) {
    out.push_back(Token{k, {}, 0});
    i_ += width;
  }
  bool next_is(char32_t c) const { return i_ + 1 < n_ && s_[i_ + 1] == c; }

  bool other(char32_t c, std::vector<Token>& out) {
    switch (c) {
      case '#': punct(TokenKind::kHash, 1, out); return true;
      case '*': punct(TokenKind::kStar, 1, out); return true;
      case '+': punct(TokenKind::kPlus, 1, out); return true;
      case '(': punct(TokenKind::kLParen, 1, out); return true;
      case ')': punct(TokenKind::kRParen, 1, out); return true;
      case ':': punct(TokenKind::kColon, 1, out); return true;
      case '=': punct(TokenKind::kEq, 1, out); return true;
      case ',': punct(TokenKind::kComma, 1, out); return true;
      case '[': punct(TokenKind::kLBracket, 1, out); return true;
      case ']': punct(TokenKind::kRBracket, 1, out); return true;
      case '<':
        if (next_is('=')) {
          punct(TokenKind::kLte, 2, out);
        } else {
          punct(TokenKind::kLt, 1, out);
        }
        return true;
      case '>':
        if (next_is('=')) {
          punct(TokenKind::kGte, 2, out);
        } else {
          punct(TokenKind::kGt, 1, out);
        }
        return true;
      case '!':
        if (!next_is('=')) return fail("Expected != after !", i_);
        punct(TokenKind::kNeq, 2, out);
        return true;
      case '"': return string(out);
      case '/': return regex(out);
      default: break;
    }
    // Digits were taken by run(), so a word cannot begin with one: `3d` gives kNum 3 and kIdent d.
    if (is_word_start(c)) {
      size_t j = i_ + 1;
      while (j < n_ && is_word_char(s_[j])) ++j;
      std::string word = to_utf8(s_.substr(i_, j - i_));
      TokenKind k = keyword_kind(word);
      if (k == TokenKind::kIdent) {
        out.push_back(Token{k, std::move(word), 0});
      } else {
        out.push_back(Token{k, {}, 0});
      }
      i_ = j;
      return true;
    }
    std::string ch;
    append_utf8(ch, c);
    return fail(fmt::format("Unexpected character: '{}'", ch), i_);
  }

  bool number_or_date(std::vector<Token>& out) {
    // YYYY-MM-DD not followed by a digit, naming a real date.
    if (i_ + 10 <= n_ && s_[i_ + 4] == '-' && s_[i_ + 7] == '-' && (i_ + 10 == n_ || !is_ascii_digit(s_[i_ + 10]))) {
      bool shape = true;
      for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) shape = shape && is_ascii_digit(s_[i_ + k]);
      if (shape) {
        std::string text = to_utf8(s_.substr(i_, 10));
        if (parse_calendar_date(text)) {
          out.push_back(Token{TokenKind::kDateLit, std::move(text), 0});
          i_ += 10;
          return true;
        }
      }
    }
    // Takes digits and dots, neither sign nor exponent, so `1e5` becomes kNum 1 followed by kIdent
    // e5. Dots are counted afterwards, which lets the message for `1.2.3` quote the whole run.
    size_t j = i_;
    while (j < n_ && (is_ascii_digit(s_[j]) || s_[j] == '.')) ++j;
    std::string run = to_utf8(s_.substr(i_, j - i_));
    double value = 0;
    if (std::count(run.begin(), run.end(), '.') > 1) return fail("Invalid number: " + run, i_);
    auto res = std::from_chars(run.data(), run.data() + run.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large for a double: there is no finite value (and no JSON form),
      // so it is reported rather than carried as infinity. Too small: zero.
      std::string_view whole = std::string_view(run).substr(0, run.find('.'));
      // Overflow and underflow share one error code, and the digits before the point tell them
      // apart: a non-zero digit there means the value is at least 1, so it was too large. A point
      // followed by 400 zeros and a 1 has no such digit and becomes 0.
      if (whole.find_first_not_of('0') != std::string_view::npos) return fail("Invalid number: " + run, i_);
      value = 0;
    } else if (res.ec != std::errc() || res.ptr != run.data() + run.size() || !std::isfinite(value)) {
      return fail("Invalid number: " + run, i_);
    }
    out.push_back(Token{TokenKind::kNum, {}, value});
    i_ = j;
    return true;
  }

  // Takes the first closing pair after the opening one, with no nesting or escapes: `[[a]b]]` has
  // the text a]b, and `[[ ]]` gives an empty text rather than an error. An unterminated reference
  // is reported at its opening bracket.
  bool reference(char32_t close, TokenKind kind, std::string_view unterminated, std::vector<Token>& out) {
    size_t j = i_ + 2;
    while (true) {
      if (j >= n_) return fail(std::string(unterminated), i_);
      if (s_[j] == close && j + 1 < n_ && s_[j + 1] == close) break;
      ++j;
    }
    size_t a = i_ + 2, b = j;
    while (a < b && is_query_space(s_[a])) ++a;
    while (b > a && is_query_space(s_[b - 1])) --b;
    out.push_back(Token{kind, to_utf8(s_.substr(a, b - a)), 0});
    i_ = j + 2;
    return true;
  }

  // Resolves escapes while it scans, so `"a\"b"` yields a"b and `\q` yields q. A line break inside
  // the quotes is kept. A missing quote is reported one past the input's length, at 4 for the
  // three characters `"ab`.
  bool string(std::vector<Token>& out) {
    std::string text;
    size_t j = i_ + 1;
    while (true) {
      if (j >= n_) return fail("Unterminated string", n_ + 1);
      char32_t c = s_[j];
      if (c == '"') break;
      if (c == '\\') {
        if (j + 1 >= n_) return fail("Unterminated string", n_ + 1);
        char32_t e = s_[j + 1];
        switch (e) {
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          default: append_utf8(text, e);  // \" \\ and any other: the character itself
        }
        j += 2;
        continue;
      }
      append_utf8(text, c);
      ++j;
    }
    out.push_back(Token{TokenKind::kStr, std::move(text), 0});
    i_ = j + 1;
    return true;
  }

  // Copies a backslash and the character after it unchanged, which stops an escaped slash from
  // closing the pattern: `/a\/b/` has the text a\/b.
  bool regex(std::vector<Token>& out) {
    std::string text;
    size_t j = i_ + 1;
    while (true) {
      // A backslash at the very end steps past the input, one further.
      if (j >= n_) return fail("Unterminated regex", j + 1);
      char32_t c = s_[j];
      if (c == '/') break;
      append_utf8(text, c);
      ++j;
      if (c == '\\') {
        if (j < n_) append_utf8(text, s_[j]);
        ++j;
      }
    }
    out.push_back(Token{TokenKind::kRegex, std::move(text), 0});
    i_ = j + 1;
    return true;
  }

  std::u32string_view s_;
  size_t n_;
  size_t i_ = 0;
  std::optional<ParseError> error_;
};

}  // namespace

// The kind must be a declared one, as the index is not checked. The view points to a string
// literal, so it stays valid for the whole run of the program.
std::string_view token_kind_name(TokenKind k) {
  return kKinds[static_cast<size_t>(k)].name;
}

std::string_view token_kind_text(TokenKind k) {
  return kKinds[static_cast<size_t>(k)].text;
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  // The lexer leaves a number's text empty, so comparing texts would make 1 and 2 equal.
  if (a.kind == TokenKind::kNum) return a.num == b.num;
  return a.text == b.text;
}

std::string token_to_string(const Token& t) {
  std::string out(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::kNum:
      out += '(';
      out += format_double_debug(t.num);
      out += ')';
      break;
    case TokenKind::kIdent:
    case TokenKind::kStr:
    case TokenKind::kDateLit:
    case TokenKind::kPageRef:
    case TokenKind::kBlockRef:
    case TokenKind::kRegex:
      out += '(';
      append_debug_quoted(t.text, out);
      out += ')';
      break;
    default: break;
  }
  return out;
}

std::string ParseError::to_string() const {
  return fmt::format("Parse error at {}: {} [{}]", position, message, context);
}

ParseError make_parse_error(std::string message, size_t position, std::u32string_view chars) {
  // The test against 10 keeps the unsigned subtraction from wrapping. Position 4 in a text of 3
  // characters gives the range 0 to 3.
  size_t from = position > 10 ? position - 10 : 0;
  size_t to = std::min(chars.size(), position + 10);
  ParseError e{std::move(message), position, {}};
  // An empty input, or a position ten or more past the end, leaves no range. substr throws for a
  // start beyond the size, so the context stays empty then.
  if (from < to) e.context = to_utf8(chars.substr(from, to - from));
  return e;
}

ParseResult<std::vector<Token>> lex_chars(std::u32string_view chars) {
  return Lexer(chars).run();
}

ParseResult<std::vector<Token>> lex_query(std::string_view text) {
  std::u32string chars = decode_utf8_lossy(text);
  return lex_chars(chars);
}

bool is_query_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Letters beyond ASCII count, but decimal digits of other scripts do not: such a digit can
// continue a word, yet starts neither a word nor a number.
bool is_word_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

}  // namespace tavrin::query
