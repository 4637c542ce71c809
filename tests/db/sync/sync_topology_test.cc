// Databases that bootstrap from one another and sync in any pairs while
// their users edit the same rows: what each known way of drifting apart
// comes to now. Every case ends with every synced table equal everywhere.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/semantic_relations/semantic_relations.h"
#include "db/sync/bootstrap.h"
#include "db/sync/conflicts.h"
#include "db/sync/tables.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

void seed_workspace(Database& db) {
  add_page(db, "p1");
  add_block(db, "x", "p1");
  add_block(db, "y", "p1");
  exec(db, "INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Task', 't');"
           "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('fd', 'st', 'N', 'number')");
}

// Case 1: one field value set on two servers at once, as an update and as
// a first value, converges on one value and one id, with no conflict.
TEST(SyncTopology, ConcurrentFieldValuesConverge) {
  for (bool first_value : {false, true}) {
    SCOPED_TRACE(first_value ? "first value" : "update");
    TestDb a, b;
    seed_workspace(a.db());
    if (!first_value) exec(a.db(), "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv', 'x', 'fd', '1')");
    bootstrap(a.db(), b.db(), "snap");
    if (first_value) {
      exec(a.db(), "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv-b', 'x', 'fd', '2')");
      next_millisecond(a.db());
      exec(b.db(), "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv-a', 'x', 'fd', '3')");
    } else {
      exec(a.db(), "UPDATE field_values SET value='2' WHERE id='fv'");
      next_millisecond(a.db());
      exec(b.db(), "UPDATE field_values SET value='3' WHERE id='fv'");
    }
    EXPECT_EQ(sync(a.db(), b.db()).conflicts, 0u);
    sync(a.db(), b.db());
    // The later change wins on both.
    const std::string want = first_value ? "fv-a|3" : "fv|3";
    EXPECT_EQ(rows(a.db(), "SELECT id || '|' || value FROM field_values"), std::vector<std::string>{want});
    EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
  }
}

// Case 2: a server bootstrapped from A and synced with B does not go back
// in time, and a later one sees no false conflict.
TEST(SyncTopology, BootstrapsFromOnePeerThenSyncsWithAnother) {
  TestDb a, b, c, d;
  seed_workspace(a.db());
  bootstrap(a.db(), b.db(), "snap-b");
  add_block(a.db(), "v", "p1");
  exec(a.db(), "UPDATE blocks SET content='v1', updated_at='2025-02-01T00:00:01Z' WHERE id='v'");
  sync(a.db(), b.db());
  exec(a.db(), "UPDATE blocks SET content='v2', updated_at='2025-02-01T00:00:02Z' WHERE id='v'");
  bootstrap(a.db(), c.db(), "snap-c");
  EXPECT_EQ(sync(c.db(), b.db()).conflicts, 0u);
  EXPECT_EQ(one(c.db(), "SELECT content FROM blocks WHERE id='v'"), "v2");
  EXPECT_EQ(one(b.db(), "SELECT content FROM blocks WHERE id='v'"), "v2");
  exec(a.db(), "UPDATE blocks SET content='v3', updated_at='2025-02-01T00:00:03Z' WHERE id='v'");
  bootstrap(a.db(), d.db(), "snap-d");
  EXPECT_EQ(sync(d.db(), b.db()).conflicts, 0u);
  for (int round = 0; round < 3; ++round) {
    for (Database* other : {&b.db(), &c.db(), &d.db()}) EXPECT_EQ(sync(*other, a.db()).conflicts, 0u);
  }
  for (Database* db : {&a.db(), &b.db(), &c.db(), &d.db()}) {
    EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='v'"), "v3");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sync_conflicts"), "0");
    EXPECT_EQ(synced_rows(*db), synced_rows(a.db()));
  }
}

