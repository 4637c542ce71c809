// The journaled road: change capture, journaled calls with receipts, the
// listing, undo with its conflict checks, batches and the catalogue.
#include "agent/journal/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/journal/batch.h"
#include "agent/journal/change_capture.h"
#include "agent/journal/journal_fixture.h"
#include "agent/journal/revert.h"
#include "db/transaction.h"

namespace tavrin::agent_test {
namespace {

using agent::CapturedChange;

// These tests work one level below the tool calls: they install the capture on the run database
// themselves, write with plain SQL and read back what was captured.
class CaptureTest : public JournalTest {};

TEST_F(CaptureTest, RecordsEveryChangeOfTheCapturedTablesInOrder) {
  db::Database& d = run_db();
  // The names hold a double quote and a single quote, so capture has to quote them correctly as
  // SQL identifiers, as SQL strings and as JSON keys. The table without a primary key and the one
  // with a sync_ name are here to be left out of the result.
  ASSERT_TRUE(d.exec("CREATE TABLE \"we\"\"ird\" (\"k'ey\" TEXT PRIMARY KEY, \"c\"\"ol\" REAL);"
                     "CREATE TABLE keyless (x TEXT); CREATE TABLE sync_extra (id TEXT PRIMARY KEY);")
                  .ok());
  // Capture is installed inside an open transaction, and the rollback at the end of the test
  // discards the rows written here. The tables were created before it began, so they outlive the
  // rollback.
  auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
  ASSERT_TRUE(txn.ok());
  auto triggers = agent::install_change_capture(d);
  ASSERT_TRUE(triggers.ok()) << triggers.message();
  // Nine writes, of which four may be captured: the insert, the two updates and the delete on the
  // oddly named table. The rest touch a keyless table, a sync_ table, the bulk removal table of
  // the block index and the journal's own table, which must leave no trace.
  ASSERT_TRUE(d.exec("INSERT INTO \"we\"\"ird\" VALUES ('a', 0.1 + 0.2);"
                     "UPDATE \"we\"\"ird\" SET \"c\"\"ol\" = 1.0 WHERE \"k'ey\" = 'a';"
                     "UPDATE \"we\"\"ird\" SET \"k'ey\" = 'b';"
                     "DELETE FROM \"we\"\"ird\";"
                     "INSERT INTO keyless VALUES ('x'); INSERT INTO sync_extra VALUES ('s');"
                     "INSERT INTO blocks_fts_bulk_removal VALUES (7); DELETE FROM blocks_fts_bulk_removal;"
                     "INSERT INTO agent_mutations VALUES ('m', 't', '{}', '{}', '{}', '{}', '[]', 'now', NULL);")
                  .ok());
  auto changes = agent::read_captured_changes(d);
  ASSERT_TRUE(changes.ok()) << changes.status().message();
  // An update that changes the key is filed under the new key: sequence 3 has primaryKey b while
  // its before image still says a. REALs are written so that they read back as the same double, so
  // 0.1 + 0.2 keeps its 17 digits and 1.0 keeps its decimal point.
  EXPECT_EQ(agent::captured_changes_text(*changes),
            R"([{"sequence":1,"table":"we\"ird","operation":"insert","primaryKey":{"k'ey":"a"},"before":null,)"
            R"("after":{"c\"ol":0.30000000000000004,"k'ey":"a"}},)"
            R"({"sequence":2,"table":"we\"ird","operation":"update","primaryKey":{"k'ey":"a"},)"
            R"("before":{"c\"ol":0.30000000000000004,"k'ey":"a"},"after":{"c\"ol":1.0,"k'ey":"a"}},)"
            R"({"sequence":3,"table":"we\"ird","operation":"update","primaryKey":{"k'ey":"b"},)"
            R"("before":{"c\"ol":1.0,"k'ey":"a"},"after":{"c\"ol":1.0,"k'ey":"b"}},)"
            R"({"sequence":4,"table":"we\"ird","operation":"delete","primaryKey":{"k'ey":"b"},)"
            R"("before":{"c\"ol":1.0,"k'ey":"b"},"after":null}])");
  // Once read, the capture records nothing more.
  ASSERT_TRUE(d.exec("INSERT INTO \"we\"\"ird\" VALUES ('c', 1)").ok());
  // The insert above ran after the read, so the peek must succeed and yet hold no value. An empty
  // capture is told apart from a failure by the optional, not by the status.
  auto later = agent::peek_captured_changes(d, 0);
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->has_value());
  // The journal form reads back to the same changes, and its faults are
  // the reader's own messages.
  auto back = agent::parse_captured_changes(agent::captured_changes_text(*changes));
  ASSERT_TRUE(back.ok());
  // Comparing the two texts covers the whole round trip, since a field lost or altered in parsing
  // would show when the changes are written again.
  EXPECT_EQ(agent::captured_changes_text(*back), agent::captured_changes_text(*changes));
  // This entry is valid JSON with a valid operation but lacks its key, so the parser has to reject
  // it by naming the absent field.
  auto bad = agent::parse_captured_changes(R"([{"sequence":1,"table":"t","operation":"insert"}])");
  EXPECT_NE(bad.status().message().find("missing field `primaryKey`"), std::string::npos);
  txn->rollback();
}

