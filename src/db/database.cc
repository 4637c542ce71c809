// The SQLite connection wrapper: opening, the statement cache, checked
// column reads and the count of commits.
#include "db/database.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sqlite3.h>

#include "common/json_text.h"
#include "db/regexp.h"
#include "platform/files.h"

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

// Never destroyed and constant-initialised: commits may be counted until
// the process ends.
constinit std::atomic<uint64_t> g_commits{0};
constinit std::atomic<uint64_t> g_statistics{0};

// Sampled: a few hundred rows per index, so a refresh costs milliseconds at
// any table size.
constexpr std::string_view kRefreshStatistics = "PRAGMA analysis_limit = 400; ANALYZE; PRAGMA analysis_limit = 0;";

// The write-ahead-log hook replaces SQLite's automatic checkpoint, so it
// checkpoints as that would: passively, once the log holds this many pages.
constexpr int kAutoCheckpointPages = 1000;
// And, whatever the hook saw, a checkpoint is asked for every this many
// commits of a connection with a commit observer.
constexpr uint64_t kCheckpointNudgeCommits = 64;

constexpr std::string_view kDataVersion = "PRAGMA data_version";

// SQLite's memory statistics take one process-wide mutex on every
// allocation and free; with the read connections allocating side by side
// it became the point where they and the writer queued (the writer holds
// the connection lock meanwhile). Nothing reads those statistics, so they
// are turned off, once, before the first connection starts SQLite up. A
// process that started SQLite earlier keeps them: the call then only fails.
void turn_off_memory_statistics() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

uint64_t statistics_generation() {
  return g_statistics.load(std::memory_order_acquire);
}

uint64_t commit_generation() {
  return g_commits.load(std::memory_order_acquire);
}

// ---- Stmt ----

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
  int rc = sqlite3_step(stmt_);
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

// ---- Database ----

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
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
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
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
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
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  Status settled = settle_commits();
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return failure(rc, msg);
  }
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

Status Database::refresh_statistics_if_grown() {
  const int64_t changed = total_changes() - statistics_changes_;
  if (changed < statistics_step_ || !autocommit()) return Status();
  TAVRIN_RETURN_IF_ERROR(exec(kRefreshStatistics));
  statistics_changes_ = total_changes();
  statistics_step_ *= 2;
  statistics_generation_ = g_statistics.fetch_add(1, std::memory_order_acq_rel) + 1;
  return Status();
}

bool Database::statistics_outdated() const {
  return statistics_generation_ != statistics_generation();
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
  return sqlite_failure(rc, std::move(message));
}

int Database::on_commit(void* self) {
  ++static_cast<Database*>(self)->commits_;
  // Counted before the commit lands, and again once it is visible (settle):
  // a reader that read the generation between the two then keys what it
  // read on a generation that has moved on.
  g_commits.fetch_add(1, std::memory_order_acq_rel);
  return 0;  // 0: the commit goes ahead
}

int Database::on_visible_commit(void* self, sqlite3* db, const char* schema, int pages) {
  // Visible now; settle counts it too, for the commits this hook misses.
  g_commits.fetch_add(1, std::memory_order_acq_rel);
  Database& conn = *static_cast<Database*>(self);
  CommitObserver* observer = conn.observer_.get();
  if (observer == nullptr) {
    if (pages >= kAutoCheckpointPages)
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  // The checkpoint runs on the observer's thread, not under this commit's
  // connection lock.
  if (pages >= kAutoCheckpointPages) observer->checkpoint_soon();
  return SQLITE_OK;
}

Status Database::settle() {
  settled_ = commits_;
  g_commits.fetch_add(1, std::memory_order_acq_rel);
  if (observer_ == nullptr) return Status();
  // The log's size reaches the write-ahead-log hook only from steps that
  // finish; commits made in resets alone would never ask for a checkpoint.
  if (commits_ % kCheckpointNudgeCommits == 0) observer_->checkpoint_soon();
  if (deferring_) return Status();
  // Taken after the call that committed returned: every frame of the
  // commit is in the log by now.
  return observer_->wait_durable(observer_->appended());
}

uint64_t Database::end_deferred_durability() {
  deferring_ = false;
  if (commits_ != settled_) {
    settled_ = commits_;  // a commit made through the raw handle
    g_commits.fetch_add(1, std::memory_order_acq_rel);
  }
  if (observer_ == nullptr || commits_ == deferred_from_) return 0;
  return observer_->appended();
}

Status Database::install_commit_observer(std::unique_ptr<CommitObserver> observer) {
  assert(observer_ == nullptr && observer != nullptr);
  // Durability comes from the observer's flushes instead of each commit's.
  TAVRIN_RETURN_IF_ERROR(exec("PRAGMA synchronous=NORMAL;"));
  observer_ = std::move(observer);
  return Status();
}

std::optional<uint64_t> Database::cache_generation() {
  uint64_t generation = 0;
  if (pinned_generation_) {
    generation = *pinned_generation_;
  } else if (autocommit()) {
    generation = commit_generation();
  } else {
    return std::nullopt;
  }
  Stmt stmt = statement(kDataVersion);
  auto row = stmt.step();
  if (!row.ok() || !*row) return std::nullopt;
  const int64_t version = stmt.int64(0);
  if (seen_data_version_ != version) {
    // Another connection committed since this one last looked (or it never
    // looked). A commit of this process is counted already, but one made
    // outside it is counted by nobody, and the two look alike from here: so
    // every change counts once more, which only expires cached answers a
    // little early. Counted only while no commit moved the generation since
    // it was read, so that what this connection reads is current under the
    // new one; otherwise it answers none and counts at its next look.
    if (!g_commits.compare_exchange_strong(generation, generation + 1, std::memory_order_acq_rel)) {
      seen_data_version_.reset();
      return std::nullopt;
    }
    ++generation;
    if (pinned_generation_) pinned_generation_ = generation;
  }
  seen_data_version_ = version;
  return generation;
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
  turn_off_memory_statistics();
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
  sqlite3_busy_timeout(raw, kConnectionBusyTimeoutMs);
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
