/*
 * Exercises the time, id, crypto and string helpers through fixed inputs and expected outputs. The
 * time tests tie the RFC 3339 and stored-time readers to one base instant, then compare instants
 * beyond the range of the nanosecond clock. The string tests share a table type and a loop that
 * runs one helper over each row.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/ids.h"
#include "common/strings.h"

namespace tavrin {
namespace {

TEST(TimeTest, Rfc3339FractionsOnlyAsNeeded) {
  using namespace std::chrono;
  SystemTime base{seconds(1767312245)};  // 2026-01-02T00:04:05Z
  EXPECT_EQ(format_rfc3339(base), "2026-01-02T00:04:05+00:00");
  // Fractions are written in groups of three digits, as many as needed: 120 ms gives .120, 5 us
  // gives .000005 and 7 ns gives .000000007.
  EXPECT_EQ(format_rfc3339(base + milliseconds(120)), "2026-01-02T00:04:05.120+00:00");
  EXPECT_EQ(format_rfc3339(base + microseconds(5)), "2026-01-02T00:04:05.000005+00:00");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(7)), "2026-01-02T00:04:05.000000007+00:00");
  // 01:04:05 at +01:00 is 00:04:05 UTC, so this must equal the base plus 120 ms.
  auto back = parse_rfc3339("2026-01-02T01:04:05.120+01:00");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, base + milliseconds(120));
  EXPECT_EQ(parse_rfc3339("2026-01-02T00:04:05Z"), base);
  EXPECT_FALSE(parse_rfc3339("2026-01-02").has_value());
  EXPECT_FALSE(parse_rfc3339("2026-13-02T00:04:05Z").has_value());
  // Stored times without an offset are UTC; RFC 3339 keeps its offset.
  EXPECT_FALSE(parse_rfc3339("2026-01-02 00:04:05").has_value());
  // The stored-time reader takes a space or a T, an optional fraction and an optional offset. An
  // offset that is present is applied, not ignored.
  EXPECT_EQ(parse_utc_timestamp("2026-01-02 00:04:05"), base);
  EXPECT_EQ(parse_utc_timestamp("2026-01-02T00:04:05.120"), base + milliseconds(120));
  EXPECT_EQ(parse_utc_timestamp("2026-01-02T01:04:05+01:00"), base);
  EXPECT_FALSE(parse_utc_timestamp("2026-01-02 00:04").has_value());
  EXPECT_FALSE(parse_utc_timestamp("2026-01-02 00:04:05 junk").has_value());
  std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(local_date_today().size(), 10u);
}

// Every four-digit year compares in order, including those outside the
// time point's range, which the time-point readers refuse.
TEST(TimeTest, InstantsCoverEveryFourDigitYear) {
  struct Case {
    const char* name;
    const char* text;
    // Whole seconds since 1970, then nanoseconds that count forward even before 1970. A quarter
    // past 23:59:59 on the last day of 1969 is -0.75 s, held as -1 s plus 250000000 ns.
    Instant want;
  } cases[] = {
      {"first instant", "0000-01-01T00:00:00+00:00", {-62167219200, 0}},
      {"offset before the first day", "0000-01-01T00:00:00+01:00", {-62167222800, 0}},
      {"fraction before 1970 stays positive", "1969-12-31T23:59:59.25Z", {-1, 250000000}},
      {"past the nanosecond clock", "2999-01-01 00:00:00", {32472144000, 0}},
      {"last instant", "9999-12-31T23:59:59.999999999-00:00", {253402300799, 999999999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_utc_instant(c.text), c.want);
  }
  EXPECT_LT(parse_rfc3339_instant("2998-12-31T23:59:59.5+00:00"), parse_utc_instant("2999-01-01 00:00:00"));
  // 01:00 at +02:00 is 23:00 UTC on the day before, so it is earlier although its text sorts
  // later.
  EXPECT_LT(parse_rfc3339_instant("2999-01-01T01:00:00+02:00"), parse_utc_instant("2999-01-01 00:00:00"));
  EXPECT_FALSE(parse_rfc3339_instant("2999-01-01 00:00:00").has_value());
  // A signed 64-bit count of nanoseconds from 1970 reaches from 1677 into 2262. Years 2999 and
  // 1600 must be refused instead of wrapping, while the start of 2262 still fits.
  EXPECT_FALSE(parse_utc_timestamp("2999-01-01 00:00:00").has_value());
  EXPECT_FALSE(parse_rfc3339("1600-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(parse_rfc3339("2262-01-01T00:00:00Z").has_value());
}

TEST(IdsTest, UuidV4Form) {
  std::string id = new_uuid_v4();
  EXPECT_TRUE(is_uuid(id));
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant, whose top
  // bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, new_uuid_v4());
  for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
}

TEST(CryptoTest, DigestAndBase64) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64_decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(base64_decode("").value(), "");
  // Padding is required: the same text without its final = is refused, as is a character outside
  // the alphabet.
  EXPECT_FALSE(base64_decode("aGVsbG8").has_value());
  EXPECT_FALSE(base64_decode("aGV*bG8=").has_value());
}

TEST(StringsTest, Helpers) {
  // The backslash is escaped along with % and _, so a backslash in the input cannot act as an
  // escape in the result.
  EXPECT_EQ(escape_like("50%_a\\b"), "50\\%\\_a\\\\b");
  EXPECT_EQ(escape_control_chars("a\nb\x01"), "a\\nb\\u{1}");
  // The three leading bytes encode U+3000, the ideographic space, which an ASCII-only trim would
  // keep.
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 x \t"), "x");
  // The literal is split because a hex escape takes every hex digit after it, and b would become
  // part of \xff.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // C0 80 is an overlong encoding of NUL, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

// A text helper's answers, case by case.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

// Taking the array by reference lets N be deduced, so rows can be added to a table without passing
// its length.
template <size_t N, typename F>
void expect_each(const TextCase (&cases)[N], F helper) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper(c.in), c.want);
  }
}

// Text between escapes is copied in runs; every control byte is escaped
// wherever it stands, bytes above ASCII are kept.
TEST(StringsTest, EscapeControlCharsBetweenRuns) {
  // The NUL row gives its length because a string built from the bare literal would stop at the
  // NUL. The octal \001 ends after three digits, so the b that follows stays a letter.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"plain", "[query] 1ms", "[query] 1ms"},
      {"first and last", "\nab\t", "\\nab\\t"},
      {"adjacent", "a\r\n\001b", "a\\r\\n\\u{1}b"},
      {"delete", "x\x7F", "x\\u{7f}"},
      {"nul", std::string("a\0", 2), "a\\u{0}"},
      {"utf-8 kept", "caf\xC3\xA9\n", "caf\xC3\xA9\\n"},
  };
  expect_each(cases, escape_control_chars);
}

// The ASCII run at the start is copied whole; what follows it is still
// checked, wherever the run ends.
TEST(StringsTest, Utf8LossyAfterAnAsciiRun) {
  // E2 82 is the start of a three-byte sequence. Cut off there, the two bytes together become one
  // U+FFFD, not two.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"ascii only", "GET /health HTTP/1.1", "GET /health HTTP/1.1"},
      {"valid after ascii", "caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
      {"valid first", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"invalid right after ascii", "ab\xFF", "ab\xEF\xBF\xBD"},
      {"invalid first", "\x80x", "\xEF\xBF\xBDx"},
      {"cut sequence at the end", "abc\xE2\x82", "abc\xEF\xBF\xBD"},
      {"nul is ascii", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  expect_each(cases, utf8_lossy);
}

}  // namespace
}  // namespace tavrin
