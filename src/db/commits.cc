// The process-wide counts that cached answers key on: commits, counted by
// each connection's hooks (which also ask for checkpoints and wait for a
// commit to be durable), and refreshes of the planner's statistics.
#include "db/database.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <iterator>
#include <utility>

#include <sqlite3.h>

#include "db/planner_statistics.h"
#include "db/table_classes.h"
#include "common/log.h"
#include "platform/long_wait.h"

namespace tavrin::db {

namespace {

// Never destroyed and constant-initialised: commits may be counted until
// the process ends.
constinit std::atomic<uint64_t> g_commits{0};
constinit std::atomic<uint64_t> g_statistics{0};

// The full-text index and the tables it keeps itself: SQLite reads them by
// key only, and sampling one reads it whole (the largest takes most of a
// second, read from disk, at a million blocks). The two work lists beside
// them (named "blocks_fts_..." too) are plain tables, and joined.
constexpr std::string_view kFullTextIndexTables[] = {"blocks_fts", "blocks_fts_config", "blocks_fts_data",
                                                     "blocks_fts_docsize", "blocks_fts_idx"};

// The write-ahead-log hook replaces SQLite's automatic checkpoint, so it
// checkpoints as that would: passively, once the log holds this many pages.
constexpr int kAutoCheckpointPages = 1000;
// And, whatever the hook saw, a checkpoint is asked for every this many
// commits of a connection with a commit observer.
constexpr uint64_t kCheckpointNudgeCommits = 64;

constexpr std::string_view kDataVersion = "PRAGMA data_version";

}  // namespace

uint64_t statistics_generation() {
  return g_statistics.load(std::memory_order_acquire);
}

uint64_t commit_generation() {
  return g_commits.load(std::memory_order_acquire);
}

Status Database::refresh_statistics_if_grown() {
  const int64_t changed = total_changes() - statistics_changes_;
  if (changed < statistics_step_ || !autocommit()) return Status();
  const bool handed_over = observer_ != nullptr && observer_->refresh_statistics_soon();
  if (!handed_over) TAVRIN_RETURN_IF_ERROR(refresh_statistics(*this));
  statistics_changes_ = total_changes();
  statistics_step_ *= 2;
  if (!handed_over) statistics_refreshed();
  return Status();
}

std::vector<std::string_view> Database::statistics_tables() {
  std::vector<std::string_view> out;
  for (const TableClass& row : table_catalogue()) {
    if (row.name.starts_with("sqlite_") ||
        std::find(std::begin(kFullTextIndexTables), std::end(kFullTextIndexTables), row.name) !=
            std::end(kFullTextIndexTables)) {
      continue;
    }
    out.push_back(row.name);
  }
  return out;
}

Status Database::refresh_statistics_of(std::string_view table) {
  // `table` is a name of the catalogue, a plain identifier.
  std::string sql = "PRAGMA analysis_limit = 400; ANALYZE \"";
  sql.append(table).append("\"; PRAGMA analysis_limit = 0;");
  return exec(sql);
}

void Database::statistics_refreshed() {
  statistics_generation_ = g_statistics.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool Database::statistics_outdated() const {
  return statistics_generation_ != statistics_generation();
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
  // connection lock. Under steady writes it rarely empties the log (the
  // next commit lands while it copies), and each one flushes the log
  // before it copies: asked for at every commit past the size, it doubled
  // the flushes the commits themselves need. So it is asked for again only
  // once the log has grown by as much again, or after the log restarted.
  if (pages >= kAutoCheckpointPages &&
      (pages < conn.checkpoint_asked_at_ || pages >= conn.checkpoint_asked_at_ + kAutoCheckpointPages)) {
    conn.checkpoint_asked_at_ = pages;
    observer->checkpoint_soon();
  }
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
  return wait_durable(observer_->appended());
}

Status Database::wait_durable(uint64_t seq) {
  assert(observer_ != nullptr);
  return wait_durable(*observer_, seq);
}

Status Database::wait_durable(CommitObserver& observer, uint64_t seq) {
  Status st;
  {
    platform::LongWait flushing;
    st = observer.wait_durable(seq);
  }
  if (!st.ok()) note_disk_failure(st, &observer, "");
  return st;
}

std::shared_ptr<CommitObserver> Database::replace_commit_observer(std::unique_ptr<CommitObserver> observer) {
  assert(observer_ != nullptr && observer != nullptr);
  std::shared_ptr<CommitObserver> old;
  {
    std::lock_guard<std::mutex> lock(disk_mu_);
    old = std::exchange(observer_, std::shared_ptr<CommitObserver>(std::move(observer)));
  }
  // The new one has been asked for no checkpoint yet.
  checkpoint_asked_at_ = 0;
  return old;
}

void Database::note_disk_failure(const Status& status, const CommitObserver* flushed_by, std::string_view detail) {
  if (!watched_) return;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(disk_mu_);
    // A waiter past the lock may hear of a flush that failed before a
    // restore replaced its observer: that one is gone, and this connection
    // is not failing for it.
    if (flushed_by != nullptr && flushed_by != observer_.get()) return;
    if (flushed_by != nullptr) disk_failure_.flush_failed = true;
    if (disk_failing_.load(std::memory_order_relaxed)) return;
    disk_failure_.status = status;
    disk_failing_.store(true, std::memory_order_release);
    line = "Database writes failing on " + path_.string();
    if (flushed_by != nullptr) line += "-wal (flushing the write-ahead log)";
    line += ": " + status.message();
    if (!detail.empty()) line.append(" (").append(detail).append(")");
  }
  log::line(line);
}

std::optional<Database::DiskFailure> Database::disk_failure() const {
  std::lock_guard<std::mutex> lock(disk_mu_);
  if (!disk_failing_.load(std::memory_order_relaxed)) return std::nullopt;
  return disk_failure_;
}

bool Database::disk_restored(bool observer_replaced) {
  {
    std::lock_guard<std::mutex> lock(disk_mu_);
    if (!disk_failing_.load(std::memory_order_relaxed)) return true;
    // A flush that failed while the writer was being restored.
    if (disk_failure_.flush_failed && !observer_replaced) return false;
    disk_failing_.store(false, std::memory_order_release);
    disk_failure_ = DiskFailure{};
  }
  log::line("Database writes succeed again on " + path_.string());
  return true;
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

}  // namespace tavrin::db