// The journal text is put together from the texts the triggers write; it
// must be byte for byte what reading each change and writing it again gives.
TEST_F(CaptureTest, JournalTextIsTheChangesWrittenAgain) {
  // In the table below the primary key is declared as z, B. By bytes the columns sort as B, a_, z,
  // because capitals come before small letters, while ignoring case gives a_, B, z. A writer using
  // the wrong order for the key or the row images would produce different text.
  db::Database& d = run_db();
  // Keys out of name order, and names whose byte order differs from their
  // case-blind order.
  ASSERT_TRUE(d.exec("CREATE TABLE mixed (z TEXT, \"B\" INTEGER, a_ ANY, PRIMARY KEY (z, \"B\"))").ok());
  struct Case {
    const char* name;
    const char* value;  // an SQL expression
  };
  // No expected text is given for these values. Each is judged by whether two routes agree: the
  // text built straight from the capture, and the changes parsed and then written again. A new
  // value therefore needs only a name and an SQL expression.
  const Case cases[] = {
      {"a tenth", "0.1"},
      {"a sum that needs 17 digits", "0.1 + 0.2"},
      {"a whole REAL", "1.0"},
      {"a large whole REAL", "1e16"},
      {"a small REAL", "1e-7"},
      {"the smallest REAL", "5e-324"},
      {"a huge REAL", "1e300"},
      {"negative zero", "-0.0"},
      {"infinity", "9e999"},
      {"minus infinity", "-9e999"},
      {"the largest integer", "9223372036854775807"},
      {"the smallest integer", "-9223372036854775807 - 1"},
      {"control characters", "'a' || char(9) || char(1) || char(10) || char(127)"},
      {"a NUL inside text", "'a' || char(0) || 'b'"},
      {"quotes and backslashes", R"('say "hi" \ ''x''')"},
      {"text beyond ASCII", "'caf' || char(233) || char(8232) || char(128512)"},
      {"text that is JSON", R"('{"a":[1,2.5]}')"},
      {"text that is not UTF-8", "CAST(X'41FF42' AS TEXT)"},
      {"NULL", "NULL"},
  };
  // Each value gets its own transaction and a fresh capture, and the rollback at the end of the
  // pass clears both rows and captured changes, so sequences and counts do not carry over to the
  // next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(agent::install_change_capture(d).ok());
    const std::string v = c.value;
    // The value is stored both in z, a TEXT key column, and in a_, so a number is also tried as
    // text and as part of a key. The four statements place it in the images of an insert, two
    // updates and a delete, and changing B from 1 to 2 adds a key change. The NULL case relies on
    // SQLite accepting NULL in such a primary key.
    ASSERT_TRUE(d.exec("INSERT INTO mixed VALUES (" + v + ", 1, " + v + ");" +
                       "UPDATE mixed SET a_ = 2.5, \"B\" = 2; UPDATE mixed SET a_ = " + v + ";" +
                       "DELETE FROM mixed;")
                    .ok());
    // The peek has to come first: it leaves the changes in place for the read below, whereas after
    // a read the capture is finished and a peek would find nothing.
    auto changes = agent::peek_captured_changes(d, 0);
    ASSERT_TRUE(changes.ok() && changes->has_value());
    auto text = agent::read_captured_changes_text(d);
    ASSERT_TRUE(text.ok()) << text.status().message();
    EXPECT_EQ(text->count, (*changes)->size());
    EXPECT_EQ(text->text, agent::captured_changes_text(**changes));
    txn->rollback();
  }
}