// Horizons: the snapshot carries the builder's log and horizons, also those
// it inherited and those of changes its compaction removed; an import skips
// what a horizon covers.
TEST(SyncTopology, HorizonsTravelAndSurviveCompaction) {
  TestDb a, b, c;
  seed_workspace(a.db());
  bootstrap(a.db(), b.db(), "snap-b");
  exec(b.db(), "UPDATE blocks SET content='from b', updated_at='2025-03-01T00:00:00Z' WHERE id='x'");
  sync(b.db(), a.db());
  // A's next change, once B has it, acknowledges B's change with it.
  exec(a.db(), "UPDATE blocks SET content='from a', updated_at='2025-03-01T00:00:01Z' WHERE id='y'");
  sync(a.db(), b.db());
  const std::string b_change =
      one(b.db(), "SELECT change_id FROM sync_changes WHERE entity_id='x' AND device_id='" + device_id(b.db()) + "'");
  // Every peer has A's log: it compacts away, and B's change with it.
  ASSERT_OK(compact_sync_log(a.db()));
  EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM sync_changes WHERE change_id='" + b_change + "'"), "0");
  EXPECT_EQ(one(a.db(), "SELECT change_id FROM sync_horizons WHERE device_id='" + device_id(b.db()) + "'"), b_change);

  auto snap = build_sync_bootstrap_packet(a.db(), "snap-c");
  ASSERT_OK(snap);
  auto reread = parse_sync_bootstrap_packet_text(compact_text(*snap));
  ASSERT_OK(reread);
  ASSERT_EQ(reread->horizons.size(), snap->horizons.size());
  EXPECT_EQ(reread->log.text, snap->log.text);
  ASSERT_OK(begin_sync_bootstrap(c.db(), device_id(a.db()), "snap-c"));
  ASSERT_OK(apply_bootstrap_snapshot(c.db(), "snap-c", *reread));
  ASSERT_OK(complete_sync_bootstrap(c.db()));
  EXPECT_EQ(one(c.db(), "SELECT change_id FROM sync_horizons WHERE device_id='" + device_id(b.db()) + "'"), b_change);
  // B still sends its whole log to C, which holds all of it already (the
  // copies of parent rows B logged aside).
  const SyncImportResult r = send(b.db(), c.db());
  EXPECT_EQ(std::to_string(r.imported_changes),
            one(b.db(), "SELECT COUNT(*) FROM sync_changes WHERE change_id LIKE 'snapshot:%'"));
  EXPECT_GT(r.skipped_changes, 0u);
  EXPECT_EQ(synced_rows(b.db()), synced_rows(c.db()));
  // The log's payloads travel as text and arrive as the same values.
  const std::string logged = "SELECT change_id, payload_json FROM sync_changes WHERE change_id NOT LIKE 'snapshot:%' "
                             "ORDER BY change_id";
  auto payloads = [&](Database& db) {
    std::map<std::string, json> out;
    for (const std::string& r : rows(db, logged)) {
      const size_t bar = r.find('|');
      out[r.substr(0, bar)] = json::parse(r.substr(bar + 1));
    }
    return out;
  };
  const std::map<std::string, json> built = payloads(a.db()), received = payloads(c.db());
  ASSERT_FALSE(built.empty());
  for (const auto& [id, payload] : built) {
    auto it = received.find(id);
    ASSERT_NE(it, received.end()) << id;
    EXPECT_EQ(it->second, payload) << id;
  }

  // A horizon naming a device never seen is stored and harmless; an empty
  // member is refused before anything changes.
  TestDb e, f;
  SyncBootstrapPacket odd = *snap;
  odd.packet.packet_id = "snap-e";
  odd.horizons.push_back(SyncHorizon{"nobody", "2099-01-01T00:00:00Z", "z"});
  ASSERT_OK(begin_sync_bootstrap(e.db(), device_id(a.db()), "snap-e"));
  ASSERT_OK(apply_bootstrap_snapshot(e.db(), "snap-e", odd));
  EXPECT_EQ(one(e.db(), "SELECT created_at FROM sync_horizons WHERE device_id='nobody'"), "2099-01-01T00:00:00Z");
  SyncBootstrapPacket bad = *snap;
  bad.packet.packet_id = "snap-f";
  bad.horizons.push_back(SyncHorizon{"", "t", "z"});
  ASSERT_OK(begin_sync_bootstrap(f.db(), device_id(a.db()), "snap-f"));
  EXPECT_EQ(apply_bootstrap_snapshot(f.db(), "snap-f", bad).message(), "Bootstrap archive contains an invalid horizon");
  bad.horizons.pop_back();
  bad.log.text = "[" + compact_text(SyncLogEntry{"", "someone", "blocks", "x", "update", {"{}"}, std::nullopt, "t"}) + "]";
  EXPECT_EQ(apply_bootstrap_snapshot(f.db(), "snap-f", bad).message(), "Bootstrap archive contains an invalid change");
  EXPECT_EQ(one(f.db(), "SELECT COUNT(*) FROM blocks"), "0");
  // An older builder's snapshot has neither member and reads as before.
  json old_form = json::parse(compact_text(*snap));
  old_form.erase("horizons");
  old_form.erase("log");
  auto older = parse_sync_bootstrap_packet_text(old_form.dump());
  ASSERT_OK(older);
  EXPECT_TRUE(older->horizons.empty());
  EXPECT_EQ(older->log.text, "[]");
}

