// URLs of outbound requests: parsing into the parts the client checks
// (scheme, host, port, origin), the redacted form shown in errors and
// logs, and the percent-encodings of path segments and form values.
// libcurl's URL parser sits behind this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::platform {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::string user_info;
  uint16_t port = 0;       // the one given, else the scheme's default (80, 443)
  bool explicit_port = false;
  std::string path;        // "/" at least
  std::string query;       // without "?"
  std::string fragment;    // without "#"
};

// An absolute URL with a host. Fails as invalid argument with the parser's
// text.
Result<UrlParts> parse_url(std::string_view text);

// "scheme://host:port": two URLs share an origin when these are equal.
std::string url_origin(const UrlParts& url);

// The URL without its user-info and without query members whose name says
// it carries a secret (key, token, secret, password, signature, auth), for
// error texts and diagnostic lines. Text that does not parse comes back
// with everything from "?" on removed and any "user@" cut.
std::string redact_url(std::string_view url);

// One path segment: everything but the unreserved characters and the
// sub-delimiters that a segment may hold is percent-encoded ("/" included).
std::string encode_path_segment(std::string_view segment);
// A value of application/x-www-form-urlencoded: space as "+", unreserved
// characters as they are, every other byte percent-encoded.
std::string encode_form_value(std::string_view value);

}  // namespace tavrin::platform
