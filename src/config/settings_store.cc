// The typed settings operations, built only on get/set/delete_setting so
// every read prefers the table and every write reaches file and table.
#include "config/settings_store.h"

namespace tavrin::config {

// Turns stored text values into typed settings and back through the three virtual key-value
// operations. The whole profile list is one JSON text under one key, so changing a profile means
// reading, editing and rewriting the list. The three profile writers hold profiles_mu_ across
// those steps; the reads take no lock, which lets a writer call list_api_profiles while holding
// the non-recursive mutex.
Result<std::vector<ApiProfile>> SettingsStore::list_api_profiles() {
  TAVRIN_ASSIGN_OR_RETURN(auto text, get_setting(kApiProfilesKey));
  if (!text) return std::vector<ApiProfile>();
  return read_api_profile_list_json(*text);
}

Result<std::optional<ApiProfile>> SettingsStore::get_active_profile_id() {
  TAVRIN_ASSIGN_OR_RETURN(auto active_id, get_setting(kActiveProfileIdKey));
  if (!active_id) return std::optional<ApiProfile>();
  TAVRIN_ASSIGN_OR_RETURN(auto profiles, list_api_profiles());
  return find_api_profile(profiles, *active_id);
}

Status SettingsStore::upsert_api_profile(ApiProfile profile) {
  std::lock_guard lock(profiles_mu_);
  // A list that cannot be read ends the call here, so it is not overwritten by a list holding just
  // the new profile.
  TAVRIN_ASSIGN_OR_RETURN(auto profiles, list_api_profiles());
  bool replaced = false;
  for (auto& p : profiles) {
    if (p.id == profile.id) {
      // The move empties the argument, so the loop must stop here before comparing its id again.
      p = std::move(profile);
      replaced = true;
      break;
    }
  }
  if (!replaced) profiles.push_back(std::move(profile));
  return set_setting(kApiProfilesKey, write_api_profile_list_json(profiles));
}

Status SettingsStore::delete_api_profile(std::string_view id) {
  std::lock_guard lock(profiles_mu_);
  TAVRIN_ASSIGN_OR_RETURN(auto profiles, list_api_profiles());
  std::erase_if(profiles, [&](const ApiProfile& p) { return p.id == id; });
  // A failed list write returns before the active id is touched.
  TAVRIN_RETURN_IF_ERROR(set_setting(kApiProfilesKey, write_api_profile_list_json(profiles)));
  TAVRIN_ASSIGN_OR_RETURN(auto active_id, get_setting(kActiveProfileIdKey));
  if (!active_id || *active_id != id) return Status();
  // With a, b and c stored and a active, deleting a makes b active.
  if (!profiles.empty()) return set_setting(kActiveProfileIdKey, profiles.front().id);
  return delete_setting(kActiveProfileIdKey);
}

Status SettingsStore::set_active_api_profile(std::string_view id) {
  std::lock_guard lock(profiles_mu_);
  return set_setting(kActiveProfileIdKey, id);
}

Result<bool> SettingsStore::get_local_only() {
  TAVRIN_ASSIGN_OR_RETURN(auto value, get_setting(kLocalOnlyKey));
  // Other spellings, such as "TRUE" or "1", count as false.
  return value.has_value() && *value == "true";
}

Result<AiBehaviorSettings> SettingsStore::get_ai_behavior_settings() {
  TAVRIN_ASSIGN_OR_RETURN(auto text, get_setting(kAiBehaviorSettingsKey));
  if (!text) return AiBehaviorSettings{};
  auto settings = read_ai_behavior_settings_json(*text);
  // An unreadable stored record is not the caller's fault: the defaults
  // stand in for it.
  if (!settings.ok()) return AiBehaviorSettings{};
  return std::move(settings).value();
}

Status SettingsStore::set_ai_behavior_settings(const AiBehaviorSettings& settings) {
  return set_setting(kAiBehaviorSettingsKey, write_ai_behavior_settings_json(settings));
}

}  // namespace tavrin::config