TEST_F(JournalTest, MutatingCallIsJournalledWithReceiptListedAndUndone) {
  // The uneven spacing is deliberate. Parsing these arguments and writing them again would
  // normalise it, so the later comparison with arguments_json fails unless the caller's own text
  // was stored.
  const std::string args = R"({ "title" :"Plan",  "icon":"x"})";
  auto r = journaled("create_page", args);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const json& receipt = (*r)["receipt"];
  EXPECT_EQ(receipt["status"], "committed");
  EXPECT_EQ(receipt["tool"], "create_page");
  EXPECT_EQ(receipt["undoable"], true);
  EXPECT_EQ(receipt["verification"]["checks"][1], "transaction changeset is non-empty");
  EXPECT_EQ(receipt["resultSummary"], (*r)["result"]);
  const std::string id = receipt["mutationId"];
  // The id has the text form of a random UUID: groups of 8, 4, 4, 4 and 12 digits with four
  // hyphens make 36 characters, and index 14 is the first digit of the third group, where version
  // 4 is marked.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  const std::string page_id = (*r)["result"]["id"];
  // The arguments are kept byte for byte, the changes in capture order.
  EXPECT_EQ(text("SELECT arguments_json FROM agent_mutations WHERE id = '" + id + "'"), args);
  EXPECT_NE(text("SELECT changes_json FROM agent_mutations").find("\"table\":\"pages\""), std::string::npos);
  // One committed call raises exactly one event, and that event carries the same receipt the
  // caller got, so a listener need not query the journal to learn what happened.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["type"], "workspace_mutated");
  EXPECT_EQ(events_[0]["entities"]["refreshAll"], false);
  EXPECT_EQ(events_[0]["entities"]["receipt"], receipt);

  auto listed = journaled("list_agent_mutations", "{}");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["undoneAt"], nullptr);
  EXPECT_EQ((*listed)[0]["receipt"], receipt);

  // The undo is a journaled call in its own right: it answers with a result, raises an event and
  // adds a row to the journal. Its event asks for a full refresh, unlike the event of the create.
  auto undone = journaled("undo_agent_mutation", undo_args(id));
  ASSERT_TRUE(undone.ok()) << undone.status().message();
  EXPECT_EQ(undone->at("result")["undoneMutationId"], id);
  EXPECT_EQ(undone->at("result")["originalTool"], "create_page");
  EXPECT_EQ(events_.back()["entities"]["refreshAll"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + page_id + "'"), 0);
  // A mutation can be undone once. The second attempt is refused by the mark on the original row,
  // with its id in the message.
  auto again = journaled("undo_agent_mutation", undo_args(id));
  EXPECT_EQ(again.status().message(), "Mutation " + id + " has already been undone");
  // A limit of 0 still yields one entry, and since the newest comes first that entry is the undo.
  listed = journaled("list_agent_mutations", R"({"limit": 0})");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["toolName"], "undo_agent_mutation");
  // A fractional limit is accepted rather than refused. Both rows come back, with the original
  // create at index 1, now carrying the time it was undone.
  listed = journaled("list_agent_mutations", R"({"limit": 2.5})");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[1]["undoneAt"].is_string());
}

