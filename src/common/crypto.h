// Digests, encodings and random bytes (OpenSSL behind this header).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Raw 32-byte SHA-256 digest.
std::string sha256_raw(std::string_view data);
// Lower-case hexadecimal SHA-256 digest.
std::string sha256_hex(std::string_view data);

// A SHA-256 digest fed piece by piece, for inputs too large to hold whole.
// Move-only; not safe for concurrent use.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view piece);
  // The digest of everything fed, as 64 lower-case hex digits; ends the digest.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::string base64_encode(std::string_view data);
// None when `text` is not valid standard base64 (padding required).
std::optional<std::string> base64_decode(std::string_view text);
// `n` bytes from the operating system's random source.
std::string random_bytes(size_t n);
// Equal-length comparison whose time does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tavrin
