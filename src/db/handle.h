// DatabaseHandle: the data directory, the query-result cache, the one
// shared (writing) connection behind its lock and the pool of read
// connections, created once at start-up (db/schema/open.h) and shared by
// every connection thread for the life of the process.
//
// The writer after a failing disk. The shared connection notes its I/O
// failures (db/database.h); whoever takes the lock to write restores it
// first (restore_writer), so the first write once the disk is back
// succeeds. A restore empties the write-ahead log into the database file
// with a checkpoint that syncs both files and starts the log afresh: it
// proves the disk takes writes and syncs again, and, where a flush of the
// log failed (the kernel may then have dropped pages of the log it could
// not write, and a later flush would not bring them back), it writes every
// commit of the log again, into the database file, and leaves no new
// commit behind a log whose earlier frames are in doubt. A keeper whose
// flush failed stays failed (db/wal_keeper.h), so it is replaced by a new
// one, opened as at start-up; the connection itself stays, with its
// statements, and so do references to it. Commits a failed flush could
// not vouch for were answered with its error; they stay in the file.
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
        readers_(db_path_, read_connections) {
    conn_->watch_disk_failures();
  }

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

  // Brings the writing connection back after an I/O failure, as the note
  // at the top says; does nothing while none is noted. Fails with the
  // failure first noted while a flush of the log has failed and the disk
  // still fails (or the log is still in use): a commit now could not be
  // made durable, so a command that writes is refused before it runs.
  // After a failure of statements alone it succeeds whether or not the
  // disk is back: SQLite's connection tries each write anew. Lets `held`
  // go and takes it again once, when it replaced the keeper (whose
  // threads take the lock before they stop). Requires: `held` holds the
  // connection lock, and the connection is idle in autocommit mode.
  Status restore_writer(std::unique_lock<std::mutex>& held);
  // The same for a caller without the lock, which it takes only while a
  // failure is noted.
  Status restore_writer();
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
