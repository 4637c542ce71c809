// Transaction and savepoint guard.
#include "db/transaction.h"

#include <cassert>

#include "db/database.h"

namespace tavrin::db {

// `mode` matters only at top level; a nested guard runs under the outer transaction's mode.
Result<Transaction> Transaction::begin(Database& db, TxnMode mode, std::string_view name) {
  if (db.autocommit()) {
    Status st = db.exec(mode == TxnMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!st.ok()) return st;
    return Transaction(&db, "");
  }
  std::string sp(name.empty() ? "txn" : name);
  // Names may repeat: SQLite resolves one to the innermost savepoint, so nested guards must finish
  // inner first.
  Status st = db.exec("SAVEPOINT \"" + sp + "\"");
  if (!st.ok()) return st;
  return Transaction(&db, sp);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_), savepoint_(std::move(other.savepoint_)) {
  // Disarms the source, whose destructor would otherwise roll back the moved transaction.
  other.db_ = nullptr;
}

Transaction::~Transaction() {
  rollback();
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  Database* db = db_;
  // Cleared first, so a later call or the destructor does nothing.
  db_ = nullptr;
  if (savepoint_.empty()) {
    // SQLite ends the transaction itself on some errors, leaving nothing to roll back.
    if (!db->autocommit()) (void)db->exec("ROLLBACK");
  } else {
    // ROLLBACK TO keeps the savepoint open; RELEASE then removes it.
    (void)db->exec("ROLLBACK TO \"" + savepoint_ + "\"");
    (void)db->exec("RELEASE \"" + savepoint_ + "\"");
  }
}

Status Transaction::commit() {
  if (db_ == nullptr) return Status::internal("transaction already finished");
  Status st = savepoint_.empty() ? db_->exec("COMMIT") : db_->exec("RELEASE \"" + savepoint_ + "\"");
  if (!st.ok()) {
    rollback();
    return st;
  }
  db_ = nullptr;
  return Status();
}

Status Transaction::commit_or_keep() {
  if (db_ == nullptr || !savepoint_.empty()) return commit();
  Status st = db_->exec("COMMIT");
  // Autocommit back on means the transaction is gone despite the error; otherwise the guard stays
  // armed.
  if (st.ok() || db_->autocommit()) db_ = nullptr;
  return st;
}

}  // namespace tavrin::db
