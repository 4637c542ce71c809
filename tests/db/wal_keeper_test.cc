#include "db/wal_keeper.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/large_pass.h"
#include "db/planner_statistics.h"
#include "db/schema/open.h"
#include "db/search/search.h"
#include "db/sync/import.h"
#include "db/transaction.h"
#include "support/power_loss_vfs.h"
#include "support/test_db.h"

namespace tavrin::db {
namespace {

// Every waiter returns only after a flush that began after its commit was
// appended and has ended, however the commits and flushes interleave.
TEST(WalKeeperTest, AWaitReturnsOnlyAfterAFlushThatBeganAfterItsCommit) {
  std::atomic<uint64_t> clock{0};
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> flushes;  // (began, ended) ticks
  WalKeeper keeper([&]() -> Status {
    const uint64_t began = clock++;
    std::this_thread::yield();
    const uint64_t ended = clock++;
    std::lock_guard<std::mutex> lock(mu);
    flushes.emplace_back(began, ended);
    return Status();
  });
  constexpr int kThreads = 8;
  constexpr int kCommitsEach = 200;
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommitsEach; ++i) {
        const uint64_t appended_at = clock++;  // taken first: a flush begun later began after the append
        const uint64_t seq = keeper.appended();
        EXPECT_OK(keeper.wait_durable(seq));
        const uint64_t returned_at = clock++;
        std::lock_guard<std::mutex> lock(mu);
        bool covered = false;
        for (const auto& [began, ended] : flushes) covered = covered || (began > appended_at && ended < returned_at);
        if (!covered) ++early;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(keeper.flush_count(), flushes.size());
  EXPECT_LE(flushes.size(), static_cast<size_t>(kThreads * kCommitsEach));
}

// Once the log passes its checkpoint size, the keeper's own thread
// checkpoints it.
TEST(WalKeeperTest, ALongLogIsCheckpointedOnTheKeepersThread) {
  testing::TempDir dir;
  auto opened = open_group_commit_connection(dir.path() / "keeper.db");
  ASSERT_OK(opened);
  Database& db = **opened;
  WalKeeper& keeper = *wal_keeper_of(db);
  // About 1,300 pages of 4 KiB in one commit.
  ASSERT_OK(db.exec("CREATE TABLE big (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                    "WHERE i < 1300) INSERT INTO big SELECT randomblob(4000) FROM n;"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keeper.checkpoint_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(keeper.checkpoint_count(), 1u);
}

// A group-commit connection with a table of blobs, beside a reader that
// holds an old snapshot: the log can neither restart nor be copied whole
// until release_reader().
class HeldLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_group_commit_connection(file_);
    ASSERT_OK(opened);
    db_ = std::move(*opened);
    ASSERT_OK(db_->exec("CREATE TABLE big (b BLOB)"));
    auto reader = Database::open(file_, ConnectionOptions{.create = false, .query_only = true});
    ASSERT_OK(reader);
    reader_ = std::move(*reader);
    ASSERT_OK(reader_->exec("BEGIN; SELECT count(*) FROM big;"));
  }
  Database& db() { return *db_; }
  WalKeeper& keeper() { return *wal_keeper_of(*db_); }
  void release_reader() { ASSERT_OK(reader_->exec("ROLLBACK")); }
  // `rows` blobs of about a page each, in one commit.
  void add_pages(int rows) {
    ASSERT_OK(db_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(rows) + ") INSERT INTO big SELECT randomblob(4000) FROM n"));
  }

  testing::TempDir dir_;
  const std::filesystem::path file_ = dir_.path() / "keeper.db";
  std::unique_ptr<Database> db_;
  std::unique_ptr<Database> reader_;
};

// Past its checkpoint size, a log that cannot restart is checkpointed again
// only once it has grown by as much again, or at the periodic nudge: every
// checkpoint flushes the log, so one per commit doubled the flushes the
// commits need.
TEST_F(HeldLogTest, ALogPastItsSizeIsCheckpointedOncePerGrowthNotPerCommit) {
  add_pages(1300);  // past the size
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keeper().checkpoint_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const uint64_t before = keeper().checkpoint_count();
  ASSERT_GE(before, 1u);
  // 256 small commits: a few hundred frames more, four nudges.
  for (int i = 0; i < 256; ++i) ASSERT_OK(db().exec("INSERT INTO big VALUES (x'00')"));
  EXPECT_LE(keeper().checkpoint_count() - before, 6u);
}