// A server bootstrapped after a deletion knows it: a block another server
// added to the deleted page meanwhile goes as it went on the deleter.
TEST(SyncTopology, BootstrapCarriesTombstones) {
  TestDb a, c, d;
  seed_workspace(a.db());
  bootstrap(a.db(), c.db(), "snap-c");
  add_block(c.db(), "n", "p1");
  exec(a.db(), "DELETE FROM pages WHERE id='p1'");
  bootstrap(a.db(), d.db(), "snap-d");
  EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM sync_tombstones WHERE entity_type='pages' AND entity_id='p1'"), "1");
  sync(c.db(), d.db());
  for (int i = 0; i < 2; ++i) {
    sync(c.db(), a.db());
    sync(d.db(), a.db());
    sync(c.db(), d.db());
  }
  EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM blocks"), "0");
  EXPECT_EQ(synced_rows(a.db()), synced_rows(c.db()));
  EXPECT_EQ(synced_rows(a.db()), synced_rows(d.db()));
}

// Case 3: a page deleted on A while B edits one of its blocks and adds one
// under it: the deletion stands on both, each keeps what it took in a
// conflict, and keeping the local side brings the work back everywhere.
TEST(SyncTopology, DeleteAgainstEditIsRecorded) {
  TestDb a, b;
  seed_workspace(a.db());
  bootstrap(a.db(), b.db(), "snap");
  exec(a.db(), "DELETE FROM pages WHERE id='p1'");
  next_millisecond(a.db());
  exec(b.db(), "UPDATE blocks SET content='edited on b', updated_at='2025-05-01T00:00:00Z' WHERE id='x'");
  add_block(b.db(), "n", "p1", "2025-05-01T00:00:01Z");
  const RunCounts first = sync(a.db(), b.db());
  EXPECT_GT(first.conflicts, 0u);
  sync(a.db(), b.db());
  EXPECT_EQ(one(b.db(), "SELECT COUNT(*) FROM blocks"), "0");
  EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
  EXPECT_GE(open_conflicts(b.db(), "deleted-remotely"), 1u);
  const std::string taken = one(b.db(), "SELECT group_concat(local_payload_json) FROM sync_conflicts");
  EXPECT_NE(taken.find("edited on b"), std::string::npos);
  EXPECT_NE(taken.find("\"n\""), std::string::npos);
  // A pruned B's new block under its deleted page: recorded there too.
  EXPECT_EQ(open_conflicts(a.db(), "deleted-remotely"), 1u);

  resolve_all(b.db(), "keep_local");
  resolve_all(a.db(), "keep_local");
  for (int i = 0; i < 3; ++i) sync(a.db(), b.db());
  EXPECT_EQ(one(a.db(), "SELECT content FROM blocks WHERE id='x'"), "edited on b");
  EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM blocks WHERE id='n'"), "1");
  EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'"), "0");
  EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
}

