// The SQLite connection: opening it with its pragmas and hooks, the
// statement cache, and SQLite's failures as statuses.
#include "db/database.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "db/regexp.h"
#include "platform/files.h"

namespace tavrin::db {

namespace {

// A failure SQLite reported as `rc`, with its text. An interrupted statement
// keeps a code of its own, so callers tell a run stopped at its time budget
// from other failures without reading the text.
Status sqlite_failure(int rc, std::string message) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) return Status::interrupted(std::move(message));
  return Status::database(std::move(message));
}

// Failures after which a connection is not lent again: its file or its
// memory is in doubt. Busy, locked, interrupted and SQL errors are not.
bool is_fault(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_MISUSE:
    case SQLITE_INTERNAL:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

// SQLite's I/O errors, but for the one that means memory ran out.
bool is_io_failure(int rc) {
  return (rc & 0xff) == SQLITE_IOERR && rc != SQLITE_IOERR_NOMEM;
}

// Process-wide settings (configure_sqlite()).
//
// SQLite's memory statistics take one process-wide mutex on every
// allocation and free; with the read connections allocating side by side
// it became the point where they and the writer queued (the writer holds
// the connection lock meanwhile). Nothing reads those statistics.
//
// A statement inside a transaction keeps the pages it changes in a
// statement journal, so that it can be undone alone. A block's insert
// changes some 25 pages (the row, its indexes, the full-text index, the
// change records), about 100 KiB, over SQLite's default of 64 KiB held in
// memory: every create then made, wrote and removed a temporary file. Up
// to 128 KiB stays in memory now; a larger statement (a bulk pass) still
// spills. No more: the journal spills in pieces of this size, and SQLite's
// file layer fails a single write over 128 KiB ("database or disk is
// full").
constexpr int kStatementJournalInMemory = 128 << 10;

}  // namespace

void configure_sqlite() {
  // A process that started SQLite before keeps its settings: the calls
  // then only fail.
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
    return true;
  }();
  (void)done;
}

bool is_stale_schema(int rc) {
  return (rc & 0xff) == SQLITE_SCHEMA;
}

int prepare_statement(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** out, const char** tail) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt <= kStaleSchemaRetries; ++attempt) {
    *out = nullptr;
    rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, out, tail);
    if (!is_stale_schema(rc)) return rc;
    if (*out != nullptr) sqlite3_finalize(*out);
  }
  *out = nullptr;
  return rc;
}

Database::Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

Database::~Database() {
  observer_.reset();
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Stmt Database::statement(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (!it->second.in_use) {
      it->second.in_use = true;
      return Stmt(this, it->second.stmt, true);
    }
    return prepare_uncached(sql);  // already lent further up the stack
  }
  sqlite3_stmt* s = nullptr;
  int rc = prepare_statement(db_, sql, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    Stmt bad;
    bad.error_ = failure(rc, sqlite3_errmsg(db_));
    if (s) sqlite3_finalize(s);
    return bad;
  }
  auto [pos, inserted] = cache_.emplace(std::string(sql), CacheEntry{s, true});
  by_stmt_[s] = &pos->second;
  return Stmt(this, s, true);
}

Stmt Database::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = prepare_statement(db_, sql, 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    Stmt bad;
    bad.error_ = failure(rc, sqlite3_errmsg(db_));
    if (s) sqlite3_finalize(s);
    return bad;
  }
  return Stmt(this, s, false);
}

Stmt Database::recent_statement(std::string_view sql) {
  if (auto it = recent_index_.find(sql); it != recent_index_.end()) {
    recent_.splice(recent_.end(), recent_, it->second);
    return statement(sql);
  }
  // A text statement() keeps for good stays out of the bound.
  const bool kept = cache_.find(sql) != cache_.end();
  Stmt stmt = statement(sql);
  if (kept || !stmt.valid()) return stmt;
  recent_.emplace_back(sql);
  recent_index_.emplace(recent_.back(), std::prev(recent_.end()));
  for (auto it = recent_.begin(); recent_.size() > kRecentStatements && it != recent_.end();) {
    auto entry = cache_.find(*it);
    if (entry->second.in_use) {
      ++it;
      continue;
    }
    by_stmt_.erase(entry->second.stmt);
    sqlite3_finalize(entry->second.stmt);
    cache_.erase(entry);
    recent_index_.erase(*it);
    it = recent_.erase(it);
  }
  return stmt;
}

void Database::give_back(sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  auto it = by_stmt_.find(s);
  if (it != by_stmt_.end()) it->second->in_use = false;
  (void)settle_commits();
}

Status Database::exec(std::string_view sql) {
  // One statement at a time, each run to its end and finalized, so that
  // one met with an out-of-date schema is tried again alone: the ones
  // before it have run, and run only once.
  int rc = SQLITE_OK;
  std::string message;
  while (!sql.empty()) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    rc = prepare_statement(db_, sql, 0, &s, &tail);
    if (rc != SQLITE_OK) {
      message = sqlite3_errmsg(db_);
      break;
    }
    const size_t used = static_cast<size_t>(tail - sql.data());
    if (s == nullptr) {
      if (used == 0) break;  // a NUL byte ends the text, as it ends SQLite's reading
      sql.remove_prefix(used);
      continue;  // white space or a comment
    }
    sql.remove_prefix(used);
    rc = step_statement(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) message = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) break;
    rc = SQLITE_OK;
  }
  Status settled = settle_commits();
  if (rc != SQLITE_OK) return failure(rc, message);
  return settled;
}

