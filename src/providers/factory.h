// The provider factory: an API profile (or none) and the local-only flag
// become a ready ChatProvider. Local-only mode keeps every request on this
// machine: the endpoint must resolve to loopback addresses only, the
// request is pinned to exactly those addresses with every proxy bypassed,
// and no redirect is followed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "config/api_profile.h"
#include "platform/http_client.h"
#include "providers/chat.h"
#include "providers/settings.h"

namespace tavrin::config {
class SettingsStore;
}

namespace tavrin::providers {

// The endpoint of local-only mode when a profile names none: a model server
// on this machine.
inline constexpr std::string_view kLocalDefaultBaseUrl = "http://localhost:11434/v1";
// The key sent in local-only mode when a profile has none.
inline constexpr std::string_view kLocalPlaceholderKey = "quexil";

// The refusal of a model request to the public OpenAI-compatible endpoint
// without any key: nothing of the workspace is sent where it cannot succeed.
inline constexpr std::string_view kNoApiKeyConfigured =
    "No API key configured: add an API profile with a key, or a base URL of your own model server";

// Process-wide settings (public endpoints, time-outs); never destroyed.
std::shared_ptr<const ProviderSettings> default_provider_settings();

// A profile's endpoint and key after local-only mode's defaults, with the
// HTTP options that carry its requests.
struct Endpoint {
  std::string base_url;
  std::string api_key;
  platform::HttpOptions http;
};

// Local-only: a blank base URL becomes kLocalDefaultBaseUrl, a blank key
// kLocalPlaceholderKey, the URL must pass the loopback check (its text is
// the error), requests are pinned to the addresses it accepted and follow
// no redirect. Otherwise the base URL and key stay as given, requests use
// the system's proxy settings and follow redirects within their origin.
Result<Endpoint> resolve_endpoint(const config::ApiProfile& profile, bool local_only, const ProviderSettings& settings);

// "gemini" exactly selects the Gemini provider; anything else, or none,
// the OpenAI-compatible one.
bool is_gemini_profile(const config::ApiProfile& profile);

// A new provider for `profile`. Blocking in local-only mode (name
// resolution). Outside local-only mode an OpenAI-compatible profile without
// a base URL (the public endpoint) needs a key, its own or
// settings.openai_env_key(); without one it fails with kNoApiKeyConfigured
// before any connection. A profile naming its own base URL needs none.
Result<std::shared_ptr<ChatProvider>> create_provider(
    const config::ApiProfile& profile, bool local_only,
    std::shared_ptr<const ProviderSettings> settings = default_provider_settings());

// The provider of the active profile: local-only read from the store (a
// failed read counts as off), the active profile read (its failure is the
// error), and an empty profile when none is active.
Result<std::shared_ptr<ChatProvider>> create_active_provider(
    config::SettingsStore& store, std::shared_ptr<const ProviderSettings> settings = default_provider_settings());

}  // namespace tavrin::providers
