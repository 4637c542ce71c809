// Emptying API keys on the way out and keeping the local ones on the way in.
#include "db/sync/secrets.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kKeyRow = "api_key";
constexpr std::string_view kProfilesRow = "api_profiles";
constexpr std::string_view kSettingsTable = "app_settings";

constexpr std::string_view kLocalSecretRows =
    "SELECT key, value FROM app_settings WHERE key IN ('api_key', 'api_profiles')";

// A profile is stored as an object (apiKey, baseUrl, id) or, in its array
// form, with id at 0, baseUrl at 3 and apiKey at 4.
json* profile_member(json& profile, std::string_view key, size_t position) {
  if (profile.is_object()) {
    auto it = profile.find(key);
    return it == profile.end() ? nullptr : &*it;
  }
  if (profile.is_array() && profile.size() > position) return &profile[position];
  return nullptr;
}

std::optional<std::string> profile_text(json& profile, std::string_view key, size_t position) {
  json* v = profile_member(profile, key, position);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

json parse_list(const std::string& text) {
  json list = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return list.is_discarded() ? json() : list;
}

const std::string* row_key(const json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("key");
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

json* row_value(json& payload) {
  auto it = payload.find("value");
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

Result<LocalSecrets> read_local_secrets(Database& db) {
  LocalSecrets out;
  Stmt s = db.statement(kLocalSecretRows);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    std::string key = s.text(0);
    (key == kKeyRow ? out.api_key : out.api_profiles) = s.text(1);
    return Status();
  }));
  return out;
}

bool table_holds_secrets(std::string_view table) {
  return table == kSettingsTable;
}

bool holds_secrets(std::string_view table, const json& payload) {
  if (!table_holds_secrets(table)) return false;
  const std::string* key = row_key(payload);
  return key != nullptr && (*key == kKeyRow || *key == kProfilesRow);
}

void blank_secrets(json& payload) {
  const std::string* key = row_key(payload);
  if (key == nullptr) return;
  if (*key == kKeyRow) {
    if (payload.contains("value")) payload["value"] = "";
    return;
  }
  if (*key != kProfilesRow) return;
  json* value = row_value(payload);
  if (value == nullptr) {
    if (payload.contains("value") && !payload["value"].is_null()) payload["value"] = "";
    return;
  }
  json list = parse_list(value->get<std::string>());
  if (!list.is_array()) {
    *value = "";
    return;
  }
  for (json& profile : list) {
    if (json* k = profile_member(profile, "apiKey", 4)) *k = "";
  }
  *value = jsontext::compact(list);
}

void keep_local_secrets(json& payload, const LocalSecrets& local) {
  const std::string* key = row_key(payload);
  if (key == nullptr) return;
  json* value = row_value(payload);
  if (value == nullptr) return;
  if (*key == kKeyRow) {
    if (value->get_ref<const std::string&>().empty() && local.api_key) *value = *local.api_key;
    return;
  }
  if (*key != kProfilesRow || !local.api_profiles) return;
  json incoming = parse_list(value->get<std::string>());
  json stored = parse_list(*local.api_profiles);
  if (!incoming.is_array() || !stored.is_array()) return;
  bool changed = false;
  for (json& profile : incoming) {
    json* k = profile_member(profile, "apiKey", 4);
    if (k == nullptr || !k->is_string() || !k->get_ref<const std::string&>().empty()) continue;
    auto id = profile_text(profile, "id", 0);
    auto base = profile_text(profile, "baseUrl", 3);
    if (!id || !base) continue;
    for (json& mine : stored) {
      if (profile_text(mine, "id", 0) != id || profile_text(mine, "baseUrl", 3) != base) continue;
      if (auto local_key = profile_text(mine, "apiKey", 4)) {
        *k = *local_key;
        changed = true;
      }
      break;
    }
  }
  if (changed) *value = jsontext::compact(incoming);
}

std::string blanked_settings_value_sql(std::string_view key, std::string_view value) {
  const std::string k(key), v(value);
  // Each element of a profile list: an object's apiKey, if present, and the
  // fifth member of an array emptied; other elements kept as they are
  // (json_each gives true and false as integers, so those are rebuilt).
  // The list is then made plain text ("|| ''"): JSON text would be stored
  // as a nested array instead of the value's string.
  const std::string element =
      "CASE WHEN e.type='object' AND json_type(e.value,'$.apiKey') IS NOT NULL THEN json_set(e.value,'$.apiKey','') "
      "WHEN e.type='array' AND json_array_length(e.value)>4 THEN json_set(e.value,'$[4]','') "
      "WHEN e.type IN ('object','array','true','false') THEN json(CASE WHEN e.type IN ('true','false') THEN e.type "
      "ELSE e.value END) ELSE e.value END";
  return "CASE WHEN " + v + " IS NULL THEN NULL WHEN " + k + "='" + std::string(kKeyRow) + "' THEN '' WHEN " + k +
         "='" + std::string(kProfilesRow) + "' THEN CASE WHEN json_valid(" + v + ") AND json_type(" + v +
         ")='array' THEN (SELECT json_group_array(" + element + ") FROM json_each(" + v +
         ") e) || '' ELSE '' END ELSE " + v + " END";
}

}  // namespace tavrin::db::sync
