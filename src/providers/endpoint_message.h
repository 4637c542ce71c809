// The words an endpoint gives when it refuses a request: the message of
// an error object ({"error": {"message": "..."}}) in its reply, whatever
// the status. Both providers and the connection test add it to their own
// error texts, so a refused key or an unknown model reads as such.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::providers {

// How much of an endpoint's message an error text carries, in characters
// as written (an escape counts with its every character).
inline constexpr size_t kMaxEndpointMessageChars = 500;

// The message of the error object that `reply` is, as JSON text or as the
// first data event of an event stream: white space trimmed, `secret`
// replaced as scrub_secret does, control characters escaped and cut to
// kMaxEndpointMessageChars (never inside a character or an escape). None
// when `reply` is no such object or the message is not a non-blank string.
std::optional<std::string> endpoint_error_message(std::string_view reply, std::string_view secret);

// Whether `json_text` is an error object with a string message.
bool is_error_object(std::string_view json_text);

// `text`, followed by ": " and endpoint_error_message(reply, secret) when
// there is one.
std::string with_endpoint_message(std::string text, std::string_view reply, std::string_view secret);

}  // namespace tavrin::providers