// Once the reader is gone, the keeper restarts the log the reader kept
// long, and the next commits cut the file back to the journal size limit.
TEST_F(HeldLogTest, ALogKeptLongByAReaderIsRestartedAndCutBack) {
  for (int i = 0; i < 6; ++i) add_pages(1000);  // all kept in the log
  const auto log = file_.string() + "-wal";
  ASSERT_GT(std::filesystem::file_size(log), static_cast<uintmax_t>(kJournalSizeLimitBytes));
  release_reader();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(log) > static_cast<uintmax_t>(kJournalSizeLimitBytes) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_OK(db().exec("INSERT INTO big VALUES (x'00')"));
    std::this_thread::yield();
  }
  EXPECT_LE(std::filesystem::file_size(log), static_cast<uintmax_t>(kJournalSizeLimitBytes));
  EXPECT_GE(keeper().restart_count(), 1u);
}

// While a large pass writes, a restart leaves the log's file as long as
// the pass made it (the pass fills it again at once); the first restart
// after the pass cuts it back.
TEST_F(HeldLogTest, ALargePassKeepsItsLogLongUntilItEnds) {
  const auto log = file_.string() + "-wal";
  const auto limit = static_cast<uintmax_t>(kJournalSizeLimitBytes);
  auto restart_after = [&](uint64_t restarts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (keeper().restart_count() == restarts && std::chrono::steady_clock::now() < deadline) {
      ASSERT_OK(db().exec("INSERT INTO big VALUES (x'00')"));
      std::this_thread::yield();
    }
    ASSERT_GT(keeper().restart_count(), restarts);
    ASSERT_OK(db().exec("INSERT INTO big VALUES (x'00')"));  // the first commit after it
  };
  {
    LargePass pass(db());
    for (int i = 0; i < 6; ++i) add_pages(1000);  // all kept in the log
    ASSERT_GT(std::filesystem::file_size(log), limit);
    const uintmax_t grown = std::filesystem::file_size(log);
    release_reader();
    ASSERT_NO_FATAL_FAILURE(restart_after(keeper().restart_count()));
    EXPECT_EQ(std::filesystem::file_size(log), grown);
  }
  const uint64_t restarts = keeper().restart_count();
  add_pages(4200);  // long enough to be restarted again
  ASSERT_NO_FATAL_FAILURE(restart_after(restarts));
  EXPECT_LE(std::filesystem::file_size(log), limit);
}

// ---- Full-text merges ----

