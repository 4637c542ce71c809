// One SQLite connection with its statement cache, the Stmt that lends cached
// statements, the single function that opens every connection, and the
// process-wide count of commits those connections made.
//
// Durability of the shared writing connection (group commit). A commit is
// counted by SQLite's commit hook, which runs for every transaction that
// wrote, however it ends: a statement stepped to the end, one stepped once
// and reset (an `INSERT ... RETURNING` read as one row commits inside
// sqlite3_reset), a statement finalized, COMMIT, or the release of the
// outermost savepoint. The write-ahead-log hook is no measure of this: it
// runs only from a step that returns SQLITE_DONE, so a commit made inside
// a reset goes unseen by it. The rule: a command answers only when its
// connection's commit count is unchanged since the command began, or once
// a flush has covered a sequence number taken after the command's last
// statement returned (every frame it wrote was written by then, on this
// thread). Outside a command (deferred durability off), every call that
// can end a transaction (step, reset, finalize, exec) waits the same way
// before it returns.
//
// A connection whose commits are made durable in groups (the shared one)
// has a CommitObserver installed by whoever opens it: this layer declares
// the interface, the keeper above it (db/wal_keeper.h) implements it.
//
// I/O failures of the file. SQLite's connection comes back by itself once
// the disk does: a statement that fails with an I/O error leaves it in an
// error state only until its transaction ends. A commit observer whose
// flush failed does not (a failed flush is final for it, see
// db/wal_keeper.h), and nothing else would tell the operator. So the
// shared connection watches its failures (watch_disk_failures): it notes
// the first I/O failure of a statement or a flush, writes it to standard
// error with the file it concerns, and keeps it until the connection lock's
// holder restores the writer (DatabaseHandle::restore_writer), which says
// on standard error that writes succeed again.
//
// Thread safety: a Database is not thread safe; the shared one is used only
// under DatabaseHandle's connection lock, a read connection by one command
// at a time (db/read_pool.h), background work opens its own. What is said
// thread safe below may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/row.h"
#include "common/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::db {

// Every connection's busy time-out.
inline constexpr int kConnectionBusyTimeoutMs = 5000;
// What a writing connection cuts its write-ahead log back to once the log
// restarts.
inline constexpr int64_t kJournalSizeLimitBytes = int64_t{16} << 20;

// The text SQLite's wrapper gives for a single-row read that found nothing.
inline constexpr std::string_view kNoRows = "Query returned no rows";
inline Status no_rows() {
  return Status::not_found(std::string(kNoRows));
}

class Database;

// Out-of-date schemas. SQLite re-prepares a statement whose schema changed
// (another connection's DDL), but a re-prepare can itself fail with
// SQLITE_SCHEMA: when the statement's triggers write to a full-text table,
// the module reconnects in the middle of that re-prepare and reads its own
// tables with statements that find the connection's schema out of date
// again (this happens once another connection has changed the schema twice,
// the writer having loaded it in between without touching that table).
// SQLite reports "no such table: ..." then, and has cleared the schema, so
// the same statement prepares on the next try. Such a failure ran nothing:
// every prepare and every run that has not begun is tried again, up to
// kStaleSchemaRetries times, before a failure is reported.
inline constexpr int kStaleSchemaRetries = 2;
bool is_stale_schema(int rc);
// sqlite3_prepare_v3 with those retries.
int prepare_statement(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** out, const char** tail);
// sqlite3_step with those retries, for a run that has not begun.
int step_statement(sqlite3_stmt* stmt);

// Makes SQLite's process-wide settings (database.cc says which), once;
// later calls do nothing. They take effect only before SQLite starts up:
// Database::open calls it first, and so must anything else that would
// start SQLite earlier.
void configure_sqlite();

// How many times a connection of this process has refreshed the planner's
// statistics (Database::refresh_statistics_if_grown). Other connections keep
// the statistics they loaded when they read the schema, so one opened
// before the latest refresh plans with older ones. Thread safe.
uint64_t statistics_generation();

