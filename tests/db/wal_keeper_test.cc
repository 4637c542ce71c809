#include "db/wal_keeper.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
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

// A reader that held its snapshot while the log grew long kept it from
// restarting; once the reader is gone the keeper restarts it, and the next
// commits cut the file back to the journal size limit.
TEST(WalKeeperTest, ALogKeptLongByAReaderIsRestartedAndCutBack) {
  testing::TempDir dir;
  const auto file = dir.path() / "keeper.db";
  auto opened = open_group_commit_connection(file);
  ASSERT_OK(opened);
  Database& db = **opened;
  ASSERT_OK(db.exec("CREATE TABLE big (b BLOB)"));
  auto reader = Database::open(file, ConnectionOptions{.create = false, .query_only = true});
  ASSERT_OK(reader);
  ASSERT_OK((*reader)->exec("BEGIN; SELECT count(*) FROM big;"));
  // About 6,000 pages of 4 KiB in six commits, all kept in the log.
  for (int i = 0; i < 6; ++i) {
    ASSERT_OK(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                      "INSERT INTO big SELECT randomblob(4000) FROM n"));
  }
  const auto log = file.string() + "-wal";
  ASSERT_GT(std::filesystem::file_size(log), static_cast<uintmax_t>(kJournalSizeLimitBytes));
  ASSERT_OK((*reader)->exec("ROLLBACK"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(log) > static_cast<uintmax_t>(kJournalSizeLimitBytes) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_OK(db.exec("INSERT INTO big VALUES (x'00')"));
    std::this_thread::yield();
  }
  EXPECT_LE(std::filesystem::file_size(log), static_cast<uintmax_t>(kJournalSizeLimitBytes));
  EXPECT_GE(wal_keeper_of(db)->restart_count(), 1u);
}

}  // namespace
}  // namespace tavrin::db
