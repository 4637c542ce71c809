// Packet import: skipping, the conflict test, the greatest version of an
// identity, tombstones, constraint failures held back, rows kept aside, the
// foreign-key failure that leaves nothing behind, and packet files.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sync/conflicts.h"
#include "db/sync/import.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

const std::string kDay1 = "2025-01-01T00:00:00+00:00";
const std::string kDay2 = "2025-01-02T00:00:00+00:00";

json page_row(const std::string& id, const std::string& title, const std::string& at) {
  return {{"id", id}, {"title", title}, {"created_at", kDay1}, {"updated_at", at}};
}

class ImportTest : public ::testing::Test {
 protected:
  Database& db() { return t_.db(); }
  Result<SyncImportResult> import(std::vector<SyncChange> changes) {
    return import_sync_packet_data(db(), packet_of(std::move(changes)));
  }
  std::string counts(const SyncImportResult& r) {
    return std::to_string(r.imported_changes) + "/" + std::to_string(r.skipped_changes) + "/" +
           std::to_string(r.conflicts);
  }
  TestDb t_;
};

TEST_F(ImportTest, ConflictTest) {
  struct Case {
    const char* name;
    std::string local_updated_at;  // "" : no local row; "NULL": updated_at NULL
    std::string op;
    std::optional<std::string> base;
    bool conflict;
  } cases[] = {
      {"local edited after the base", kDay2, "update", kDay1, true},
      {"equal times", kDay1, "update", kDay1, false},
      {"local older than base", kDay1, "update", kDay2, false},
      {"no local row", "", "update", kDay1, false},
      {"base absent", kDay2, "update", std::nullopt, false},
      {"a delete always wins", kDay2, "delete", kDay1, false},
      {"local updated_at NULL", "NULL", "update", kDay1, false},
  };
  exec(db(), "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT, updated_at TEXT)");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(++n);
    if (!c.local_updated_at.empty()) {
      const std::string at = c.local_updated_at == "NULL" ? "NULL" : "'" + c.local_updated_at + "'";
      exec(db(), "INSERT INTO notes VALUES ('" + id + "', 'local', " + at + ")");
    }
    json payload = {{"id", id}, {"body", "remote"}, {"updated_at", "2025-01-03T00:00:00+00:00"}};
    auto r = import({change("ch" + id, "peer", "notes", id, c.op, payload, c.base)});
    ASSERT_OK(r);
    EXPECT_EQ(r->conflicts, c.conflict ? 1u : 0u);
    EXPECT_EQ(one(db(), "SELECT applied_at IS NOT NULL FROM sync_changes WHERE change_id='ch" + id + "'"), "1");
    if (c.conflict) {
      EXPECT_EQ(one(db(), "SELECT body FROM notes WHERE id='" + id + "'"), "local");
      EXPECT_EQ(one(db(), "SELECT reason || ' ' || json_extract(local_payload_json, '$.body') || ' ' || status FROM "
                          "sync_conflicts WHERE entity_id='" + id + "'"),
                "local-change-after-remote-base local open");
    }
  }
}