// Case 3b: two servers that each lost an edit of the same block to a third
// server's deletion both keep their own side: the two restorations are
// two inserts of one id with different values, neither made knowing the
// other. The later one holds wherever the earlier one is not the row, and
// is held back as a conflict where it is; once that is settled every
// server ends the same.
TEST(SyncTopology, RestoredOnTwoServersConverges) {
  TestDb a, b, c;
  seed_workspace(c.db());
  bootstrap(c.db(), a.db(), "snap-a");
  bootstrap(c.db(), b.db(), "snap-b");
  exec(c.db(), "DELETE FROM pages WHERE id='p1'");
  next_millisecond(c.db());
  exec(a.db(), "UPDATE blocks SET content='kept on a', updated_at='2025-05-01T00:00:00Z' WHERE id='x'");
  exec(b.db(), "UPDATE blocks SET content='kept on b', updated_at='2025-05-01T00:00:01Z' WHERE id='x'");
  send(c.db(), a.db());
  send(c.db(), b.db());
  ASSERT_EQ(open_conflicts(a.db(), "deleted-remotely"), 1u);
  ASSERT_EQ(open_conflicts(b.db(), "deleted-remotely"), 1u);
  resolve_all(a.db(), "keep_local");
  next_millisecond(a.db());
  resolve_all(b.db(), "keep_local");
  ASSERT_EQ(one(a.db(), "SELECT content FROM blocks WHERE id='x'"), "kept on a");
  ASSERT_EQ(one(b.db(), "SELECT content FROM blocks WHERE id='x'"), "kept on b");
  for (int round = 0; round < 3; ++round) {
    sync(a.db(), b.db());
    sync(a.db(), c.db());
    sync(b.db(), c.db());
  }
  // Where the earlier one was the row when the later came, the later is
  // held back; elsewhere it holds.
  EXPECT_EQ(open_conflicts(a.db(), "local-change-after-remote-base"), 1u);
  EXPECT_EQ(open_conflicts(b.db(), "local-change-after-remote-base"), 0u);
  for (Database* db : {&a.db(), &b.db(), &c.db()}) {
    const bool held_back = open_conflicts(*db, "local-change-after-remote-base") > 0;
    EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), held_back ? "kept on a" : "kept on b");
  }
  // However the conflicts the crossing edits left are settled, nothing
  // moves apart.
  resolve_all(a.db(), "keep_local");
  resolve_all(b.db(), "keep_local");
  resolve_all(c.db(), "keep_local");
  for (int round = 0; round < 2; ++round) {
    sync(a.db(), b.db());
    sync(a.db(), c.db());
    sync(b.db(), c.db());
  }
  EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
  EXPECT_EQ(synced_rows(a.db()), synced_rows(c.db()));
}

