// Token and origin checks.
#include "http/auth.h"

#include <arpa/inet.h>

#include "common/crypto.h"
#include "common/strings.h"
#include "http/request.h"

namespace tavrin::http {

// Decides whether a request may be answered. make() settles whether a token is needed;
// check_bearer_auth() then compares the presented token, and allowed_origin() tests Host and
// Origin only while authentication is off. An empty token counts as none, so a loopback host then
// runs without authentication.
AuthState AuthState::make(const std::optional<std::string>& token, bool allow_unauthenticated,
                          const std::string& host) {
  AuthState a;
  if (token && !token->empty()) {
    a.token = *token;
    a.token_digest = sha256_raw(*token);
  }
  a.disabled = allow_unauthenticated || (is_loopback_host_name(host) && !a.token);
  return a;
}

bool is_loopback_host_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool check_bearer_auth(const std::vector<std::string>& lines, const AuthState& auth) {
  if (auth.disabled) return true;
  // Authentication is on but no token is set: nothing a client presents can match.
  if (!auth.token) return false;
  // The first authorization line decides (the request line is scanned too).
  auto value = header_value(lines, "authorization");
  if (!value) return false;
  std::string_view v = *value;
  if (v.size() < 7 || v.substr(0, 7) != "Bearer ") return false;
  std::string_view presented = v.substr(7);
  // Digests of equal length: neither the token's length nor a prefix leaks.
  return constant_time_equal(sha256_raw(presented), auth.token_digest);
}

bool is_weak_token(std::string_view token) {
  std::string t = to_lower_ascii(trim_unicode(token));
  if (t.empty()) return true;
  if (t.size() < 24) return true;
  // The sample is 32 characters long, so the length test alone would accept it.
  return t == kSampleToken;
}

bool is_loopback_name(std::string_view host) {
  std::string h = to_lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // ".localhost" has 10 characters, so a longer name has something before the dot.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h == "::1") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(kLoop), std::end(kLoop), a6.s6_addr);
  }
  return false;
}

namespace {

// Host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view host_of_authority(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    return close == std::string_view::npos ? a : a.substr(0, close + 1);
  }
  size_t colon = a.find(':');
  // A single colon starts a port: "localhost:8080" gives "localhost". Two or more mean a bare IPv6
  // address, so "::1" stays whole.
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) return a.substr(0, colon);
  return a;
}

}  // namespace

std::optional<std::string> allowed_origin(const std::vector<std::string>& lines, const AuthState& auth) {
  auto origin = header_value(lines, "origin");
  if (!auth.disabled) return std::string("*");
  // A request without a Host header passes on to the Origin test.
  if (auto host = header_value(lines, "host")) {
    if (!is_loopback_name(host_of_authority(*host))) return std::nullopt;
  }
  if (!origin) return std::string("*");
  std::string_view o = *origin;
  size_t scheme = o.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;  // covers "null"
  std::string_view rest = o.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (!is_loopback_name(host_of_authority(rest))) return std::nullopt;
  return *origin;
}

}  // namespace tavrin::http
