#include "dispatch/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/wal_keeper.h"
#include "support/test_db.h"

namespace tavrin::dispatch {
namespace {

using commands::CommandContext;
using commands::CommandRegistry;
using commands::LockMode;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    registry_.add(
        {.name = "echo", .summary = "", .handler = [](CommandContext&, const json& a) -> Result<json> { return a; }});
    registry_.add({.name = "throws", .summary = "", .handler = [](CommandContext&, const json&) -> Result<json> {
                     throw std::runtime_error("boom");
                   }});
    registry_.add(
        {.name = "leaves_txn_open", .summary = "", .handler = [](CommandContext& c, const json&) -> Result<json> {
           Status st = c.db().exec("BEGIN; CREATE TABLE scratch (x);");
           if (!st.ok()) return st;
           return json(nullptr);
         }});
    registry_.add({.name = "bad_utf8", .summary = "", .handler = [](CommandContext&, const json&) -> Result<json> {
                     return json(std::string("a\xff"));
                   }});
    registry_.add({.name = "text", .summary = "", .handler = [](CommandContext&, const json&) -> Result<std::string> {
                     return std::string(R"({"b":1,"a":[]})");
                   }});
    registry_.add({.name = "unlocked",
                   .summary = "",
                   .handler = [](CommandContext& c, const json&) -> Result<json> {
                     // The connection lock is free while an unlocked command runs.
                     bool free = c.handle().connection_mutex().try_lock();
                     if (free) c.handle().connection_mutex().unlock();
                     return json(free);
                   },
                   .lock = LockMode::kNone});
  }
  Result<json> run(std::string_view name, const json& args = json::object()) {
    DispatchContext ctx{db_.handle(), nullptr, disabled_, registry_};
    Result<std::string> text = dispatch_command(ctx, name, args);
    if (!text.ok()) return text.status();
    return json::parse(*text);
  }
  testing::TestDb db_;
  CommandRegistry registry_;
  std::vector<FeatureGroup> disabled_;
};

TEST_F(DispatcherTest, RoutesAndRefuses) {
  EXPECT_EQ(run("echo", json{{"a", 1}}).value(), (json{{"a", 1}}));
  EXPECT_EQ(run("Echo").status().message(), "Unsupported command in HTTP runtime: Echo");
  EXPECT_EQ(run("unlocked").value(), json(true));
  EXPECT_EQ(run("text").value(), json::parse(R"({"a":[],"b":1})"));
  EXPECT_EQ(run("bad_utf8").value(), json("a\xEF\xBF\xBD"));
  disabled_ = {FeatureGroup::kSync};
  EXPECT_EQ(run("sync_echo").status().message(), "FEATURE_DISABLED: sync_echo");
  EXPECT_EQ(run("get_sync_status").status().message(), "Unsupported command in HTTP runtime: get_sync_status");
}

TEST_F(DispatcherTest, AFaultyCommandDoesNotHurtTheNext) {
  auto r = run("throws");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Internal error: boom");
  EXPECT_TRUE(run("echo").ok());

  // The handler answered success, but its work was rolled back: the reply
  // must say so.
  auto left_open = run("leaves_txn_open");
  ASSERT_FALSE(left_open.ok());
  EXPECT_EQ(left_open.status().message(), "Command leaves_txn_open left a transaction open; rolled back");
  EXPECT_TRUE(db_.db().autocommit());
  db::Stmt s = db_.db().statement("SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratch'");
  ASSERT_OK(s.step_row());
  EXPECT_EQ(s.int64(0), 0);  // rolled back
}

// A file's bytes are read after the command returns, with the connection
// lock released: a large file holds neither the lock nor memory.
TEST_F(DispatcherTest, AFileReplyIsReadWithoutTheLock) {
  testing::write_file(db_.dir() / "bytes.bin", std::string("\x01\xff", 2));
  registry_.add(
      {.name = "file", .summary = "", .handler = [&](CommandContext&, const json&) -> Result<commands::FileReply> {
         TAVRIN_ASSIGN_OR_RETURN(auto file, platform::FileReader::open(db_.dir() / "bytes.bin"));
         return commands::FileReply(std::move(file));
       }});
  DispatchContext ctx{db_.handle(), nullptr, disabled_, registry_};
  Result<CommandReply> reply = dispatch_reply(ctx, "file", json::object());
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  ASSERT_TRUE(std::holds_alternative<commands::FileReply>(*reply));
  ASSERT_TRUE(db_.handle().connection_mutex().try_lock());
  db_.handle().connection_mutex().unlock();
  EXPECT_EQ(std::get<commands::FileReply>(*reply).read_all().value(), "[1,255]");
  // Callers that keep answers whole get the same text.
  EXPECT_EQ(run("file").value(), json::array({1, 255}));
}