// A server-style database whose full-text merges are the keeper's. As in
// the server, the shared connection is used only under its lock.
class IndexMergeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& file() const { return file_; }
  void open() {
    auto opened = schema::open_database(dir_.path(), file_);
    ASSERT_OK(opened);
    handle_ = *opened;
    std::lock_guard<std::mutex> lock(handle_->connection_mutex());
    ASSERT_OK(hand_index_merges_to_keeper(*handle_));
  }
  void close() { handle_.reset(); }
  std::mutex& connection_mutex() { return handle_->connection_mutex(); }
  Database& db() { return handle_->connection(); }
  WalKeeper& keeper() { return *wal_keeper_of(handle_->connection()); }

  // Requires: the lock is held. Each statement writes the index apart, so
  // each adds a segment of its own: `statements` of `rows` blocks each, in
  // one transaction.
  void add_blocks(int statements, int rows) {
    auto txn = Transaction::begin(db(), TxnMode::kImmediate);  // one flush for them all
    ASSERT_OK(txn);
    for (int i = 0; i < statements; ++i) {
      const std::string n = "(" + std::to_string(next_) + " + r)";
      ASSERT_OK(db().exec(
          "WITH RECURSIVE n(r) AS (SELECT 0 UNION ALL SELECT r + 1 FROM n WHERE r < " + std::to_string(rows - 1) +
          ") INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) SELECT 'b' || " + n +
          ", 'p', r, 'note ' || " + n + " || ' on ' || (CASE " + n +
          " % 3 WHEN 0 THEN 'gardens' WHEN 1 THEN 'travel plans' ELSE 'kitchen gardens' END) "
          "|| ' of the ordinary kind', 't', 't' FROM n"));
      next_ += rows;
    }
    ASSERT_OK(txn->commit());
  }
  void add_page() {
    std::lock_guard<std::mutex> lock(connection_mutex());
    ASSERT_OK(db().exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 't', 't')"));
  }
  // Requires: the lock is held.
  int64_t segments() {
    Stmt count = db().prepare_uncached("SELECT count(DISTINCT segid) FROM blocks_fts_idx");
    EXPECT_OK(count.step_row());
    return count.int64(0);
  }
  // Every page the shared connection asked its cache for since the last
  // call, found there or read.
  int pages_asked_since_last() {
    int total = 0;
    for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
      int pages = 0;
      int unused = 0;
      sqlite3_db_status(db().raw(), op, &pages, &unused, 1);
      total += pages;
    }
    return total;
  }
  // Waits until the keeper has nothing left to merge.
  void wait_for_merges() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (keeper().merging() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(keeper().merging());
  }

  static std::vector<std::string> hit_ids(Database& db, const std::string& query) {
    auto hits = search::search_all(db, query, search::kSearchAllLimit);
    EXPECT_OK(hits);
    std::vector<std::string> ids;
    if (hits.ok()) {
      for (const auto& h : *hits) ids.push_back(h.block_id);
    }
    return ids;
  }
  static inline const std::vector<std::string> kQueries = {"gardens",  "kitchen gardens", "travel",
                                                           "ordinary", "note 1",          "plans 7"};

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "tavrin.db";
  std::shared_ptr<DatabaseHandle> handle_;
  int next_ = 0;
};

// Writes no longer merge the index; the keeper does, once the lock is
// free, and leaves each level with fewer segments than it merges at. The
// settings outlive the connection.
TEST_F(IndexMergeTest, WritesLeaveTheMergingToTheKeeper) {
  open();
  add_page();
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(40, 1);
    // The index's own merging would have kept these to a handful.
    EXPECT_GE(segments(), 40);
  }
  wait_for_merges();
  EXPECT_GE(keeper().merge_count(), 1u);
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    EXPECT_LE(segments(), 7);
  }
  close();
  auto reopened = Database::open(file(), ConnectionOptions{.create = false});
  ASSERT_OK(reopened);
  Stmt settings = (*reopened)->prepare_uncached("SELECT k, v FROM blocks_fts_config WHERE k LIKE '%merge' ORDER BY k");
  std::vector<std::pair<std::string, int64_t>> got;
  ASSERT_OK(settings.for_each_row([&] {
    got.emplace_back(settings.text(0), settings.int64(1));
    return Status();
  }));
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int64_t>>{{"automerge", 0}, {"crisismerge", 64}, {"usermerge", 8}}));
}

// A step that finds nothing to merge leaves no commit behind: readers and
// the answers cached on commits see none.
TEST_F(IndexMergeTest, AStepThatMergesNothingCommitsNothing) {
  open();
  add_page();
  wait_for_merges();
  for (const char* write : {"INSERT INTO pages (id, title, created_at, updated_at) VALUES ('q', 'Q', 't', 't')",
                            "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
                            "VALUES ('one', 'p', 1, 'one block', 't', 't')"}) {
    SCOPED_TRACE(write);
    uint64_t commits = 0;
    {
      std::lock_guard<std::mutex> lock(connection_mutex());
      ASSERT_OK(db().exec(write));
      commits = commit_generation();
    }
    wait_for_merges();
    EXPECT_EQ(commit_generation(), commits);
  }
  EXPECT_EQ(keeper().merge_count(), 0u);
}

