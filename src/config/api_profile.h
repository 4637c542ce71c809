// ApiProfile: one model endpoint the assistant can talk to, its JSON forms
// (keyed object and positional array), its stored text, and the rule that
// keeps a stored key when a client sends back only its masked display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::config {

// The provider type that selects Gemini; any other is an OpenAI-compatible
// endpoint.
inline constexpr std::string_view kGeminiProviderType = "gemini";
inline constexpr std::string_view kProviderTypeNames[] = {"openai", kGeminiProviderType};
inline constexpr jsonr::ValueSet kProviderTypes{"provider type", kProviderTypeNames,
                                                "an OpenAI-compatible endpoint, as `openai`"};

// A plain value; the record checks nothing (any text, empty included, is a
// valid id, URL, key, model or time). Field order is the order of the stored
// members and of the positional form.
struct ApiProfile {
  std::string id;
  std::string name;
  std::optional<std::string> provider_type;  // "gemini" selects Gemini; anything else OpenAI-compatible
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string created_at;
  std::optional<std::string> last_verified_at;
  std::optional<bool> last_verified_ok;
  std::optional<uint32_t> max_input_tokens;

  bool operator==(const ApiProfile&) const = default;
};

// One element of the list_api_profiles reply: the profile with its key
// masked; the key itself never leaves.
struct ApiProfileView {
  std::string id;
  std::string name;
  std::optional<std::string> provider_type;
  std::string base_url;
  std::string api_key_masked;
  bool has_key = false;
  std::string model;
  std::string created_at;
  std::optional<std::string> last_verified_at;
  std::optional<bool> last_verified_ok;
  bool is_active = false;
  std::optional<uint32_t> max_input_tokens;
};

ApiProfileView api_profile_view(const ApiProfile& profile, bool active);
const jsonr::RecordShape<ApiProfileView>& record_shape(const ApiProfileView*);

// The record: members, keys and both JSON forms. Member presence mirrors
// the two forms: the optional members may be left out of an object; of an
// array only providerType (before the required baseUrl) and the trailing
// maxInputTokens may be missing.
const jsonr::RecordShape<ApiProfile>& record_shape(const ApiProfile*);

// Compact stored text: all ten members in field order, optional ones as null.
std::string write_api_profile_json(const ApiProfile& profile);
// "[", the profiles joined by ",", "]".
std::string write_api_profile_list_json(const std::vector<ApiProfile>& profiles);

// A JSON value as a command receives it: an object (keyed form) or an array
// (positional form); any other type fails with the reader's invalid-type
// text naming "struct ApiProfile".
Result<ApiProfile> parse_api_profile_value(const json& value);
// One profile from JSON text in either form (a member given twice fails).
Result<ApiProfile> read_api_profile_json(std::string_view text);
// The stored list: a JSON array whose elements are read as profiles.
Result<std::vector<ApiProfile>> read_api_profile_list_json(std::string_view text);

// The masked display of a key: "" for an empty key, "***" for 1..4 bytes,
// otherwise kMaskPrefix and the last four characters.
inline constexpr std::string_view kMaskPrefix = "sk-...";
std::string mask_api_key(std::string_view key);
// True for the forms a masked display takes (after trimming white space):
// empty, "***", or at least six bytes beginning with kMaskPrefix.
bool is_placeholder_api_key(std::string_view key);

// The profile to store or test when a client submitted `submitted`; `stored`
// is the first stored profile with the same id, if any. A placeholder key
// takes the stored key only when the base URL is the stored one byte for
// byte; otherwise (or for a new profile) it becomes empty, so a stored key
// never follows a changed address. A blank or absent provider type takes
// the stored one.
ApiProfile merge_api_profile_key(ApiProfile submitted, const std::optional<ApiProfile>& stored);

inline constexpr std::string_view kChangedBaseUrlNeedsKey = "A changed base URL needs its API key again";
// merge_api_profile_key for storing: a placeholder key sent with another
// base URL than the stored profile's, while that one holds a key, is
// refused with kChangedBaseUrlNeedsKey rather than stored without its key.
Result<ApiProfile> merge_api_profile_to_store(ApiProfile submitted, const std::optional<ApiProfile>& stored);

// What a client writes as a profile (upsert_api_profile, test_api_profile),
// for the reference.
jsonr::ArgDoc api_profile_doc();

// The first profile of `profiles` whose id equals `id` byte for byte.
std::optional<ApiProfile> find_api_profile(const std::vector<ApiProfile>& profiles, std::string_view id);

}  // namespace tavrin::config
