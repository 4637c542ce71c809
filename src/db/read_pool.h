// The read connections: commands that only read run on one of these, beside
// the one writing connection and without its lock. In WAL mode each read
// transaction sees a snapshot of the last commit, so a command lent a
// connection sees one committed state from its first statement to its
// last, whatever is committed meanwhile.
//
// Connections are opened when first needed, up to the pool's size, by the
// one opening function (Database::open), query-only: a statement that
// would write fails. Each is lent to one command at a time. A connection
// that faulted (Database::faulted), could not end its read transaction or
// plans with outdated statistics (Database::statistics_outdated) is closed
// instead of lent again; its place opens a new one when needed.
//
// Waiting commands are served first come, first served: a connection given
// back goes straight to the longest waiter, never to a command that arrives
// meanwhile, so under load no read waits behind an unbounded run of later
// ones.
//
// Thread safety: acquire() may be called from any thread; a Lease and its
// connection belong to the thread that holds it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/status.h"

namespace tavrin::db {

class Database;

// As many as the machine has cores, at least 2.
size_t default_read_pool_size();

class ReadPool {
 public:
  // Opens nothing yet. A size of 0 makes a pool that lends nothing.
  ReadPool(std::filesystem::path file, size_t size);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A connection lent for one command, inside a read transaction of its
  // own whose cache generation was pinned before its snapshot began
  // (Database::cache_generation). Leaving scope ends the transaction and
  // gives the connection back. Move-only; safe when moved from.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Database& db() { return *conn_; }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, std::unique_ptr<Database> conn);
    ReadPool* pool_;
    std::unique_ptr<Database> conn_;
  };

  // Waits while every connection is lent. Fails with the opening error
  // when a new connection cannot be opened, or with SQLite's when the read
  // transaction cannot begin. Requires: size() > 0.
  Result<Lease> acquire();

  size_t size() const { return size_; }
  // Connections open now, lent or idle.
  size_t open_count();
  // Commands waiting for a connection now.
  size_t waiting_count();

 private:
  // A command waiting in line. It is handed either a connection or, when
  // one was closed, the place to open a new one.
  struct Waiter {
    std::condition_variable served_cv;
    bool served = false;
    std::unique_ptr<Database> conn;  // null: open one in the place given
  };

  void give_back(std::unique_ptr<Database> conn);
  void forget_one();

  const std::filesystem::path file_;
  const size_t size_;
  std::mutex mu_;
  std::deque<Waiter*> waiters_;                  // oldest first
  std::vector<std::unique_ptr<Database>> idle_;  // the most recently used last; empty while any wait
  size_t open_ = 0;                              // idle, lent, or being opened
  bool open_failure_reported_ = false;
};

}  // namespace tavrin::db
