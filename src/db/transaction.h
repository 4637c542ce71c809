// The one guard for multi-statement changes.
//
// In autocommit mode it begins a transaction (DEFERRED or IMMEDIATE); inside
// an open transaction it opens a named SAVEPOINT instead, so operations
// compose under an outer batch or run. commit() commits or releases; on any
// failure, a failed COMMIT or RELEASE included, it rolls back, so the
// connection is never left inside a transaction it opened.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {

class Database;

enum class TxnMode { kDeferred, kImmediate };

class [[nodiscard]] Transaction {
 public:
  // `name` names the savepoint when nested; it must be a plain identifier
  // from our own code (it is spliced into SQL).
  static Result<Transaction> begin(Database& db, TxnMode mode, std::string_view name = "txn");

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();  // rolls back unless commit() succeeded

  Status commit();
  // Like commit(), but a COMMIT that SQLite refuses while keeping the
  // transaction open (a deferred foreign key still broken) leaves it open,
  // so the caller can look at what it holds before it is rolled back.
  Status commit_or_keep();
  // Explicit rollback; also what the destructor does.
  void rollback();

  bool nested() const { return !savepoint_.empty(); }

 private:
  Transaction(Database* db, std::string savepoint) : db_(db), savepoint_(std::move(savepoint)) {}
  Database* db_ = nullptr;  // null once finished or moved from
  std::string savepoint_;   // empty for a top-level transaction
};

}  // namespace tavrin::db
