// Reply building.
#include "http/response.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace tavrin::http {

// Builds replies as plain values and supplies the text that frames them on the wire. The reply
// functions set status, type and body but leave the head unset, so ReplyWriter calls build_head
// when it takes the reply. It uses append_chunk for bodies whose length is not known.
// error_response goes through json_response, so both share one content type and serializer.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string build_head(int status, std::string_view content_type, std::optional<size_t> body_length,
                       std::string_view allow_origin) {
  std::string h;
  h.reserve(512);
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += reason_phrase(status);
  h += "\r\ncontent-type: ";
  h += content_type;
  // Tests whether a length was given, not its value: an empty body still announces a content
  // length of 0.
  if (body_length) {
    h += "\r\ncontent-length: ";
    h += std::to_string(*body_length);
  } else {
    h += "\r\ntransfer-encoding: chunked";
  }
  h += "\r\naccess-control-allow-origin: ";
  h += allow_origin;
  h += "\r\naccess-control-allow-methods: GET, POST, OPTIONS"
       "\r\naccess-control-allow-headers: authorization, content-type"
       "\r\nx-content-type-options: nosniff"
       "\r\nreferrer-policy: same-origin"
       "\r\nx-frame-options: DENY"
       "\r\npermissions-policy: geolocation=(), microphone=(), camera=()"
       "\r\nconnection: close\r\n\r\n";
  return h;
}

void append_chunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char size_line[24];
  // The size is in hexadecimal, as chunked coding requires: 8192 bytes give "2000". Sixteen
  // digits, CRLF and the final null need 19 of the 24 bytes.
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  out.append(size_line, static_cast<size_t>(n));
  out += data;
  out += "\r\n";
}

HttpResponse json_response(int status, const json& value) {
  return HttpResponse{status, std::string(kJsonContentType), jsontext::compact(value), std::nullopt};
}

HttpResponse error_response(int status, std::string_view message) {
  json body = json::object();
  // Stored as a JSON string, so quotes and control characters in the message are escaped.
  body["error"] = std::string(message);
  return json_response(status, body);
}

HttpResponse close_without_reply() {
  // The head is set but empty. Left unset, it would make ReplyWriter build a head with status 0.
  return HttpResponse{kCloseWithoutReply, "", "", std::string()};
}

HttpResponse text_response(int status, std::string_view content_type, std::string body) {
  return HttpResponse{status, std::string(content_type), std::move(body), std::nullopt};
}

}  // namespace tavrin::http
