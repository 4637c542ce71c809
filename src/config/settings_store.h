// The settings interface: text keys to text values, and the typed
// operations (API profiles, the active profile, local-only mode, AI
// behaviour settings) built on its three key-value operations.
//
// One store is built at start-up by load_local_config and shared by every
// connection thread and background task for the life of the process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "config/ai_behavior.h"
#include "config/api_profile.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::config {

// Registers the settings, API profile and AI behaviour commands; they run
// without the connection lock, since the store keeps its own storage.
void register_commands(commands::CommandRegistry& r);

// Keys the system itself reads; every other key is stored and returned as is.
inline constexpr std::string_view kApiProfilesKey = "api_profiles";
inline constexpr std::string_view kActiveProfileIdKey = "active_profile_id";
inline constexpr std::string_view kLocalOnlyKey = "local_only";
inline constexpr std::string_view kAiBehaviorSettingsKey = "ai_behavior_settings";
inline constexpr std::string_view kConnectionDiagnosisProfileIdKey = "connection_diagnosis_profile_id";
// The single endpoint of older configurations, read only by the migration.
inline constexpr std::string_view kLegacyBaseUrlKey = "base_url";
inline constexpr std::string_view kLegacyApiKeyKey = "api_key";
inline constexpr std::string_view kLegacyModelKey = "model";

// Thread safe: every method may be called from any thread at any time. The
// methods are synchronous; each returns once its file and database work is
// done. Errors carry the text the client sees.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The value of `key`, or none when it is stored nowhere (not an error).
  virtual Result<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual Status set_setting(std::string_view key, std::string_view value) = 0;
  virtual Status delete_setting(std::string_view key) = 0;

  // The stored profile list in stored order; empty when none is stored. An
  // unreadable list fails with the JSON reader's text.
  Result<std::vector<ApiProfile>> list_api_profiles();
  // The record (not only the id) of the first stored profile whose id equals
  // the stored active id; none when no id is stored or none matches.
  Result<std::optional<ApiProfile>> get_active_profile_id();
  // Replaces the first profile with the same id in place, or appends. The
  // profile is stored unchanged (callers merge masked keys first); the active
  // profile is not touched.
  Status upsert_api_profile(ApiProfile profile);
  // Removes every profile with `id`; when it was active, the first remaining
  // profile becomes active, or the active id is removed when none remains.
  Status delete_api_profile(std::string_view id);
  // Stores any id, also one no profile has.
  Status set_active_api_profile(std::string_view id);
  // True only when "local_only" is exactly "true".
  Result<bool> get_local_only();
  // The stored record; the defaults when none or an unreadable one is stored.
  Result<AiBehaviorSettings> get_ai_behavior_settings();
  // Stores the record unchanged (callers validate first).
  Status set_ai_behavior_settings(const AiBehaviorSettings& settings);

 private:
  // Serialises the read-change-write of the profile list and active id, so
  // two concurrent profile changes cannot overwrite one another.
  std::mutex profiles_mu_;
};

// Builds the process's store from `data_dir`/config.json and the
// app_settings table of `data_dir`/tavrin.db (which it never creates).
// First removes the temporary files of config.json that saves cut off by a
// kill left (".config.tmpXXXXXX", a minute old or more). Fails only when
// the data directory cannot be created.
Result<std::shared_ptr<SettingsStore>> load_local_config(const std::filesystem::path& data_dir);

}  // namespace tavrin::config
