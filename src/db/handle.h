// DatabaseHandle: the data directory, the query-result cache and the one
// shared connection behind its lock, created once at start-up
// (db/schema/open.h) and shared by every connection thread for the life of
// the process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "db/database.h"
#include "db/query_cache.h"

namespace tavrin::db {

class DatabaseHandle {
 public:
  DatabaseHandle(std::filesystem::path data_dir, std::filesystem::path db_path, std::unique_ptr<Database> conn)
      : data_dir_(std::move(data_dir)), db_path_(std::move(db_path)), conn_(std::move(conn)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // The folder of static web files, when the server has one; set once at
  // start-up, before any command runs.
  const std::optional<std::filesystem::path>& web_dir() const { return web_dir_; }
  void set_web_dir(std::optional<std::filesystem::path> dir) { web_dir_ = std::move(dir); }

  // The connection lock. Requires: the caller holds it while using connection().
  std::mutex& connection_mutex() { return conn_mu_; }
  Database& connection() { return *conn_; }
  // Stops the statement running on the shared connection (query watchdog).
  void interrupt() { conn_->interrupt(); }

  std::mutex& cache_mutex() { return cache_mu_; }
  db::QueryResultCache& cache() { return cache_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path db_path_;
  std::optional<std::filesystem::path> web_dir_;
  std::mutex conn_mu_;
  std::unique_ptr<Database> conn_;
  std::mutex cache_mu_;
  db::QueryResultCache cache_{50};
};

}  // namespace tavrin::db
