// ApiProfile: stored text, masking and the merge of masked keys. The JSON
// readers are in api_profile_reader.cc.
#include "config/api_profile.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace tavrin::config {

namespace {

constexpr std::string_view kFieldNames[kApiProfileFieldCount] = {
    "id", "name", "providerType", "baseUrl", "apiKey", "model", "createdAt", "lastVerifiedAt", "lastVerifiedOk",
    "maxInputTokens"};

// White space as the placeholder rule trims it (Unicode White_Space).
std::string trimmed(std::string_view s) { return trim_unicode(s); }

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json stored_form(const ApiProfile& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o[kFieldNames[0]] = p.id;
  o[kFieldNames[1]] = p.name;
  o[kFieldNames[2]] = or_null(p.provider_type);
  o[kFieldNames[3]] = p.base_url;
  o[kFieldNames[4]] = p.api_key;
  o[kFieldNames[5]] = p.model;
  o[kFieldNames[6]] = p.created_at;
  o[kFieldNames[7]] = or_null(p.last_verified_at);
  o[kFieldNames[8]] = or_null(p.last_verified_ok);
  o[kFieldNames[9]] = or_null(p.max_input_tokens);
  return o;
}

// Texts are valid UTF-8 whenever they came through a JSON reader; bytes that
// are not are replaced rather than failing a write that cannot fail.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<int> match_api_profile_field(std::string_view key) {
  for (int i = 0; i < kApiProfileFieldCount; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return std::nullopt;
}

std::string write_api_profile_json(const ApiProfile& profile) { return dump(stored_form(profile)); }

std::string write_api_profile_list_json(const std::vector<ApiProfile>& profiles) {
  std::string out = "[";
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i > 0) out += ',';
    out += write_api_profile_json(profiles[i]);
  }
  out += ']';
  return out;
}

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() <= 4) return "***";
  // The last four characters, not bytes: step back over UTF-8 continuation
  // bytes so a multi-byte character is never cut.
  size_t start = key.size();
  for (int chars = 0; chars < 4 && start > 0; ++chars) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) --start;
  }
  return std::string(kMaskPrefix) + std::string(key.substr(start));
}

bool is_placeholder_api_key(std::string_view key) {
  std::string t = trimmed(key);
  return t.empty() || t == "***" || (t.size() >= kMaskPrefix.size() && t.starts_with(kMaskPrefix));
}

ApiProfile merge_api_profile_key(ApiProfile submitted, const std::optional<ApiProfile>& stored) {
  bool placeholder = is_placeholder_api_key(submitted.api_key);
  if (stored) {
    if (placeholder) submitted.api_key = stored->api_key;
    if (!submitted.provider_type || trimmed(*submitted.provider_type).empty()) {
      submitted.provider_type = stored->provider_type;
    }
  } else if (placeholder) {
    submitted.api_key.clear();
  }
  return submitted;
}

std::optional<ApiProfile> find_api_profile(const std::vector<ApiProfile>& profiles, std::string_view id) {
  for (const ApiProfile& p : profiles) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

}  // namespace tavrin::config
