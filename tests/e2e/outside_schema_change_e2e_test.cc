// End-to-end: another process changing the schema (a trigger made and
// dropped, as a tool beside the server might) around a refused command
// leaves the server's writing connection whole: the next write succeeds.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Runs `sql` on a connection of this process to the server's database.
void run_outside(const TestServer& s, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s.data_dir() / "tavrin.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(OutsideSchemaChangeE2E, ARefusedWriteBetweenTwoChangesLeavesTheNextOneWhole) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  const std::string page = s->data("create_page", {{"title", "P"}})["id"];
  const std::string block = s->data("create_block", {{"pageId", page}, {"content", "first"}, {"leftPos", 1}})["id"];
  const std::string chain = s->data("create_chain", {{"name", "C"}})["id"];
  // Naming the chain from its first block renames it: refused.
  run_outside(*s,
          "CREATE TRIGGER no_rename BEFORE UPDATE OF name ON chains "
          "BEGIN SELECT RAISE(ABORT, 'rename refused'); END");
  EXPECT_EQ(s->error("add_block_to_chain", {{"chainId", chain}, {"blockId", block}}), "rename refused");
  run_outside(*s, "DROP TRIGGER no_rename");
  // Once answered "no such table: blocks".
  HttpReply next = s->command("create_block", {{"pageId", page}, {"content", "second words"}, {"leftPos", 2}});
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(s->data("get_page_blocks", {{"pageId", page}}).size(), 2u);
  EXPECT_EQ(s->data("search_all", {{"query", "second words"}}).size(), 1u);  // indexed too
  EXPECT_EQ(s->data("add_block_to_chain", {{"chainId", chain}, {"blockId", block}})["blockId"], block);
}

}  // namespace
}  // namespace tavrin::testing