// Searches on a read connection while the keeper merges answer exactly
// what they answered before, at every stage of the merges.
TEST_F(IndexMergeTest, SearchesDuringTheMergesAnswerTheSameHits) {
  open();
  add_page();
  auto reader = Database::open(file(), ConnectionOptions{.create = false, .query_only = true});
  ASSERT_OK(reader);
  std::vector<std::vector<std::string>> want;
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(40, 150);  // large segments, too few for a write to merge them
    for (const std::string& q : kQueries) want.push_back(hit_ids(db(), q));
  }
  ASSERT_EQ(want[0].size(), search::kSearchAllLimit);
  std::set<uint64_t> stages;  // merge counts the searches ran at
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const uint64_t stage = keeper().merge_count();
    const bool last = !keeper().merging();
    for (size_t i = 0; i < kQueries.size(); ++i) {
      ASSERT_EQ(hit_ids(**reader, kQueries[i]), want[i]) << kQueries[i] << " after " << stage << " merge steps";
    }
    stages.insert(stage);
    if (last) break;
  }
  EXPECT_GE(stages.size(), 3u) << "the searches must run between the steps, not only after them";
}

// A power cut in the middle of the merges (nobody waits for them to reach
// the disk) leaves an index that is whole and answers as before, and the
// merges go on from there once the file is open again.
TEST_F(IndexMergeTest, APowerCutDuringTheMergesLeavesTheIndexWhole) {
  static auto* vfs = new testing::PowerLossVfs();  // never destroyed: SQLite keeps using it
  ASSERT_OK(vfs->install());
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  size_t lost = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove_all(dir_.path() / "tavrin.db");
    std::filesystem::remove(dir_.path() / "tavrin.db-wal");
    std::filesystem::remove(dir_.path() / "tavrin.db-shm");
    next_ = 0;
    open();
    add_page();
    std::vector<std::vector<std::string>> want;
    {
      std::lock_guard<std::mutex> lock(connection_mutex());
      add_blocks(40, 100);
      for (const std::string& q : kQueries) want.push_back(hit_ids(db(), q));
    }
    const uint64_t cut_after = 1 + random() % 6;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (keeper().merge_count() < cut_after && keeper().merging() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    lost += vfs->cut(random);
    close();
    vfs->restore();

    for (const bool merged_on : {false, true}) {
      SCOPED_TRACE(merged_on ? "merged on" : "as the cut left it");
      if (merged_on) {
        open();
        wait_for_merges();
        close();
      }
      auto reopened = Database::open(file(), ConnectionOptions{.create = false});
      ASSERT_OK(reopened);
      Database& again = **reopened;
      Stmt check = again.prepare_uncached("PRAGMA integrity_check");
      ASSERT_OK(check.step_row());
      EXPECT_EQ(check.text(0), "ok");
      EXPECT_OK(again.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
      for (size_t i = 0; i < kQueries.size(); ++i) EXPECT_EQ(hit_ids(again, kQueries[i]), want[i]) << kQueries[i];
    }
  }
  // The cuts took unsynced merge steps away (else nothing was tested).
  EXPECT_GT(lost, 0u);
}

// A merge the keeper counts large waits while the writers keep writing,
// up to a bound of segments on a level, and runs once they are quiet.
TEST_F(IndexMergeTest, ALargeMergeWaitsForQuietWritersUpToItsBound) {
  open();
  add_page();
  // Every merge is large here, and the writers are never quiet.
  keeper().set_large_merge_rule(0, std::chrono::hours(1));
  const auto waiting = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!keeper().large_merge_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return keeper().large_merge_waiting();
  };
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(WalKeeper::kLargeMergeWaitsUpTo - 2, 1);
  }
  ASSERT_TRUE(waiting());
  {  // one more commit, looked at on its own
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(1, 1);
  }
  ASSERT_TRUE(waiting());
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    EXPECT_EQ(segments(), WalKeeper::kLargeMergeWaitsUpTo - 1);
  }
  EXPECT_EQ(keeper().merge_count(), 0u);
  // At the bound the merge runs though the writers are not quiet, and the
  // next one waits again.
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(1, 1);
  }
  wait_for_merges();
  EXPECT_GE(keeper().merge_count(), 1u);
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    EXPECT_LT(segments(), WalKeeper::kLargeMergeWaitsUpTo);
    add_blocks(20, 1);
  }
  // Quiet writers: it runs, and leaves every level under the merge count.
  ASSERT_TRUE(waiting());
  keeper().set_large_merge_rule(0, std::chrono::milliseconds(0));
  wait_for_merges();
  std::lock_guard<std::mutex> lock(connection_mutex());
  EXPECT_LE(segments(), 7);
}

