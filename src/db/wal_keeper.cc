// Group commit, the checkpoints of the shared connection's log and the
// merges of its full-text index.
#include "db/wal_keeper.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "db/handle.h"
#include "db/planner_statistics.h"
#include "db/transaction.h"

namespace tavrin::db {

namespace {

// A log this long (in frames; about 16 MiB of 4 KiB pages) is emptied and
// restarted at the next checkpoint even if that must wait for readers.
constexpr int kRestartLogFrames = 4096;
// How long that checkpoint waits for the readers in flight (writers wait
// with it); a busy answer leaves the restart to the next checkpoint. A
// command reads for a few milliseconds; waiting longer than this mostly
// holds the writers.
constexpr int kRestartWaitMs = 20;
// Passive copies a restart may follow, at most, while each finds frames
// committed during the one before.
constexpr int kPassivesBeforeRestart = 3;

// Pages a merge step writes, give or take: a step ends only between two
// terms, so it also writes the whole list of rows of the term it is in.
// Most steps take a fraction of a millisecond; one in a trigram found in
// most blocks takes 5 to 10 ms at 100,000 blocks, 25 to 45 ms at a
// million. Sixteen pages keep up with what a steady writer adds.
constexpr int kMergePages = 16;
// A level of the index is merged once it holds this many segments. The
// index's own default of 4 rewrites its largest segment four times as
// often, each time under the lock; twice as many segments cost a search
// next to nothing.
constexpr int kMergeSegments = 8;
// A write that finds this many segments on a level merges the level
// itself, at once and whole (SQLite's default is 16). The keeper begins at
// kMergeSegments; this leaves it room to finish, a few pages at a time, a
// merge that takes in a large segment, while writes add small ones.
constexpr int kWriterMergeSegments = 64;
// A large merge (WalKeeper::kLargeMergePages): a step of it that comes to
// a term found in most blocks writes that term's whole list of rows at
// once, tens of milliseconds at a million blocks. It runs only once the
// writers have been quiet for a while, so a burst of writes never waits
// for it; smaller merges run between any two commits. While a large merge
// waits the index takes a smaller one only from a level holding at least
// as many segments, so the waiting level and the one below it grow by
// turns, up to WalKeeper::kLargeMergeWaitsUpTo; from there the keeper
// merges as if nothing were large, well before a write would merge a
// level whole at kWriterMergeSegments.
static_assert(WalKeeper::kLargeMergeWaitsUpTo < kWriterMergeSegments);
// Between two steps the keeper lets go of the lock this long, so that a
// command woken by the release takes it before the next step does.
constexpr auto kMergePause = std::chrono::microseconds(250);
// With work left that another connection's write kept from the keeper, it
// tries again at the next commit, or after this long.
constexpr auto kMergeRetry = std::chrono::milliseconds(10);

// FTS5's commands (a row "inserted" into the table's own column) and its
// stored settings.
constexpr std::string_view kMergeStep = "INSERT INTO blocks_fts(blocks_fts, rank) VALUES('merge', ?1)";
constexpr std::string_view kIndexSetting = "SELECT v FROM blocks_fts_config WHERE k = ?1";
constexpr std::string_view kIndexStructure = "SELECT block FROM blocks_fts_data WHERE id = 10";
constexpr std::string_view kSetIndexSetting = "INSERT INTO blocks_fts(blocks_fts, rank) VALUES(?1, ?2)";

// Stores `key` = `value` in the index's settings unless it holds it already
// (each store rewrites the index's structure record).
Status store_index_setting(Database& db, std::string_view key, int value) {
  {
    Stmt read = db.statement(kIndexSetting);
    read.bind(1, key);
    TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
    if (found && read.column_type(0) == SQLITE_INTEGER && read.int64(0) == value) return Status();
  }
  Stmt store = db.statement(kSetIndexSetting);
  store.bind(1, key).bind(2, value);
  return store.run();
}

// The index's structure record: which segments it has, on which levels,
// and the merges under way. Compared, never read apart.
std::optional<std::string> index_structure(Database& db) {
  Stmt read = db.statement(kIndexStructure);
  Result<bool> row = read.step();
  if (!row.ok() || !*row) return std::nullopt;
  return read.blob(0);
}

// Reads a varint of the index's records: big-endian, seven bits a byte,
// the ninth byte whole.
bool read_varint(std::string_view bytes, size_t& at, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return false;
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    if (i == 8) {
      value = (value << 8) | byte;
      return true;
    }
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<IndexMergeOutlook> read_index_merge_outlook(std::string_view structure, int merge_at) {
  // A four-byte cookie, the number of levels, of segments and the write
  // counter; then, level by level, the segments an unfinished merge takes
  // from it, its segment count, and each segment's id, first and last
  // page. A file of a newer format (marked after the cookie) is not read.
  if (structure.size() < 4) return std::nullopt;
  if (structure.size() >= 8 && structure.substr(4, 4) == std::string_view("\xff\xff\xff\xff", 4)) return std::nullopt;
  size_t at = 4;
  uint64_t levels = 0;
  uint64_t total = 0;
  uint64_t writes = 0;
  if (!read_varint(structure, at, levels) || !read_varint(structure, at, total) || !read_varint(structure, at, writes)) {
    return std::nullopt;
  }
  struct Level {
    uint64_t merging = 0;  // inputs of the unfinished merge, the oldest segments
    uint64_t count = 0;
    int64_t pages = 0;
    int64_t merging_pages = 0;
  };
  std::vector<Level> read(levels);
  IndexMergeOutlook outlook;
  for (Level& level : read) {
    if (!read_varint(structure, at, level.merging) || !read_varint(structure, at, level.count) ||
        level.merging > level.count) {
      return std::nullopt;
    }
    for (uint64_t i = 0; i < level.count; ++i) {
      uint64_t id = 0;
      uint64_t first = 0;
      uint64_t last = 0;
      if (!read_varint(structure, at, id) || !read_varint(structure, at, first) || !read_varint(structure, at, last)) {
        return std::nullopt;
      }
      const int64_t span = last >= first ? static_cast<int64_t>(last - first + 1) : 0;
      level.pages += span;
      if (i < level.merging) level.merging_pages += span;
    }
    outlook.segments += static_cast<int64_t>(level.count);
    outlook.most_on_a_level = std::max(outlook.most_on_a_level, static_cast<int>(level.count));
  }
  if (at != structure.size() || static_cast<uint64_t>(outlook.segments) != total) return std::nullopt;
  // As the index chooses, from the lowest level up: the level with the
  // most segments (the lowest of equals), unless the first unfinished
  // merge takes in more segments than that, which is then chosen; nothing
  // when the choice is a level with fewer than `merge_at`.
  size_t chosen = 0;
  uint64_t best = 0;
  bool unfinished = false;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].merging > 0) {
      if (read[i].merging > best) {
        chosen = i;
        unfinished = true;
      }
      break;
    }
    if (read[i].count > best) {
      best = read[i].count;
      chosen = i;
    }
  }
  if (unfinished) {
    outlook.next_merge_pages = read[chosen].merging_pages;
  } else if (!read.empty() && best >= static_cast<uint64_t>(merge_at)) {
    outlook.next_merge_pages = read[chosen].pages;
  }
  // One merge step goes on to the next choice once the first is done: a
  // merge under way, or a level one segment short (the first merge may add
  // it), may come next.
  for (size_t i = 0; i < read.size(); ++i) {
    if (i == chosen && outlook.next_merge_pages > 0) continue;
    if (read[i].merging > 0) {
      outlook.largest_after = std::max(outlook.largest_after, read[i].merging_pages);
    } else if (read[i].count + 1 >= static_cast<uint64_t>(merge_at)) {
      outlook.largest_after = std::max(outlook.largest_after, read[i].pages);
    }
  }
  return outlook;
}

