// Provider factory.
#include "providers/factory.h"

#include "config/local_only.h"
#include "config/settings_store.h"
#include "platform/url.h"
#include "providers/gemini.h"
#include "providers/openai.h"

namespace tavrin::providers {

std::shared_ptr<const ProviderSettings> default_provider_settings() {
  // Created once on first use, and never destroyed, so it stays usable even while the program's
  // other statics are being torn down.
  static const auto* settings = new std::shared_ptr<const ProviderSettings>(std::make_shared<ProviderSettings>());
  return *settings;
}

bool is_gemini_profile(const config::ApiProfile& profile) {
  return profile.provider_type == config::kGeminiProviderType;
}

Result<Endpoint> resolve_endpoint(const config::ApiProfile& profile, bool local_only,
                                  const ProviderSettings& settings) {
  Endpoint out{.base_url = profile.base_url, .api_key = profile.api_key, .http = settings.http};
  if (!local_only) {
    out.http.proxy = platform::HttpProxy::system();
    out.http.redirects = platform::RedirectPolicy::kSameOrigin;
    return out;
  }
  // Filled in before the loopback check, because an empty URL otherwise stands for the public
  // endpoint.
  if (out.base_url.empty()) out.base_url = std::string(kLocalDefaultBaseUrl);
  TAVRIN_ASSIGN_OR_RETURN(config::LoopbackTarget target, config::resolve_local_only_url(out.base_url));
  if (out.api_key.empty()) out.api_key = std::string(kLocalPlaceholderKey);
  // The pin names the host and port the requests will connect to: the
  // scheme's own port when the URL gives none.
  auto parts = platform::parse_url(out.base_url);
  if (!parts.ok()) return Status::invalid_argument("Invalid URL: " + parts.status().message());
  // Requests are held to the addresses that were just checked, so a later name lookup cannot lead
  // them elsewhere.
  out.http.proxy = platform::HttpProxy::pinned(parts->host, parts->port, target.addresses);
  // A redirect would lead to a URL that has not been through the loopback check.
  out.http.redirects = platform::RedirectPolicy::kNone;
  return out;
}

Result<std::shared_ptr<ChatProvider>> create_provider(const config::ApiProfile& profile, bool local_only,
                                                      std::shared_ptr<const ProviderSettings> settings) {
  TAVRIN_ASSIGN_OR_RETURN(Endpoint endpoint, resolve_endpoint(profile, local_only, *settings));
  // The settings are shared and const, so the endpoint's transport options go into a private copy.
  auto carried = std::make_shared<ProviderSettings>(*settings);
  carried->http = endpoint.http;
  if (is_gemini_profile(profile)) {
    return new_gemini_provider(normalize_gemini_base(endpoint.base_url, *carried), endpoint.api_key, carried);
  }
  // The public endpoint refuses a request without a key, after the whole
  // conversation has left the machine: refuse it here instead.
  if (endpoint.base_url.empty() && endpoint.api_key.empty()) {
    // Reached only without a base URL, so the environment's key is not sent to a custom endpoint.
    // A custom endpoint may have no key at all, as many self-hosted servers need none.
    if (carried->openai_env_key) endpoint.api_key = carried->openai_env_key();
    if (endpoint.api_key.empty()) return Status::invalid_argument(std::string(kNoApiKeyConfigured));
  }
  return new_openai_provider(endpoint.base_url, endpoint.api_key, carried);
}

Result<std::shared_ptr<ChatProvider>> create_active_provider(config::SettingsStore& store,
                                                             std::shared_ptr<const ProviderSettings> settings) {
  auto local_only = store.get_local_only();
  bool local = local_only.ok() && *local_only;
  TAVRIN_ASSIGN_OR_RETURN(std::optional<config::ApiProfile> active, store.get_active_profile_id());
  // Without an active profile a default-constructed one is used, so create_provider decides
  // whether that is enough to go on.
  return create_provider(active.value_or(config::ApiProfile{}), local, std::move(settings));
}

}  // namespace tavrin::providers
