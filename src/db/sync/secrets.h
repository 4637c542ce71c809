// API keys never travel: the two app_settings rows that hold them ("api_key"
// and the profile list "api_profiles") leave this database with every key
// as the empty text, and an incoming row keeps the keys held here: an empty
// "api_key" keeps the local value, and a profile whose key is empty takes
// the local key of the profile with the same id, only when both name the
// same baseUrl (a key is never handed to another endpoint).
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

// The local values of the two rows, read before they are overwritten.
struct LocalSecrets {
  std::optional<std::string> api_key;
  std::optional<std::string> api_profiles;
};

Result<LocalSecrets> read_local_secrets(Database& db);

// True for an app_settings payload that names one of the two rows.
bool holds_secrets(std::string_view table, const json& payload);
// True for the one table whose rows may hold keys: no payload of another
// table ever holds_secrets.
bool table_holds_secrets(std::string_view table);
// The payload of an app_settings row as it may leave: keys emptied. A
// profile list that is not JSON leaves as the empty text.
void blank_secrets(json& payload);
// The payload of an incoming app_settings row with the local keys kept.
void keep_local_secrets(json& payload, const LocalSecrets& local);

// SQL for an app_settings value as the change log may hold it, given the
// SQL of the row's key and value: what blank_secrets leaves of the two
// rows' values (NULL stays NULL), any other value as it is. The capture
// triggers log through it, so no key ever enters sync_changes.
std::string blanked_settings_value_sql(std::string_view key, std::string_view value);

}  // namespace tavrin::db::sync