int Database::reset_running_statements() {
  int reset = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) {
    if (sqlite3_stmt_busy(s) == 0) continue;
    sqlite3_reset(s);
    ++reset;
  }
  if (reset > 0) (void)settle_commits();
  return reset;
}

std::shared_ptr<void>& Database::kept_state(std::string_view name) {
  auto it = kept_.find(name);
  if (it == kept_.end()) it = kept_.emplace(std::string(name), nullptr).first;
  return it->second;
}

bool Database::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}
int64_t Database::total_changes() const {
  return sqlite3_total_changes64(db_);
}
int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}
int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
void Database::interrupt() {
  sqlite3_interrupt(db_);
}
Status Database::last_error() const {
  return sqlite_failure(sqlite3_errcode(db_), sqlite3_errmsg(db_));
}

Status Database::error_from(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return Status();
  return sqlite_failure(rc, sqlite3_errmsg(db_));
}

Status Database::failure(int rc, std::string message) {
  if (is_fault(rc)) faulted_ = true;
  Status st = sqlite_failure(rc, std::move(message));
  if (watched_ && is_io_failure(rc)) {
    const int system_error = sqlite3_system_errno(db_);
    note_disk_failure(st, nullptr, system_error != 0 ? std::system_category().message(system_error) : "");
  }
  return st;
}

namespace {

// Without `create`, a path that holds no database yet is refused before the
// opening pragmas run, since they would turn an empty file into a database.
// Everything is asked of SQLite: a descriptor of our own on the file, once
// closed, would drop every lock the process holds on it.
Status require_existing_database(Database& db) {
  Stmt stmt = db.prepare_uncached("PRAGMA page_count");
  auto row = stmt.step();
  if (!row.ok()) {
    if ((sqlite3_errcode(db.raw()) & 0xff) == SQLITE_NOTADB) return Status::not_found(row.status().message());
    return row.status();
  }
  if (!*row || stmt.int64(0) == 0) return Status::not_found("database file is empty");
  return Status();
}

}  // namespace

// With `create` false, a path holding no database (missing, empty, or not an
// SQLite file) fails as not found and is left as it is; other failures are
// database errors with SQLite's text.
void Database::set_busy_timeout(int timeout_ms) {
  busy_timeout_ms_ = timeout_ms;
  sqlite3_busy_handler(db_, timeout_ms > 0 ? &Database::on_busy : nullptr, this);
}

int Database::on_busy(void* self, int count) {
  // A lock here is held for a commit, a checkpoint or a merge step: most
  // often well under a millisecond, sometimes tens. A wait that sleeps in
  // SQLite's steps (1, 2, 5, ... 100 ms) ends up to one step after the
  // release, and the writer waiting holds the connection lock meanwhile;
  // polling ends it at once, for a few wake-ups of one waiting thread.
  constexpr auto kFinePoll = std::chrono::microseconds(100);
  constexpr auto kFineFor = std::chrono::milliseconds(20);
  constexpr auto kPoll = std::chrono::milliseconds(1);
  Database& db = *static_cast<Database*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) db.busy_since_ = now;
  const auto waited = now - db.busy_since_;
  if (waited >= std::chrono::milliseconds(db.busy_timeout_ms_)) return 0;
  std::this_thread::sleep_for(waited < kFineFor ? kFinePoll : kPoll);
  return 1;
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file, const ConnectionOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.allow_uri) flags |= SQLITE_OPEN_URI;
  // SQLite gives the -wal and -shm files the main file's mode, so creating
  // the main file 0600 before SQLite first opens it keeps all three private
  // (the settings table holds API keys). An existing file is not touched;
  // a failure here is left for SQLite to report in its own words.
  bool names_a_file = !file.empty() && file != ":memory:" && !options.allow_uri;
  if (options.create && !options.read_only && names_a_file) (void)platform::create_private_file(file);
  configure_sqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    bool missing = !options.create && raw != nullptr && sqlite3_system_errno(raw) == ENOENT;
    if (raw) sqlite3_close_v2(raw);
    if (missing) return Status::not_found(msg);
    return Status::database(msg);
  }
  std::unique_ptr<Database> db(new Database(raw, file));
  // Statistics are read with the schema, after this.
  db->statistics_generation_ = statistics_generation();
  sqlite3_extended_result_codes(raw, 1);
  db->set_busy_timeout(kConnectionBusyTimeoutMs);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  if (!options.create) TAVRIN_RETURN_IF_ERROR(require_existing_database(*db));
  TAVRIN_RETURN_IF_ERROR(db->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  TAVRIN_RETURN_IF_ERROR(db->exec("PRAGMA recursive_triggers=OFF;"));
  Status st = db::register_regexp_function(raw);
  if (!st.ok()) return Status::database("Invalid parameter name: " + st.message());
  if (options.query_only) TAVRIN_RETURN_IF_ERROR(db->exec("PRAGMA query_only=ON;"));
  if (!options.read_only && !options.query_only) {
    TAVRIN_RETURN_IF_ERROR(
        db->exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimitBytes) + ";"));
  }
  sqlite3_commit_hook(raw, &Database::on_commit, db.get());
  sqlite3_wal_hook(raw, &on_visible_commit, db.get());
  return db;
}

}  // namespace tavrin::db
