#include "db/transaction.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/vfs_shim.h"
#include "support/test_db.h"

namespace tavrin::db {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_.path() / "t.db");
    ASSERT_OK(db);
    db_ = std::move(*db);
    ASSERT_OK(db_->exec("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  }
  int64_t count() {
    Stmt s = db_->statement("SELECT COUNT(*) FROM t");
    EXPECT_OK(s.step_row());
    return s.int64(0);
  }
  Status insert(int x) {
    Stmt s = db_->statement("INSERT INTO t (x) VALUES (?1)");
    s.bind(1, x);
    return s.run();
  }
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(TransactionTest, CommitsAndRollsBackOnScopeExit) {
  {
    auto txn = Transaction::begin(*db_, TxnMode::kImmediate, "outer");
    ASSERT_OK(txn);
    ASSERT_OK(insert(1));
    ASSERT_OK(txn->commit());
  }
  {
    auto txn = Transaction::begin(*db_, TxnMode::kImmediate, "outer");
    ASSERT_OK(txn);
    ASSERT_OK(insert(2));
  }  // dropped without commit
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(db_->autocommit());
}

TEST_F(TransactionTest, NestedUseOpensASavepoint) {
  auto outer = Transaction::begin(*db_, TxnMode::kImmediate, "outer");
  ASSERT_OK(outer);
  ASSERT_OK(insert(1));
  {
    auto inner = Transaction::begin(*db_, TxnMode::kImmediate, "inner");
    ASSERT_OK(inner);
    EXPECT_TRUE(inner->nested());
    ASSERT_OK(insert(2));
  }  // inner rolled back: row 2 gone, outer still open
  EXPECT_FALSE(db_->autocommit());
  {
    auto inner = Transaction::begin(*db_, TxnMode::kImmediate, "inner");
    ASSERT_OK(inner);
    ASSERT_OK(insert(3));
    ASSERT_OK(inner->commit());
  }
  ASSERT_OK(outer->commit());
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(db_->autocommit());
}

TEST_F(TransactionTest, FailedCommitLeavesAutocommitOn) {
  ASSERT_OK(
      db_->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto txn = Transaction::begin(*db_, TxnMode::kImmediate, "fk");
  ASSERT_OK(txn);
  ASSERT_OK(db_->exec("INSERT INTO child (p) VALUES (42)"));  // violation found at COMMIT
  Status st = txn->commit();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("FOREIGN KEY"), std::string::npos) << st.message();
  EXPECT_TRUE(db_->autocommit());
  Stmt s = db_->statement("SELECT COUNT(*) FROM child");
  ASSERT_OK(s.step_row());
  EXPECT_EQ(s.int64(0), 0);
}

// Statements built per request are kept up to their bound: the oldest not
// lent out goes first, one lent out is never finalized under its holder,
// and a kept text is lent again without preparing it anew.
TEST_F(TransactionTest, RecentStatementsStayWithinTheirBound) {
  auto live = [&] {
    size_t n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_->raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db_->raw(), s)) {
      ++n;
    }
    return n;
  };
  auto text = [](size_t i) { return "SELECT x + " + std::to_string(i) + " FROM t"; };
  ASSERT_OK(insert(1));
  Stmt held = db_->recent_statement(text(0));
  const size_t before = live();
  constexpr size_t kBound = Database::kRecentStatements;
  for (size_t i = 1; i <= 3 * kBound; ++i) {
    Stmt s = db_->recent_statement(text(i));
    ASSERT_OK(s.step_row());
    EXPECT_EQ(s.int64(0), static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(live(), before + kBound - 1);  // the held one counts within the bound
  ASSERT_OK(held.step_row());
  EXPECT_EQ(held.int64(0), 1);

  sqlite3_stmt* first = nullptr;
  {
    Stmt a = db_->recent_statement(text(3 * kBound));
    first = a.raw();
    Stmt nested = db_->recent_statement(text(3 * kBound));  // lent already: a statement of its own
    EXPECT_NE(nested.raw(), first);
    ASSERT_OK(nested.step_row());
  }
  Stmt again = db_->recent_statement(text(3 * kBound));
  EXPECT_EQ(again.raw(), first);
  EXPECT_FALSE(db_->recent_statement("SELECT nope FROM t").step().ok());
}

// Another connection changes the schema twice, and the writer loads it in
// between without touching blocks (a refused command, say): the next
// statement that writes blocks, whose triggers fill the full-text table, is
// re-prepared against a schema found out of date once more. It runs all the
// same, whether it is a cached statement, a new one or a batch, and so does
// the refused command itself when tried again.
TEST(OutsideSchemaChanges, TheNextWriteRunsAfterTwoOfThem) {
  constexpr std::string_view kInsertBlock =
      "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
      "VALUES (?1, 'p', 1, 'some words', 'now', 'now')";
  struct Case {
    std::string name;
    std::function<Status(Database&, const std::string& id)> write;
  } cases[] = {
      {"cached statement",
       [&](Database& db, const std::string& id) {
         Stmt s = db.statement(kInsertBlock);
         s.bind(1, id);
         return s.run();
       }},
      {"new statement",
       [&](Database& db, const std::string& id) {
         Stmt s = db.statement(std::string(kInsertBlock) + " -- " + id);
         s.bind(1, id);
         return s.run();
       }},
      {"batch",
       [](Database& db, const std::string& id) {
         return db.exec("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" + id +
                        "', 'p', 1, 'some words', 'now', 'now'); UPDATE pages SET title = '" + id + "'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDb t;
    Database& db = t.db();
    ASSERT_OK(db.exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 'now', 'now');"
                      "INSERT INTO chains (id, name, created_at, updated_at) VALUES ('c', 'C', 'now', 'now')"));
    ASSERT_OK(c.write(db, "b1"));  // the full-text table is connected
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((t.dir() / "tavrin.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER no_rename BEFORE UPDATE OF name ON chains "
                           "BEGIN SELECT RAISE(ABORT, 'rename refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
      auto txn = Transaction::begin(db, TxnMode::kImmediate, "rename");
      ASSERT_OK(txn);
      Stmt rename = db.statement("UPDATE chains SET name = 'D' WHERE id = 'c'");
      Status refused = rename.run();
      EXPECT_EQ(refused.message(), "rename refused");
    }  // rolled back
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER no_rename", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_OK(c.write(db, "b2"));
    Stmt count = db.statement("SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'words'");
    ASSERT_OK(count.step_row());
    EXPECT_EQ(count.int64(0), 2);
    EXPECT_TRUE(db.autocommit());
  }
}

TEST_F(TransactionTest, CheckedColumnReads) {
  ASSERT_OK(db_->exec("CREATE TABLE r (a TEXT, b INTEGER, meta TEXT); INSERT INTO r VALUES ('x', 5, NULL)"));
  Stmt s = db_->statement("SELECT a, b, meta FROM r");
  ASSERT_OK(s.step_row());
  std::string a, meta;
  int64_t b = 0;
  EXPECT_OK(s.read(0, a));
  EXPECT_OK(s.read(1, b));
  EXPECT_EQ(s.read(2, meta).message(), "Invalid column type Null at index: 2, name: meta");
  EXPECT_EQ(s.read(1, a).message(), "Invalid column type Integer at index: 1, name: b");
  std::optional<std::string> opt;
  EXPECT_OK(s.read(2, opt));
  EXPECT_FALSE(opt.has_value());
  Stmt none = db_->statement("SELECT a FROM r WHERE b = 99");
  EXPECT_EQ(none.step_row().message(), "Query returned no rows");
}

// A text read as a view into the row passes the same checks, fails with the
// same text and holds the same bytes as one copied into a string, for every
// storage class a column may hold.
TEST_F(TransactionTest, TextViewsReadAsCopies) {
  ASSERT_OK(db_->exec("CREATE TABLE v (c)"));
  struct Case {
    const char* name;
    const char* value;  // SQL
  } cases[] = {
      {"text", "'x\u00e9'"}, {"empty text", "''"}, {"blob with a NUL", "X'610062ff'"},
      {"empty blob", "X''"}, {"integer", "5"},     {"real", "1.5"},
      {"null", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt s = db_->prepare_uncached(std::string("SELECT ") + c.value + " AS c");
    ASSERT_OK(s.step_row());
    std::string copy = "stale";
    std::string_view view;
    Status copied = s.read(0, copy);
    Status viewed = s.read(0, view);
    EXPECT_EQ(viewed.ok(), copied.ok());
    EXPECT_EQ(viewed.message(), copied.message());
    if (copied.ok()) EXPECT_EQ(view, copy);
    std::optional<std::string> opt_copy;
    std::optional<std::string_view> opt_view = "stale";
    copied = s.read(0, opt_copy);
    viewed = s.read(0, opt_view);
    EXPECT_EQ(viewed.message(), copied.message());
    if (!copied.ok()) continue;
    EXPECT_EQ(opt_view.has_value(), opt_copy.has_value());
    if (opt_copy && opt_view) EXPECT_EQ(*opt_view, *opt_copy);
  }
}

TEST_F(TransactionTest, ConnectionSettings) {
  Stmt fk = db_->statement("PRAGMA foreign_keys");
  ASSERT_OK(fk.step_row());
  EXPECT_EQ(fk.int64(0), 1);
  Stmt jm = db_->statement("PRAGMA journal_mode");
  ASSERT_OK(jm.step_row());
  EXPECT_EQ(jm.text(0), "wal");
  Stmt re = db_->statement("SELECT regexp('\\d+', 'abc ٣٤'), regexp('^x', 'abc')");
  ASSERT_OK(re.step_row());
  EXPECT_EQ(re.int64(0), 1);  // \d matches Unicode digits
  EXPECT_EQ(re.int64(1), 0);
  Stmt bad = db_->statement("SELECT regexp('(', 'abc')");
  EXPECT_FALSE(bad.step().ok());

  // Arguments that are not UTF-8 text end the statement with the type error.
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT regexp(NULL, 'abc')", "Invalid function parameter type Null at index 0"},
      {"SELECT regexp('a', 1)", "Invalid function parameter type Integer at index 1"},
      {"SELECT regexp('a', x'61')", "Invalid function parameter type Blob at index 1"},
      {"SELECT regexp('a', CAST(x'61ff' AS TEXT))", "Invalid function parameter type Text at index 1"},
      {"SELECT regexp(CAST(x'c3' AS TEXT), 'abc')", "Invalid function parameter type Text at index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Stmt s = db_->statement(c.sql);
    EXPECT_EQ(s.step().status().message(), c.want);
  }
}

// A connection that finds the file locked waits up to its time-out: it
// goes on as soon as the lock is let go within it, fails busy once the
// time-out has passed, and with none fails at once.
TEST_F(TransactionTest, ABusyWaitEndsWithTheLockOrItsTimeOut) {
  auto other = Database::open(dir_.path() / "t.db", ConnectionOptions{.create = false});
  ASSERT_OK(other);
  Database& second = **other;
  using Clock = std::chrono::steady_clock;
  const auto waited_ms = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  ASSERT_OK(db_->exec("BEGIN IMMEDIATE"));

  second.set_busy_timeout(0);
  Clock::time_point began = Clock::now();
  EXPECT_FALSE(second.exec("BEGIN IMMEDIATE").ok());
  EXPECT_LT(waited_ms(began), 1000.0);

  second.set_busy_timeout(60);
  began = Clock::now();
  EXPECT_FALSE(second.exec("BEGIN IMMEDIATE").ok());
  EXPECT_GE(waited_ms(began), 60.0);
  ASSERT_TRUE(second.autocommit());

  // Let go while the other waits: it takes the lock within its time-out.
  second.set_busy_timeout(kConnectionBusyTimeoutMs);
  began = Clock::now();
  std::thread holder([&] {
    // Past SQLite's first few steps of sleep, which grow to 100 ms.
    while (waited_ms(began) < 30.0) std::this_thread::yield();
    EXPECT_OK(db_->exec("COMMIT"));
  });
  EXPECT_OK(second.exec("BEGIN IMMEDIATE"));
  holder.join();
  EXPECT_LT(waited_ms(began), static_cast<double>(kConnectionBusyTimeoutMs));
  ASSERT_OK(second.exec("COMMIT"));
}

// Counts the statement journals written to a file rather than kept in
// memory.
class StatementJournalFiles final : public VfsShim {
 public:
  StatementJournalFiles() : VfsShim("tavrin-statement-journals") {}
  void opened(File& file) override {
    if ((file.flags & SQLITE_OPEN_SUBJOURNAL) != 0) ++count;
  }
  std::atomic<int> count{0};
};

// A create changes a few dozen pages inside its transaction; when their
// statement journal went to a temporary file, every create made, wrote and
// removed one. A statement larger than the bound still spills.
TEST(StatementJournal, ACreateKeepsItInMemoryAndABulkStatementSpills) {
  auto* files = new StatementJournalFiles();  // never destroyed: SQLite keeps using it
  ASSERT_OK(files->install());
  testing::TestDb tdb;
  Database& db = tdb.db();
  auto page = pages::create_page(db, "Journal");
  ASSERT_OK(page);
  for (int i = 0; i < 20; ++i) {
    auto txn = Transaction::begin(db, TxnMode::kImmediate);
    ASSERT_OK(txn);
    ASSERT_OK(blocks::create_block(db, page->id, std::nullopt, "entry " + std::to_string(i), i + 1.0, std::nullopt));
    ASSERT_OK(txn->commit());
  }
  EXPECT_EQ(files->count.load(), 0);

  // The check lets the update fail part way, so it takes a statement journal.
  ASSERT_OK(db.exec("CREATE TABLE bulk (x BLOB CHECK (length(x) < 100000))"));
  ASSERT_OK(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                    "INSERT INTO bulk SELECT zeroblob(2000) FROM n"));
  auto txn = Transaction::begin(db, TxnMode::kImmediate);
  ASSERT_OK(txn);
  ASSERT_OK(db.exec("INSERT INTO bulk VALUES ('first')"));
  ASSERT_OK(db.exec("UPDATE bulk SET x = 'changed'"));  // some 2,000 pages, 8 MiB
  ASSERT_OK(txn->commit());
  EXPECT_EQ(files->count.load(), 1);
}

}  // namespace
}  // namespace tavrin::db