// How many commits the connections of this process have made so far: every
// connection opened by Database::open counts its commits here, once the
// commit is visible to other connections. It only grows, so something read
// while it had one value is stale once it has moved (the query-result cache
// keys its entries on it). Thread safe.
uint64_t commit_generation();

// A prepared statement lent from the connection's cache (or owned, when the
// same SQL is already in use further up the stack). Leaving scope resets it
// and clears its bindings. Move-only; safe when moved from.
class Stmt final : public RowReader {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding; indexes start at 1. Errors are sticky and reported by step().
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, uint32_t v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind_blob(int i, const void* data, size_t size);
  // A list as one JSON array of strings, for `json_each(?i)`: no list ever
  // meets the SQL parameter limit.
  Stmt& bind(int i, const std::vector<std::string>& list);
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    return bind(i, nullptr);
  }

  // Rewinds the statement and clears its bindings, for binding it again
  // (one statement run once per element of a list).
  void reset();

  // Steps once: true when a row is available, false when done. A statement
  // stopped by interrupt() or a progress handler fails with the interrupted
  // code, any other failure with the database code and SQLite's text.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();
  // Steps once and requires a row: "Query returned no rows" otherwise.
  Status step_row();
  // Steps to the end, calling `on_row()` (returning Status) for each row;
  // stops at the first failure.
  template <typename F>
  Status for_each_row(F&& on_row) {
    while (true) {
      auto row = step();
      if (!row.ok()) return row.status();
      if (!*row) return Status();
      TAVRIN_RETURN_IF_ERROR(on_row());
    }
  }
  // Column 0 of every row, as text.
  Result<std::vector<std::string>> read_text_column();

  // Raw column access of the current row (no type checks).
  int column_count() const;
  bool is_null(int i) const override;
  int column_type(int i) const;
  std::string column_name(int i) const;
  std::string text(int i) const;
  int64_t int64(int i) const;
  double real(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::string blob(int i) const;

  // Checked reads: a column whose storage class does not fit fails with
  // "Invalid column type <Type> at index: <i>, name: <column>"; integers
  // outside the target type with "Integer <v> out of range at index <i>".
  Status read(int i, std::string& out) const override;
  Status read(int i, int64_t& out) const override;
  Status read(int i, int32_t& out) const override;
  Status read(int i, uint32_t& out) const override;
  Status read(int i, double& out) const override;
  Status read(int i, bool& out) const override;
  // The same checks and errors as read(i, std::string&), but the text stays
  // in the statement, valid until the next step or reset: for texts that
  // are only copied on into a reply. NULL gives none for the optional form.
  Status read(int i, std::string_view& out) const;
  Status read(int i, std::optional<std::string_view>& out) const;
  template <typename T>
  Status read(int i, std::optional<T>& out) const {
    if (is_null(i)) {
      out.reset();
      return Status();
    }
    if (!out) out.emplace();
    return read(i, *out);
  }
  // Reads columns 0..n-1 into the given outputs, in order.
  template <typename... Ts>
  Status read_row(Ts&... outs) const {
    int i = 0;
    Status failed;
    // The first failure is kept; successes are not assigned, since a row
    // of many columns is read for every row of a large reply.
    auto one = [&](auto& out) {
      Status st = read(i++, out);
      if (st.ok()) return true;
      failed = std::move(st);
      return false;
    };
    (one(outs) && ...);
    return failed;
  }

  sqlite3_stmt* raw() const { return stmt_; }
  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Stmt(Database* db, sqlite3_stmt* s, bool cached) : db_(db), stmt_(s), cached_(cached) {}
  Status type_error(int i) const;
  void release();

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  int bind_rc_ = 0;    // first failing bind result, reported by step()
  Status error_;       // prepare error of an invalid statement
};