// The conflict test follows what the change's writer had seen of the row
// (its base), never the clocks: the row here holds changes of devices x
// and y (y's the newer, unless a case says otherwise); the change comes
// from device z.
TEST_F(ImportTest, ConflictTestFollowsWhatTheWriterHadSeen) {
  struct Case {
    const char* name;
    std::optional<SeenVersions> seen;        // none: the base version alone
    std::optional<SyncVersionRef> base;
    std::string body;                        // the change's own
    bool conflict;
    const char* row_seen = R"({"x":"t1","y":"t2"})";
  } cases[] = {
      {"had seen all the row holds", SeenVersions{{"x", "t1"}, {"y", "t2"}}, SyncVersionRef{"t2", "y", "cy"}, "remote",
       false},
      {"had seen later changes of both", SeenVersions{{"x", "t5"}, {"y", "t6"}}, std::nullopt, "remote", false},
      {"had not seen y's change", SeenVersions{{"x", "t1"}}, SyncVersionRef{"t1", "x", "cx"}, "remote", true},
      {"had not seen it, but the values are the row's", SeenVersions{{"x", "t1"}}, std::nullopt, "local", false},
      {"had not seen it, but the row holds what it replaced", SeenVersions{{"x", "t1"}},
       SyncVersionRef{"t2", "y", "cy"}, "remote", false},
      {"a base version alone, older than the row's", std::nullopt, SyncVersionRef{"t1", "x", "unheld"}, "remote",
       true},
      {"a base version alone, never held here and later", std::nullopt, SyncVersionRef{"t9", "y", "unheld"}, "remote",
       false, R"({"y":"t2"})"},
  };
  exec(db(), "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT, updated_at TEXT)");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(++n);
    // The row as y's change cy left it; the log holds cy.
    exec(db(), "UPDATE sync_runtime SET value='1' WHERE key='suppress_recording';"
               "INSERT INTO notes VALUES ('" + id + "', 'local', '2030-01-01T00:00:00+00:00');"
               "UPDATE sync_runtime SET value='0' WHERE key='suppress_recording';"
               "INSERT INTO sync_versions(entity_type,identity,created_at,device_id,change_id,deleted,seen_json) "
               "VALUES ('notes', '" + id + "', 't2', 'y', 'cy', 0, '" + c.row_seen + "');"
               "INSERT OR IGNORE INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,"
               "created_at) VALUES ('cy', 'y', 'notes', '" + id + "', 'update', '{\"body\":\"local\"}', 't2')");
    exec(db(), "UPDATE sync_changes SET entity_id='" + id + "', payload_json='{\"id\":\"" + id +
                   "\",\"body\":\"local\",\"updated_at\":\"2030-01-01T00:00:00+00:00\"}' WHERE change_id='cy'");
    // Its own clock far behind: its time and its base time lie years back.
    json payload = {{"id", id}, {"body", c.body}, {"updated_at", c.body == "local" ? "2030-01-01T00:00:00+00:00"
                                                                                 : "2001-01-01T00:00:00+00:00"}};
    SyncChange ch = change("ch" + id, "z", "notes", id, "update", payload, "2000-01-01T00:00:00+00:00", "t8");
    ch.base_version = c.base;
    ch.base_seen = c.seen;
    auto r = import({ch});
    ASSERT_OK(r);
    EXPECT_EQ(r->conflicts, c.conflict ? 1u : 0u);
    EXPECT_EQ(one(db(), "SELECT body FROM notes WHERE id='" + id + "'"), c.conflict ? "local" : c.body);
    // Held back, the change is dealt with here: what the row holds names it.
    EXPECT_NE(one(db(), "SELECT seen_json FROM sync_versions WHERE identity='" + id + "'").find("\"z\":\"t8\""),
              std::string::npos);
  }
}

TEST_F(ImportTest, SkipsOwnAndLoggedChangesAndCountsAddUp) {
  add_page(db(), "p1");
  const std::string me = device_id(db());
  std::vector<SyncChange> changes = {
      change("own", me, "pages", "p1", "update", page_row("p1", "Mine", kDay2)),
      change("new", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1)),
  };
  auto first = import(changes);
  ASSERT_OK(first);
  EXPECT_EQ(counts(*first), "1/1/0");
  auto again = import(changes);
  ASSERT_OK(again);
  EXPECT_EQ(counts(*again), "0/2/0");
  EXPECT_EQ(one(db(), "SELECT title FROM pages WHERE id='p1'"), "Page p1");
  // Received changes are logged as they came, not recaptured.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_changes WHERE entity_id='p2'"), "1");
  EXPECT_EQ(one(db(), "SELECT value FROM sync_runtime WHERE key='suppress_recording'"), "0");
  EXPECT_NE(one(db(), "SELECT value FROM sync_cursors WHERE key='last_imported_at'"), "<none>");
}