namespace {

bool is_busy(Database& db) {
  return (sqlite3_errcode(db.raw()) & 0xff) == SQLITE_BUSY;
}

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
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<Database> sampler, Database::open(file, options));
  // fsync of any descriptor of the log flushes the file, whoever wrote it.
  Flush flush = [log]() -> Status {
    const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) return Status::database(sqlite3_errstr(rc));
    return Status();
  };
  return std::unique_ptr<WalKeeper>(
      new WalKeeper(std::move(flush), std::move(flusher), std::move(checkpointer), std::move(sampler)));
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

Status hand_index_merges_to_keeper(DatabaseHandle& handle) {
  Database& db = handle.connection();
  WalKeeper* keeper = wal_keeper_of(db);
  if (keeper == nullptr) return Status();
  // The limits first: once merging is off, writes merge only at them.
  TAVRIN_RETURN_IF_ERROR(store_index_setting(db, "usermerge", kMergeSegments));
  TAVRIN_RETURN_IF_ERROR(store_index_setting(db, "crisismerge", kWriterMergeSegments));
  TAVRIN_RETURN_IF_ERROR(store_index_setting(db, "automerge", 0));
  {
    std::lock_guard<std::mutex> lock(keeper->mu_);
    keeper->merged_ = &db;
    keeper->merged_mutex_ = &handle.connection_mutex();
    keeper->merge_wanted_ = true;  // what the file holds already
    if (!keeper->merge_thread_.joinable()) keeper->merge_thread_ = std::thread([keeper] { keeper->run_merges(); });
  }
  keeper->merge_asked_.notify_one();
  return Status();
}

WalKeeper::WalKeeper(Flush flush) : flush_(std::move(flush)) {}

