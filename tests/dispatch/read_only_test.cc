// Commands flagged read-only: they commit nothing and answer on a read
// connection what they answer under the connection lock; reads beside
// writes see whole commits; a read never waits for the lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "db/database.h"
#include "db/read_pool.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "dispatch/all_commands.h"
#include "dispatch/dispatcher.h"
#include "support/test_db.h"

namespace tavrin::dispatch {
namespace {

using commands::CommandContext;
using commands::CommandEntry;
using commands::CommandRegistry;

// Runs one command by name and returns its answer as JSON text, or the error. The registry is a
// parameter apart from the handle so that one database can be driven with two sets of flags, as
// the first test does. The empty feature list is a local that outlives the call, because dispatch
// finishes before this function returns.
Result<std::string> dispatch_on(db::DatabaseHandle& handle, const CommandRegistry& registry, std::string_view name,
                                const json& args) {
  std::vector<FeatureGroup> none;
  DispatchContext ctx{handle, nullptr, none, registry};
  return dispatch_command(ctx, name, args);
}

// The answer with its timings dropped: two runs of one query differ there;
// so do two offers of a pairing, made fresh on each call.
json comparable(const Result<std::string>& r) {
  // A failure becomes a value too, so two runs that both fail must fail with the same message to
  // compare equal.
  if (!r.ok()) return json{{"error", r.status().message()}};
  // The last argument turns off exceptions: text that is not JSON gives a discarded value instead
  // of a throw.
  json j = json::parse(*r, nullptr, false);
  // Held in a std::function because the lambda calls itself by name for nested values.
  std::function<void(json&)> drop = [&](json& v) {
    if (v.is_object()) {
      v.erase("elapsed_ms");
      v.erase("elapsedMs");
      // token and expiresAt are dropped only beside a pairingId; under the same names elsewhere
      // they are still compared.
      if (v.contains("pairingId")) {
        for (const char* fresh : {"pairingId", "token", "expiresAt"}) v.erase(fresh);
      }
    }
    // Covers arrays and objects alike; for an object the loop visits the member values. The
    // erasing above is finished by then, so no container changes while it is being walked.
    if (v.is_structured()) {
      for (auto& item : v) drop(item);
    }
  };
  drop(j);
  return j;
}

// SQLite changes this number on a connection when some other connection has committed, not for the
// connection's own commits. It must therefore be asked on a connection that does not write, and
// only numbers from the same connection can be compared.
int64_t data_version(db::Database& db) {
  db::Stmt s = db.statement("PRAGMA data_version");
  EXPECT_OK(s.step_row());
  return s.int64(0);
}

// Runs each flagged command twice with the same arguments, once from the real registry and once
// from a copy with the flag cleared, and requires equal answers. Two counters around each pair of
// runs show that neither run wrote anything.
TEST(ReadOnlyCommandsTest, EachCommitsNothingAndAnswersAsUnderTheLock) {
  testing::TestDb tdb;
  auto built = build_registry();
  ASSERT_TRUE(built.ok()) << built.status().message();
  const CommandRegistry& registry = **built;
  // The same commands without the flag: every one runs under the lock.
  CommandRegistry locked;
  std::vector<std::string_view> flagged;
  for (std::string_view name : registry.names()) {
    // A copy, so clearing the flag below leaves the real registry as it was. The flag has to be
    // noted before it is cleared.
    CommandEntry entry = *registry.find(name);
    if (entry.read_only) flagged.push_back(name);
    entry.read_only = false;
    locked.add(std::move(entry));
  }
  // Guards the loops below, which would pass without checking anything if the flags were lost.
  ASSERT_GT(flagged.size(), 50u);

  // A little of everything, so the reads have rows to read.
  auto write = [&](std::string_view name, const json& args) {
    // EXPECT rather than ASSERT, because a lambda that returns a value cannot use ASSERT's bare
    // return. A failed write yields null and the test goes on.
    Result<std::string> r = dispatch_on(tdb.handle(), registry, name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.status().message();
    return r.ok() ? json::parse(*r) : json();
  };
  auto create = [&](std::string_view name, const json& args) {
    json j = write(name, args);
    if (j.is_array() && !j.empty()) j = j[0];  // commands that answer the rows they made
    // Indexing a non-const object adds a null "id" when there is none, so a missing id and one
    // that is not text are both reported here.
    if (!j.is_object() || !j["id"].is_string()) ADD_FAILURE() << name << " answered no id: " << j.dump();
    return j.is_object() && j["id"].is_string() ? j["id"].get<std::string>() : std::string();
  };
  const std::string page = create("create_page", {{"title", "Seed"}});
  const std::string block = create("create_block", {{"pageId", page}, {"content", "Seed [[Seed]] #seed"}});
  write("create_block", {{"pageId", page}, {"parentId", block}, {"content", "child of seed"}});
  const std::string tag = create("create_supertag", {{"name", "Task"}});
  write("attach_supertag", {{"blockId", block}, {"supertagId", tag}});
  write("create_annotation", {{"kind", "comment"}, {"blockId", block}, {"content", "note"}});
  const std::string chain = create("create_chain", {{"name", "Seed chain"}});
  const std::string bench = create("create_workbench", {{"input", {{"title", "Seed bench"}}}});
  const std::string board = create("create_dashboard", {{"title", "Seed board"}});
  // This answer nests the new row under "asset", so create, which looks for an id at the top
  // level, cannot be used.
  const std::string asset =
      write("import_asset_bytes", {{"fileName", "seed.txt"}, {"bytes", json::parse("[104, 105]")}})["asset"]["id"];
  write("start_pomodoro", {{"kind", "focus"}});

  // The arguments most reads take, and the kinds of row an "id" can name.
  const json common = {{"pageId", page},
                       {"blockId", block},
                       {"blockIds", {block}},
                       {"ids", {block}},
                       {"supertagId", tag},
                       {"chainId", chain},
                       {"workbenchId", bench},
                       {"dashboardId", board},
                       {"assetId", asset},
                       {"query", "seed"},
                       {"dsl", "#Task"},
                       {"title", "Seed"},
                       {"name", "Task"},
                       {"date", "2026-01-01"},
                       {"fromDate", "2020-01-01"},
                       {"toDate", "2030-01-01"},
                       {"fromAt", "2020-01-01T00:00:00+00:00"},
                       {"toAt", "2030-01-01T00:00:00+00:00"}};
  // Nine argument sets in the end: none, the common ones, and the common ones with each of the
  // seven ids as "id". With at least 51 flagged commands that makes 459 or more compared pairs.
  // Many calls will fail for want of a fitting argument, and those failures are compared as well.
  std::vector<json> calls = {json::object(), common};
  for (const std::string& id : {page, block, tag, chain, bench, board, asset}) {
    json call = common;
    call["id"] = id;
    calls.push_back(std::move(call));
  }

  // Opened for data_version alone. It never writes, so it notices commits made through the main
  // connection and through any pooled one.
  auto other = db::Database::open(tdb.handle().db_path());
  ASSERT_OK(other);
  for (std::string_view name : flagged) {
    for (const json& args : calls) {
      SCOPED_TRACE(std::string(name) + " " + args.dump());
      // Counts rows changed through the main connection, committed or not; the version below
      // covers commits from all other connections. Both are taken before the first run, so they
      // cover the two runs together.
      const int64_t changes = tdb.db().total_changes();
      const int64_t version = data_version(**other);
      {
        // Emptied so that the pooled run has to compute its answer. The inner block frees the
        // mutex before dispatch, which may need it.
        std::lock_guard<std::mutex> lock(tdb.handle().cache_mutex());
        tdb.handle().cache().clear();
      }
      json pooled = comparable(dispatch_on(tdb.handle(), registry, name, args));
      {
        // Emptied again, or the locked run could be handed the answer the pooled run left behind
        // and the comparison would prove nothing.
        std::lock_guard<std::mutex> lock(tdb.handle().cache_mutex());
        tdb.handle().cache().clear();
      }
      json under_lock = comparable(dispatch_on(tdb.handle(), locked, name, args));
      EXPECT_EQ(pooled, under_lock);
      EXPECT_EQ(tdb.db().total_changes(), changes);
      EXPECT_EQ(data_version(**other), version);
    }
  }
}

// Two counters that every write raises together, in one transaction.
class ReadConnectionsTest : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, so a failed set-up is recorded by EXPECT and the test body
  // still runs.
  ReadConnectionsTest() {
    EXPECT_OK(tdb_.db().exec("CREATE TABLE pair (a INTEGER, b INTEGER); INSERT INTO pair VALUES (0, 0);"));
    registry_.add({.name = "raise", .summary = "", .handler = [](CommandContext& c, const json&) -> Result<json> {
                     // Immediate mode takes SQLite's write lock at the start, so two writers queue
                     // here rather than clash at the first UPDATE. Both counters change before the
                     // one commit, so a equals b in every committed state.
                     TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(c.db(), db::TxnMode::kImmediate));
                     TAVRIN_RETURN_IF_ERROR(c.db().exec("UPDATE pair SET a = a + 1"));
                     TAVRIN_RETURN_IF_ERROR(c.db().exec("UPDATE pair SET b = b + 1"));
                     TAVRIN_RETURN_IF_ERROR(txn.commit());
                     return json(nullptr);
                   }});
    // Reads the two counters in two statements, so a read that saw two
    // commits would answer them apart.
    registry_.add({.name = "read_pair",
                   .summary = "",
                   .read_only = true,
                   .handler = [](CommandContext& c, const json&) -> Result<json> {
                     TAVRIN_ASSIGN_OR_RETURN(int64_t a, db::query_int(c.db(), "SELECT a FROM pair"));
                     // Gives a writer a chance to commit between the two statements, which is
                     // where a read without a single snapshot would show a and b apart.
                     std::this_thread::yield();
                     TAVRIN_ASSIGN_OR_RETURN(int64_t b, db::query_int(c.db(), "SELECT b FROM pair"));
                     // Compares addresses: true when the command was given some connection other
                     // than the handle's main one.
                     const bool pooled = &c.db() != &c.handle().connection();
                     return json{{"a", a}, {"b", b}, {"pooled", pooled}};
                   }});
  }
  Result<json> run(std::string_view name) {
    Result<std::string> text = dispatch_on(tdb_.handle(), registry_, name, json::object());
    if (!text.ok()) return text.status();
    return json::parse(*text);
  }