// One packet that deletes a page and inserts it again: the last change
// decides, so the page is there afterwards, and no conflict arises. When
// the page's own making here is later than both, it stays as it is: the
// later change wins, so both servers end with the same row.
TEST_F(ImportTest, DeleteAndReinsertInOnePacket) {
  struct Case {
    const char* name;
    const char* day;
    const char* title;
  };
  for (const Case& t : {Case{"after the page was made here", "2099-01-05", "New"},
                        Case{"before the page was made here", "2025-01-05", "Page p1"}}) {
    SCOPED_TRACE(t.name);
    exec(db(), "DELETE FROM pages WHERE id='p1'; DELETE FROM sync_changes; DELETE FROM sync_tombstones");
    add_page(db(), "p1");
    const std::string day = t.day;
    auto r = import({
        change("c1", "peer", "pages", "p1", "delete", page_row("p1", "Old", kDay1), kDay1, day + "T00:00:00.000Z"),
        change("c2", "peer", "pages", "p1", "insert", page_row("p1", "New", kDay2), std::nullopt,
               day + "T00:00:01.000Z"),
    });
    ASSERT_OK(r);
    EXPECT_EQ(counts(*r), "2/0/0");
    EXPECT_EQ(one(db(), "SELECT title FROM pages WHERE id='p1'"), t.title);
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_changes WHERE change_id IN ('c1','c2')"), "2");
  }
}

// A page deleted here while the peer added a block under it: the peer's
// packet brings the block and the page as a dependency row; the delete
// wins, the block goes with its page, and the import succeeds.
TEST_F(ImportTest, ConcurrentParentDelete) {
  add_page(db(), "p1");
  exec(db(), "DELETE FROM pages WHERE id='p1'");
  auto r = import({
      change("c1", "peer", "blocks", "b1", "insert",
             {{"id", "b1"}, {"page_id", "p1"}, {"left_pos", 1.0}, {"created_at", kDay2}, {"updated_at", kDay2}}),
      change("snapshot:pages:p1", "peer", "pages", "p1", "insert", page_row("p1", "Old", kDay1)),
      change("c2", "peer", "pages", "p1", "update", page_row("p1", "Edited", kDay2), kDay1),
  });
  ASSERT_OK(r);
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM pages"), "0");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM blocks"), "0");
  EXPECT_EQ(r->conflicts, 0u);
}

// A change its table refuses is held back as a conflict; the rest of the
// packet lands, and keep_remote tries it again.
TEST_F(ImportTest, ConstraintFailureBecomesAConflict) {
  auto r = import({
      change("c1", "peer", "pages", "p9", "insert", {{"id", "p9"}, {"title", nullptr}}),  // NOT NULL
      change("c2", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1)),
  });
  ASSERT_OK(r);
  EXPECT_EQ(counts(*r), "1/0/1");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM pages WHERE id='p2'"), "1");
  const std::string reason = one(db(), "SELECT reason || '|' || local_payload_json FROM sync_conflicts");
  EXPECT_EQ(reason.rfind("apply-failed: NOT NULL constraint failed: pages.title|{}", 0), 0u) << reason;
  const std::string id = one(db(), "SELECT id FROM sync_conflicts");
  EXPECT_FALSE(resolve_sync_conflict(db(), id, "keep_remote").ok());
  EXPECT_EQ(one(db(), "SELECT status FROM sync_conflicts"), "open");
}

// A row whose parent is missing stands aside and the rest of the packet
// lands; it comes back by itself with its parent.
TEST_F(ImportTest, RowsMissingAParentAreKeptAside) {
  add_page(db(), "p1");
  auto r = import({
      change("c1", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1)),
      change("c2", "peer", "blocks", "b1", "insert",
             {{"id", "b1"}, {"page_id", "missing"}, {"left_pos", 1}, {"created_at", kDay1}, {"updated_at", kDay1}}),
      change("c3", "peer", "field_values", "fv1", "insert",
             {{"id", "fv1"}, {"block_id", "nope"}, {"field_def_id", "nope"}, {"value", "x"}}),
  });
  ASSERT_OK(r);
  EXPECT_EQ(counts(*r), "3/0/0");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM pages WHERE id='p2'"), "1");
  EXPECT_EQ(one(db(), "SELECT (SELECT COUNT(*) FROM blocks) || ' ' || (SELECT COUNT(*) FROM field_values)"), "0 0");
  EXPECT_EQ(rows(db(), "SELECT entity_type || ' ' || identity || ' ' || kind || ' ' || change_id FROM "
                       "sync_kept_aside ORDER BY entity_type"),
            (std::vector<std::string>{"blocks b1 absent c2", R"(field_values ["nope","nope"] absent c3)"}));
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_changes WHERE change_id IN ('c2', 'c3')"), "2");
  ASSERT_OK(import({change("c4", "peer", "pages", "missing", "insert", page_row("missing", "M", kDay1))}));
  EXPECT_EQ(one(db(), "SELECT page_id FROM blocks WHERE id='b1'"), "missing");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_kept_aside WHERE entity_type='blocks'"), "0");
}