WalKeeper::WalKeeper(Flush flush, std::unique_ptr<Database> flusher, std::unique_ptr<Database> checkpointer,
                     std::unique_ptr<Database> sampler)
    : flush_(std::move(flush)),
      flusher_(std::move(flusher)),
      checkpointer_(std::move(checkpointer)),
      sampler_(std::move(sampler)) {
  thread_ = std::thread([this] { run_checkpoints(); });
}

WalKeeper::~WalKeeper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wanted_.notify_all();
  merge_asked_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (merge_thread_.joinable()) merge_thread_.join();
}

uint64_t WalKeeper::appended() {
  bool wake = false;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = ++appended_;
    last_commit_at_ = std::chrono::steady_clock::now();
    // A commit may have added segments to the index.
    if (merged_ != nullptr && !merge_wanted_) wake = merge_wanted_ = true;
  }
  if (wake) merge_asked_.notify_one();
  return seq;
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

bool WalKeeper::refresh_statistics_soon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (merged_ == nullptr) return false;
    if (statistics_wanted_) return true;
    statistics_wanted_ = true;
  }
  merge_asked_.notify_one();
  return true;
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

uint64_t WalKeeper::merge_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return merges_;
}

uint64_t WalKeeper::statistics_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return statistics_;
}

bool WalKeeper::merging() {
  std::lock_guard<std::mutex> lock(mu_);
  return merged_ != nullptr && (merge_wanted_ || merge_retry_ || merge_running_ || large_waits_);
}

void WalKeeper::set_large_merge_rule(int64_t pages, std::chrono::milliseconds quiet) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    large_merge_pages_ = pages;
    quiet_before_large_ = quiet;
  }
  merge_asked_.notify_one();
}

bool WalKeeper::writers_quiet() const {
  return std::chrono::steady_clock::now() >= last_commit_at_ + quiet_before_large_;
}

bool WalKeeper::large_merge_waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return large_waits_ && !merge_wanted_ && !merge_running_;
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
    checkpoint();
    lock.lock();
    ++checkpoints_;
  }
}

void WalKeeper::run_merges() {
  std::unique_lock<std::mutex> lock(mu_);
  bool stepped_last = false;    // the last step did work: pause before the next
  bool statistics_turn = true;  // with both to do, the statistics step next
  while (true) {
    // A large merge waits until the writers have been quiet long enough;
    // each commit moves that moment on, and also asks for a step, which
    // merges what is small when the index would now choose that.
    const auto asked = [&] {
      return merge_wanted_ || (statistics_wanted_ && !merge_retry_) || stopping_ || (large_waits_ && writers_quiet());
    };
    if (merge_retry_) {
      merge_asked_.wait_for(lock, kMergeRetry, asked);
    } else if (large_waits_) {
      merge_asked_.wait_until(lock, last_commit_at_ + quiet_before_large_, asked);
    } else {
      merge_asked_.wait(lock, asked);
    }
    if (stopping_) return;
    const bool quiet = writers_quiet();
    const bool merge = merge_wanted_ || merge_retry_ || (large_waits_ && quiet);
    if (!merge && !statistics_wanted_) continue;
    const bool statistics = statistics_wanted_ && (!merge || statistics_turn);
    merge_wanted_ = merge && statistics;  // the merge step comes next
    merge_retry_ = false;
    statistics_turn = !statistics;
    merge_running_ = true;
    lock.unlock();
    if (stepped_last) std::this_thread::sleep_for(kMergePause);
    const Step step = statistics ? statistics_step() : merge_step();
    lock.lock();
    merge_running_ = false;
    stepped_last = step == Step::kDone || (statistics && step == Step::kNothingLeft);
    if (statistics && step == Step::kNothingLeft) {
      statistics_wanted_ = false;
      ++statistics_;
    } else if (!statistics) {
      large_waits_ = step == Step::kLargeWaits;
      if (step == Step::kDone) {
        ++merges_;
        merge_wanted_ = true;  // more may be left
      }
    }
    if (step == Step::kFileBusy) merge_retry_ = true;
  }
}

void WalKeeper::checkpoint() {
  // Passive first: it copies what no reader still needs and never waits,
  // so a busy answer only means the next request will try again.
  sqlite3* db = checkpointer_->raw();
  int log_frames = 0;
  int copied = 0;
  // What was committed while one copied is copied the same way before a
  // restart: the restart holds writers off while it copies and syncs the
  // file, and a long copy there (tens of milliseconds beside an import on
  // a busy machine) is a write waiting as long.
  int rc = SQLITE_OK;
  int passes = 0;
  do {
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  } while (rc == SQLITE_OK && log_frames >= kRestartLogFrames && copied < log_frames &&
           passes++ < kPassivesBeforeRestart);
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
    checkpointer_->set_busy_timeout(kRestartWaitMs);
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    checkpointer_->set_busy_timeout(kConnectionBusyTimeoutMs);
    std::lock_guard<std::mutex> lock(mu_);
    ++restarts_;
  }
}