TEST_F(JournalTest, ReadsNoOpsAndFailuresLeaveNoJournalRow) {
  // The page comes from the fixture and not from a journaled call, so the journal starts empty.
  // The checks at the end of the loop rely on this: zero journal rows and one page after every
  // case.
  const std::string page_id = page("Kept");
  struct Case {
    const char* name;
    const char* tool;
    std::string args;
    const char* error;  // "" for success; a part of the error text otherwise
    bool receipt;
  };
  // Success takes two shapes here. A read answers without a receipt, while an update that names a
  // page but changes nothing gets a no_op receipt. In the batch case the first operation is valid
  // and the second lacks its page id, so a page titled Lost would remain if the batch were not
  // rolled back as a whole.
  const Case cases[] = {
      {"read-only tool answers bare", "get_page_details", json{{"pageId", page_id}}.dump(), "", false},
      {"no change is a no-op", "update_page", json{{"pageId", page_id}}.dump(), "", true},
      {"arguments that are not JSON", "create_page", "{title", "", false},
      {"a refused argument", "update_page", "{}", "Missing required parameter: pageId", false},
      {"a tool outside the catalogue", "search_blocks", "not json", "no workspace tool", false},
      {"a failing second write rolls back the first", "batch_mutate",
       json{{"operations",
             {{{"tool", "create_page"}, {"args", {{"title", "Lost"}}}},
              {{"tool", "delete_page"}, {"args", json::object()}}}}}
           .dump(),
       "batch_mutate operation #2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture keeps adding to this list, so it is emptied for each case to make the event
    // count below belong to one call.
    events_.clear();
    auto r = journaled(c.tool, c.args);
    // This case has an empty error text although it must fail, because the wording comes from the
    // JSON parser. It is picked out by name, so renaming the case means changing this line as
    // well.
    if (std::string_view(c.name) == "arguments that are not JSON") {
      EXPECT_FALSE(r.ok());
    } else if (*c.error != '\0') {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->contains("receipt"), c.receipt);
      if (c.receipt) {
        // A no-op has no journal row to point at, hence the null mutation id and undoable being
        // false.
        EXPECT_EQ((*r)["receipt"]["status"], "no_op");
        EXPECT_EQ((*r)["receipt"]["mutationId"], nullptr);
        EXPECT_EQ((*r)["receipt"]["undoable"], false);
      }
    }
    // A no-op still raises its event even though nothing was stored. Reads and failures raise
    // none.
    EXPECT_EQ(events_.size(), c.receipt ? 1u : 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);
    // Autocommit being on shows that the call closed its transaction on every path, including the
    // failing ones. One left open would swallow the next case.
    EXPECT_TRUE(run_db().autocommit());
  }
}

TEST_F(JournalTest, UndoRefusesRowsChangedSinceIncludingCascades) {
  struct Case {
    const char* name;
    const char* tool;
    const char* args;       // "{page}" stands for the seeded page's id
    const char* meanwhile;  // SQL run by the user after the mutation; "{page}" as above, "{new}" the new page
    const char* conflict;   // the conflict's table and reason
  };
  // Each case is one way the data can move on after the mutation. In the second the page itself is
  // untouched, but undoing its creation would take the user's block with it through the cascade,
  // so the conflict names the block. In the third the user has reused the id of the deleted page,
  // so the old row cannot go back in.
  const Case cases[] = {
      {"a renamed row", "update_page", R"({"pageId":"{page}","title":"AI"})",
       "UPDATE pages SET title = 'User' WHERE id = '{page}'", "pages {\"id\":\"{page}\"}: the row changed after the AI mutation"},
      {"a row a cascade would remove", "create_page", R"({"title":"New"})",
       "INSERT INTO blocks (id, page_id, content, left_pos, created_at, updated_at) "
       "VALUES ('user-block', '{new}', 'mine', 1.0, 'now', 'now')",
       "blocks {\"id\":\"user-block\"}: the row changed after the AI mutation"},
      {"a deleted key in use", "delete_page", R"({"pageId":"{page}"})",
       "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('{page}', 'Again', 'now', 'now')",
       "pages {\"id\":\"{page}\"}: the deleted key is in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seeded = page("Seed");
    // Replaces every occurrence of both markers. The search restarts from the beginning after each
    // replacement, so a value that contained its own marker would loop forever; the ids used here
    // do not.
    auto fill = [&](std::string s, const std::string& fresh) {
      for (auto [marker, value] : {std::pair<std::string, std::string>{"{page}", seeded}, {"{new}", fresh}}) {
        for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker)) s.replace(at, marker.size(), value);
      }
      return s;
    };
    // The new page does not exist yet, so its marker is filled with an empty string. The tool
    // arguments use only the seeded page's id.
    auto r = journaled(c.tool, fill(c.args, ""));
    ASSERT_TRUE(r.ok()) << r.status().message();
    const std::string id = (*r)["receipt"]["mutationId"];
    // The default covers results that have no id. Only the case that creates a page needs this
    // value.
    const std::string fresh = (*r)["result"].value("id", std::string());
    sql(fill(c.meanwhile, fresh));
    // Rows from earlier cases stay in the tables, so the counts are taken just before the undo and
    // compared afterwards, not checked against fixed numbers.
    const int64_t pages_before = count("SELECT COUNT(*) FROM pages");
    const int64_t blocks_before = count("SELECT COUNT(*) FROM blocks");
    auto undo = journaled("undo_agent_mutation", undo_args(id));
    ASSERT_FALSE(undo.ok());
    EXPECT_EQ(undo.status().message(), "Undo conflict on " + fill(c.conflict, fresh));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), pages_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), blocks_before);
    // A refused undo must not mark the mutation as undone, or it could not be tried again once the
    // conflict is cleared.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations WHERE undone_at IS NOT NULL"), 0);
  }
}