// A row an open conflict holds a change back for shows its local side, in
// its table or, once a deletion takes that side's parent, aside: the
// conflict still holds what it held, and keeping the remote side puts the
// change held back (whose own parents are here) in its table.
TEST_F(ImportTest, AHeldBackRowTakenByADeletionStandsAsideAsItsLocalSide) {
  add_page(db(), "p1");
  add_block(db(), "x", "p1");
  exec(db(), "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES "
             "('c', 'p1', 'x', 1, 'local', '" + kDay1 + "', '" + kDay2 + "')");
  const json remote = {{"id", "c"},        {"page_id", "p1"},    {"parent_id", nullptr}, {"left_pos", 2},
                       {"content", "remote"}, {"created_at", kDay1}, {"updated_at", kDay2}};
  auto held = import({change("r1", "peer", "blocks", "c", "update", remote, kDay1, "2999-01-01T00:00:00.000Z")});
  ASSERT_OK(held);
  ASSERT_EQ(held->conflicts, 1u);
  EXPECT_EQ(one(db(), "SELECT content || ' ' || parent_id FROM blocks WHERE id='c'"), "local x");
  ASSERT_OK(import({change("d1", "peer", "blocks", "x", "delete", {{"id", "x"}}, std::nullopt,
                           "2999-01-01T00:00:01.000Z")}));
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM blocks WHERE id='c'"), "0");
  EXPECT_EQ(one(db(), "SELECT json_extract(payload_json, '$.content') FROM sync_kept_aside WHERE identity='c'"),
            "local");
  const std::string id = one(db(), "SELECT id FROM sync_conflicts WHERE remote_change_id='r1'");
  ASSERT_OK(resolve_sync_conflict(db(), id, "keep_remote"));
  EXPECT_EQ(one(db(), "SELECT content || ' ' || quote(parent_id) FROM blocks WHERE id='c'"), "remote NULL");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_kept_aside"), "0");
}

// Blocks name their supertag by a NO ACTION reference: its deletion
// breaks that key until the block goes too. Such a step is taken again
// with keys checked at its commit, and ends as any other: the supertag
// gone, the block kept aside, no change held back as a refusal.
TEST_F(ImportTest, ADeletionUnderANoActionReferenceEndsAsAnyOther) {
  add_page(db(), "p1");
  exec(db(), "INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'S1', 't');"
             "INSERT INTO blocks (id, page_id, left_pos, content, supertag_id, created_at, updated_at) VALUES "
             "('b1', 'p1', 1, 'x', 's1', 't', 't')");
  auto r = import({change("d1", "peer", "supertags", "s1", "delete", {{"id", "s1"}}, std::nullopt,
                          "2999-01-01T00:00:00.000Z"),
                   change("c1", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1))});
  ASSERT_OK(r);
  EXPECT_EQ(counts(*r), "2/0/0");
  EXPECT_EQ(one(db(), "SELECT (SELECT COUNT(*) FROM supertags) || ' ' || (SELECT COUNT(*) FROM blocks) || ' ' || "
                      "(SELECT COUNT(*) FROM pages WHERE id='p2') || ' ' || (SELECT COUNT(*) FROM sync_conflicts)"),
            "0 0 1 0");
  EXPECT_EQ(rows(db(), "SELECT entity_type || ' ' || identity || ' ' || kind FROM sync_kept_aside"),
            (std::vector<std::string>{"blocks b1 absent"}));
  // The supertag comes back, and the block with it.
  ASSERT_OK(import({change("c2", "peer", "supertags", "s1", "insert",
                           {{"id", "s1"}, {"name", "S1"}, {"created_at", "t"}}, std::nullopt,
                           "2999-01-01T00:00:02.000Z")}));
  EXPECT_EQ(one(db(), "SELECT supertag_id FROM blocks WHERE id='b1'"), "s1");
  EXPECT_TRUE(db().autocommit());
}

