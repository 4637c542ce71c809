// The outbound HTTP client: every request the server makes to the outside
// world (model providers, the proxy controller, sync peers) goes through
// it. libcurl does the wire work behind a pimpl; no curl header leaks.
//
// What every request gets, whatever its caller:
//   - only the schemes http and https, also on redirects;
//   - a connect time-out and an overall deadline, and cancellation through
//     a token, checked while waiting and from libcurl's progress callback;
//   - a proxy mode: the system's settings (proxy environment variables),
//     none at all, one given proxy for every scheme, or none with the host
//     pinned to addresses resolved beforehand (local-only mode: neither a
//     proxy setting nor a later DNS answer can move the request);
//   - a redirect policy: follow none, or follow only within the origin of
//     the request, so a credential never travels to another host;
//   - a cap on the reply body;
//   - errors whose URL has no user-info and no secret query members.
//
// Error texts have the form "<what failed> for url (<url>): <detail>",
// where <what failed> is "builder error", "error sending request",
// "error following redirect" or "request or response body error".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "common/status.h"
#include "platform/cancel.h"

namespace tavrin::platform {

enum class HttpMethod { kGet, kPost, kPut, kPatch, kDelete, kHead };

struct HttpProxy {
  enum class Kind {
    kSystem,  // http_proxy, https_proxy, all_proxy and no_proxy from the environment
    kNone,    // no proxy, whatever the environment says
    kVia,     // every request through `url` (http, https, socks4a, socks5, socks5h)
    kPinned,  // no proxy; `host`:`port` connects only to `addresses`
  };
  Kind kind = Kind::kSystem;
  std::string url;
  std::string host;  // as the request URL names it (lower case, IPv6 in brackets)
  uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric, IPv6 without brackets

  static HttpProxy system() { return {}; }
  static HttpProxy none() { return {.kind = Kind::kNone}; }
  static HttpProxy via(std::string proxy_url) { return {.kind = Kind::kVia, .url = std::move(proxy_url)}; }
  static HttpProxy pinned(std::string host, uint16_t port, std::vector<std::string> addresses) {
    return {.kind = Kind::kPinned, .host = std::move(host), .port = port, .addresses = std::move(addresses)};
  }
};

enum class RedirectPolicy {
  kNone,        // a 3xx reply is the reply
  kSameOrigin,  // followed while scheme, host and port stay the same
};

// How one request is carried. Defaults suit a short call to a service.
struct HttpOptions {
  HttpProxy proxy;
  RedirectPolicy redirects = RedirectPolicy::kSameOrigin;
  int max_redirects = 10;
  std::chrono::milliseconds connect_timeout{10'000};
  // From start() to the end of the body, redirects included.
  std::chrono::milliseconds timeout{60'000};
  // A transfer that receives nothing for this long fails; zero: no limit.
  std::chrono::seconds idle_timeout{0};
  // Bytes of body beyond this fail the transfer ("reply is larger than")
  // as soon as the read that brings them is in, whether or not the reply
  // announced its length.
  uint64_t max_reply_bytes = uint64_t{64} << 20;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order
  std::string body;                                          // sent when not empty (or for POST)
  HttpOptions options;
  CancelToken cancel;
  // A deadline shared with other requests (a test of several calls under
  // one limit); the earlier of it and `options.timeout` applies.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// What kind of failure a non-ok Status of this client was.
enum class HttpErrorKind {
  kNone,
  kBuild,      // the request cannot be sent as given (URL, scheme, header)
  kConnect,    // no connection (refused, unresolvable, proxy unreachable)
  kTimeout,    // the connect time-out, the idle limit or the deadline
  kCancelled,  // the token was cancelled, or a body callback stopped it
  kTooLarge,   // the body passed max_reply_bytes
  kRedirect,   // a redirect the policy refuses, or too many
  kTransfer,   // anything else on the wire
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in arrival order
  std::string body;
  std::string url;  // the URL that answered (after redirects)

  // The first value of `name` (compared without case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One exchange, read as it arrives. Nothing is sent before start().
// Destroying it abandons the transfer at once. Move-only; one thread at a
// time (it may move between threads).
class HttpExchange {
 public:
  explicit HttpExchange(HttpRequest request);
  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  ~HttpExchange();

  // Sends the request and waits for the head of the final reply (following
  // redirects as the policy allows). After a failure nothing more happens.
  Status start();
  // Of the final reply; valid after start() succeeded.
  int status() const;
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<HttpHeader>& headers() const;
  const std::string& url() const;

  // The next piece of the body as it came off the wire (valid until the
  // next call); an empty piece at the end of the body.
  Result<std::string_view> next_chunk();
  // The rest of the body, whole.
  Result<std::string> read_body();

  // The kind of the last failure (kNone while none happened).
  HttpErrorKind error_kind() const;
  // Bytes of the final reply's body received so far, counted as they come
  // off the wire (handed out or not). A body that passes max_reply_bytes
  // stops within the read that passed it, which is counted.
  uint64_t body_bytes() const;

 private:
  friend Status validate_http_request(const HttpRequest& request);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The checks start() makes before any traffic (URL, scheme, pinned host,
// header values), alone: ok when the request could be sent.
Status validate_http_request(const HttpRequest& request);

// The whole exchange: head and body. `kind`, when given, receives the
// failure's kind.
Result<HttpResponse> http_fetch(HttpRequest request, HttpErrorKind* kind = nullptr);
// The same with the body handed to `on_body` piece by piece instead of
// kept (the response's `body` stays empty); `on_body` returning false
// stops the transfer, which then fails as cancelled.
Result<HttpResponse> http_fetch_streaming(HttpRequest request, jsonr::FunctionRef<bool(std::string_view)> on_body,
                                          HttpErrorKind* kind = nullptr);

// "404 Not Found": the code and its standard reason phrase, or the code and
// "<unknown status code>".
std::string http_status_text(int status);

// The text of a proxy value as the client takes it for kVia: a URL with
// one of the schemes http, https, socks4a, socks5, socks5h, or host:port
// for a plain HTTP proxy. None when it cannot be a proxy.
std::optional<std::string> normalize_proxy_url(std::string_view value);

}  // namespace tavrin::platform