WalKeeper::Step WalKeeper::merge_step() {
  // In turn with the commands: a step waits for the one holding the lock,
  // and the next waits for the step.
  std::lock_guard<std::mutex> held(*merged_mutex_);
  Database& db = *merged_;
  if (!db.autocommit()) return Step::kNothingLeft;  // never so between commands
  // Unchanged since a step found nothing to merge: nothing was written to
  // the index since.
  std::optional<std::string> structure = index_structure(db);
  if (structure && structure == settled_structure_) return Step::kNothingLeft;
  // Whether the writers are quiet, as of now: the command this step
  // waited for has just committed.
  bool quiet = false;
  int64_t large_pages = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quiet = writers_quiet();
    large_pages = large_merge_pages_;
  }
  // While a large merge waits, a step takes the small one before it with
  // a budget of one page: a step that finishes one merge with pages to
  // spare goes on to the next.
  int pages = kMergePages;
  if (!quiet && structure) {
    const std::optional<IndexMergeOutlook> outlook = read_index_merge_outlook(*structure, kMergeSegments);
    if (outlook && outlook->most_on_a_level < kLargeMergeWaitsUpTo) {
      if (outlook->next_merge_pages > large_pages) return Step::kLargeWaits;
      if (outlook->largest_after > large_pages) pages = 1;
    }
  }
  // Another connection writing (an assistant's, a shell's) holds the
  // file's write lock: come back rather than hold this lock meanwhile.
  db.set_busy_timeout(0);
  db.begin_deferred_durability();
  Step step = Step::kNothingLeft;
  {
    Result<Transaction> txn = Transaction::begin(db, TxnMode::kImmediate);
    if (!txn.ok()) {
      if (is_busy(db)) step = Step::kFileBusy;
    } else {
      const int64_t before = db.total_changes();
      Status st;
      {
        Stmt merge = db.statement(kMergeStep);
        merge.bind(1, pages);
        st = merge.run();
      }
      // FTS5 counts two changed rows or more for a step that merged. One
      // that did not is rolled back: a commit, even of nothing, would
      // count as a change of the data to whoever keys answers on commits.
      if (st.ok() && db.total_changes() - before >= 2) {
        if (txn->commit().ok()) step = Step::kDone;
      } else {
        txn->rollback();
        if (st.ok()) settled_structure_ = std::move(structure);
      }
    }
  }
  // Nobody waits for a merge to reach the disk: the next flush takes it
  // along, and one lost meanwhile merges again.
  (void)db.end_deferred_durability();
  db.set_busy_timeout(kConnectionBusyTimeoutMs);
  return step;
}

WalKeeper::Step WalKeeper::statistics_step() {
  std::lock_guard<std::mutex> held(*merged_mutex_);
  Database& db = *merged_;
  if (!db.autocommit()) return Step::kFileBusy;  // never so between commands
  if (!statistics_begun_) {
    statistics_left_ = Database::statistics_tables();
    std::reverse(statistics_left_.begin(), statistics_left_.end());
    statistics_sampled_.clear();
    statistics_begun_ = true;
  }
  // As a merge step: come back rather than wait for another connection's
  // write, and nobody waits for the step to reach the disk. The tables
  // are sampled on the keeper's own connection, one a step, and the
  // shared one stores and loads them all in the last.
  Database& sampling = statistics_left_.empty() ? db : sampler_ != nullptr ? *sampler_ : db;
  sampling.set_busy_timeout(0);
  db.begin_deferred_durability();
  Status st;
  if (!statistics_left_.empty()) {
    Result<std::vector<StatisticsRow>> rows = sample_statistics(sampling, statistics_left_.back());
    if (rows.ok()) {
      statistics_sampled_.insert(statistics_sampled_.end(), std::make_move_iterator(rows->begin()),
                                 std::make_move_iterator(rows->end()));
    }
    st = rows.status();
  } else {
    st = store_statistics(db, statistics_sampled_);
  }
  const bool busy = !st.ok() && is_busy(sampling);
  (void)db.end_deferred_durability();
  sampling.set_busy_timeout(kConnectionBusyTimeoutMs);
  if (busy) return Step::kFileBusy;
  // Any other failure (a table an older file lacks) skips the table, which
  // keeps what it had: the statistics only help the planner.
  if (!statistics_left_.empty()) {
    statistics_left_.pop_back();
    return Step::kDone;
  }
  statistics_begun_ = false;
  statistics_sampled_.clear();
  db.statistics_refreshed();
  return Step::kNothingLeft;
}

}  // namespace tavrin::db