// A reference still dangling after the import is a fault: named, and
// nothing of the packet is kept.
TEST_F(ImportTest, DanglingReferenceFailsAndLeavesNothing) {
  add_page(db(), "p1");
  exec(db(), "PRAGMA foreign_keys = OFF");
  add_block(db(), "b0", "gone");
  exec(db(), "PRAGMA foreign_keys = ON");
  const std::string before = one(db(), "SELECT COUNT(*) || ' ' || (SELECT COUNT(*) FROM sync_cursors) FROM sync_changes");
  auto r = import({change("c1", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("FOREIGN KEY constraint failed while importing sync packet. Missing "
                                       "referenced records: blocks(rowid=",
                                       0),
            0u)
      << r.status().message();
  EXPECT_NE(r.status().message().find(") -> pages fk#"), std::string::npos);
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM pages WHERE id='p2'"), "0");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) || ' ' || (SELECT COUNT(*) FROM sync_cursors) FROM sync_changes"), before);
  EXPECT_EQ(one(db(), "SELECT value FROM sync_runtime WHERE key='suppress_recording'"), "0");
  EXPECT_TRUE(db().autocommit());
}

// The dangling reference a file held before the import fails a stepped
// import too, at its last step; one the import mends, its parent arriving,
// does not. On the shared connection the references are read beside the
// writers first, to the same end.
TEST_F(ImportTest, AReferenceDanglingBeforeAStepsImportFailsItsLastStepUnlessMended) {
  struct Case {
    const char* name;
    const char* page;
    bool fails;
    bool shared;
  };
  for (const Case& c : {Case{"left dangling", "p2", true, false}, Case{"parent arrives", "gone", false, false},
                        Case{"left dangling, shared", "p2", true, true},
                        Case{"parent arrives, shared", "gone", false, true}}) {
    SCOPED_TRACE(c.name);
    TestDb t;
    add_page(t.db(), "p1");
    exec(t.db(), "PRAGMA foreign_keys = OFF");
    add_block(t.db(), "b0", "gone");
    exec(t.db(), "PRAGMA foreign_keys = ON");
    const SyncPacket packet = packet_of({change("c1", "peer", "pages", "p3", "insert", page_row("p3", "Three", kDay1)),
                                         change("c2", "peer", "pages", c.page, "insert", page_row(c.page, "P", kDay1))});
    auto r = c.shared ? import_sync_packet_data(t.handle(), packet)
                      : import_sync_packet_in_steps(t.db(), packet, ImportSteps{.changes_per_step = 1});
    EXPECT_EQ(r.ok(), !c.fails) << ::tavrin::testing::status_text(r);
    if (c.fails) {
      EXPECT_EQ(r.status().message().rfind("FOREIGN KEY constraint failed while importing sync packet. Missing "
                                           "referenced records: blocks(rowid=",
                                           0),
                0u);
    }
    EXPECT_TRUE(t.db().autocommit());
  }
}

// A horizon says which of a device's changes a compaction let go; one of
// the same moment that came by another path after it may never have been
// here: it is taken unless its identity's version here is as new. Either
// way it is entered in the log, which passes it on.
TEST_F(ImportTest, AHorizonCoversOnlyChangesHeldHere) {
  const std::string t = "2025-01-01T00:00:00.000Z";
  ASSERT_OK(import({change("c-m", "peer", "pages", "p1", "insert", page_row("p1", "One", kDay1), std::nullopt, t)}));
  exec(db(), "DELETE FROM sync_changes; INSERT INTO sync_horizons(device_id, created_at, change_id) VALUES "
             "('peer', '" + t + "', 'c-m')");
  auto r = import({
      change("c-m", "peer", "pages", "p1", "insert", page_row("p1", "One", kDay1), std::nullopt, t),
      change("c-a", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1), std::nullopt, t),
      change("c-b", "peer", "pages", "p1", "update", page_row("p1", "Older", kDay1), std::nullopt,
             "2024-01-01T00:00:00.000Z"),
  });
  ASSERT_OK(r);
  EXPECT_EQ(counts(*r), "1/2/0");
  EXPECT_EQ(rows(db(), "SELECT id || ' ' || title FROM pages ORDER BY id"),
            (std::vector<std::string>{"p1 One", "p2 Two"}));
  EXPECT_EQ(rows(db(), "SELECT change_id FROM sync_changes ORDER BY change_id"),
            (std::vector<std::string>{"c-a", "c-b", "c-m"}));
}

