// Reading ApiProfile from JSON text or a parsed value, in either form.
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "config/api_profile.h"

namespace tavrin::config {

namespace {

// Member presence mirrors the two forms: the optional members may be left
// out of an object; of an array only providerType (before the required
// baseUrl) and the trailing maxInputTokens may be missing.
const jsonr::RecordSpec<ApiProfile>& api_profile_spec() {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordSpec<ApiProfile>("struct ApiProfile", "struct ApiProfile with 10 elements");
    s->field<&ApiProfile::id>("id", Presence::kRequired)
        .field<&ApiProfile::name>("name", Presence::kRequired)
        .field<&ApiProfile::provider_type>("providerType", Presence::kDefault)
        .field<&ApiProfile::base_url>("baseUrl", Presence::kRequired)
        .field<&ApiProfile::api_key>("apiKey", Presence::kRequired)
        .field<&ApiProfile::model>("model", Presence::kRequired)
        .field<&ApiProfile::created_at>("createdAt", Presence::kRequired)
        .field<&ApiProfile::last_verified_at>("lastVerifiedAt", Presence::kOptional)
        .field<&ApiProfile::last_verified_ok>("lastVerifiedOk", Presence::kOptional)
        .field<&ApiProfile::max_input_tokens>("maxInputTokens", Presence::kDefault);
    return s;
  }();
  return *shape;
}

}  // namespace

Result<ApiProfile> parse_api_profile_value(const json& value) {
  return jsonr::parse_record_value(api_profile_spec(), value);
}

Result<ApiProfile> read_api_profile_json(std::string_view text) {
  return jsonr::parse_record_text(api_profile_spec(), text);
}

Result<std::vector<ApiProfile>> read_api_profile_list_json(std::string_view text) {
  std::vector<ApiProfile> out;
  Status st = jsonr::read_text(text, [&](jsonr::Reader& r) {
    return r.read_list([&](jsonr::Reader& item) {
      ApiProfile p;
      Status s = item.read(api_profile_spec(), p);
      if (s.ok()) out.push_back(std::move(p));
      return s;
    });
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace tavrin::config
