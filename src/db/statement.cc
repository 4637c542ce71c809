// Stmt, a prepared statement a connection lends: binding, stepping, and
// column reads checked against the column's storage class.
#include "db/database.h"

#include <utility>

#include <sqlite3.h>

#include "common/json_text.h"

namespace tavrin::db {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

int step_statement(sqlite3_stmt* stmt) {
  // Only a run that has not begun: a schema found out of date stops it
  // before its first instruction that reads or writes.
  const bool fresh = sqlite3_stmt_busy(stmt) == 0;
  int rc = sqlite3_step(stmt);
  for (int retry = 0; fresh && is_stale_schema(rc) && retry < kStaleSchemaRetries; ++retry) {
    sqlite3_reset(stmt);  // the bindings stay
    rc = sqlite3_step(stmt);
  }
  return rc;
}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), cached_(o.cached_), bind_rc_(o.bind_rc_), error_(std::exchange(o.error_, Status())) {
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    bind_rc_ = o.bind_rc_;
    error_ = std::exchange(o.error_, Status());
    o.db_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  release();
}

void Stmt::release() {
  if (stmt_ == nullptr) return;
  if (cached_ && db_ != nullptr) {
    db_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
    // A statement still running when finalized commits here.
    if (db_ != nullptr) (void)db_->settle_commits();
  }
  stmt_ = nullptr;
  db_ = nullptr;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, const std::vector<std::string>& list) {
  std::string text;
  text.reserve(list.size() * 39 + 2);
  jsontext::append(text, list);
  return bind(i, std::string_view(text));
}

Stmt& Stmt::bind(int i, int64_t v) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_blob(int i, const void* data, size_t size) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_blob64(stmt_, i, size == 0 ? "" : data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (stmt_ == nullptr) {
    return error_.ok() ? Status::database("statement is not prepared") : error_;
  }
  if (bind_rc_ != 0) return Status::database(sqlite3_errstr(bind_rc_));
  int rc = step_statement(stmt_);
  if (db_ != nullptr) {
    Status settled = db_->settle_commits();
    if (!settled.ok()) return settled;
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->failure(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

void Stmt::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = 0;
  if (db_ != nullptr) (void)db_->settle_commits();
}

Status Stmt::run() {
  while (true) {
    auto r = step();
    if (!r.ok()) return r.status();
    if (!*r) return Status();
  }
}

Status Stmt::step_row() {
  auto r = step();
  if (!r.ok()) return r.status();
  if (!*r) return no_rows();
  return Status();
}

Result<std::vector<std::string>> Stmt::read_text_column() {
  std::vector<std::string> out;
  TAVRIN_RETURN_IF_ERROR(for_each_row([&]() -> Status {
    std::string v;
    TAVRIN_RETURN_IF_ERROR(read(0, v));
    out.push_back(std::move(v));
    return Status();
  }));
  return out;
}

int Stmt::column_count() const {
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}
bool Stmt::is_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}
int Stmt::column_type(int i) const {
  return sqlite3_column_type(stmt_, i);
}

std::string Stmt::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

std::string Stmt::text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

int64_t Stmt::int64(int i) const {
  return sqlite3_column_int64(stmt_, i);
}
double Stmt::real(int i) const {
  return sqlite3_column_double(stmt_, i);
}

std::optional<std::string> Stmt::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

std::string Stmt::blob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

Status Stmt::type_error(int i) const {
  return Status::database(std::string("Invalid column type ") + storage_class_name(column_type(i)) +
                          " at index: " + std::to_string(i) + ", name: " + column_name(i));
}

namespace {

bool holds_text(int type) {
  return type == SQLITE_TEXT || type == SQLITE_BLOB;
}

// The storage class of column `i`, and in `text` its bytes when it is a text
// or a blob (empty when SQLite has none to give). The column's value is
// taken once and its type, text and size read from it, rather than through
// three column calls that each find the column again: every connection is
// opened NOMUTEX (multi-thread mode), where SQLite makes no difference
// between the unprotected value this gives and a protected one. Inline: it
// runs for every text column of every row read.
inline int column_text_bytes(sqlite3_stmt* stmt, int i, std::string_view& text) {
  sqlite3_value* v = sqlite3_column_value(stmt, i);
  const int type = sqlite3_value_type(v);
  if (!holds_text(type)) return type;
  const unsigned char* p = sqlite3_value_text(v);
  text = p == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
  return type;
}

}  // namespace

Status Stmt::read(int i, std::string& out) const {
  std::string_view v;
  TAVRIN_RETURN_IF_ERROR(read(i, v));
  // Assigned in place: a record read row after row into the same members
  // reuses their storage instead of allocating every text again.
  out.assign(v);
  return Status();
}

Status Stmt::read(int i, std::string_view& out) const {
  if (!holds_text(column_text_bytes(stmt_, i, out))) return type_error(i);
  return Status();
}

Status Stmt::read(int i, std::optional<std::string_view>& out) const {
  std::string_view v;
  const int type = column_text_bytes(stmt_, i, v);
  if (type == SQLITE_NULL) {
    out.reset();
  } else if (!holds_text(type)) {
    return type_error(i);
  } else {
    out = v;
  }
  return Status();
}

Status Stmt::read(int i, int64_t& out) const {
  if (column_type(i) != SQLITE_INTEGER) return type_error(i);
  out = int64(i);
  return Status();
}

Status Stmt::read(int i, int32_t& out) const {
  if (column_type(i) != SQLITE_INTEGER) return type_error(i);
  int64_t v = int64(i);
  if (v < INT32_MIN || v > INT32_MAX) {
    return Status::database("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  }
  out = static_cast<int32_t>(v);
  return Status();
}

Status Stmt::read(int i, uint32_t& out) const {
  if (column_type(i) != SQLITE_INTEGER) return type_error(i);
  int64_t v = int64(i);
  if (v < 0 || v > UINT32_MAX) {
    return Status::database("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  }
  out = static_cast<uint32_t>(v);
  return Status();
}

Status Stmt::read(int i, double& out) const {
  int t = column_type(i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(i);
  out = real(i);
  return Status();
}

Status Stmt::read(int i, bool& out) const {
  if (column_type(i) != SQLITE_INTEGER) return type_error(i);
  out = int64(i) != 0;
  return Status();
}

}  // namespace tavrin::db