TEST_F(ImportTest, WatermarkAndOrderWithinThePacket) {
  SyncPacket p = packet_of({
      change("c1", "peer", "blocks", "b1", "insert",
             {{"id", "b1"}, {"page_id", "p1"}, {"left_pos", 1}, {"created_at", kDay1}, {"updated_at", kDay1}},
             std::nullopt, "2025-01-01T00:00:00.000Z"),
      change("c2", "peer", "pages", "p1", "insert", page_row("p1", "One", kDay1), std::nullopt,
             "2025-01-01T00:00:01.000Z"),
  });
  p.watermark = SyncWatermark{"2025-01-01T00:00:01.000Z", "c2"};
  auto r = import_sync_packet_data(db(), p);
  ASSERT_OK(r);  // the page went in first
  EXPECT_EQ(r->source_device_id, "peer");
  EXPECT_EQ(one(db(), "SELECT value FROM sync_cursors WHERE key='peer:peer:received_watermark'"),
            R"({"createdAt":"2025-01-01T00:00:01.000Z","changeId":"c2"})");
}

// A change whose entity id cannot name its row refuses the whole packet
// before anything of it is applied or logged; a packet of the rule
// statistics kept before they were per device, named by the bare rule id,
// still goes in.
TEST_F(ImportTest, AChangeThatCannotNameItsRowRefusesThePacket) {
  add_page(db(), "p1");
  add_block(db(), "b1", "p1");
  exec(db(), "INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'S1', 't');"
             "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('b1', 's1')");
  const json tagging = {{"block_id", "b1"}, {"supertag_id", "s1"}};
  struct Case {
    const char* name;
    std::string entity_id;
    std::string op;
    std::string error;  // the refusal begins so
  } cases[] = {
      {"one value for a two-column key", R"(["only-one"])", "delete", "Composite entity id expected 2 values, got 1"},
      {"three values", R"(["b1","s1","x"])", "delete", "Composite entity id expected 2 values, got 3"},
      {"a bare word", "only-one", "delete", "expected value at line 1 column 1"},
      {"text after the array", R"(["b1","s1"] x)", "delete", "trailing characters at line 1 column 13"},
      {"no array", R"({"b":"b1"})", "delete", "invalid type: map, expected a sequence"},
      {"an insert named so", R"(["b1"])", "insert", "Composite entity id expected 2 values, got 1"},
  };
  const char* kState =
      "SELECT (SELECT COUNT(*) FROM sync_changes) || '/' || (SELECT COUNT(*) FROM sync_tombstones) || '/' || "
      "(SELECT COUNT(*) FROM sync_versions) || '/' || (SELECT COUNT(*) FROM block_supertags) || '/' || "
      "(SELECT COUNT(*) FROM pages) || '/' || (SELECT COUNT(*) FROM sync_cursors)";
  const std::string before = one(db(), kState);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import({change("first", "peer", "pages", "p2", "insert", page_row("p2", "Two", kDay1)),
                     change(std::string("bad ") + c.name, "peer", "block_supertags", c.entity_id, c.op, tagging)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error) << r.status().message();
    EXPECT_EQ(one(db(), kState), before);
  }
  exec(db(), "INSERT INTO automation_rules (id, name, trigger_event, created_at, updated_at) VALUES "
             "('rule', 'R', 'blocks.created', 't', 't');"
             "INSERT INTO automation_rule_stats (rule_id, device_id, success_count) VALUES ('rule', 'legacy', 1)");
  auto legacy = import({change("stats", "peer", "automation_rule_stats", "rule", "delete", json::object())});
  ASSERT_OK(legacy);
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM automation_rule_stats"), "0");
}

