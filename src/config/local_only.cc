// URL parsing by libcurl's URL API; resolution by the system resolver.
#include "config/local_only.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tavrin::config {

namespace {

// Decides whether a URL's host resolves to loopback addresses only, and reports which ones.
// libcurl splits the URL, the system resolver turns host and port into an address list, and each
// address is tested before its numeric text is collected. The validating entry point runs the same
// path and keeps just the status. The small deleters tie each C library's allocation to its own
// release function, so the early returns free everything.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// The zeroed buffer makes a family other than IPv4 or IPv6 come back as an empty string.
std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // ::1 only: a v4-mapped form is not taken as loopback.
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

std::string curl_part(CURLU* u, CURLUPart part, unsigned flags, CURLUcode* rc) {
  char* raw = nullptr;
  *rc = curl_url_get(u, part, &raw, flags);
  // Takes ownership before the copy, so curl's buffer is freed even if building the string throws.
  std::unique_ptr<char, CurlStrFree> owned(raw);
  return raw ? std::string(raw) : std::string();
}

}  // namespace

Status validate_local_only_url(std::string_view url) { return resolve_local_only_url(url).status(); }

Result<LoopbackTarget> resolve_local_only_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return Status::internal("Invalid URL: out of memory");
  // A string_view need not end in a null byte, which curl requires.
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return Status::invalid_argument("URL missing host");
  if (rc != CURLUE_OK) return Status::invalid_argument(std::string("Invalid URL: ") + curl_url_strerror(rc));

  std::string host = curl_part(u.get(), CURLUPART_HOST, 0, &rc);
  if (rc != CURLUE_OK || host.empty()) return Status::invalid_argument("URL missing host");
  std::string port = curl_part(u.get(), CURLUPART_PORT, 0, &rc);
  if (rc != CURLUE_OK || port.empty()) port = "80";

  // curl keeps IPv6 literals in brackets; the resolver wants them bare.
  std::string bare = host;
  // For example, "[::1]" becomes "::1"; host keeps its brackets for the result and messages.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type avoids getting the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int gai = getaddrinfo(bare.c_str(), port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (gai != 0) {
    return Status::invalid_argument("Failed to resolve host '" + host + ":" + port + "': " + gai_strerror(gai));
  }
  LoopbackTarget target{.host = host, .addresses = {}};
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr) continue;
    if (!is_loopback(a->ai_addr)) {
      return Status::invalid_argument("Host '" + host + "' resolved to a non-loopback IP (" + address_text(a->ai_addr) +
                                      "). Local-Only mode strictly forbids external or private LAN networks.");
    }
    std::string text = address_text(a->ai_addr);
    // Repeats are dropped while the first occurrence keeps its place in resolver order.
    if (std::find(target.addresses.begin(), target.addresses.end(), text) == target.addresses.end()) {
      target.addresses.push_back(std::move(text));
    }
  }
  if (target.addresses.empty()) {
    return Status::invalid_argument("Host '" + host + "' did not resolve to any loopback addresses.");
  }
  return target;
}

}  // namespace tavrin::config
