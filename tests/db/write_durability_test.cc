// The durability rule of the shared writing connection over every shape a
// commit can take, watched by the durability witness: inside a command's
// deferred span a commit is counted whatever statement made it, and the
// wait for its number covers every frame it wrote; outside one, the call
// that committed returns only once the commit is on disk.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/durability_witness.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "db/wal_keeper.h"
#include "support/test_db.h"

namespace tavrin::db {
namespace {

struct CommitShape {
  const char* name;
  bool commits;
  std::function<Status(Database&)> run;
};

constexpr std::string_view kUpsertReturning =
    "INSERT INTO shapes(v) VALUES (?1) ON CONFLICT(v) DO UPDATE SET n = n + 1 RETURNING id";

std::vector<CommitShape> commit_shapes() {
  return {
      {"plain statement", true, [](Database& db) { return db.statement("INSERT INTO shapes(v) VALUES ('a')").run(); }},
      {"RETURNING stepped once, reset when given back", true,
       [](Database& db) {
         Stmt stmt = db.statement(kUpsertReturning);
         stmt.bind(1, "b");
         return stmt.step_row();
       }},
      {"RETURNING stepped once, reset explicitly", true,
       [](Database& db) {
         Stmt stmt = db.statement(kUpsertReturning);
         stmt.bind(1, "c");
         TAVRIN_RETURN_IF_ERROR(stmt.step_row());
         stmt.reset();
         return Status();
       }},
      {"RETURNING stepped once, finalized", true,
       [](Database& db) {
         Stmt stmt = db.prepare_uncached(kUpsertReturning);
         stmt.bind(1, "d");
         return stmt.step_row();
       }},
      {"RETURNING read as one value", true,
       [](Database& db) { return query_int(db, kUpsertReturning, std::string("e")).status(); }},
      {"RETURNING stepped to the end", true,
       [](Database& db) {
         Stmt stmt = db.statement(kUpsertReturning);
         stmt.bind(1, "f");
         return stmt.run();
       }},
      {"trigger", true, [](Database& db) { return db.exec("UPDATE shapes SET n = n + 1 WHERE v = 'a'"); }},
      {"transaction guard", true,
       [](Database& db) {
         TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate));
         TAVRIN_RETURN_IF_ERROR(db.statement("INSERT INTO shapes(v) VALUES ('g')").run());
         TAVRIN_RETURN_IF_ERROR(db.statement("INSERT INTO shapes(v) VALUES ('h')").run());
         return txn.commit();
       }},
      {"savepoint released inside a transaction", true,
       [](Database& db) {
         TAVRIN_ASSIGN_OR_RETURN(Transaction outer, Transaction::begin(db, TxnMode::kImmediate));
         {
           TAVRIN_ASSIGN_OR_RETURN(Transaction inner, Transaction::begin(db, TxnMode::kImmediate, "inner"));
           TAVRIN_RETURN_IF_ERROR(db.statement("INSERT INTO shapes(v) VALUES ('i')").run());
           TAVRIN_RETURN_IF_ERROR(inner.commit());
         }
         return outer.commit();
       }},
      {"savepoint opened and released outside a transaction", true,
       [](Database& db) { return db.exec("SAVEPOINT sp; INSERT INTO shapes(v) VALUES ('j'); RELEASE sp;"); }},
      {"two commits", true,
       [](Database& db) {
         TAVRIN_RETURN_IF_ERROR(db.statement("INSERT INTO shapes(v) VALUES ('k')").run());
         Stmt stmt = db.statement(kUpsertReturning);
         stmt.bind(1, "l");
         return stmt.step_row();
       }},
      {"no commit: a read", false,
       [](Database& db) { return query_int(db, "SELECT count(*) FROM shapes").status(); }},
      {"no commit: a rolled-back write", false,
       [](Database& db) {
         TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate));
         return db.statement("INSERT INTO shapes(v) VALUES ('m')").run();
       }},
  };
}

class DurabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_OK(witness::install()); }

  void SetUp() override {
    ASSERT_TRUE(witness::installed());
    ASSERT_OK(db().exec(
        "CREATE TABLE shapes (id INTEGER PRIMARY KEY, v TEXT UNIQUE, n INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE shape_log (id INTEGER PRIMARY KEY, v TEXT);"
        "CREATE TRIGGER shapes_logged AFTER UPDATE ON shapes BEGIN INSERT INTO shape_log(v) VALUES (new.v); END;"
        "INSERT INTO shapes(v) VALUES ('seed');"));
  }
  Database& db() { return test_db_.db(); }

  testing::TestDb test_db_;
};

// Inside a command's span: the span's end gives a number exactly when the
// shape committed; before the wait the witness sees the commit unflushed,
// after it flushed.
TEST_F(DurabilityTest, EveryCommitShapeIsCountedAndCoveredByTheWaitAfterTheCommand) {
  ASSERT_NE(wal_keeper_of(db()), nullptr);
  for (const CommitShape& shape : commit_shapes()) {
    SCOPED_TRACE(shape.name);
    witness::begin_command();
    db().begin_deferred_durability();
    EXPECT_OK(shape.run(db()));
    const uint64_t seq = db().end_deferred_durability();
    ASSERT_TRUE(db().autocommit());
    EXPECT_EQ(seq != 0, shape.commits);
    EXPECT_EQ(witness::command_flushed(), !shape.commits);
    if (seq != 0) EXPECT_OK(wal_keeper_of(db())->wait_durable(seq));
    EXPECT_TRUE(witness::command_flushed());
  }
}

// Outside a span (background work on the shared connection): the call
// that committed returns with the commit on disk, reset and finalize too.
TEST_F(DurabilityTest, OutsideACommandEveryCommitShapeIsOnDiskWhenItsCallReturns) {
  const uint64_t frames_before = witness::commit_frames_seen();
  for (const CommitShape& shape : commit_shapes()) {
    SCOPED_TRACE(shape.name);
    witness::begin_command();
    const uint64_t commits = db().commit_count();
    EXPECT_OK(shape.run(db()));
    EXPECT_EQ(db().commit_count() != commits, shape.commits);
    EXPECT_TRUE(witness::command_flushed());
  }
  // The witness did see the commits it vouched for.
  EXPECT_GT(witness::commit_frames_seen(), frames_before);
}

}  // namespace
}  // namespace tavrin::db