TEST_F(ImportTest, PacketFiles) {
  ::tavrin::testing::TempDir outside;
  const PacketPathRules rules{t_.dir(), std::nullopt, t_.dir() / "tavrin.db"};
  add_page(db(), "p1");
  const std::string file = (outside.path() / "new" / "packet.json").string();
  auto written = export_sync_packet(db(), rules, file, std::nullopt, std::nullopt);
  ASSERT_OK(written);
  EXPECT_EQ(written->file_path, file);
  EXPECT_GE(written->change_count, 1u);

  TestDb other;
  const PacketPathRules other_rules{other.dir(), std::nullopt, other.dir() / "tavrin.db"};
  auto r = import_sync_packet(other.db(), other_rules, file);
  ASSERT_OK(r);
  EXPECT_EQ(one(other.db(), "SELECT title FROM pages WHERE id='p1'"), "Page p1");

  // Exporting again removes what an export of this same file that was cut
  // off left beside it, and nothing else there.
  const std::filesystem::path folder = outside.path() / "new";
  for (const char* name : {".packet.json.tmpAb12Cd", ".packet.json.tmpEf34Gh", ".notes.json.tmpAb12Cd", "mine.tmp"}) {
    ::tavrin::testing::write_file(folder / name, "left");
    ::tavrin::testing::set_file_age(folder / name, std::chrono::minutes(5));
  }
  ::tavrin::testing::write_file(folder / ".packet.json.tmpIj56Kl", "being written");
  ASSERT_OK(export_sync_packet(db(), rules, file, std::nullopt, std::nullopt));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"packet.json", ".packet.json.tmpIj56Kl", ".notes.json.tmpAb12Cd", "mine.tmp"}));

  auto missing = import_sync_packet(other.db(), other_rules, (outside.path() / "none.json").string());
  EXPECT_FALSE(missing.ok());
  ::tavrin::testing::write_file(outside.path() / "bad.json", "{\"version\":1");
  EXPECT_EQ(import_sync_packet(other.db(), other_rules, (outside.path() / "bad.json").string()).status().message(),
            "EOF while parsing an object at line 1 column 12");
}

