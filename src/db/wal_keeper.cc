// Group commit and the checkpoint thread of the shared connection's log.
#include "db/wal_keeper.h"

#include <utility>

#include <sqlite3.h>

namespace tavrin::db {

namespace {

// A log this long (in frames; about 16 MiB of 4 KiB pages) is emptied and
// restarted at the next checkpoint even if that must wait for readers.
constexpr int kRestartLogFrames = 4096;
// How long that checkpoint waits for the readers in flight (writers wait
// with it); a busy answer leaves the restart to the next checkpoint.
constexpr int kRestartWaitMs = 250;

// The log's file object of `db`. In WAL mode SQLite answers the log for
// the journal once a read has opened it; a connection keeps it open until
// it closes. A file object without methods is one never opened.
Result<sqlite3_file*> open_log_file(Database& db) {
  Stmt mode = db.prepare_uncached("PRAGMA journal_mode");
  TAVRIN_RETURN_IF_ERROR(mode.step_row());
  if (mode.text(0) != "wal") return Status::database("the database is not in WAL mode");
  // Any read opens the log.
  Stmt read = db.prepare_uncached("SELECT count(*) FROM sqlite_schema");
  TAVRIN_RETURN_IF_ERROR(read.step_row());
  sqlite3_file* log = nullptr;
  sqlite3_file* main_file = nullptr;
  int rc = sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK) rc = sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &main_file);
  if (rc != SQLITE_OK) return db.error_from(rc);
  if (log == nullptr || log->pMethods == nullptr || log == main_file) {
    return Status::database("the write-ahead log is not open");
  }
  return log;
}

}  // namespace

Result<std::unique_ptr<WalKeeper>> WalKeeper::open(const std::filesystem::path& file) {
  const ConnectionOptions options{.create = false};
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<Database> flusher, Database::open(file, options));
  TAVRIN_ASSIGN_OR_RETURN(sqlite3_file * log, open_log_file(*flusher));
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<Database> checkpointer, Database::open(file, options));
  // fsync of any descriptor of the log flushes the file, whoever wrote it.
  Flush flush = [log]() -> Status {
    const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) return Status::database(sqlite3_errstr(rc));
    return Status();
  };
  return std::unique_ptr<WalKeeper>(new WalKeeper(std::move(flush), std::move(flusher), std::move(checkpointer)));
}

Result<std::unique_ptr<Database>> open_group_commit_connection(const std::filesystem::path& file) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<Database> db, Database::open(file));
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<WalKeeper> keeper, WalKeeper::open(file));
  TAVRIN_RETURN_IF_ERROR(db->install_commit_observer(std::move(keeper)));
  return db;
}

WalKeeper* wal_keeper_of(Database& db) {
  return dynamic_cast<WalKeeper*>(db.commit_observer());
}

WalKeeper::WalKeeper(Flush flush) : flush_(std::move(flush)) {}

WalKeeper::WalKeeper(Flush flush, std::unique_ptr<Database> flusher, std::unique_ptr<Database> checkpointer)
    : flush_(std::move(flush)), flusher_(std::move(flusher)), checkpointer_(std::move(checkpointer)) {
  thread_ = std::thread([this] { run_checkpoints(); });
}

WalKeeper::~WalKeeper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wanted_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t WalKeeper::appended() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++appended_;
}

Status WalKeeper::wait_durable(uint64_t seq) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  struct Leave {
    uint64_t& n;
    ~Leave() { --n; }  // runs with mu_ held: every return below holds the lock
  } leave{waiting_};
  while (true) {
    if (!failure_.ok()) return failure_;
    if (durable_ >= seq) return Status();
    if (!flushing_) break;
    flushed_.wait(lock);
  }
  // This caller flushes for every commit appended so far, its own among them.
  flushing_ = true;
  const uint64_t covers = appended_;
  Flush flush = flush_;
  lock.unlock();
  Status st = flush();
  lock.lock();
  flushing_ = false;
  ++flushes_;
  if (st.ok()) {
    durable_ = covers;
  } else if (failure_.ok()) {
    failure_ = st;
  }
  flushed_.notify_all();
  return st;
}

void WalKeeper::checkpoint_soon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (checkpoint_wanted_) return;
    checkpoint_wanted_ = true;
  }
  wanted_.notify_one();
}

uint64_t WalKeeper::flush_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_;
}

uint64_t WalKeeper::waiting_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

uint64_t WalKeeper::checkpoint_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return checkpoints_;
}

uint64_t WalKeeper::restart_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return restarts_;
}

void WalKeeper::replace_flush(Flush flush) {
  std::lock_guard<std::mutex> lock(mu_);
  flush_ = std::move(flush);
}

void WalKeeper::run_checkpoints() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wanted_.wait(lock, [&] { return checkpoint_wanted_ || stopping_; });
    if (stopping_) return;
    checkpoint_wanted_ = false;
    lock.unlock();
    // Passive first: it copies what no reader still needs and never waits,
    // so a busy answer only means the next request will try again.
    sqlite3* db = checkpointer_->raw();
    int log_frames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    // The log only restarts from its start once every frame is copied and
    // no reader still reads from it; under steady writes beside readers
    // that moment may never come by itself, and the file would grow without
    // bound. So a long log is emptied and restarted: that checkpoint holds
    // off writers while it waits, briefly, for the readers in flight (each
    // holds its snapshot for one command only). The next commit then writes
    // from the log's start, over space the file already has (a flush that
    // need not grow the file is cheaper), and cuts the file back to the
    // journal size limit.
    if (rc == SQLITE_OK && log_frames >= kRestartLogFrames) {
      sqlite3_busy_timeout(db, kRestartWaitMs);
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      sqlite3_busy_timeout(db, kConnectionBusyTimeoutMs);
      lock.lock();
      ++restarts_;
      lock.unlock();
    }
    lock.lock();
    ++checkpoints_;
  }
}

}  // namespace tavrin::db