// What the structure record tells of the segments and of the next merge,
// against the index itself; records it cannot read are none.
TEST_F(IndexMergeTest, TheStructureRecordTellsTheNextMerge) {
  open();
  add_page();
  keeper().set_large_merge_rule(0, std::chrono::hours(1));
  std::lock_guard<std::mutex> lock(connection_mutex());
  const auto outlook = [&] {
    Stmt read = db().prepare_uncached("SELECT block FROM blocks_fts_data WHERE id = 10");
    EXPECT_OK(read.step_row());
    return read_index_merge_outlook(read.blob(0), 8);
  };
  add_blocks(5, 40);
  std::optional<IndexMergeOutlook> few = outlook();
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->segments, segments());
  EXPECT_EQ(few->most_on_a_level, 5);
  EXPECT_EQ(few->next_merge_pages, 0);  // no level has 8
  add_blocks(5, 40);
  std::optional<IndexMergeOutlook> enough = outlook();
  ASSERT_TRUE(enough.has_value());
  EXPECT_EQ(enough->segments, segments());
  EXPECT_EQ(enough->most_on_a_level, 10);
  Stmt pages = db().prepare_uncached("SELECT count(*) FROM blocks_fts_data WHERE id > 10");
  ASSERT_OK(pages.step_row());
  EXPECT_GE(enough->next_merge_pages, 10);
  EXPECT_LE(enough->next_merge_pages, pages.int64(0));

  Stmt read = db().prepare_uncached("SELECT block FROM blocks_fts_data WHERE id = 10");
  ASSERT_OK(read.step_row());
  const std::string record = read.blob(0);
  for (const std::string& bad : {std::string(), record.substr(0, 3), record.substr(0, record.size() - 1), record + '\x01',
                                 record.substr(0, 4) + std::string("\xff\xff\xff\xff", 4) + record.substr(4)}) {
    EXPECT_FALSE(read_index_merge_outlook(bad, 8).has_value()) << bad.size();
  }
}

// The index's choice of its next merge, read from records written here:
// the level with the most segments, or the first unfinished merge when it
// takes in more segments than every level below it has.
TEST(IndexMergeOutlookTest, ReadsTheNextMergeAsTheIndexChoosesIt) {
  struct Level {
    uint64_t merging;
    std::vector<int> pages;  // of each segment, oldest first
  };
  const auto varint = [](std::string& out, uint64_t v) {
    std::string groups;
    do {
      groups.insert(groups.begin(), static_cast<char>(v & 0x7f));
      v >>= 7;
    } while (v != 0);
    for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] = static_cast<char>(groups[i] | 0x80);
    out += groups;
  };
  const auto record = [&](const std::vector<Level>& levels) {
    std::string out("\0\0\0\x07", 4);  // the cookie
    uint64_t segments = 0;
    for (const Level& l : levels) segments += l.pages.size();
    varint(out, levels.size());
    varint(out, segments);
    varint(out, 0);
    uint64_t id = 1;
    for (const Level& l : levels) {
      varint(out, l.merging);
      varint(out, l.pages.size());
      for (int p : l.pages) {
        varint(out, id++);
        varint(out, 1);
        varint(out, static_cast<uint64_t>(p));
      }
    }
    return out;
  };
  const std::vector<int> tiny3(3, 1), tiny5(5, 1), tiny7(7, 1), tiny8(8, 1), tiny9(9, 1), large8(8, 200);
  struct Case {
    const char* what;
    std::vector<Level> levels;
    int64_t next, after;
  } cases[] = {
      {"too few anywhere", {{0, tiny3}}, 0, 0},
      {"a full lowest level", {{0, tiny8}}, 8, 0},
      {"more small ones than the unfinished merge takes", {{0, tiny9}, {8, large8}}, 9, 1600},
      {"as many: the lower level", {{0, tiny8}, {8, large8}}, 8, 1600},
      {"fewer: the unfinished merge", {{0, tiny5}, {8, large8}}, 1600, 0},
      {"a fuller level above", {{0, tiny7}, {0, large8}}, 1600, 7},
      {"one short below a large level", {{0, tiny3}, {0, tiny7}, {0, large8}}, 1600, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<IndexMergeOutlook> got = read_index_merge_outlook(record(c.levels), 8);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->next_merge_pages, c.next);
    EXPECT_EQ(got->largest_after, c.after);
  }
  // Large page numbers take varints of several bytes.
  const std::optional<IndexMergeOutlook> wide = read_index_merge_outlook(record({{0, std::vector<int>(8, 70000)}}), 8);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->next_merge_pages, 8 * 70000);
}

