// The write-ahead log's keeper for the shared writing connection: it makes
// that connection's commits durable in groups, checkpoints the log on a
// thread of its own instead of inside a commit, and, once asked to, merges
// the full-text index on another instead of inside the writes.
//
// Group commit. The shared connection commits with synchronous=NORMAL: a
// commit appends its frames to the log and returns without waiting for the
// disk. Each commit then takes a sequence number (appended()); whoever must
// not answer before that commit is on disk calls wait_durable(seq). One
// caller at a time flushes the log for everyone queued: one flush covers
// every commit appended before it began, so N writers queued behind one
// another share one flush instead of paying one each, and none of them
// holds the connection lock while it waits. What this changes: another
// connection may read a commit a moment before it is on disk (and a crash
// in that moment loses it); a client is told of its own write only once it
// is on disk.
//
// Who waits, and where. A command run under the connection lock defers its
// waits (Database::begin_deferred_durability): its commits return once in
// the log, and the dispatcher waits for a sequence number taken after its
// last statement once it has let go of the lock, so the writers queued on
// the lock commit meanwhile and share the next flush. A command that runs
// without the lock (LockMode::kNone) takes it itself around each write on
// the shared connection, and so does background work; those commits fall
// outside any deferred span, so the call that committed (a step, a reset,
// a statement given back, exec) waits for the flush before it returns,
// with the lock still held: such a commit shares a flush only with those
// already queued, and the writers behind it wait the flush out. Either way
// nothing is answered before it is on disk.
//
// A failed flush is final: the kernel may have dropped the pages it could
// not write, so no later flush can show that any commit since is on disk.
// Every wait from then on fails with that flush's error.
//
// Checkpoint. Once the log passes a size, the commit asks for a passive
// checkpoint (checkpoint_soon()); the keeper's thread runs it on its own
// connection, and when the log has grown long (readers kept it from
// restarting) it empties and restarts it, waiting briefly for readers.
// With the writing connection's journal_size_limit, a log that restarts by
// itself is cut back too, so it stays a few MiB under any load; during a
// large pass (db/large_pass.h) it is cut back once, when the pass is over.
//
// Full-text merges. Left to itself, the full-text index `blocks_fts`
// merges its segments inside the write that adds one, and such a merge
// can rewrite most of the index: that write stalls for as long (0.3 s at
// 100,000 blocks). Once hand_index_merges_to_keeper() has turned that off,
// a thread of the keeper merges the index instead, in steps of a few
// pages, each a transaction of its own on the shared connection, under
// its lock and so in turn with the commands: after each commit (writes
// add segments) and, while work is left, step after step, with a pause
// between them in which a waiting command takes the lock. A write waits
// for at most one step, not for the whole merge. A merge that takes in
// many pages (the index's largest segments) waits until no commit came
// for a moment, since some of its steps take tens of milliseconds: a burst
// of writes never waits for it, and the index grows by at most a bound of
// segments meanwhile. A step that finds nothing to merge is rolled back,
// and none is tried while the index has not changed since, so commands
// that read see no commit of the keeper's unless it merged. Merges change
// what the index holds, never what it answers; a step lost to a crash
// (nobody waits for it to reach the disk) leaves the index as the step
// before left it, and is merged again.
//
// Planner statistics. Once merges are handed over, the thread that merges
// also refreshes the statistics when the connection asks for it
// (refresh_statistics_soon()): one table per step, in the same turns as
// the merge steps (alternating with them), so a command waits for one
// table's sampling at most. The tables are sampled on a connection of the
// keeper's own and nothing is kept there (db/planner_statistics.h); a
// last step stores them all on the shared connection, floored, in one
// commit, and loads them: its statements are prepared anew once per
// refresh, not after each of some ninety tables, and its page cache is
// emptied by no commit of the sampling. Other connections see the new
// statistics once that step is done.
//
// The destructor stops and joins the keeper's threads.
//
// Both connections are opened by the one opening function (Database::open)
// and closed only by SQLite: the log is flushed through the flushing
// connection's own file object, never through a descriptor of ours.
//
// The keeper is the connection's CommitObserver (db/database.h): the
// connection declares what it tells and asks, the keeper implements it,
// and open_group_commit_connection() installs it.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/status.h"
#include "db/database.h"
#include "db/planner_statistics.h"

namespace tavrin::db {

class DatabaseHandle;

class WalKeeper final : public CommitObserver {
 public:
  // Makes the log durable up to everything written to it so far.
  using Flush = std::function<Status()>;

  // Opens the flushing and the checkpointing connection to `file`, which
  // must be in WAL mode with its log open, and starts the checkpoint thread.
  static Result<std::unique_ptr<WalKeeper>> open(const std::filesystem::path& file);
  // A keeper that flushes with `flush` and never checkpoints.
  explicit WalKeeper(Flush flush);
  ~WalKeeper() override;
  WalKeeper(const WalKeeper&) = delete;
  WalKeeper& operator=(const WalKeeper&) = delete;

  // Records a commit whose frames are in the log; returns its sequence
  // number (from 1 up). Requires: called after the commit's frames were
  // written (the connection calls it once the call that committed has
  // returned).
  uint64_t appended() override;
  // Returns once a flush that began after commit `seq` was appended has
  // succeeded; fails with the first failed flush's error.
  Status wait_durable(uint64_t seq) override;
  // Wakes the checkpoint thread; one checkpoint answers every request made
  // before it began.
  void checkpoint_soon() override;
  // Starts a refresh of the planner's statistics on the merge thread;
  // false (nothing started) before merges are handed over. One asked for
  // while one is under way is that one.
  bool refresh_statistics_soon() override;