// Makes the commits of a connection that does not sync each one durable,
// in groups, and checkpoints its log off the committing thread. Every
// member may be called from any thread.
class CommitObserver {
 public:
  virtual ~CommitObserver() = default;
  // Records a commit whose frames are all in the log; returns its sequence
  // number (from 1 up).
  virtual uint64_t appended() = 0;
  // Returns once a flush that began after commit `seq` was appended has
  // succeeded; fails with the first failed flush's error, from then on.
  virtual Status wait_durable(uint64_t seq) = 0;
  // The log has grown: asks for a checkpoint, run elsewhere soon.
  virtual void checkpoint_soon() = 0;
  // Asks for the planner's statistics to be refreshed soon, elsewhere and
  // a table at a time (Database::refresh_statistics_of); false when this
  // observer does not, and the caller refreshes them itself.
  virtual bool refresh_statistics_soon() { return false; }
};

struct ConnectionOptions {
  bool create = true;  // create the file (0600) when missing; without it a missing, empty or
                       // non-database file fails as not found and is never written
  bool read_only = false;
  bool allow_uri = false;   // URI file names only when a caller asks
  bool query_only = false;  // PRAGMA query_only: any statement that would write fails
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Lends the cached statement for `sql`, preparing it on first use.
  // A statement that fails to prepare yields an invalid Stmt; its step()
  // reports the prepare error.
  Stmt statement(std::string_view sql);
  // Prepares `sql` for this use only (dynamic SQL built from constants).
  Stmt prepare_uncached(std::string_view sql);
  // Lends a statement kept among the kRecentStatements texts most recently
  // lent this way, preparing it when it is not among them; past the bound
  // the least recently used one not lent out is finalized. For SQL built per
  // request (query plans): its texts repeat, but are too many to keep all.
  Stmt recent_statement(std::string_view sql);
  static constexpr size_t kRecentStatements = 32;
  // Runs a batch of statements without results.
  Status exec(std::string_view sql);
  // Resets every statement of the connection still in the middle of a run,
  // whoever holds it: a statement stepped and never reset keeps a read
  // transaction open, which keeps the write-ahead log from restarting.
  // Returns how many were.
  int reset_running_statements();

  // Planner statistics taken while the tables were small lead the planner
  // astray once they have grown (a scan where an index probe belongs, whose
  // cost grows with the table). Runs a sampled ANALYZE once the rows this
  // connection changed since its last refresh (or since it opened) reach a
  // threshold that doubles with every refresh, from kStatisticsFirstChanges:
  // loading n rows costs about log2(n) refreshes. A commit observer that
  // takes the refresh (CommitObserver::refresh_statistics_soon) runs it
  // later, a table at a time, so no command waits for the whole of it;
  // otherwise it runs here. Requires: the connection is idle (no statement
  // running) and in autocommit mode; otherwise, and below the threshold, it
  // does nothing.
  Status refresh_statistics_if_grown();
  static constexpr int64_t kStatisticsFirstChanges = 4096;
  // The tables a refresh made of steps samples: every table of the
  // catalogue (db/table_classes.h) but SQLite's own and the full-text
  // index's, which SQLite reads by key only (their statistics change no
  // plan) and whose sampling reads the whole index. The index's work lists
  // are sampled: always found empty, they are told as the floor, not as
  // the million rows SQLite takes for a table never sampled, which set
  // against a sampled blocks table made a join of one step's rows scan
  // every block.
  static std::vector<std::string_view> statistics_tables();
  // One step: samples `table` (one of statistics_tables()) and its indexes,
  // as refresh_statistics_if_grown() samples them all.
  Status refresh_statistics_of(std::string_view table);
  // Ends a refresh made of steps: connections that loaded their
  // statistics before it are outdated from now on.
  void statistics_refreshed();
  // Whether a refresh by any connection came after this one loaded its
  // statistics.
  bool statistics_outdated() const;

  bool autocommit() const;
  int64_t total_changes() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  void interrupt();
  // The connection's last error as a Status with SQLite's own message.
  Status last_error() const;
  Status error_from(int rc) const;
  // Whether a failure since opening showed the connection or its file
  // unfit for further use (corruption, I/O error, out of memory, misuse);
  // such a connection is closed rather than lent again.
  bool faulted() const { return faulted_; }

