// DatabaseHandle: the data directory, the query-result cache, the one
// shared (writing) connection behind its lock and the pool of read
// connections, created once at start-up (db/schema/open.h) and shared by
// every connection thread for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "db/database.h"
#include "db/query_cache.h"
#include "db/read_pool.h"

namespace tavrin::db {

class DatabaseHandle {
 public:
  // `read_connections` 0: no read connections, every command takes the
  // connection lock.
  DatabaseHandle(std::filesystem::path data_dir, std::filesystem::path db_path, std::unique_ptr<Database> conn,
                 size_t read_connections = default_read_pool_size())
      : data_dir_(std::move(data_dir)),
        db_path_(std::move(db_path)),
        conn_(std::move(conn)),
        readers_(db_path_, read_connections) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // The folder of static web files, when the server has one; set once at
  // start-up, before any command runs.
  const std::optional<std::filesystem::path>& web_dir() const { return web_dir_; }
  void set_web_dir(std::optional<std::filesystem::path> dir) { web_dir_ = std::move(dir); }

  // The connection lock. Requires: the caller holds it while using connection().
  std::mutex& connection_mutex() { return conn_mu_; }
  // The connection lock, counted while waited for: a long writer that lets
  // it go between steps (yield_connection) lets those waiting in first.
  std::unique_lock<std::mutex> lock_connection() {
    waiting_.fetch_add(1);
    std::unique_lock<std::mutex> lock(conn_mu_);
    waiting_.fetch_sub(1);
    return lock;
  }
  // Lets the held lock go and takes it again after those waiting in
  // lock_connection when it was let go have had their turn.
  void yield_connection(std::unique_lock<std::mutex>& held);
  Database& connection() { return *conn_; }
  // Connections for commands that only read; used without the lock.
  ReadPool& readers() { return readers_; }

  std::mutex& cache_mutex() { return cache_mu_; }
  db::QueryResultCache& cache() { return cache_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path db_path_;
  std::optional<std::filesystem::path> web_dir_;
  std::mutex conn_mu_;
  std::atomic<int> waiting_{0};
  std::unique_ptr<Database> conn_;
  ReadPool readers_;
  std::mutex cache_mu_;
  db::QueryResultCache cache_{50};
};

inline void DatabaseHandle::yield_connection(std::unique_lock<std::mutex>& held) {
  const bool waited = waiting_.load() > 0;
  held.unlock();
  // A waiter counts itself off once it holds the lock; the bound keeps a
  // steady stream of new ones from holding the writer off for long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (waited && waiting_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  held.lock();
}

}  // namespace tavrin::db