  uint64_t flush_count();
  // Callers inside wait_durable now (flushing or waiting for a flush).
  uint64_t waiting_count();
  uint64_t checkpoint_count();
  // Checkpoints that restarted a long log (or tried to).
  uint64_t restart_count();
  // Merge steps that merged something.
  uint64_t merge_count();
  // Whether the keeper has merges to do or under way: false once a step
  // found nothing left to merge and no commit came since.
  bool merging();
  // Refreshes of the statistics completed.
  uint64_t statistics_count();
  // Replaces how the log is flushed (tests inject failures and record the
  // order of events with it).
  void replace_flush(Flush flush);

  // A merge taking in more pages than this is large: it waits until no
  // commit came for the quiet time (see "Full-text merges").
  static constexpr int64_t kLargeMergePages = 5000;
  static constexpr std::chrono::milliseconds kQuietBeforeLargeMerge{50};
  // Once a level holds this many segments, a large merge runs all the
  // same: the index grows no more segments than that.
  static constexpr int kLargeMergeWaitsUpTo = 48;
  // Tests change the size and the quiet time.
  void set_large_merge_rule(int64_t pages, std::chrono::milliseconds quiet);
  // The next merge is large and waits for the writers to be quiet, and
  // the keeper has looked at the index since the last commit.
  bool large_merge_waiting();

 private:
  friend Status hand_index_merges_to_keeper(DatabaseHandle& handle);
  enum class Step { kDone, kNothingLeft, kFileBusy, kLargeWaits };

  WalKeeper(Flush flush, std::unique_ptr<Database> flusher, std::unique_ptr<Database> checkpointer,
            std::unique_ptr<Database> sampler);
  void run_checkpoints();
  void checkpoint();
  void run_merges();
  Step merge_step();
  // No commit came for the quiet time a large merge waits for. Requires:
  // mu_ is held.
  bool writers_quiet() const;
  // Samples the next table; kNothingLeft once the refresh is complete.
  Step statistics_step();

  std::mutex mu_;
  std::condition_variable flushed_;
  Flush flush_;
  uint64_t appended_ = 0;  // the last sequence handed out
  uint64_t durable_ = 0;   // every commit up to this one is on disk
  bool flushing_ = false;  // a caller is flushing now, without mu_
  Status failure_;         // the failed flush, once one failed
  uint64_t flushes_ = 0;
  uint64_t waiting_ = 0;

  std::unique_ptr<Database> flusher_;
  std::unique_ptr<Database> checkpointer_;
  // Samples the statistics; used by the merge thread only, under the
  // shared connection's lock. Null in a keeper built
  // without connections: the shared one then samples every table.
  std::unique_ptr<Database> sampler_;
  std::condition_variable wanted_;
  bool checkpoint_wanted_ = false;
  bool stopping_ = false;
  uint64_t checkpoints_ = 0;
  uint64_t restarts_ = 0;
  std::thread thread_;  // checkpoints

  // The shared connection and its lock, once merges are handed over.
  Database* merged_ = nullptr;
  std::mutex* merged_mutex_ = nullptr;
  std::condition_variable merge_asked_;
  bool merge_wanted_ = false;  // a commit came, or the last step merged something
  bool merge_retry_ = false;   // another connection's write kept the last step out
  bool merge_running_ = false;
  bool large_waits_ = false;  // the next merge is large and waits for quiet writers
  std::chrono::steady_clock::time_point last_commit_at_{};
  int64_t large_merge_pages_ = kLargeMergePages;
  std::chrono::milliseconds quiet_before_large_ = kQuietBeforeLargeMerge;
  uint64_t merges_ = 0;
  bool statistics_wanted_ = false;  // a refresh is asked for or under way
  uint64_t statistics_ = 0;
  // The tables the refresh under way has still to sample (the next last)
  // and what it sampled; used by the merge thread only.
  std::vector<std::string_view> statistics_left_;
  std::vector<StatisticsRow> statistics_sampled_;
  bool statistics_begun_ = false;
  // The index's structure when a step last found nothing to merge; used by
  // the merge thread only.
  std::optional<std::string> settled_structure_;
  std::thread merge_thread_;
};

// What the full-text index's structure record says of its next merge.
struct IndexMergeOutlook {
  // Pages the merge the index would choose next takes in (what is left of
  // an unfinished one); 0 when it would merge nothing.
  int64_t next_merge_pages = 0;
  // The most pages of a merge that may follow it within the same step.
  int64_t largest_after = 0;
  int64_t segments = 0;
  int most_on_a_level = 0;
};
// Reads the structure record (the index's row 10) as the index chooses
// with usermerge `merge_at`; nullopt for a record it cannot read.
std::optional<IndexMergeOutlook> read_index_merge_outlook(std::string_view structure, int merge_at);

// Opens `file` as the shared writing connection: Database::open with the
// default options, then a keeper (WalKeeper::open) installed as its commit
// observer. Fails, with nothing left open, when either fails.
Result<std::unique_ptr<Database>> open_group_commit_connection(const std::filesystem::path& file);

// The keeper installed on `db`; null when it has none.
WalKeeper* wal_keeper_of(Database& db);

// Turns the full-text index's own merging off and has the keeper of the
// handle's connection merge it from now on (see "Full-text merges"
// above). The settings are stored in the index, so they hold for every
// connection that writes the file and at every later opening, also by a
// binary that knows no keeper: that one's writes then merge a level only
// once it holds 64 segments (the index's default is 4), so
// its searches read more segments, and its writes stall more rarely, each
// time for longer. Without a keeper on the connection it changes nothing.
// Requires: `blocks_fts` exists, the caller holds the connection lock, and
// from now on every use of the connection takes that lock (the keeper's
// thread uses it too): the server calls it at start-up.
Status hand_index_merges_to_keeper(DatabaseHandle& handle);

}  // namespace tavrin::db