TEST_F(JournalTest, UndoRestoresCascadedRowsAndRealsBitForBitAndUndoOfUndoReapplies) {
  // The inner query sorts by id so that two snapshots of the same rows give the same text,
  // whatever order the rows were put back in.
  const std::string kBlocks =
      "SELECT json_group_array(json_array(id, content, parent_id, left_pos)) FROM (SELECT * FROM blocks ORDER BY id)";
  const std::string p = page("Doomed");
  // A parent block and its child hang under the page, so the delete removes rows at more than one
  // level. The position 0.1 + 0.2 is not the same double as 0.3 and exposes rounding on the way
  // through the journal.
  const std::string b1 = block(p, std::nullopt, "one", 0.1 + 0.2);
  block(p, b1, "child", 1.0);
  sql("UPDATE pages SET sort_order = 0.1 + 0.2 WHERE id = '" + p + "'");
  const std::string before = text(kBlocks);
  // The returned mutation id is what the undo calls below take as their argument.
  const std::string del = mutate("delete_page", json{{"pageId", p}}.dump());
  ASSERT_FALSE(del.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);

  const std::string undo = mutate("undo_agent_mutation", undo_args(del));
  ASSERT_FALSE(undo.empty());
  EXPECT_EQ(text(kBlocks), before);
  // The comparison happens inside SQLite on the stored value, so it tests the exact double and not
  // a printed form of it.
  EXPECT_EQ(count("SELECT sort_order = 0.1 + 0.2 FROM pages WHERE id = '" + p + "'"), 1);

  // Undoing the undo deletes again and makes the delete undoable again.
  ASSERT_FALSE(mutate("undo_agent_mutation", undo_args(undo)).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + p + "'"), 0);
  // The undo of the undo has to clear the mark on the original delete. Without that, the last undo
  // in this test would be refused as already done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations WHERE id = '" + del + "' AND undone_at IS NULL"), 1);
  ASSERT_FALSE(mutate("undo_agent_mutation", undo_args(del)).empty());
  EXPECT_EQ(text(kBlocks), before);
  EXPECT_EQ(count("SELECT sort_order = 0.1 + 0.2 FROM pages WHERE id = '" + p + "'"), 1);
}

TEST_F(JournalTest, UndoRefusesBadJournalRows) {
  struct Case {
    const char* name;
    const char* id;
    const char* changes;  // "" inserts no row
    const char* undone_at;
    const char* error;
  };
  // The journal rows are made up, so each can break one rule: which tables may be touched, which
  // operations exist, and that the key names the primary key columns. An empty id gets the same
  // answer as an absent one. The row already marked as undone has no changes, so only its mark can
  // cause the refusal.
  const Case cases[] = {
      {"unknown id", "nope", "", "", "Query returned no rows"},
      {"missing id", "", "", "", "Missing required parameter: mutationId"},
      {"a sync table", "m1", R"([{"sequence":1,"table":"sync_changes","operation":"insert","primaryKey":{"id":1}}])",
       "", "Undo refused: sync_changes is not a table the journal captures"},
      {"the journal itself", "m2",
       R"([{"sequence":1,"table":"agent_mutations","operation":"delete","primaryKey":{"id":"x"}}])", "",
       "Undo refused: agent_mutations is not a table the journal captures"},
      {"an unknown table", "m3", R"([{"sequence":1,"table":"pages\"; DROP TABLE pages; --","operation":"insert","primaryKey":{}}])",
       "", "Undo refused: pages\"; DROP TABLE pages; -- is not a table the journal captures"},
      {"an unknown operation", "m4", R"([{"sequence":1,"table":"pages","operation":"upsert","primaryKey":{"id":"x"}}])",
       "", "Unsupported captured operation: upsert"},
      {"a key naming another column", "m5",
       R"([{"sequence":1,"table":"pages","operation":"insert","primaryKey":{"title":"x"}}])", "",
       "Captured key does not match the primary key of pages"},
      {"already undone", "m6", "[]", "2026-01-01T00:00:00+00:00", "Mutation m6 has already been undone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.changes != '\0') {
      // The values are bound and not pasted into the SQL, so the table name with quotes and a
      // semicolon reaches the journal exactly as written.
      db::Stmt s = db().prepare_uncached(
          "INSERT INTO agent_mutations VALUES (?1, 'create_page', '{}', '{}', '{}', '{}', ?2, 'now', ?3)");
      s.bind(1, c.id).bind(2, c.changes);
      if (*c.undone_at != '\0') {
        s.bind(3, c.undone_at);
      } else {
        // Binding NULL marks the row as not yet undone. An empty string would be a value and not
        // the absence of one.
        s.bind(3, nullptr);
      }
      ASSERT_TRUE(s.run().ok());
    }
    auto r = journaled("undo_agent_mutation", json{{"mutationId", c.id}}.dump());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
  // One of the rows above carries a DROP TABLE inside its table name. The pages table still being
  // there shows that the name was not run as SQL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'pages'"), 1);
}

