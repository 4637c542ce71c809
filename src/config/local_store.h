// The settings store kept in three places: a working copy in memory,
// config.json in the data directory (rewritten whole and atomically after
// every change, mode 0600) and the app_settings table of tavrin.db beside
// it, which wins whenever it holds a key.
//
// The table is reached through one connection of the store's own, opened
// when first needed and kept open: an agent chat reads several settings
// before its first model request, and opening a connection costs the
// parse of the whole schema at its first statement. While there is no
// table to reach (no file, an empty or foreign file) every access looks
// again, so a table that appears later is used. The server's shared
// connection and its lock are never used.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/status.h"
#include "config/settings_store.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::config {

using SettingsMap = std::map<std::string, std::string, std::less<>>;

class LocalSettingsStore final : public SettingsStore {
 public:
  LocalSettingsStore(std::filesystem::path config_path, std::optional<std::filesystem::path> db_path,
                     SettingsMap values);
  ~LocalSettingsStore() override;

  // Table first (its value also refreshes the working copy), then the
  // working copy. An existing database file that cannot be opened fails.
  Result<std::optional<std::string>> get_setting(std::string_view key) override;
  // Working copy, then config.json, then the table. A failed file save
  // returns its text and leaves the table alone; the working copy keeps the
  // new value either way.
  Status set_setting(std::string_view key, std::string_view value) override;
  // As set_setting; config.json is rewritten only when the key was held.
  Status delete_setting(std::string_view key) override;

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::optional<std::filesystem::path>& db_path() const { return db_path_; }
  SettingsMap working_copy() const;

 private:
  // The kept connection, opened again when it is missing or faulted; null
  // while the file or its table is missing. Requires: mu_ held exclusively.
  Result<db::Database*> table_connection();

  const std::filesystem::path config_path_;
  const std::optional<std::filesystem::path> db_path_;
  // Guards values_ and conn_. Writers hold it exclusively across the file
  // save and the table write, so config.json is never written by two
  // threads at once; every use of conn_ holds it exclusively, so the
  // connection serves one thread at a time.
  mutable std::shared_mutex mu_;
  SettingsMap values_;
  std::unique_ptr<db::Database> conn_;
};

// The start-up routine over an explicit config path: creates the
// folder (0700), reads config.json (warning on standard error when it
// cannot be read or is not an object of strings, and then starting empty
// without touching the file), migrates the older single-endpoint keys into
// one profile, and merges the app_settings table of tavrin.db beside it.
Result<std::shared_ptr<LocalSettingsStore>> load_local_config_file(const std::filesystem::path& config_path);

// How config.json read: valid (an object whose values are all strings),
// invalid (anything else), or unreadable (bytes that are not UTF-8).
struct ConfigFileContent {
  enum class Kind { kValid, kInvalid, kUnreadable };
  Kind kind = Kind::kInvalid;
  SettingsMap values;
  std::string error;  // for kUnreadable
};
// Lenient reading: any member order and white space (space, tab, LF, CR);
// a key given twice keeps its last value; a leading byte-order mark, text
// after the object or a non-string value makes the whole file invalid.
ConfigFileContent parse_config_text(std::string_view text);
// Pretty form, two-space indentation, UTF-8 as is, no final line break;
// "{}" for an empty copy.
Result<std::string> write_config_text(const SettingsMap& values);

// Writes `values` to a new temporary file beside `config_path` (".config.tmp"
// and six random letters or digits, created exclusively with mode 0600),
// flushes it and renames it over config.json, so there is never a moment
// without config.json and the old content is never partly overwritten.
Status save_config_file_atomically(const std::filesystem::path& config_path, const SettingsMap& values);

// A connection to the app_settings table of `path`, or none when the file
// does not exist, is empty, is not an SQLite database, or has no
// app_settings table. The file is only ever opened through SQLite and never
// created. An existing file that cannot be opened fails.
Result<std::unique_ptr<db::Database>> open_app_settings_connection(const std::filesystem::path& path);

// Seeds the table with the working copy's keys (existing rows win), then
// loads every row into the working copy.
Status init_app_settings(const std::filesystem::path& db_path, SettingsMap& values);

}  // namespace tavrin::config
