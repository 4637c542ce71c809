// The parsed-size bound against what parsing really allocates, for the
// shapes that grow most and those that grow least, and fed in pieces.
#include "http/parsed_size_bound.h"

#include <malloc.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace tavrin::http {
namespace {

size_t allocated_now() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// About `size` bytes of JSON: `unit` repeated inside one array.
std::string array_of(std::string_view unit, size_t size) {
  std::string s = "[";
  while (s.size() < size) {
    if (s.size() > 1) s += ',';
    s += unit;
  }
  return s + "]";
}

// An object of about `size` bytes whose members (distinct keys) hold `value`.
std::string object_of(std::string_view value, size_t size) {
  std::string s = "{";
  for (size_t i = 0; s.size() < size; ++i) {
    if (s.size() > 1) s += ',';
    s += "\"" + std::to_string(i) + "\":" + std::string(value);
  }
  return s + "}";
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParsedSizeBound, HoldsForEveryShapeAndIsNotFarOff) {
  constexpr size_t kSize = 1 << 20;
  struct Case {
    std::string name;
    std::string text;
    double most_over;  // bound / allocated
  } cases[] = {
      {"arrays nested 120 deep", array_of(nested("[", "", "]", 120), kSize), 1.5},
      {"objects nested 120 deep", array_of(nested("{\"\":", "0", "}", 120), kSize), 1.5},
      {"empty arrays", array_of("[]", kSize), 2.5},
      {"empty objects", array_of("{}", kSize), 1.5},
      {"empty strings", array_of("\"\"", kSize), 1.5},
      // A string of the inline length takes no buffer of its own (counted
      // as one, the bound is half as high again); one byte longer, it does.
      {"strings of the inline length", array_of("\"" + std::string(15, 's') + "\"", kSize), 1.6},
      {"strings one past the inline length", array_of("\"" + std::string(16, 's') + "\"", kSize), 1.5},
      {"members holding arrays", object_of("[]", kSize), 2.5},
      {"members holding numbers", object_of("0", kSize), 2.5},
      {"long strings with escapes", array_of("\"a long string with \\\"escapes\\\" \\u00e9\"", kSize), 3.5},
      {"small numbers (asset bytes)", array_of("0", kSize), 4},
      {"large numbers", array_of("255", kSize), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSizeBound whole;
    whole.feed(c.text);
    // Fed in uneven pieces, as the bytes arrive, it counts the same.
    ParsedSizeBound pieces;
    for (size_t at = 0, step = 1; at < c.text.size(); at += step, step = step * 2 + 1) {
      pieces.feed(std::string_view(c.text).substr(at, step));
    }
    EXPECT_EQ(pieces.bytes(), whole.bytes());

    const size_t before = allocated_now();
    auto parsed = jsonr::parse_json_text(c.text, 128);
    const size_t allocated = allocated_now() - before;
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_GE(whole.bytes(), allocated);
    EXPECT_LE(static_cast<double>(whole.bytes()), c.most_over * static_cast<double>(allocated));
  }
}

TEST(ParsedSizeBound, AStringStillOpenCountsAsIfItEndedThere) {
  ParsedSizeBound b;
  b.feed("[\"" + std::string(1000, 'x'));
  const uint64_t open = b.bytes();
  EXPECT_EQ(b.long_string_bytes(), 1000u);
  b.feed("\"]");
  EXPECT_EQ(b.bytes(), open);
  EXPECT_GE(open, 3000u);
  EXPECT_EQ(b.long_string_bytes(), 1000u);
}

}  // namespace
}  // namespace tavrin::http
