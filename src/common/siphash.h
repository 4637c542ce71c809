// SipHash-c-d with a 128-bit key given as two 64-bit halves, fed byte
// strings incrementally. Used where the system fingerprints texts (the
// automation failure records); SipHash-1-3 is the variant stored there, so
// a change of rounds would change every stored fingerprint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin {

// One hash in progress. Feed bytes with update() any number of times, then
// finish() once; the result does not depend on how the bytes were split.
// A plain value: copy it to fork a hash; not for concurrent use.
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds);
  void update(std::string_view bytes);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;   // bytes not yet compressed, little-endian
  size_t tail_len_ = 0;
  uint64_t total_ = 0;  // bytes fed so far (mod 256 goes into the last word)
  int c_rounds_, d_rounds_;
};

// SipHash-1-3 (the fast variant: one compression round, three finalisation rounds).
inline SipHasher siphash13(uint64_t k0, uint64_t k1) { return SipHasher(k0, k1, 1, 3); }
// SipHash-2-4 (the variant of the original paper).
inline SipHasher siphash24(uint64_t k0, uint64_t k1) { return SipHasher(k0, k1, 2, 4); }

}  // namespace tavrin
