// Restoring the writing connection after its disk failed.
#include "db/handle.h"

#include <sqlite3.h>

#include "db/wal_keeper.h"

namespace tavrin::db {

namespace {

// How long the checkpoint of a restore waits for readers of older
// snapshots and for another checkpoint under way. Both take milliseconds;
// past this the restore fails and the next writer tries it again.
constexpr int kRestoreBusyMs = 200;
constexpr auto kRestoreWait = std::chrono::milliseconds(1000);
constexpr auto kRestoreRetry = std::chrono::milliseconds(1);

// Whether the full-text index leaves its merges to a keeper (its own are
// off): the keeper that takes the place of a failed one must merge too.
constexpr std::string_view kIndexMergesOff = "SELECT 1 FROM blocks_fts_config WHERE k = 'automerge' AND v = 0";

// Copies the whole log into the database file, syncing the log before and
// the database file after, and empties it.
Status empty_log(Database& db) {
  const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
  db.set_busy_timeout(kRestoreBusyMs);
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Busy at once while another checkpoint runs (a keeper's).
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRestoreRetry);
  }
  db.set_busy_timeout(kConnectionBusyTimeoutMs);
  return db.error_from(rc);
}

bool index_merges_handed_over(Database& db) {
  Stmt stmt = db.prepare_uncached(kIndexMergesOff);
  Result<bool> row = stmt.step();
  return row.ok() && *row;
}

}  // namespace

Status DatabaseHandle::restore_writer(std::unique_lock<std::mutex>& held) {
  Database& db = *conn_;
  if (!db.disk_failing()) return Status();  // every command comes here: no lock taken
  const std::optional<Database::DiskFailure> failure = db.disk_failure();
  if (!failure) return Status();
  const Status refused = failure->flush_failed ? failure->status : Status();
  if (!db.autocommit() || !empty_log(db).ok()) return refused;
  std::shared_ptr<CommitObserver> retired;
  if (failure->flush_failed && wal_keeper_of(db) != nullptr) {
    Result<std::unique_ptr<WalKeeper>> keeper = WalKeeper::open(db.path());
    if (!keeper.ok()) return refused;
    retired = db.replace_commit_observer(std::move(*keeper));
    // Without it the index would merge only when a level overflows.
    if (index_merges_handed_over(db)) (void)hand_index_merges_to_keeper(*this);
  }
  // Without a new observer, a flush that failed meanwhile keeps the failure.
  if (!db.disk_restored(retired != nullptr)) return db.disk_failure().value_or(Database::DiskFailure{}).status;
  if (retired != nullptr) {
    held.unlock();
    retired.reset();
    held.lock();
  }
  return Status();
}

Status DatabaseHandle::restore_writer() {
  if (!conn_->disk_failing()) return Status();
  std::unique_lock<std::mutex> held = lock_connection();
  return restore_writer(held);
}

}  // namespace tavrin::db
