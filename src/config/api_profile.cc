// ApiProfile: the record, its stored text, masking and the merge of masked
// keys.
#include "config/api_profile.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/strings.h"

namespace tavrin::config {

namespace {

// White space as the placeholder rule trims it (Unicode White_Space).
std::string trimmed(std::string_view s) {
  // Unicode trimming makes a key or provider type of nothing but no-break spaces count as blank,
  // which ASCII trimming would not.
  return trim_unicode(s);
}

}  // namespace

using jsonr::Presence;

const jsonr::RecordShape<ApiProfile>& record_shape(const ApiProfile*) {
  // Built once and kept until the process ends. The pointer argument picks between this overload
  // and the ApiProfileView one and is not read, so a typed null is enough.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ApiProfile>("struct ApiProfile");
    // Call order is also the order of the stored members and of the positional form. Append new
    // fields at the end, as maxInputTokens is, or existing arrays will shift into the wrong
    // members.
    s->field<&ApiProfile::id>("id", Presence::kRequired)
        .field<&ApiProfile::name>("name", Presence::kRequired)
        .field<&ApiProfile::provider_type>("providerType", Presence::kDefault)
        .one_of(kProviderTypes)
        .note("blank or absent: the stored profile's")
        .field<&ApiProfile::base_url>("baseUrl", Presence::kRequired)
        .note("the endpoint's base, as `http://127.0.0.1:8080/v1`")
        .field<&ApiProfile::api_key>("apiKey", Presence::kRequired)
        .note(
            "a masked key as `list_api_profiles` shows it (or \"\") keeps the stored one while `baseUrl` is "
            "unchanged")
        .field<&ApiProfile::model>("model", Presence::kRequired)
        .field<&ApiProfile::created_at>("createdAt", Presence::kRequired)
        .note("any text; an RFC 3339 time by convention")
        .field<&ApiProfile::last_verified_at>("lastVerifiedAt", Presence::kOptional)
        .field<&ApiProfile::last_verified_ok>("lastVerifiedOk", Presence::kOptional)
        .field<&ApiProfile::max_input_tokens>("maxInputTokens", Presence::kDefault)
        .note("the assistant's token budget for this endpoint; absent: 8,192");
    return s;
  }();
  return *shape;
}

jsonr::ArgDoc api_profile_doc() {
  jsonr::ArgDoc doc = jsonr::shape_doc<ApiProfile>();
  doc.note = "also taken as an array of the members in this order";
  return doc;
}

const jsonr::RecordShape<ApiProfileView>& record_shape(const ApiProfileView*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ApiProfileView>("struct ApiProfileView");
    // There is no entry for the raw key, only for its masked form and the hasKey flag, so writing
    // a view through this shape cannot include the key.
    s->field<&ApiProfileView::id>("id", Presence::kRequired)
        .field<&ApiProfileView::name>("name", Presence::kRequired)
        .field<&ApiProfileView::provider_type>("providerType", Presence::kOptional)
        .field<&ApiProfileView::base_url>("baseUrl", Presence::kRequired)
        .field<&ApiProfileView::api_key_masked>("apiKeyMasked", Presence::kRequired)
        .field<&ApiProfileView::has_key>("hasKey", Presence::kRequired)
        .field<&ApiProfileView::model>("model", Presence::kRequired)
        .field<&ApiProfileView::created_at>("createdAt", Presence::kRequired)
        .field<&ApiProfileView::last_verified_at>("lastVerifiedAt", Presence::kOptional)
        .field<&ApiProfileView::last_verified_ok>("lastVerifiedOk", Presence::kOptional)
        .field<&ApiProfileView::is_active>("isActive", Presence::kRequired)
        .field<&ApiProfileView::max_input_tokens>("maxInputTokens", Presence::kOptional);
    return s;
  }();
  return *shape;
}