  // The commit generation under which what this connection reads now is
  // committed and current, for the query-result cache: the one pinned for
  // the read transaction it is in (pin_generation), else, in autocommit
  // mode, the present one. None inside a transaction of its own (what it
  // reads may never be committed) or when PRAGMA data_version cannot be
  // read. A commit made outside this process, seen as a change of
  // PRAGMA data_version that no commit of the process explains, advances
  // the generation.
  std::optional<uint64_t> cache_generation();
  // Requires: `generation` was read (commit_generation) before the read
  // transaction the connection is about to begin took its snapshot.
  void pin_generation(std::optional<uint64_t> generation) { pinned_generation_ = generation; }

  // With a commit observer: between begin_deferred_durability() and
  // end_deferred_durability() a commit returns as soon as it is in the log,
  // and the caller waits for it afterwards, without the connection lock:
  // `wait_durable(end_deferred_durability())` before it answers. Outside
  // that span the call that committed (a step, a reset, a statement given
  // back, exec) waits before it returns; a step or an
  // exec then fails with the flush's error when the flush fails (the
  // commit stays); a reset cannot report it, but a failed flush is final,
  // so every later wait fails.
  // Without one both are no-ops and the wait is never needed.
  void begin_deferred_durability() {
    deferring_ = observer_ != nullptr;
    deferred_from_ = commits_;
  }
  // A sequence number taken now, after every commit of the span, when the
  // span committed anything; 0 when it committed nothing.
  uint64_t end_deferred_durability();
  // The observer's wait_durable(seq), marked as a long wait
  // (platform/long_wait.h): a thread that runs a command gives its place
  // to another while the disk flushes. Requires: an observer is installed.
  Status wait_durable(uint64_t seq);
  // The same on `observer`, which took commit `seq`: for a wait past the
  // connection lock, during which a restore may install another observer.
  // Thread safe.
  Status wait_durable(CommitObserver& observer, uint64_t seq);
  // The observer installed now, kept alive for such a wait.
  std::shared_ptr<CommitObserver> shared_commit_observer() const { return observer_; }
  // Installs `observer` in place of the present one and returns that one,
  // which the caller lets go only without the connection lock: a keeper's
  // threads take that lock before they stop. Requires: an observer is
  // installed, and the connection is idle and in autocommit mode.
  std::shared_ptr<CommitObserver> replace_commit_observer(std::unique_ptr<CommitObserver> observer);
  // Hands the durability of this connection's commits to `observer`:
  // from now on a commit returns once it is in the log (synchronous=NORMAL)
  // and is made durable by the observer's flushes, and the observer runs the
  // log's checkpoints. Requires: none is installed yet, and the connection
  // is idle and not yet shared (the one opening it installs it).
  Status install_commit_observer(std::unique_ptr<CommitObserver> observer);
  // Null when none is installed. Lives as long as the connection, or
  // until a restore replaces it.
  CommitObserver* commit_observer() { return observer_.get(); }
  // How many write transactions this connection has committed (the commit
  // hook's count; a transaction whose commit then failed counts too, which
  // only costs a wait).
  uint64_t commit_count() const { return commits_; }

  // I/O failures (see the note at the top). From now on they are noted
  // and the first of each spell is written to standard error. Requires:
  // the connection is not yet shared.
  void watch_disk_failures() { watched_ = true; }
  // A failure was noted since the last disk_restored(). Thread safe.
  bool disk_failing() const { return disk_failing_.load(std::memory_order_acquire); }
  struct DiskFailure {
    Status status;              // the first failure, as it was answered
    bool flush_failed = false;  // a flush of the log failed: the observer's failure is final
  };
  // The failure noted, if any. Thread safe.
  std::optional<DiskFailure> disk_failure() const;
  // The file takes writes again: forgets the failure and says so on
  // standard error, unless a flush failed and `observer_replaced` is false
  // (the observer installed cannot vouch for a commit any more). Returns
  // whether it forgot it. Requires: the connection lock.
  bool disk_restored(bool observer_replaced);

