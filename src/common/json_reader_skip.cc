// Skipping for the JSON reader: values of unknown keys and skip_value()
// are consumed without being built, iteratively and without counting
// nesting levels, so arbitrarily deep input cannot exhaust the stack.
#include "common/json_reader.h"
#include "common/json_reader_internal.h"

namespace tavrin::jsonr {

// Skipping accepts what a skipped value may hold (lone surrogates included)
// and reports a control character before it, not after.
Status Reader::ignore_string() {
  for (;;) {
    // Starts just behind the opening quote. Bytes from 0x80 up belong to the run, so UTF-8 is not
    // checked here.
    pos_ = internal::plain_string_run_end(text_, pos_);
    if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return Status();
    }
    // The run ends only at a quote, a backslash or a control character, and the quote is already
    // handled, so this must be a control character.
    if (c != '\\') return fail_here(std::string(internal::kControlCharacter));
    ++pos_;
    if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofString));
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': {
        uint32_t n = 0;
        // The decoded unit is dropped and not paired with a following one, which is why lone
        // surrogates pass.
        TAVRIN_RETURN_IF_ERROR(decode_hex(n));
        break;
      }
      default: return fail_here(std::string(internal::kInvalidEscape));
    }
  }
}

// At the first digit (the sign, if any, is consumed).
Status Reader::ignore_number() {
  int c = peek();
  if (c >= 0) ++pos_;
  if (c == '0') {
    if (internal::is_digit(peek())) return fail_peek(std::string(internal::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (internal::is_digit(peek())) ++pos_;
  } else {
    return fail_here(std::string(internal::kInvalidNumber));
  }
  if (peek() == '.') {
    ++pos_;
    bool any = false;
    while (internal::is_digit(peek())) ++pos_, any = true;
    // Text that ends right after the dot is an invalid number here, whereas parse_number reports
    // an EOF.
    if (!any) return fail_peek(std::string(internal::kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = peek();
    if (d >= 0) ++pos_;
    if (!internal::is_digit(d)) return fail_here(std::string(internal::kInvalidNumber));
    while (internal::is_digit(peek())) ++pos_;
  }
  return Status();
}

// Skips one value with a stack of the enclosing container kinds. Levels are
// not counted: skipped values have no depth limit.
Status Reader::skip_value() {
  std::string stack;
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1: return fail_peek(std::string(internal::kEofValue));
      case 'n':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("ull"));
        break;
      case 't':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("rue"));
        break;
      case 'f':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("alse"));
        break;
      case '-':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(ignore_number());
        break;
      case '"':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(ignore_string());
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!internal::is_digit(c)) return fail_peek(std::string(internal::kExpectedValue));
        TAVRIN_RETURN_IF_ERROR(ignore_number());
    }
    bool accept_comma;
    if (frame) {
      // Directly after an opening bracket a close is allowed but a comma is not.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // A scalar outside any container ends the skip at once; what follows it is left to the
      // caller.
      return Status();
    }
    // Loops because one value may be followed by several closing brackets in a row, as in [[1]].
    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c < 0) return fail_peek(std::string(frame == '[' ? internal::kEofList : internal::kEofObject));
        if (accept_comma) {
          return fail_peek(
              std::string(frame == '[' ? internal::kExpectedListCommaOrEnd : internal::kExpectedObjectCommaOrEnd));
        }
        // The first element of a new container: the character stays unread for the key check below
        // or the next round. In "[,", that round reports the comma as an expected value.
        break;
      }
      ++pos_;
      if (stack.empty()) return Status();
      frame = stack.back();
      stack.pop_back();
      // The container just closed was itself an element of the outer one, so a comma may follow
      // it.
      accept_comma = true;
    }
    if (frame == '{') {
      c = skip_ws();
      // Reached both after an opening brace and after a comma, so {"a":1,} fails here on the
      // closing brace.
      if (c != '"') return fail_peek(std::string(c < 0 ? internal::kEofObject : internal::kKeyMustBeString));
      ++pos_;
      TAVRIN_RETURN_IF_ERROR(ignore_string());
      c = skip_ws();
      if (c != ':') return fail_peek(std::string(c < 0 ? internal::kEofObject : internal::kExpectedColon));
      ++pos_;
    }
    enclosing = frame;
  }
}

}  // namespace tavrin::jsonr