// A flush that waits for the test to let it finish, counting how many began.
class HeldFlush {
 public:
  Status operator()() {
    std::unique_lock<std::mutex> lock(mu_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return Status();
  }
  bool wait_started(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};

class DurableWritesTest : public DispatcherTest {
 protected:
  DurableWritesTest() {
    EXPECT_OK(db_.db().exec("CREATE TABLE notes_kept (x INTEGER)"));
    registry_.add({.name = "insert", .summary = "", .handler = [this](CommandContext& c, const json&) -> Result<json> {
                     TAVRIN_RETURN_IF_ERROR(c.db().exec("INSERT INTO notes_kept VALUES (1)"));
                     std::lock_guard<std::mutex> lock(mu_);
                     ++committed_;
                     committed_changed_.notify_all();
                     return json(true);
                   }});
  }
  bool wait_committed(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return committed_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return committed_ >= n; });
  }
  db::WalKeeper& keeper() { return *db::wal_keeper_of(db_.db()); }
  int64_t rows() {
    db::Stmt s = db_.db().statement("SELECT count(*) FROM notes_kept");
    EXPECT_OK(s.step_row());
    return s.int64(0);
  }

  std::mutex mu_;
  std::condition_variable committed_changed_;
  int committed_ = 0;
};

// No write answers before its commit is flushed; the wait holds no lock, so
// writes that commit while one flush runs are all covered by the next.
TEST_F(DurableWritesTest, AWriteAnswersOnceFlushedAndQueuedWritesShareAFlush) {
  HeldFlush held;
  keeper().replace_flush([&] { return held(); });
  const uint64_t flushes = keeper().flush_count();
  auto first = std::async(std::launch::async, [&] { return run("insert"); });
  ASSERT_TRUE(held.wait_started(1));
  auto second = std::async(std::launch::async, [&] { return run("insert"); });
  auto third = std::async(std::launch::async, [&] { return run("insert"); });
  ASSERT_TRUE(wait_committed(3)) << "a write waited for another's flush under the lock";
  // A write takes its place in the flush order only after its handler
  // returns: the flush is let go once all three wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keeper().waiting_count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(keeper().waiting_count(), 3u);
  for (auto* pending : {&first, &second, &third}) {
    EXPECT_EQ(pending->wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before the flush";
  }
  held.release();
  for (auto* pending : {&first, &second, &third}) EXPECT_EQ(pending->get().value(), json(true));
  EXPECT_EQ(keeper().flush_count() - flushes, 2u);
  // A command that commits nothing does not flush.
  EXPECT_TRUE(run("echo").ok());
  EXPECT_EQ(keeper().flush_count() - flushes, 2u);
}

// Outside a command the shared connection's commit itself waits for its
// flush, so work done under the lock elsewhere stays as durable as before.
TEST_F(DurableWritesTest, ACommitOutsideACommandFlushesBeforeItReturns) {
  const uint64_t flushes = keeper().flush_count();
  EXPECT_OK(db_.db().exec("INSERT INTO notes_kept VALUES (2)"));
  EXPECT_EQ(keeper().flush_count() - flushes, 1u);
}

// A failed flush is never reported as success: not for the write it was to
// cover, nor for a commit made after it while the keeper that failed is
// still the one to flush it. The next command restores the writer (the
// disk here takes writes again at once): a new keeper, and the write
// succeeds. Reads go on, and the commits themselves stand.
TEST_F(DurableWritesTest, AFailedFlushFailsThatWriteUntilTheNextCommandRestoresTheWriter) {
  db::WalKeeper* failed_keeper = &keeper();
  failed_keeper->replace_flush([] { return Status::database("disk I/O error"); });
  Result<json> failed = run("insert");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "disk I/O error");
  EXPECT_EQ(db_.db().exec("INSERT INTO notes_kept VALUES (3)").message(), "disk I/O error");
  EXPECT_EQ(run("echo", json{{"a", 1}}).value(), (json{{"a", 1}}));
  EXPECT_NE(&keeper(), failed_keeper);
  EXPECT_EQ(run("insert").value(), json(true));
  EXPECT_OK(db_.db().exec("INSERT INTO notes_kept VALUES (3)"));
  EXPECT_EQ(rows(), 4) << "the commits themselves stand";
}

TEST(RegistryTest, DuplicateNamesAreReported) {
  CommandRegistry r;
  auto h = [](CommandContext&, const json&) -> Result<json> { return json(); };
  r.add({.name = "a", .summary = "", .handler = h});
  r.add({.name = "a", .summary = "", .handler = h});
  EXPECT_EQ(r.duplicate(), "a");
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace tavrin::dispatch