  sqlite3* raw() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // What a layer above keeps for this connection from one operation to the
  // next (the sync store's schema reads), under a name of its own: null
  // until that layer stores something. Lives as long as the connection.
  std::shared_ptr<void>& kept_state(std::string_view name);

  // How long a statement that finds the file locked by another connection
  // waits for it before failing busy (0: it fails at once). The wait polls
  // finely, so it ends within a fraction of a millisecond of the lock's
  // release, where SQLite's own handler sleeps in steps that grow to 100 ms.
  void set_busy_timeout(int timeout_ms);

  // The one function that opens a connection to a database file: extended
  // result codes, busy time-out 5000 ms, WAL, foreign keys, recursive
  // triggers off, variable limit 32766, the regexp SQL function, and the
  // hooks that count its commits (commit_generation; they stand in for
  // SQLite's automatic checkpoint, so nothing may set wal_autocheckpoint).
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                const ConnectionOptions& options = {});

 private:
  friend class Stmt;
  Database(sqlite3* db, std::filesystem::path path);
  void give_back(sqlite3_stmt* s);
  // Turns a failure code into its Status, noting the faults that make the
  // connection unfit for reuse.
  Status failure(int rc, std::string message);
  // The commit hook: counts the commit, before it lands.
  static int on_commit(void* self);
  // The write-ahead-log hook: checkpoints once the log is long, or with a
  // commit observer asks it for one.
  static int on_visible_commit(void* self, sqlite3* db, const char* schema, int pages);
  // The busy handler: true while the wait that began at its first call
  // (count 0) is shorter than the time-out.
  static int on_busy(void* self, int count);
  // After a call into SQLite that may have committed: once per new commit
  // the process's generation moves on (the commit is visible now), and
  // outside a deferred span the commit is made durable before the call
  // returns. Fails with the flush's error.
  Status settle_commits() { return commits_ == settled_ ? Status() : settle(); }
  Status settle();

  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Looked up by the caller's view of the text: no copy of it per statement.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;
  std::unordered_map<sqlite3_stmt*, CacheEntry*> by_stmt_;
  // The texts recent_statement keeps in cache_, least recently used first.
  std::list<std::string> recent_;
  std::unordered_map<std::string_view, std::list<std::string>::iterator> recent_index_;
  bool faulted_ = false;
  std::unordered_map<std::string, std::shared_ptr<void>, TextHash, std::equal_to<>> kept_;
  std::optional<uint64_t> pinned_generation_;
  // PRAGMA data_version at the last cache_generation().
  std::optional<int64_t> seen_data_version_;
  // Notes an I/O failure of a watched connection: of a statement (with
  // the system's error text `detail`, "" when none), or of a flush by
  // `flushed_by`, noted only while that one is installed. The first of a
  // spell goes to standard error.
  void note_disk_failure(const Status& status, const CommitObserver* flushed_by, std::string_view detail);

  // Destroyed before this connection closes (a keeper joins its thread and
  // closes its own connections), unless a waiter past the lock still holds
  // it. Replaced only under the connection lock and disk_mu_.
  std::shared_ptr<CommitObserver> observer_;
  bool watched_ = false;
  std::atomic<bool> disk_failing_{false};
  mutable std::mutex disk_mu_;
  DiskFailure disk_failure_;  // guarded by disk_mu_; meaningful while disk_failing_
  bool deferring_ = false;
  uint64_t commits_ = 0;        // the commit hook's count
  uint64_t settled_ = 0;        // commits_ at the last settle
  uint64_t deferred_from_ = 0;  // commits_ when the deferred span began
  int checkpoint_asked_at_ = 0;  // the log's frames when a commit last asked for a checkpoint
  int64_t statistics_changes_ = 0;  // total_changes() at the last refresh
  int64_t statistics_step_ = kStatisticsFirstChanges;
  uint64_t statistics_generation_ = 0;  // statistics_generation() when loaded
  int busy_timeout_ms_ = kConnectionBusyTimeoutMs;
  std::chrono::steady_clock::time_point busy_since_;  // the first call of the wait under way
};

}  // namespace tavrin::db