// One edit crossed on two servers: the later edit decides, and the server
// whose own edit it overrides holds it back as a conflict; however its user settles
// it, the settlement is a new change that holds everywhere, so the servers
// never stay apart.
TEST(SyncTopology, CrossedSettlementsConverge) {
  struct Case {
    const char* on_a;
    const char* expected;
  };
  const Case cases[] = {
      {"keep_remote", "on b"},
      {"keep_local", "on a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.on_a);
    TestDb a, b;
    seed_workspace(a.db());
    bootstrap(a.db(), b.db(), "snap");
    exec(a.db(), "UPDATE blocks SET content='on a', updated_at='2025-05-01T00:00:00Z' WHERE id='x'");
    next_millisecond(a.db());
    exec(b.db(), "UPDATE blocks SET content='on b', updated_at='2025-05-01T00:00:01Z' WHERE id='x'");
    sync(a.db(), b.db());
    // Held back on a until settled.
    EXPECT_EQ(one(a.db(), "SELECT content FROM blocks WHERE id='x'"), "on a");
    ASSERT_EQ(open_conflicts(a.db(), "local-change-after-remote-base"), 1u);
    // The older edit loses where the later one was made: nothing to settle.
    ASSERT_EQ(open_conflicts(b.db(), "local-change-after-remote-base"), 0u);
    resolve_all(a.db(), k.on_a);
    for (int round = 0; round < 2; ++round) sync(a.db(), b.db());
    EXPECT_EQ(one(a.db(), "SELECT content FROM blocks WHERE id='x'"), k.expected);
    EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
    EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'"), "0");
    EXPECT_EQ(one(b.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'"), "0");
  }
}

// Case 4: an attachment reference made on A while B deletes its block ends
// the same on both, whichever change arrives first.
TEST(SyncTopology, AssetReferenceAfterBlockDelete) {
  for (bool delete_first : {false, true}) {
    SCOPED_TRACE(delete_first ? "delete arrives first" : "reference arrives first");
    TestDb a, b;
    seed_workspace(a.db());
    exec(a.db(), "INSERT INTO assets (id, original_name, stored_name, relative_path, size_bytes, sha256, created_at, "
                 "updated_at) VALUES ('as', 'f.bin', 'f.bin', 'assets/f.bin', 1, 'h', 't', 't')");
    bootstrap(a.db(), b.db(), "snap");
    exec(a.db(), "INSERT INTO asset_refs (id, asset_id, ref_type, ref_id, block_id, page_id, created_at) VALUES "
                 "('r', 'as', 'block', 'x', 'x', 'p1', 't')");
    exec(b.db(), "DELETE FROM blocks WHERE id='x'");
    if (delete_first) {
      send(b.db(), a.db());
      send(a.db(), b.db());
    } else {
      send(a.db(), b.db());
      send(b.db(), a.db());
    }
    sync(a.db(), b.db());
    EXPECT_EQ(rows(b.db(), "SELECT id || '|' || quote(block_id) FROM asset_refs"), std::vector<std::string>{"r|NULL"});
    EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
  }
}

// Case 5: in a star, a dependency row sent along with a child never passes
// for the parent's last change.
TEST(SyncTopology, DependencyRowIsNoLastChange) {
  TestDb a, b, c, d;
  seed_workspace(a.db());
  bootstrap(a.db(), b.db(), "snap-b");
  bootstrap(a.db(), c.db(), "snap-c");
  bootstrap(a.db(), d.db(), "snap-d");
  exec(c.db(), "UPDATE blocks SET content='edited on c', updated_at='2025-06-01T00:00:00Z' WHERE id='x'");
  next_millisecond(c.db());
  exec(b.db(), "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES "
               "('child', 'p1', 'x', 1, 'child', 't', 't')");
  sync(b.db(), a.db());
  sync(c.db(), a.db());
  sync(d.db(), a.db());
  for (int round = 0; round < 2; ++round) {
    for (Database* other : {&b.db(), &c.db(), &d.db()}) sync(*other, a.db());
  }
  for (Database* db : {&a.db(), &b.db(), &c.db(), &d.db()}) {
    EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), "edited on c");
    EXPECT_EQ(synced_rows(*db), synced_rows(a.db()));
  }
}

// Case 6: natural-key rows made on two servers at once (and made again
// after a delete) end as one row under one id on both.
TEST(SyncTopology, NaturalKeyRowsMadeOnBothConverge) {
  TestDb a, b;
  seed_workspace(a.db());
  bootstrap(a.db(), b.db(), "snap");
  const char* made[] = {
      "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('x', 'st')",
      "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('link-%', 'x', 'p1', 'wiki')",
      "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
      "updated_at) VALUES ('rel-%', 'x', 'y', 'supports', 't', 't')",
      "INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES ('x', 'fd', "
      "'y', 0)",
  };
  for (const char* sql : made) {
    std::string on_a = sql, on_b = sql;
    if (auto at = on_a.find('%'); at != std::string::npos) {
      on_a.replace(at, 1, "a");
      on_b.replace(at, 1, "b");
    }
    exec(a.db(), on_a);
    next_millisecond(a.db());
    exec(b.db(), on_b);
  }
  // A relation made again on A after a delete, while B still has it.
  sync(a.db(), b.db());
  exec(a.db(), "DELETE FROM semantic_relations");
  exec(a.db(), "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
               "updated_at) VALUES ('rel-c', 'x', 'y', 'supports', 't2', 't2')");
  for (int i = 0; i < 3; ++i) sync(a.db(), b.db());
  // One identity each: the later making decides, id and all.
  EXPECT_EQ(rows(a.db(), "SELECT id FROM links"), std::vector<std::string>{"link-b"});
  EXPECT_EQ(rows(a.db(), "SELECT id FROM semantic_relations"), std::vector<std::string>{"rel-c"});
  EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM block_supertags"), "1");
  EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
}

// Case 7: a change the table refuses keeps nothing of itself, the rename
// of its natural-key merge included.
TEST(SyncTopology, RefusedChangeKeepsNothing) {
  TestDb t;
  seed_workspace(t.db());
  exec(t.db(), "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
               "updated_at) VALUES ('zz', 'x', 'y', 'supports', 't', 't')");
  json bad = {{"id", "00"},         {"source_block_id", "x"}, {"target_block_id", "y"},
              {"relation_type_id", "supports"}, {"description", ""}, {"confidence", 5},
              {"origin", "manual"}, {"created_at", "t"},      {"updated_at", "t"}};
  auto r = import_sync_packet_data(
      t.db(), packet_of({change("c1", "peer", "semantic_relations", "00", "insert", bad, std::nullopt,
                                "2099-01-01T00:00:00.000Z")}));
  ASSERT_OK(r);
  EXPECT_EQ(r->conflicts, 1u);
  EXPECT_EQ(rows(t.db(), "SELECT id FROM semantic_relations"), std::vector<std::string>{"zz"});
  EXPECT_EQ(one(t.db(), "SELECT substr(reason, 1, 30) FROM sync_conflicts"), "apply-failed: CHECK constraint");
}

// One packet holding a row's deletion and a later edit of it made where
// the deletion was not yet known: the later edit decides, so the row is
// there, as it is where the two arrive one after the other.
TEST(SyncTopology, DeleteThenEditInOnePacket) {
  TestDb together, apart;
  std::optional<SyncChange> deleted, edited;
  for (TestDb* t : {&together, &apart}) {
    seed_workspace(t->db());
    json row = json::parse(one(t->db(), "SELECT json_object('id', id, 'page_id', page_id, 'left_pos', left_pos, "
                                        "'content', 'edited', 'created_at', created_at, 'updated_at', "
                                        "'2025-09-01T00:00:00Z') FROM blocks WHERE id='x'"));
    deleted = change("d1", "one", "blocks", "x", "delete", row, std::nullopt, "2099-01-01T00:00:00.000Z");
    edited = change("u1", "two", "blocks", "x", "update", row, "2025-01-01T00:00:00+00:00", "2099-01-01T00:00:01.000Z");
  }
  ASSERT_OK(import_sync_packet_data(together.db(), packet_of({*deleted, *edited})));
  ASSERT_OK(import_sync_packet_data(apart.db(), packet_of({*deleted}, "one")));
  EXPECT_EQ(one(apart.db(), "SELECT COUNT(*) FROM blocks WHERE id='x'"), "0");
  ASSERT_OK(import_sync_packet_data(apart.db(), packet_of({*edited}, "two")));
  EXPECT_EQ(one(together.db(), "SELECT content FROM blocks WHERE id='x'"), "edited");
  const std::string blocks = "SELECT id || ' ' || content FROM blocks ORDER BY id";
  EXPECT_EQ(rows(together.db(), blocks), rows(apart.db(), blocks));
  for (TestDb* t : {&together, &apart}) EXPECT_EQ(one(t->db(), "SELECT COUNT(*) FROM sync_conflicts"), "0");
}

// A relation given another type is another edge of its two blocks: the
// log holds the end of the one and the start of the other under the same
// id. An edit of the old edge made elsewhere after that brings it back,
// and the two edges cannot share the id: the later change keeps it, the
// other edge waits aside, the same on both servers.
TEST(SyncTopology, ARelationOfAnotherTypeIsAnotherEdge) {
  for (bool edited_elsewhere : {false, true}) {
    SCOPED_TRACE(edited_elsewhere ? "the old edge edited elsewhere after" : "alone");
    TestDb a, b;
    seed_workspace(a.db());
    bootstrap(a.db(), b.db(), "snap");
    auto made = semantic_relations::create_semantic_relation(a.db(), "x", "y", "supports", "d", std::nullopt, "manual");
    ASSERT_OK(made);
    sync(a.db(), b.db());
    const std::string mark = one(a.db(), "SELECT MAX(rowid) FROM sync_changes");
    ASSERT_OK(semantic_relations::update_semantic_relation(a.db(), made->id, "contradicts", "d2", 0.5));
    EXPECT_EQ(rows(a.db(), "SELECT op || ' ' || entity_id || ' ' || json_extract(payload_json, '$.relation_type_id') "
                           "FROM sync_changes WHERE rowid > " + mark + " ORDER BY rowid"),
              (std::vector<std::string>{"delete " + made->id + " supports", "insert " + made->id + " contradicts"}));
    EXPECT_EQ(one(a.db(), "SELECT created_at || ' ' || origin FROM semantic_relations"),
              made->created_at + " manual");
    if (edited_elsewhere) {
      next_millisecond(a.db());
      ASSERT_OK(semantic_relations::update_semantic_relation(b.db(), made->id, "supports", "on b", std::nullopt));
    }
    for (int round = 0; round < 2; ++round) sync(a.db(), b.db());
    const std::string edges = "SELECT id || ' ' || relation_type_id || ' ' || description FROM semantic_relations";
    EXPECT_EQ(rows(a.db(), edges), std::vector<std::string>{made->id + (edited_elsewhere ? " supports on b" : " contradicts d2")});
    EXPECT_EQ(synced_rows(a.db()), synced_rows(b.db()));
    EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM sync_kept_aside"), edited_elsewhere ? "1" : "0");
  }
}

// Equal sides are no conflict: a replayed update whose row already holds
// its values.
TEST(SyncTopology, EqualSidesAreNoConflict) {
  TestDb t;
  seed_workspace(t.db());
  exec(t.db(), "UPDATE blocks SET content='same', updated_at='2025-07-01T00:00:00Z' WHERE id='x'");
  json row = json::parse(one(t.db(), "SELECT json_object('id', id, 'page_id', page_id, 'content', content, "
                                     "'updated_at', updated_at) FROM blocks WHERE id='x'"));
  auto r = import_sync_packet_data(
      t.db(), packet_of({change("u1", "peer", "blocks", "x", "update", row, "2025-01-01T00:00:00+00:00")}));
  ASSERT_OK(r);
  EXPECT_EQ(r->conflicts, 0u);
  EXPECT_EQ(one(t.db(), "SELECT COUNT(*) FROM sync_conflicts"), "0");
}

// The full-text index is written once per import, and still matches the
// blocks exactly.
TEST(SyncTopology, ImportKeepsSearchExact) {
  TestDb a, b;
  seed_workspace(a.db());
  bootstrap(a.db(), b.db(), "snap");
  exec(a.db(), "UPDATE blocks SET content='bravo words', updated_at='2025-08-01T00:00:00Z' WHERE id='x'");
  exec(a.db(), "DELETE FROM blocks WHERE id='y'");
  add_block(a.db(), "z", "p1");
  exec(a.db(), "UPDATE blocks SET content='charlie words' WHERE id='z'");
  sync(a.db(), b.db());
  Database& db = b.db();
  EXPECT_EQ(rows(db, "SELECT b.id FROM blocks_fts f JOIN blocks b ON b.rowid=f.rowid WHERE blocks_fts MATCH "
                     "'words' ORDER BY b.id"),
            (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'text'"), "0");
  exec(db, "INSERT INTO blocks_fts(blocks_fts) VALUES('integrity-check')");
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM blocks_fts_pending"), "0");
  EXPECT_EQ(one(db, "SELECT value FROM sync_runtime WHERE key='defer_fts'"), "0");
  // Ordinary writes index at once, as before.
  exec(db, "UPDATE blocks SET content='delta' WHERE id='x'");
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'delta'"), "1");
}

}  // namespace
}  // namespace tavrin::db::sync::testing
