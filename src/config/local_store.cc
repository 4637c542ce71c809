// config.json, the app_settings table and the store that keeps them in step.
#include "config/local_store.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "platform/files.h"

namespace tavrin::config {

namespace {

// Deeper nesting cannot be an object of strings; the parser stops there.
constexpr size_t kMaxConfigDepth = 128;

void warn(const std::string& line) {
  log::line(line);
}

// How config.json is replaced; its temporary files are ".config.tmp" and six
// letters or digits.
platform::ReplaceOptions config_replace_options() {
  return platform::ReplaceOptions{.temp_prefix = ".config.tmp", .what = "config file"};
}

constexpr std::string_view kCountAppSettingsTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='app_settings'";

// Reads a text column; values that are not UTF-8 text fail like a wrong type.
Status read_text_column(db::Stmt& stmt, int i, std::string& out) {
  TAVRIN_RETURN_IF_ERROR(stmt.read(i, out));
  if (!is_valid_utf8(out)) return Status::database("Invalid UTF-8 sequence in column " + std::to_string(i));
  return Status();
}

constexpr std::string_view kSelectSetting = "SELECT value FROM app_settings WHERE key=?1";

// The table's value for `key`; any failure counts as no value.
std::optional<std::string> read_table_value(db::Database& conn, std::string_view key) {
  db::Stmt stmt = conn.statement(kSelectSetting);
  stmt.bind(1, key);
  auto row = stmt.step();
  if (!row.ok() || !*row) return std::nullopt;
  std::string value;
  if (!read_text_column(stmt, 0, value).ok()) return std::nullopt;
  return value;
}

constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

Status write_table_value(db::Database& conn, std::string_view key, std::string_view value) {
  return db::run(conn, kUpsertSetting, key, value);
}

constexpr std::string_view kDeleteSetting = "DELETE FROM app_settings WHERE key=?1";

Status delete_table_value(db::Database& conn, std::string_view key) {
  return db::run(conn, kDeleteSetting, key);
}

constexpr std::string_view kSeedSetting = "INSERT OR IGNORE INTO app_settings(key, value) VALUES(?1, ?2)";

Status seed_table(db::Database& conn, const SettingsMap& values) {
  for (const auto& [key, value] : values) {
    TAVRIN_RETURN_IF_ERROR(db::run(conn, kSeedSetting, key, value));
  }
  return Status();
}

constexpr std::string_view kSelectAllSettings = "SELECT key, value FROM app_settings";

Status load_table(db::Database& conn, SettingsMap& values) {
  db::Stmt stmt = conn.statement(kSelectAllSettings);
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) return row.status();
    if (!*row) return Status();
    std::string key, value;
    TAVRIN_RETURN_IF_ERROR(read_text_column(stmt, 0, key));
    TAVRIN_RETURN_IF_ERROR(read_text_column(stmt, 1, value));
    values.insert_or_assign(std::move(key), std::move(value));
  }
}

// Builds the one profile of an older single-endpoint configuration, when
// there is no profile list yet and one of the old keys holds something.
void migrate_single_endpoint(const std::filesystem::path& config_path, SettingsMap& values) {
  if (values.contains(kApiProfilesKey)) return;
  auto old = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  ApiProfile p;
  p.base_url = old(kLegacyBaseUrlKey);
  p.api_key = old(kLegacyApiKeyKey);
  p.model = old(kLegacyModelKey);
  if (p.base_url.empty() && p.api_key.empty() && p.model.empty()) return;
  p.id = new_uuid_v4();
  p.name = "Default";
  p.created_at = now_rfc3339();
  values.insert_or_assign(std::string(kApiProfilesKey), write_api_profile_list_json({p}));
  values.insert_or_assign(std::string(kActiveProfileIdKey), p.id);
  // A failed save is not reported: the migrated pairs live in the working
  // copy and reach the file with the next change.
  (void)save_config_file_atomically(config_path, values);
}

}  // namespace

ConfigFileContent parse_config_text(std::string_view text) {
  ConfigFileContent out;
  if (!is_valid_utf8(text)) {
    out.kind = ConfigFileContent::Kind::kUnreadable;
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  // The JSON library skips a byte-order mark on its own; the file format
  // does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return out;
  auto parsed = jsonr::parse_json_text(text, kMaxConfigDepth);
  if (!parsed.ok() || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_string()) return out;
    out.values.insert_or_assign(it.key(), it.value().get<std::string>());
  }
  out.kind = ConfigFileContent::Kind::kValid;
  return out;
}

Result<std::string> write_config_text(const SettingsMap& values) {
  try {
    json object = json::object();
    for (const auto& [key, value] : values) object[key] = value;
    return object.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Status::internal(std::string("Failed to serialize config: ") + e.what());
  }
}

Status save_config_file_atomically(const std::filesystem::path& config_path, const SettingsMap& values) {
  if (config_path.parent_path().empty()) return Status::internal("Config path has no parent directory");
  TAVRIN_ASSIGN_OR_RETURN(std::string text, write_config_text(values));
  return platform::replace_file_atomically(config_path, text, config_replace_options());
}