// Once merges are the keeper's, the refresh of the planner's statistics
// that a command's writes call for runs on the keeper's thread between the
// commands: the command returns before any of it has run, and once the
// keeper is done the statistics count the rows the writes added, and the
// other connections know theirs are outdated. The sampling commits
// nothing of its own: the shared connection's page cache, which another
// connection's commit would empty, still holds what it read.
TEST_F(IndexMergeTest, TheKeeperRefreshesTheStatisticsBetweenCommands) {
  open();
  add_page();
  const auto sampled_blocks = [&] {
    Stmt read =
        db().prepare_uncached("SELECT coalesce(max(CAST(stat AS INTEGER)), 0) FROM sqlite_stat1 WHERE tbl = 'blocks'");
    EXPECT_OK(read.step_row());
    return read.int64(0);
  };
  const uint64_t generation = statistics_generation();
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(1, static_cast<int>(Database::kStatisticsFirstChanges));
    ASSERT_OK(db().refresh_statistics_if_grown());
    EXPECT_EQ(statistics_generation(), generation);
    EXPECT_EQ(sampled_blocks(), kStatisticsFloorRows);  // sampled empty as the file opened
  }
  // A statement the shared connection keeps, run between the keeper's
  // steps as a command would: it is prepared anew once the refresh is
  // loaded, not after every table.
  const auto reprepared = [&] {
    Stmt kept = db().statement("SELECT count(*) FROM pages");
    EXPECT_OK(kept.step_row());
    return sqlite3_stmt_status(kept.raw(), SQLITE_STMTSTATUS_REPREPARE, 0);
  };
  // Pages the shared connection reads from the log or the file to count
  // the blocks.
  const auto blocks_read_uncached = [&] {
    int misses = 0;
    int unused = 0;
    sqlite3_db_status(db().raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 1);
    Stmt count = db().prepare_uncached("SELECT count(*) FROM blocks");
    EXPECT_OK(count.step_row());
    sqlite3_db_status(db().raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 1);
    return misses;
  };
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    ASSERT_EQ(reprepared(), 0);
    (void)blocks_read_uncached();
    ASSERT_EQ(blocks_read_uncached(), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (keeper().statistics_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(connection_mutex());
      (void)reprepared();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_EQ(keeper().statistics_count(), 1u);
  EXPECT_GT(statistics_generation(), generation);
  {
    std::lock_guard<std::mutex> lock(connection_mutex());
    EXPECT_LE(reprepared(), 2);
  }
  std::lock_guard<std::mutex> lock(connection_mutex());
  EXPECT_EQ(blocks_read_uncached(), 0);
  EXPECT_GT(sampled_blocks(), kStatisticsFloorRows);
  // The next refresh waits for twice as many changes.
  ASSERT_OK(db().refresh_statistics_if_grown());
  EXPECT_EQ(keeper().statistics_count(), 1u);
}

// What a bulk write reads per row does not grow with the file, whatever
// the planner was told of its tables. The file was opened empty, so the
// statistics taken then told of a handful of rows; those the server's
// refresh takes once the writes have grown the tables are what it plans
// with next. A statement planned as a scan of a table that has since grown
// (the full-text index's own grow with every block, and only the index's
// statements read them) or that takes the grown table for the small side
// of a join (an import's list of blocks to index, which holds one step's
// rows) reads the whole table for every row or step it writes.
TEST_F(IndexMergeTest, BulkWritesReadNoMorePagesPerRowOnceTheFileHasGrown) {
  open();
  add_page();
  const auto records = [](const std::string& batch, int n) {
    std::vector<blocks::Block> out(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      blocks::Block& b = out[static_cast<size_t>(k)];
      b.id = batch + "-" + std::to_string(k);
      b.page_id = "p";
      if (k > 0) b.parent_id = batch + "-" + std::to_string((k - 1) / 4);
      b.left_pos = k % 4 + 1;
      b.content = "restored block " + batch + "." + std::to_string(k) + " with some ordinary words";
      b.created_at = b.updated_at = "2024-01-01T00:00:00+00:00";
    }
    return out;
  };
  const auto pages_since_last = [&] { return pages_asked_since_last(); };
  struct Case {
    const char* name;
    int rows;
    // Writes `rows` rows named by the batch and answers the pages read per
    // row by the part measured. Requires: the lock is held.
    std::function<double(const std::string&, int)> write;
  };
  const std::vector<Case> cases = {
      {"restore_blocks", 500,
       [&](const std::string& batch, int rows) {
         (void)pages_since_last();
         EXPECT_OK(blocks::restore_blocks(db(), records(batch, rows)));
         return static_cast<double>(pages_since_last()) / rows;
       }},
      {"the full-text writes an import step held back", 1,
       [&](const std::string& batch, int rows) {
         auto txn = Transaction::begin(db(), TxnMode::kImmediate);
         EXPECT_OK(txn);
         EXPECT_OK(sync::set_full_text_deferred(db(), true));
         EXPECT_OK(blocks::restore_blocks(db(), records(batch, rows)));
         (void)pages_since_last();
         EXPECT_OK(sync::write_deferred_full_text(db()));
         const double pages = static_cast<double>(pages_since_last()) / rows;
         EXPECT_OK(txn->commit());
         return pages;
       }},
  };
  std::vector<double> empty;
  for (const Case& c : cases) {
    std::lock_guard<std::mutex> lock(connection_mutex());
    empty.push_back(c.write(std::string(c.name) + " first", c.rows));
  }
  const uint64_t refreshes = keeper().statistics_count();
  {
    // As an import or a bulk load writes: a few statements of thousands.
    std::lock_guard<std::mutex> lock(connection_mutex());
    add_blocks(4, 2500);
    ASSERT_OK(db().refresh_statistics_if_grown());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (keeper().statistics_count() == refreshes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(keeper().statistics_count(), refreshes);
  wait_for_merges();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::lock_guard<std::mutex> lock(connection_mutex());
    const double grown = cases[i].write(std::string(cases[i].name) + " second", cases[i].rows);
    EXPECT_LT(grown, 2 * empty[i]) << "pages per row: " << empty[i] << " into the empty file, " << grown
                                   << " after 10,000 blocks";
  }
}

// A refresh on a file that has never been sampled reads about what the
// next refresh reads: its samples, not the schema again for every table
// (what a sample rolled back after making the statistics table costs).
TEST_F(IndexMergeTest, AFirstRefreshOfTheStatisticsReadsNoMoreThanTheNext) {
  open();
  std::lock_guard<std::mutex> lock(connection_mutex());
  ASSERT_OK(db().exec("DROP TABLE sqlite_stat1"));
  const auto pages_read = [&] { return pages_asked_since_last(); };
  (void)pages_read();
  ASSERT_OK(refresh_statistics(db()));
  const int first = pages_read();
  ASSERT_OK(refresh_statistics(db()));
  const int next = pages_read();
  EXPECT_LT(first, 2 * next + 100) << "pages read: " << first << " by the first refresh, " << next << " by the next";
}

}  // namespace
}  // namespace tavrin::db
