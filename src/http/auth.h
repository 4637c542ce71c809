// Access control: the bearer-token check, token strength, and the origin
// and host checks that guard an unauthenticated server against other
// sites' pages and DNS rebinding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::http {

struct AuthState {
  std::optional<std::string> token;  // never empty
  bool disabled = false;             // no token required
  // SHA-256 of the token, compared in constant time.
  std::string token_digest;

  static AuthState make(const std::optional<std::string>& token, bool allow_unauthenticated, const std::string& host);
};

inline constexpr std::string_view kSampleToken = "swap-this-for-your-own-key-value";

bool is_loopback_host_name(std::string_view host);  // the exposure rule's three names
bool check_bearer_auth(const std::vector<std::string>& header_lines, const AuthState& auth);
bool is_weak_token(std::string_view token);

// While authentication is off: a request with a non-loopback Origin (or
// "null"), or a Host naming anything but a loopback name, is refused.
// Returns the access-control-allow-origin value to send, or none to refuse.
std::optional<std::string> allowed_origin(const std::vector<std::string>& header_lines, const AuthState& auth);

// localhost, *.localhost, 127.0.0.0/8, ::1 (bracketed or not), any case.
bool is_loopback_name(std::string_view host);

}  // namespace tavrin::http