Result<std::unique_ptr<db::Database>> open_app_settings_connection(const std::filesystem::path& path) {
  // Only SQLite may look at the file while the server's shared connection
  // is live: closing a descriptor of our own would drop every lock this
  // process holds on it, and another process could then delete the
  // write-ahead log under that connection. Opening without `create` leaves
  // a missing, empty or foreign file exactly as it is.
  auto conn = db::Database::open(path, db::ConnectionOptions{.create = false});
  if (!conn.ok()) {
    if (conn.status().is_not_found()) return std::unique_ptr<db::Database>();
    return conn.status();
  }
  db::Stmt stmt = (*conn)->statement(kCountAppSettingsTable);
  auto row = stmt.step();
  int64_t count = 0;
  if (!row.ok() || !*row || !stmt.read(0, count).ok() || count == 0) return std::unique_ptr<db::Database>();
  return std::move(*conn);
}

Status init_app_settings(const std::filesystem::path& db_path, SettingsMap& values) {
  TAVRIN_ASSIGN_OR_RETURN(auto conn, open_app_settings_connection(db_path));
  if (!conn) return Status();
  TAVRIN_RETURN_IF_ERROR(seed_table(*conn, values));
  return load_table(*conn, values);
}

Result<std::shared_ptr<LocalSettingsStore>> load_local_config_file(const std::filesystem::path& config_path) {
  std::filesystem::path dir = config_path.parent_path();
  if (!dir.empty()) {
    Status made = platform::create_private_dirs(dir);
    if (!made.ok()) return Status::internal("Failed to create config directory: " + made.message());
  }

  SettingsMap values;
  std::error_code ec;
  if (std::filesystem::exists(config_path, ec)) {
    auto text = platform::read_whole_file(config_path);
    if (!text.ok()) {
      warn("Warning: Failed to read config file " + config_path.string() + ": " + text.status().message());
    } else {
      ConfigFileContent content = parse_config_text(*text);
      switch (content.kind) {
        case ConfigFileContent::Kind::kValid: values = std::move(content.values); break;
        case ConfigFileContent::Kind::kUnreadable:
          warn("Warning: Failed to read config file " + config_path.string() + ": " + content.error);
          break;
        case ConfigFileContent::Kind::kInvalid:
          // The file stays as it is; only the next change of a setting
          // replaces it.
          warn("Warning: Config file " + config_path.string() + " is invalid JSON, resetting.");
          break;
      }
    }
  }

  migrate_single_endpoint(config_path, values);

  std::optional<std::filesystem::path> db_path;
  if (!dir.empty()) {
    db_path = dir / "tavrin.db";
    Status st = init_app_settings(*db_path, values);
    if (!st.ok()) warn("Warning: Failed to load synced config from " + db_path->string() + ": " + st.message());
  }
  return std::make_shared<LocalSettingsStore>(config_path, std::move(db_path), std::move(values));
}

Result<std::shared_ptr<SettingsStore>> load_local_config(const std::filesystem::path& data_dir) {
  const std::filesystem::path config_path = data_dir / "config.json";
  // Left by a save that a kill cut off.
  (void)platform::remove_stale_replacement_files(config_path, config_replace_options(),
                                                 platform::kStaleTemporaryFileAge);
  TAVRIN_ASSIGN_OR_RETURN(auto store, load_local_config_file(config_path));
  return std::shared_ptr<SettingsStore>(std::move(store));
}

LocalSettingsStore::LocalSettingsStore(std::filesystem::path config_path, std::optional<std::filesystem::path> db_path,
                                       SettingsMap values)
    : config_path_(std::move(config_path)), db_path_(std::move(db_path)), values_(std::move(values)) {}

LocalSettingsStore::~LocalSettingsStore() = default;

SettingsMap LocalSettingsStore::working_copy() const {
  std::shared_lock lock(mu_);
  return values_;
}

Result<db::Database*> LocalSettingsStore::table_connection() {
  if (conn_ && !conn_->faulted()) return conn_.get();
  conn_.reset();
  TAVRIN_ASSIGN_OR_RETURN(conn_, open_app_settings_connection(*db_path_));
  return conn_.get();
}

Result<std::optional<std::string>> LocalSettingsStore::get_setting(std::string_view key) {
  if (db_path_) {
    // The table read and the refresh of the working copy happen under the
    // exclusive lock, so a concurrent set_setting can never be overtaken by
    // an older value read before it.
    std::unique_lock lock(mu_);
    TAVRIN_ASSIGN_OR_RETURN(db::Database * conn, table_connection());
    if (conn != nullptr) {
      std::optional<std::string> value = read_table_value(*conn, key);
      if (value) {
        values_.insert_or_assign(std::string(key), *value);
        return value;
      }
    }
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status LocalSettingsStore::set_setting(std::string_view key, std::string_view value) {
  std::unique_lock lock(mu_);
  values_.insert_or_assign(std::string(key), std::string(value));
  TAVRIN_RETURN_IF_ERROR(save_config_file_atomically(config_path_, values_));
  if (!db_path_) return Status();
  TAVRIN_ASSIGN_OR_RETURN(db::Database * conn, table_connection());
  if (conn == nullptr) return Status();
  return write_table_value(*conn, key, value);
}

Status LocalSettingsStore::delete_setting(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = values_.find(key);
  if (it != values_.end()) {
    values_.erase(it);
    TAVRIN_RETURN_IF_ERROR(save_config_file_atomically(config_path_, values_));
  }
  if (!db_path_) return Status();
  TAVRIN_ASSIGN_OR_RETURN(db::Database * conn, table_connection());
  if (conn == nullptr) return Status();
  return delete_table_value(*conn, key);
}

}  // namespace tavrin::config
