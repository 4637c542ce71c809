/*
 * Checks two SipHash variants, 2-4 and 1-3, against fixed expected outputs. It then checks that
 * the result depends only on the bytes fed in, not on how they are divided between update calls.
 */
#include "common/siphash.h"

#include <string>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The key 00 01 .. 0f as the two little-endian halves.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The hasher comes in by value, so the copy absorbs the bytes and the caller's hasher keeps its
// keyed starting state.
uint64_t hash(SipHasher h, std::string_view bytes) {
  h.update(bytes);
  return h.finish();
}

// The published vectors: key 00..0f, message 00 01 .. (n-1).
TEST(SipHashTest, ReferenceVectors) {
  struct Case {
    const char* name;
    SipHasher hasher;
    size_t length;
    uint64_t want;
  } cases[] = {
      {"2-4 empty", siphash24(kK0, kK1), 0, 0x726fdb47dd0e0e31ULL},
      {"2-4 fifteen bytes (the paper's example)", siphash24(kK0, kK1), 15, 0xa129ca6149be45e5ULL},
      {"1-3 empty", siphash13(kK0, kK1), 0, 0xabac0158050fc4dcULL},
      {"1-3 one byte", siphash13(kK0, kK1), 1, 0xc9f49bf37d57ca93ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash(c.hasher, counting_bytes(c.length)), c.want);
  }
}

TEST(SipHashTest, SplitInputHashesAlike) {
  std::string bytes = counting_bytes(63);
  uint64_t whole = hash(siphash13(1, 2), bytes);
  // SipHash takes input in 8-byte words. Cuts 7, 8 and 9 fall just around the first word boundary,
  // while 0 and 63 make one of the two updates empty.
  for (size_t cut : {0, 1, 7, 8, 9, 62, 63}) {
    SipHasher h = siphash13(1, 2);
    h.update(std::string_view(bytes).substr(0, cut));
    h.update(std::string_view(bytes).substr(cut));
    EXPECT_EQ(h.finish(), whole) << cut;
  }
}

}  // namespace
}  // namespace tavrin