TEST_F(JournalTest, BatchRefusalsAreRepairRecords) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Operations are numbered from 1 in the messages. Absent args and null args differ: the first is
  // refused by the batch itself, while null reaches the tool, which then misses its title. Nested
  // batches and undos have a refusal of their own because both are mutating tools and the
  // read-only check would let them through.
  const Case cases[] = {
      {"no operations", "{}", "operations must be an array"},
      {"a bare string", R"({"operations":["x"]})",
       "batch_mutate operation #1 is missing tool: Missing required parameter: tool"},
      {"nested batch", R"({"operations":[{"tool":"batch_mutate"}]})",
       "batch_mutate operation #1 uses batch_mutate, which cannot be nested in batch_mutate"},
      {"undo", R"({"operations":[{"tool":"undo_agent_mutation","args":{}}]})",
       "batch_mutate operation #1 uses undo_agent_mutation, which cannot be nested in batch_mutate"},
      {"an action", R"({"operations":[{"tool":"execute_action","args":{}}]})",
       "batch_mutate operation #1 references unknown workspace tool: execute_action"},
      {"a read tool", R"({"operations":[{"tool":"list_saved_views","args":{}}]})",
       "batch_mutate operation #1 uses list_saved_views, but batch_mutate only accepts mutating tools"},
      {"no args", R"({"operations":[{"tool":"create_page"}]})",
       "batch_mutate operation #1 (create_page) is missing args"},
      {"null args", R"({"operations":[{"tool":"create_page","args":null}]})",
       "batch_mutate operation #1 (create_page) failed: Missing required parameter: title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The batch is run directly here, without the journal around it, so the error is compared
    // exactly as the batch produces it.
    auto r = agent::run_batch_mutate(db(), json::parse(c.args), limits_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), agent::batch_mutate_error_with_repair(c.error));
  }
  // The whole record is spelled out because the caller receives it as the error text and is meant
  // to correct its call from it. The keys are in alphabetical order, which is how nlohmann::json
  // writes its default objects.
  EXPECT_EQ(agent::batch_mutate_error_with_repair("e"),
            R"({"error":"e","example":{"operations":[{"args":{"blockId":"block-id","values":[{"fieldDefId":)"
            R"("field-id","value":"done"}]},"tool":"set_block_field_values"},{"args":{"targetId":"block-id",)"
            R"("targetType":"block","workbenchId":"workbench-id"},"tool":"add_workbench_item"}]},"ok":false,)"
            R"("repairInstructions":["Call batch_mutate again with corrected operations.","batch_mutate accepts )"
            R"(only mutating workspace tools from the Tool Catalog, not execute_action, actions.batch, read tools, )"
            R"(undo_agent_mutation, or another batch_mutate.","For automation Action invocations, use )"
            R"(execute_action with actionId=actions.batch or create an automation rule action with )"
            R"(actionId=actions.batch.","Each operation must be {\"tool\":\"workspace_mutating_tool_name\",)"
            R"(\"args\":{...}} and args must match that tool's schema."],"retryable":true,"tool":"batch_mutate"})");
  // A batch that succeeds is one journal row with every operation's result.
  auto r = journaled("batch_mutate", R"({"operations":[{"tool":"create_page","args":{"title":"A"}},)"
                                     R"({"tool":"create_page","args":{"title":"B"}}]})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)["result"]["operations"].size(), 2u);
  EXPECT_EQ((*r)["result"]["operations"][1]["tool"], "create_page");
  // Two pages but one journal row: the batch is recorded as a single mutation, so one undo id
  // covers both operations.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 2);
}