  testing::TestDb tdb_;
  CommandRegistry registry_;
};

// Two writers and four readers run at once. Readers check every answer for a equal to b, and the
// final count shows that no raise was lost.
TEST_F(ReadConnectionsTest, ReadsSeeEachWriteWholeOrNotAtAll) {
  constexpr int kWriters = 2;
  constexpr int kRaisesEach = 150;
  constexpr int kReaders = 4;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRaisesEach; ++i) EXPECT_OK(run("raise"));
      // Lowered only after a writer's last raise; readers keep going until it reaches zero.
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      int64_t last = 0;
      while (writers_left.load() > 0) {
        Result<json> seen = run("read_pair");
        // In a thread's lambda a failed ASSERT ends only that reader; the others and the test
        // itself carry on.
        ASSERT_OK(seen);
        const int64_t a = (*seen)["a"];
        EXPECT_EQ(a, (*seen)["b"].get<int64_t>()) << "a read saw part of a write";
        // last belongs to one thread, so this orders a reader's own successive reads. An equal
        // value is fine, as no write need fall between two reads.
        EXPECT_GE(a, last) << "a later read saw an older state";
        EXPECT_TRUE((*seen)["pooled"].get<bool>());
        last = a;
        ++reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  Result<json> final_state = run("read_pair");
  ASSERT_OK(final_state);
  // 2 writers with 150 raises each must leave 300.
  EXPECT_EQ((*final_state)["a"], kWriters * kRaisesEach);
  EXPECT_LE(tdb_.handle().readers().open_count(), tdb_.handle().readers().size());
}

TEST_F(ReadConnectionsTest, AReadDoesNotWaitForTheConnectionLock) {
  std::unique_lock<std::mutex> held(tdb_.handle().connection_mutex());
  auto read = std::async(std::launch::async, [&] { return run("read_pair"); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion on purpose. If the read were stuck on this lock, a failing
  // ASSERT would return and destroy the future first, whose destructor waits for the task, while
  // the lock was still held: the test would hang instead of failing.
  held.unlock();
  ASSERT_TRUE(answered) << "the read waited for the connection lock";
  Result<json> seen = read.get();
  ASSERT_OK(seen);
  EXPECT_EQ(*seen, (json{{"a", 0}, {"b", 0}, {"pooled", true}}));
}

// Waiting reads are served in the order they came: a connection given back
// goes to the longest waiter, not to a read that arrives as it is freed.
TEST_F(ReadConnectionsTest, WaitingReadsAreServedInTheOrderTheyCame) {
  // A pool of a single connection on the test's own database file, so any second read has to wait.
  db::ReadPool pool(tdb_.dir() / "tavrin.db", 1);
  auto wait_for_waiters = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.waiting_count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(pool.waiting_count(), n);
  };
  std::mutex order_mu;
  std::vector<std::string> order;
  // The name is recorded while the lease is still held, and the lease, declared first, is
  // destroyed last. The order of names is therefore the order in which the connection was handed
  // out.
  auto reader = [&](std::string name) {
    Result<db::ReadPool::Lease> lease = pool.acquire();
    ASSERT_OK(lease);
    std::lock_guard<std::mutex> lock(order_mu);
    order.push_back(std::move(name));
  };
  // Wrapped in an optional so that the connection can be given back at a chosen moment instead of
  // at the end of the scope.
  std::optional<Result<db::ReadPool::Lease>> first(pool.acquire());
  ASSERT_OK(*first);
  std::thread b(reader, "b");
  // b must already be queued before c starts; otherwise the scheduler would decide which of them
  // came first.
  wait_for_waiters(1);
  std::thread c(reader, "c");
  wait_for_waiters(2);
  first.reset();  // given back: to b, while c still waits
  reader("late");
  // After both joins no other thread touches the list, so it is read below without its mutex.
  b.join();
  c.join();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "late"}));
  EXPECT_EQ(pool.open_count(), 1u);
}

// A read connection refuses to write, so a command flagged by mistake
// fails instead of writing outside the lock; its connection stays usable.
TEST_F(ReadConnectionsTest, AReadConnectionRefusesWrites) {
  registry_.add({.name = "writes_anyway",
                 .summary = "",
                 .read_only = true,
                 .handler = [](CommandContext& c, const json&) -> Result<json> {
                   TAVRIN_RETURN_IF_ERROR(c.db().exec("UPDATE pair SET a = 7"));
                   return json(nullptr);
                 }});
  Result<json> wrote = run("writes_anyway");
  ASSERT_FALSE(wrote.ok());
  // This is SQLite's own wording, so the refusal comes from the connection itself and not from a
  // check of the command's flag.
  EXPECT_EQ(wrote.status().message(), "attempt to write a readonly database");
  Result<json> seen = run("read_pair");
  ASSERT_OK(seen);
  // Still 0 and not 7: the refused update left no trace, and reads work afterwards.
  EXPECT_EQ((*seen)["a"], 0);
}

}  // namespace
}  // namespace tavrin::dispatch
