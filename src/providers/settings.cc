// Provider settings and the small text helpers of their diagnostics.
#include "providers/settings.h"

#include <cstdio>
#include <cstdlib>

#include "common/strings.h"

namespace tavrin::providers {

// Supplies the defaults for reaching an endpoint (limits, environment key, a wait that can be
// cancelled) and the helpers that format, redact and shorten diagnostic text.
platform::HttpOptions ProviderSettings::default_http_options() {
  platform::HttpOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.timeout = std::chrono::minutes(15);
  o.idle_timeout = std::chrono::minutes(5);
  o.max_reply_bytes = uint64_t{64} << 20;
  return o;
}

std::string ProviderSettings::read_openai_env_key() {
  const char* v = std::getenv("OPENAI_API_KEY");
  if (v == nullptr || !is_valid_utf8(v)) return "";
  return v;
}

bool ProviderSettings::default_pause(std::chrono::milliseconds duration, const platform::CancelToken& cancel) {
  // wait_for reports a cancellation as true, so the result is inverted: true here means the full
  // pause passed.
  return !cancel.wait_for(duration);
}

std::string format_elapsed(std::chrono::steady_clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[64];
  if (ms >= 1000.0) {
    std::snprintf(buf, sizeof buf, "%.3fs", ms / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fms", ms);
  }
  return buf;
}

std::string scrub_secret(std::string text, std::string_view secret) {
  // Replacing a very short secret would blot out ordinary text that happens to contain it.
  if (secret.size() < 4) return text;
  return replace_all(text, secret, "***");
}

std::string_view utf8_head(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace tavrin::providers