TEST_F(ImportTest, PacketPathsInsideTheServersFilesAreRefused) {
  ::tavrin::testing::TempDir web;
  const PacketPathRules rules{t_.dir(), web.path(), t_.dir() / "tavrin.db"};
  const std::string before = one(db(), "SELECT COUNT(*) FROM sync_cursors");
  for (const std::filesystem::path& p :
       {t_.dir() / "packet.json", t_.dir() / "sub" / ".." / "x.json", web.path() / "index.html",
        t_.dir() / "tavrin.db", t_.dir() / "tavrin.db-wal"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(export_sync_packet(db(), rules, p.string(), std::nullopt, std::nullopt).status().message(),
              "Sync packet path is not allowed");
    EXPECT_EQ(import_sync_packet(db(), rules, p.string()).status().message(), "Sync packet path is not allowed");
  }
  // A link from outside into the data directory is followed, then refused.
  ::tavrin::testing::TempDir outside;
  std::filesystem::create_directory_symlink(t_.dir(), outside.path() / "link");
  EXPECT_EQ(export_sync_packet(db(), rules, (outside.path() / "link" / "p.json").string(), std::nullopt,
                               std::nullopt)
                .status()
                .message(),
            "Sync packet path is not allowed");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_cursors"), before);
}

// An import killed between two steps keeps what those steps took; the same
// packet taken again ends where an uncut import does: rows, versions, the
// deletion's conflict over the local work it took ("mine", each side's own
// insert under its own change id).
TEST(ImportSteps, CutBetweenStepsEndsWhereAnUncutImportDoes) {
  TestDb source, cut, uncut;
  add_page(source.db(), "p1");
  add_page(source.db(), "p2");
  for (int i = 0; i < 6; ++i) add_block(source.db(), "b" + std::to_string(i), i % 2 ? "p1" : "p2");
  send(source.db(), cut.db());
  send(source.db(), uncut.db());
  next_millisecond(source.db());
  exec(source.db(), "DELETE FROM pages WHERE id='p2'");
  for (int i = 6; i < 12; ++i) add_block(source.db(), "b" + std::to_string(i), "p1");
  exec(source.db(), "UPDATE blocks SET content='edited' WHERE id='b1'");
  for (TestDb* t : {&cut, &uncut}) {
    next_millisecond(t->db());
    add_block(t->db(), "mine", "p2");
  }
  auto packet = export_sync_packet_data(source.db(), std::nullopt, device_id(cut.db()));
  ASSERT_OK(packet);

  ImportSteps steps{.changes_per_step = 1};
  int left = 3;
  steps.between = [&]() { return left-- == 0 ? Status::unavailable("killed") : Status(); };
  auto first = import_sync_packet_in_steps(cut.db(), *packet, steps);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.status().message(), "killed");
  EXPECT_TRUE(cut.db().autocommit());
  const std::string kept = one(cut.db(), "SELECT COUNT(*) FROM sync_changes WHERE applied_at IS NOT NULL");
  EXPECT_NE(kept, "0");
  ASSERT_OK(import_sync_packet_data(cut.db(), *packet));
  ASSERT_OK(import_sync_packet_data(uncut.db(), *packet));

  const std::string rows_sql =
      "SELECT group_concat(r, ';') FROM (SELECT id || ' ' || page_id || ' ' || content AS r FROM blocks UNION ALL "
      "SELECT id || ' ' || title FROM pages UNION ALL SELECT entity_type || ' ' || identity || ' ' || "
      "iif(identity = 'mine', 'made here', change_id) FROM sync_versions UNION ALL SELECT entity_type || ' ' || identity FROM sync_kept_aside ORDER BY 1)";
  EXPECT_EQ(one(cut.db(), rows_sql), one(uncut.db(), rows_sql));
  EXPECT_EQ(open_conflicts(uncut.db(), "deleted-remotely"), 1u);
  EXPECT_EQ(open_conflicts(cut.db(), "deleted-remotely"), 1u);
  EXPECT_EQ(one(cut.db(), "SELECT COUNT(*) FROM sync_changes"), one(uncut.db(), "SELECT COUNT(*) FROM sync_changes"));
}

// A step past its time ends after the group it took, however many changes
// it may take: each change of its own row is a step of its own, and the
// rows end as one step would leave them.
TEST(ImportSteps, AStepPastItsTimeEndsAfterItsFirstGroup) {
  TestDb source, timed, whole;
  add_page(source.db(), "p1");
  for (int i = 0; i < 6; ++i) add_block(source.db(), "b" + std::to_string(i), "p1");
  auto packet = export_sync_packet_data(source.db(), std::nullopt, device_id(timed.db()));
  ASSERT_OK(packet);
  int pauses[2] = {0, 0};
  ImportSteps bounded{.changes_per_step = 1000, .step_time = std::chrono::steady_clock::duration::zero()};
  bounded.between = [&]() { return ++pauses[0], Status(); };
  ImportSteps unbounded{.changes_per_step = 1000};
  unbounded.between = [&]() { return ++pauses[1], Status(); };
  auto r = import_sync_packet_in_steps(timed.db(), *packet, bounded);
  ASSERT_OK(r);
  ASSERT_OK(import_sync_packet_in_steps(whole.db(), *packet, unbounded));
  ASSERT_GE(r->imported_changes, 7u);
  EXPECT_EQ(static_cast<size_t>(pauses[0] - pauses[1]), r->imported_changes - 1);
  const std::string rows_sql =
      "SELECT group_concat(r, ';') FROM (SELECT id || ' ' || page_id || ' ' || content AS r FROM blocks UNION ALL "
      "SELECT id || ' ' || title FROM pages ORDER BY 1)";
  EXPECT_EQ(one(timed.db(), rows_sql), one(whole.db(), rows_sql));
}

}  // namespace
}  // namespace tavrin::db::sync::testing
