// HTTP replies: the fixed header block, the JSON envelope and error objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tavrin::http {

// One reply, built by a route and written by the connection.
struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // When set, written verbatim in place of the fixed header block (file
  // downloads carry a header block of their own). Must end with CRLF CRLF.
  std::optional<std::string> head;
};

std::string_view reason_phrase(int status);

// The fixed header block for a reply; `allow_origin` is "*" or the echoed
// loopback Origin.
std::string build_head(int status, std::string_view content_type, size_t body_length,
                       std::string_view allow_origin = "*");

HttpResponse json_response(int status, const json& value);
// {"error": message}
HttpResponse error_response(int status, std::string_view message);
HttpResponse text_response(int status, std::string_view content_type, std::string body);

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace tavrin::http
