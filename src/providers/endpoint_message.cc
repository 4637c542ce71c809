// Reading an endpoint's error object out of a reply body or event.
#include "providers/endpoint_message.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/strings.h"
#include "providers/limits.h"
#include "providers/settings.h"
#include "providers/sse.h"

namespace tavrin::providers {

namespace {

// The message member of an error object; none for any other JSON text.
std::optional<std::string> message_member(std::string_view json_text) {
  auto parsed = jsonr::parse_json_text(json_text, kMaxReplyJsonDepth);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// The first data event of `reply` read as an event stream, the last one
// counted even without its closing blank line.
std::optional<std::string> first_event_data(std::string_view reply) {
  SseDecoder decoder;
  decoder.feed(reply);
  decoder.feed("\n\n");
  return decoder.next_event();
}

// `text` escaped as log lines are, cut to at most `limit` characters as
// written. Counting what the escape writes keeps an escape whole.
std::string escaped_head(std::string_view text, size_t limit) {
  size_t written = 0;
  size_t end = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if ((u & 0xC0) == 0x80) continue;  // inside a character counted at its first byte
    const bool control = u < 0x20 || u == 0x7F;
    const size_t width = control ? escape_control_chars(text.substr(i, 1)).size() : 1;
    if (written + width > limit) {
      end = i;
      break;
    }
    written += width;
  }
  return escape_control_chars(text.substr(0, end));
}

}  // namespace

std::optional<std::string> endpoint_error_message(std::string_view reply, std::string_view secret) {
  std::optional<std::string> message = message_member(reply);
  if (!message) {
    if (std::optional<std::string> data = first_event_data(reply)) message = message_member(*data);
  }
  if (!message) return std::nullopt;
  // Scrubbed before the cut, so no part of a key survives at the end.
  std::string text = scrub_secret(trim_unicode(*message), secret);
  if (text.empty()) return std::nullopt;
  return escaped_head(text, kMaxEndpointMessageChars);
}

bool is_error_object(std::string_view json_text) {
  // Most texts asked about are ordinary events, told apart without parsing.
  if (!json_text.starts_with('{') || json_text.find("\"error\"") == std::string_view::npos) return false;
  return message_member(json_text).has_value();
}

std::string with_endpoint_message(std::string text, std::string_view reply, std::string_view secret) {
  if (std::optional<std::string> message = endpoint_error_message(reply, secret)) {
    text += ": ";
    text += *message;
  }
  return text;
}

}  // namespace tavrin::providers
