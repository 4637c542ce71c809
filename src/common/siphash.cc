// SipHash: ARX rounds over four 64-bit lanes, message words little-endian.
#include "common/siphash.h"

namespace tavrin {
namespace {

// Absorbs bytes into four 64-bit lanes one word at a time, then folds the lanes into a 64-bit
// result. The constructor mixes the key in, update() gathers bytes and compresses each full word,
// and finish() adds the last word and the closing rounds on a copy.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::update(std::string_view bytes) {
  total_ += bytes.size();
  for (unsigned char c : bytes) {
    tail_ |= static_cast<uint64_t>(c) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

uint64_t SipHasher::finish() const {
  SipHasher h = *this;  // finishing leaves this hasher usable for more input
  // The low bytes hold the zero to seven leftover input bytes and the top byte the length; they
  // cannot overlap, because update() empties the tail at eight.
  h.compress(h.tail_ | (static_cast<uint64_t>(h.total_ & 0xff) << 56));
  h.v2_ ^= 0xff;
  for (int i = 0; i < h.d_rounds_; ++i) round(h.v0_, h.v1_, h.v2_, h.v3_);
  return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
}

}  // namespace tavrin
