// OpenSSL-backed digests, base64 and random bytes.
#include "common/crypto.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/ids.h"

namespace tavrin {

// Wraps OpenSSL for SHA-256, base64 and random bytes, and builds UUID text on the random bytes. A
// digest is made in one call or in pieces through Sha256, where the update calls come before a
// single finish_hex; both ways share hex_of. Malformed base64 gives nullopt, while a failing
// random source throws.
std::string sha256_raw(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

namespace {
std::string hex_of(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // The unsigned type matters: a signed char of 0xAB would be negative and index outside the
  // table. Here it gives 'a' (10), then 'b' (11).
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}
}  // namespace

std::string sha256_hex(std::string_view data) { return hex_of(sha256_raw(data)); }

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
};
Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
void Sha256::update(std::string_view piece) { EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()); }
std::string Sha256::finish_hex() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(state_->ctx, out, nullptr);
  return hex_of(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

std::string base64_encode(std::string_view data) {
  // Four characters for every three bytes, rounded up: 4 bytes give 4 * (6 / 3) = 8. The
  // terminating NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips white space at the ends, so it is refused here first.
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "TQ==" returns n = 3, and removing 2 leaves the
  // single byte "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length with no early exit, so timing does not show
  // where the first mismatch is. Unequal lengths do return at once.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string new_uuid_v4() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r = random_bytes(16);
  // Sets the version digit to 4 (0xAB becomes 0x4B); the next line sets the top two bits to the
  // variant 10 (0xFF becomes 0xBF).
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes fall at text positions 8, 13, 18 and 23, where is_uuid expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(r[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Checks layout alone: hex digits of either case pass, whatever the version or variant.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace tavrin