ApiProfileView api_profile_view(const ApiProfile& p, bool active) {
  // Filled by position, so the order must follow the declaration of ApiProfileView. Two swapped
  // strings would still compile and put a value under the wrong key. The has-key flag comes from
  // the real key, not from its mask.
  return {p.id,
          p.name,
          p.provider_type,
          p.base_url,
          mask_api_key(p.api_key),
          !p.api_key.empty(),
          p.model,
          p.created_at,
          p.last_verified_at,
          p.last_verified_ok,
          active,
          p.max_input_tokens};
}

// Texts are valid UTF-8 whenever they came through a JSON reader; bytes that
// are not are replaced rather than failing a write that cannot fail.
std::string write_api_profile_json(const ApiProfile& profile) {
  return record_shape(&profile).text(profile);
}

Result<ApiProfile> parse_api_profile_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const ApiProfile*>(nullptr)), value);
}

Result<ApiProfile> read_api_profile_json(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const ApiProfile*>(nullptr)), text);
}

Result<std::vector<ApiProfile>> read_api_profile_list_json(std::string_view text) {
  std::vector<ApiProfile> out;
  const auto& shape = record_shape(static_cast<const ApiProfile*>(nullptr));
  // On failure the elements already read are dropped with `out`, and the caller gets only the
  // status, not part of a list.
  Status st = jsonr::read_text(text, [&](jsonr::Reader& r) { return r.read(shape, out); });
  if (!st.ok()) return st;
  return out;
}

// Each element is written exactly as a single profile is, and no profiles give "[]".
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
  // With four bytes or fewer, showing the last four characters would show the whole key.
  if (key.size() <= 4) return "***";
  // The last four characters, not bytes: step back over UTF-8 continuation
  // bytes so a multi-byte character is never cut.
  size_t start = key.size();
  // Each pass moves `start` back to the beginning of one more character. For "abcdefgh" it goes
  // from 8 to 4, giving "sk-...efgh".
  for (int chars = 0; chars < 4 && start > 0; ++chars) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) --start;
  }
  return std::string(kMaskPrefix) + std::string(key.substr(start));
}

bool is_placeholder_api_key(std::string_view key) {
  // Only this test uses the trimmed copy. A real key is stored with whatever white space it was
  // sent with.
  std::string t = trimmed(key);
  return t.empty() || t == "***" || (t.size() >= kMaskPrefix.size() && t.starts_with(kMaskPrefix));
}

ApiProfile merge_api_profile_key(ApiProfile submitted, const std::optional<ApiProfile>& stored) {
  // A mask must not be stored as if it were a key, so a placeholder is always replaced, by the
  // stored key or by an empty one. Any other text is taken as a new key, whatever the URL.
  if (is_placeholder_api_key(submitted.api_key)) {
    // Testing `stored` first guards the access for a new profile. The URLs are compared without
    // normalising, so a trailing slash added to the address already counts as a change.
    const bool same_url = stored && stored->base_url == submitted.base_url;
    submitted.api_key = same_url ? stored->api_key : std::string();
  }
  // The stored type may itself be absent, and then a blank one becomes absent. For a new profile a
  // blank type stays as submitted.
  if (stored && (!submitted.provider_type || trimmed(*submitted.provider_type).empty())) {
    submitted.provider_type = stored->provider_type;
  }
  return submitted;
}

Result<ApiProfile> merge_api_profile_to_store(ApiProfile submitted, const std::optional<ApiProfile>& stored) {
  // Refuses only when a key would really be lost. If the stored profile has no key, the merge goes
  // on and leaves the key empty. This has to run before `submitted` is moved from below.
  if (stored && !stored->api_key.empty() && stored->base_url != submitted.base_url &&
      is_placeholder_api_key(submitted.api_key)) {
    return Status::invalid_argument(std::string(kChangedBaseUrlNeedsKey));
  }
  return merge_api_profile_key(std::move(submitted), stored);
}

// Returns a copy, so changing the result does not change the list. With duplicate ids the earliest
// entry wins.
std::optional<ApiProfile> find_api_profile(const std::vector<ApiProfile>& profiles, std::string_view id) {
  for (const ApiProfile& p : profiles) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

}  // namespace tavrin::config