TEST(WorkspaceCatalogTest, HoldsTheNinetyEightToolsInOrder) {
  // The order is part of what is tested, so a tool inserted in the middle shifts the positions
  // below even if the totals are corrected. Of the 98 tools 69 change data, which leaves 29 that
  // only read.
  auto defs = agent::build_workspace_tool_catalog();
  ASSERT_EQ(defs.size(), 98u);
  size_t mutating = 0;
  for (const auto& d : defs) mutating += d.mutates;
  EXPECT_EQ(mutating, 69u);
  EXPECT_EQ(defs[0].name, "create_page");
  EXPECT_EQ(defs[79].name, "list_workbench_thoughts");
  EXPECT_EQ(defs[80].name, "create_workbench");
  EXPECT_EQ(defs[95].name, "batch_mutate");
  EXPECT_EQ(defs[96].name, "list_agent_mutations");
  EXPECT_EQ(defs[97].name, "undo_agent_mutation");
  EXPECT_EQ(defs[95].parameters["properties"]["operations"]["minItems"], 1);
  EXPECT_EQ(defs[96].parameters["properties"]["limit"]["default"], 20);
  EXPECT_EQ(agent::workspace_catalog_tools().size(), 98u);
  struct Case {
    const char* name;
    bool mutating;
  };
  // Names must match exactly. A different capital or a trailing space makes the name unknown, and
  // an unknown name counts as not mutating instead of raising an error.
  for (const Case& c : {Case{"undo_agent_mutation", true}, Case{"list_agent_mutations", false},
                        Case{"create_saved_view", true}, Case{"Create_page", false}, Case{"create_page ", false},
                        Case{"search_blocks", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::is_mutating_workspace_tool(c.name), c.mutating);
  }
  tavrin::testing::TestDb tdb;
  for (const char* name : {"Create_page", "create_page ", "search_blocks"}) {
    // Dispatch is where an unknown name becomes an error, with the name repeated as given, so the
    // trailing space stays in the message.
    auto r = agent::dispatch_workspace_tool(name, tdb.db(), json::object(), {});
    EXPECT_EQ(r.status().message(), std::string("Unknown workspace tool: ") + name);
  }
}

// An approved call may apply only while the preview built inside its
// transaction is the diff the user approved; its refusal is the call's
// whole answer.
TEST(ApprovalRefusalTest, JudgesThePreviewBuiltInsideTheTransaction) {
  const json preview = {{"actions", json::array()}, {"fingerprint", "f1"}};
  // The preview is held as a Result so that a case can stand for one that could not be built. An
  // empty want means the call may go ahead.
  const struct {
    const char* name;
    Result<json> preview;
    std::optional<std::string> approved;
    std::optional<std::string> want;
  } cases[] = {
      {"no approval, no check", Status::invalid_argument("no builder"), std::nullopt, std::nullopt},
      {"the approved diff", preview, "f1", std::nullopt},
      {"another diff", preview, "f0", std::string(agent::kApprovedDiffStale)},
      {"a preview without a fingerprint", json::object(), "f1", std::string(agent::kApprovedDiffStale)},
      {"a preview that cannot be built", Status::invalid_argument("no builder"), "f1",
       "Unable to revalidate the approved diff: no builder"},
  };
  // Without an approved fingerprint even a failed preview is no reason to refuse. With one, a
  // different or absent fingerprint counts as stale, and a failed preview gives its own message
  // with the cause attached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::approval_refusal(c.preview, c.approved), c.want);
  }
  // The refusal text becomes the whole result, and both flags are set so that a lapsed approval
  // can be told from an ordinary failure.
  const agent::ToolResult lapsed = agent::lapsed_approval("refused");
  EXPECT_TRUE(lapsed.failed && lapsed.approval_lapsed);
  EXPECT_EQ(lapsed.text, "refused");
}

}  // namespace
}  // namespace tavrin::agent_test
