// Settings, API profile and AI behaviour commands. They never take the
// connection lock: the settings store keeps its own storage. What they add
// to the store: keys are masked on the way out, a key sent back masked
// keeps the stored one, local-only mode confines endpoints to loopback,
// and behaviour settings are range-checked before they are stored.
#include <string>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "config/local_only.h"
#include "config/settings_store.h"

namespace tavrin::config {

namespace {

using commands::CommandContext;
using commands::CommandRegistry;

constexpr size_t kMaxJsonDepth = 128;

Result<SettingsStore*> store_of(CommandContext& ctx) {
  if (ctx.settings() == nullptr) return Status::internal("Settings store is not available");
  return ctx.settings();
}

// In local-only mode a non-empty endpoint must resolve to loopback only.
Status check_local_only(SettingsStore& store, const std::string& url) {
  TAVRIN_ASSIGN_OR_RETURN(bool local_only, store.get_local_only());
  if (!local_only || url.empty()) return Status();
  return validate_local_only_url(url);
}

// Masks every key inside a stored profile list text. A list that the
// profile reader refuses is masked member by member wherever a key can
// stand (the apiKey member of an object, position 4 of an array); text
// that is not JSON at all, or is one JSON string, is masked whole.
std::string mask_profile_list_text(const std::string& text) {
  auto profiles = read_api_profile_list_json(text);
  if (profiles.ok()) {
    for (ApiProfile& p : *profiles) p.api_key = mask_api_key(p.api_key);
    return write_api_profile_list_json(*profiles);
  }
  auto read = jsonr::parse_json_text(text, kMaxJsonDepth);
  if (!read.ok()) return mask_api_key(text);
  json parsed = std::move(read).value();
  if (parsed.is_string()) {
    return jsontext::compact(json(mask_api_key(parsed.get<std::string>())));
  }
  auto mask_one = [](json& element) {
    if (element.is_object()) {
      auto it = element.find("apiKey");
      if (it != element.end() && it->is_string()) *it = mask_api_key(it->get<std::string>());
    } else if (element.is_array() && element.size() > 4 && element[4].is_string()) {
      element[4] = mask_api_key(element[4].get<std::string>());
    }
  };
  if (parsed.is_array()) {
    for (json& element : parsed) mask_one(element);
  } else {
    mask_one(parsed);
  }
  return jsontext::compact(parsed);
}

// A whole profile list stored through the generic command gets the checks
// of upsert_api_profile: each profile read, its endpoint checked in
// local-only mode, and a masked key merged with the stored profile's (or
// refused when the profile's base URL changed).
Result<std::string> checked_profile_list(SettingsStore& store, const std::string& text) {
  TAVRIN_ASSIGN_OR_RETURN(auto submitted, read_api_profile_list_json(text));
  for (const ApiProfile& p : submitted) TAVRIN_RETURN_IF_ERROR(check_local_only(store, p.base_url));
  // A stored list that no longer reads can only be replaced as a whole.
  auto stored = store.list_api_profiles();
  std::vector<ApiProfile> merged;
  for (ApiProfile& p : submitted) {
    std::optional<ApiProfile> old;
    if (stored.ok()) old = find_api_profile(*stored, p.id);
    TAVRIN_ASSIGN_OR_RETURN(ApiProfile kept, merge_api_profile_to_store(std::move(p), old));
    merged.push_back(std::move(kept));
  }
  return write_api_profile_list_json(merged);
}

Result<json> get_app_config(CommandContext& ctx, const std::string& key) {
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  TAVRIN_ASSIGN_OR_RETURN(auto value, store->get_setting(key));
  if (!value) return json(nullptr);
  if (key == kApiProfilesKey) return json(mask_profile_list_text(*value));
  if (key == kLegacyApiKeyKey) return json(mask_api_key(*value));
  return json(*value);
}

Status set_app_config(CommandContext& ctx, const std::string& key, std::string value) {
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  if (key == kLegacyBaseUrlKey) TAVRIN_RETURN_IF_ERROR(check_local_only(*store, value));
  if (key == kApiProfilesKey) {
    TAVRIN_ASSIGN_OR_RETURN(value, checked_profile_list(*store, value));
  }
  return store->set_setting(key, value);
}

Result<json> list_api_profiles(CommandContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  TAVRIN_ASSIGN_OR_RETURN(auto profiles, store->list_api_profiles());
  TAVRIN_ASSIGN_OR_RETURN(auto active, store->get_active_profile_id());
  json out = json::array();
  for (const ApiProfile& p : profiles) out.push_back(api_profile_view(p, active && active->id == p.id));
  return out;
}

Result<json> handle_upsert_api_profile(CommandContext& ctx, const json& args) {
  const json* raw = args::find(args, "profile");
  if (raw == nullptr) return Status::invalid_argument("Missing arg: profile");
  TAVRIN_ASSIGN_OR_RETURN(ApiProfile profile, parse_api_profile_value(*raw));
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  TAVRIN_RETURN_IF_ERROR(check_local_only(*store, profile.base_url));
  TAVRIN_ASSIGN_OR_RETURN(auto stored, store->list_api_profiles());
  std::optional<ApiProfile> old = find_api_profile(stored, profile.id);
  TAVRIN_ASSIGN_OR_RETURN(ApiProfile merged, merge_api_profile_to_store(std::move(profile), old));
  return commands::reply(store->upsert_api_profile(merged));
}

Result<json> get_ai_behavior_settings(CommandContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  TAVRIN_ASSIGN_OR_RETURN(auto settings, store->get_ai_behavior_settings());
  return serialize_ai_behavior_settings(settings);
}

Result<json> handle_set_ai_behavior_settings(CommandContext& ctx, const json& args) {
  const json* raw = args::find(args, "settings");
  if (raw == nullptr) return Status::invalid_argument("Missing arg: settings");
  TAVRIN_ASSIGN_OR_RETURN(auto settings, parse_ai_behavior_settings_value(*raw));
  TAVRIN_RETURN_IF_ERROR(validate_ai_behavior_settings(settings));
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  return commands::reply(store->set_ai_behavior_settings(settings));
}

// A change of one stored profile, named by its id.
template <auto Change>
Status change_profile(CommandContext& ctx, const std::string& id) {
  TAVRIN_ASSIGN_OR_RETURN(SettingsStore * store, store_of(ctx));
  return (store->*Change)(id);
}

constexpr commands::LockMode kOwnStorage = commands::LockMode::kNone;

// For the reference: what a profile and the behaviour settings hold.
constexpr jsonr::ArgNote kProfileNotes[] = {
    {.key = "profile", .doc = &api_profile_doc},
    {.key = "profile.apiKey", .text = "a masked key sent with another `baseUrl` than the stored one is refused"},
};
constexpr jsonr::ArgNote kBehaviorNotes[] = {{.key = "settings", .doc = &ai_behavior_settings_doc}};

constexpr ops::OperationEntry kSettingsOperations[] = {
    ops::call_with<&get_app_config, "key">({
        .name = "get_app_config",
        .summary = "The stored text of a setting key (keys masked), or null.",
        .read_only = true,
        .lock = kOwnStorage,
    }),
    ops::call_with<&set_app_config, "key", "value">({
        .name = "set_app_config",
        .summary = "Store a setting key's text value.",
        .lock = kOwnStorage,
    }),
    ops::call_with<&list_api_profiles>({
        .name = "list_api_profiles",
        .summary = "API profiles with masked keys and the active flag.",
        .read_only = true,
        .lock = kOwnStorage,
    }),
    ops::call_with<&change_profile<&SettingsStore::delete_api_profile>, "id">({
        .name = "delete_api_profile",
        .summary = "Delete an API profile, keeping the active profile valid.",
        .lock = kOwnStorage,
    }),
    ops::call_with<&change_profile<&SettingsStore::set_active_api_profile>, "id">({
        .name = "set_active_api_profile",
        .summary = "Make a profile id the active one.",
        .lock = kOwnStorage,
    }),
    ops::call_with<[](CommandContext&, const std::string& url) { return validate_local_only_url(url); }, "url">({
        .name = "check_loopback_url",
        .summary = "Succeed when a URL resolves to loopback addresses only.",
        .read_only = true,
        .lock = kOwnStorage,
    }),
    ops::call_with<&get_ai_behavior_settings>({
        .name = "get_ai_behavior_settings",
        .summary = "The AI behaviour settings, or the defaults.",
        .read_only = true,
        .lock = kOwnStorage,
    }),
    ops::call_with<[](CommandContext&) { return serialize_ai_behavior_settings(AiBehaviorSettings{}); }>({
        .name = "get_default_ai_behavior_settings",
        .summary = "The default AI behaviour settings.",
        .read_only = true,
        .lock = kOwnStorage,
    }),
};

}  // namespace

void register_commands(CommandRegistry& r) {
  auto add = [&r](std::string name, std::string summary, commands::ArgList args, commands::Handler h,
                  std::span<const jsonr::ArgNote> notes) {
    r.add({.name = std::move(name),
           .summary = std::move(summary),
           .args = std::move(args),
           .handler = std::move(h),
           .lock = commands::LockMode::kNone,
           .notes = notes});
  };
  commands::add_operations(r, kSettingsOperations);
  add("upsert_api_profile", "Add or replace an API profile; a masked key keeps the stored one.", {"profile:object"},
      handle_upsert_api_profile, kProfileNotes);
  add("set_ai_behavior_settings", "Validate and store the AI behaviour settings.", {"settings:object"},
      handle_set_ai_behavior_settings, kBehaviorNotes);
}

}  // namespace tavrin::config
