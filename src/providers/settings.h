// How providers reach their endpoints: the HTTP options every model
// request carries (built by the factory from the profile and local-only
// mode), the public endpoints used when a profile names none, and the
// pause between retries.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/http_client.h"

namespace tavrin::providers {

struct ProviderSettings {
  // Proxy, redirects, time-outs and the reply cap of every request. A model
  // may think for minutes before its first token and stream for many more,
  // so the limits are generous; they still end a stalled endpoint.
  platform::HttpOptions http = default_http_options();
  std::string openai_base_url = "https://api.openai.com/v1";
  std::string gemini_base_url = "https://generativelanguage.googleapis.com";
  // The key used when a profile for the default OpenAI endpoint has none.
  std::function<std::string()> openai_env_key = read_openai_env_key;
  // Waits `duration` between retries; false when `cancel` fired meanwhile.
  // Tests replace it to record the waits without spending them.
  std::function<bool(std::chrono::milliseconds, const platform::CancelToken&)> pause = default_pause;

  static platform::HttpOptions default_http_options();
  // OPENAI_API_KEY, or "" when unset or not valid UTF-8.
  static std::string read_openai_env_key();
  static bool default_pause(std::chrono::milliseconds duration, const platform::CancelToken& cancel);
};

// Elapsed time for diagnostic lines: "812.5ms" under a second, "3.412s" from
// one second on.
std::string format_elapsed(std::chrono::steady_clock::duration d);

// `text` with every occurrence of `secret` (when it is at least four bytes)
// replaced by "***": what an endpoint echoes of a key never reaches an
// error text or a log line.
std::string scrub_secret(std::string text, std::string_view secret);

// The longest beginning of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view utf8_head(std::string_view text, size_t limit);

}  // namespace tavrin::providers
