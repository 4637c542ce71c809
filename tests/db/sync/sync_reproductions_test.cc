// Histories on two to four databases (O the first, the others
// bootstrapped from it) in which servers came to rest holding the same
// changes and different rows. Each ends with every synced table equal on
// every database and no conflict open, plus what the history promises.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sync/conflicts.h"
#include "skewed_clock.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// A user's edit of a block's text: the row's updated_at moves, as the
// editor's does.
void edit_block(Database& db, const std::string& id, const std::string& content) {
  exec(db, "UPDATE blocks SET content='" + content + "', updated_at=" + kNow + " WHERE id='" + id + "'");
}

void add_child(Database& db, const std::string& id, const std::string& page, const std::string& parent) {
  exec(db, "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES ('" + id +
               "', '" + page + "', '" + parent + "', 1, 'text " + id + "', " + kNow + ", " + kNow + ")");
}

std::string count(Database& db, const std::string& table, const std::string& id) {
  return one(db, "SELECT COUNT(*) FROM " + table + " WHERE id='" + id + "'");
}

// The servers have synced until quiet, with every conflict settled: all
// hold the same rows.
void expect_converged(const std::vector<Database*>& dbs) {
  EXPECT_TRUE(sync_until_quiet(dbs));
  const std::vector<std::string> first = synced_rows(*dbs[0]);
  for (Database* db : dbs) {
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'"), "0");
    EXPECT_EQ(row_differences(first, synced_rows(*db)), std::vector<std::string>{});
  }
}

// Settles what is left open everywhere, one database at a time with syncs
// until quiet between (two settlements made at once, neither having seen
// the other, would be a conflict again).
void settle_everywhere(const std::vector<Database*>& dbs, const std::string& resolution) {
  for (int round = 0; round < 2; ++round) {
    for (Database* db : dbs) {
      EXPECT_TRUE(sync_until_quiet(dbs));
      settle_all(*db, resolution);
    }
  }
  EXPECT_TRUE(sync_until_quiet(dbs));
}

void seed(Database& o) {
  add_page(o, "p");
  add_block(o, "x", "p");
}

// 1. A settlement made after the row was deleted is refused and closed: the
// deletion stands. The deleter had not seen B's edit, which B keeps in a
// conflict of its own: keeping it brings the row back everywhere.
TEST(SyncReproductions, KeepRemoteAfterDeleteIsRefused) {
  TestDb o, b;
  seed(o.db());
  bootstrap(o.db(), b.db(), "snap-b");
  edit_block(b.db(), "x", "on b");
  next_millisecond(b.db());
  edit_block(o.db(), "x", "on o");
  sync(b.db(), o.db());
  ASSERT_EQ(open_conflicts(b.db(), "local-change-after-remote-base"), 1u);
  exec(o.db(), "DELETE FROM blocks WHERE id='x'");
  sync(b.db(), o.db());
  EXPECT_EQ(count(b.db(), "blocks", "x"), "0");

  ASSERT_EQ(open_conflicts(b.db(), "deleted-remotely"), 1u);
  const std::string held = one(b.db(), "SELECT id FROM sync_conflicts WHERE reason='local-change-after-remote-base'");
  const Status st = resolve_sync_conflict(b.db(), held, "keep_remote");
  EXPECT_EQ(st.message(), kOutOfDate);
  EXPECT_EQ(one(b.db(), "SELECT status FROM sync_conflicts WHERE id='" + held + "'"), "closed");
  EXPECT_EQ(count(b.db(), "blocks", "x"), "0");
  settle_everywhere({&o.db(), &b.db()}, "keep_local");
  for (Database* db : {&o.db(), &b.db()}) {
    EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), "on b");
  }
  expect_converged({&o.db(), &b.db()});
}

// Whether `text` is kept somewhere: a row of some server or a side of some
// conflict record (open or settled).
bool kept_anywhere(const std::vector<Database*>& dbs, const std::string& text) {
  for (Database* db : dbs) {
    const std::string q = "'" + text + "'";
    if (one(*db, "SELECT COUNT(*) FROM blocks WHERE content=" + q) != "0") return true;
    if (one(*db, "SELECT COUNT(*) FROM sync_conflicts WHERE json_extract(local_payload_json,'$.content')=" + q +
                     " OR json_extract(remote_payload_json,'$.content')=" + q +
                     " OR EXISTS(SELECT 1 FROM json_each(CASE WHEN json_type(local_payload_json)='array' THEN "
                     "local_payload_json ELSE '[]' END) e WHERE json_extract(e.value,'$.row.content')=" + q + ")") !=
        "0") {
      return true;
    }
  }
  return false;
}

// The change of `id` this server made last.
std::string last_own_change(Database& db, const std::string& id) {
  return one(db, "SELECT change_id FROM sync_changes WHERE entity_id='" + id + "' AND device_id='" + device_id(db) +
                     "' ORDER BY rowid DESC LIMIT 1");
}

void sync_all_pairs(const std::vector<Database*>& dbs, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < dbs.size(); ++i) {
      for (size_t j = i + 1; j < dbs.size(); ++j) sync(*dbs[i], *dbs[j]);
    }
  }
}

// A settlement carries the base it was made on: D's edit, which B's
// settlement never saw, is kept in a conflict wherever the settlement meets
// it, and O, whose row is the settled conflict's other side, takes the
// settlement without a conflict of its own.
TEST(SyncReproductions, ASettlementKeepsAnEditItNeverSaw) {
  for (const char* resolution : {"keep_local", "keep_remote"}) {
    SCOPED_TRACE(resolution);
    TestDb o, b, d;
    seed(o.db());
    bootstrap(o.db(), b.db(), "snap-b");
    bootstrap(o.db(), d.db(), "snap-d");
    edit_block(b.db(), "x", "b1");
    next_millisecond(b.db());
    edit_block(o.db(), "x", "o1");
    sync(b.db(), o.db());
    ASSERT_EQ(open_conflicts(b.db(), "local-change-after-remote-base"), 1u);
    edit_block(d.db(), "x", "d2");
    next_millisecond(d.db());
    resolve_all(b.db(), resolution);
    const std::string settlement = last_own_change(b.db(), "x");
    const std::vector<Database*> all = {&o.db(), &b.db(), &d.db()};
    sync_all_pairs(all, 3);
    EXPECT_TRUE(kept_anywhere(all, "d2"));
    EXPECT_EQ(one(o.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE remote_change_id='" + settlement + "'"), "0");
    settle_everywhere(all, "keep_local");
    expect_converged(all);
  }
}

// Every row a keep_local of "deleted-remotely" brings back carries its base:
// O's edit of the deleted block, which neither the deleter nor the
// restorer saw, is kept in a conflict where the restored row meets it, and
// D, the deleter, whose row is the conflict's other side, takes the
// restored rows without one.
TEST(SyncReproductions, ARestoreKeepsAnEditItNeverSaw) {
  TestDb o, b, d;
  seed(o.db());
  add_child(o.db(), "c", "p", "x");
  bootstrap(o.db(), b.db(), "snap-b");
  bootstrap(o.db(), d.db(), "snap-d");
  exec(d.db(), "DELETE FROM blocks WHERE id='x'");
  next_millisecond(d.db());
  next_millisecond(b.db());
  edit_block(b.db(), "c", "b-child");
  sync(b.db(), d.db());
  ASSERT_GE(open_conflicts(b.db(), "deleted-remotely"), 1u);
  edit_block(o.db(), "x", "o2");
  next_millisecond(o.db());
  resolve_all(b.db(), "keep_local");
  const std::string restored = last_own_change(b.db(), "x");
  ASSERT_FALSE(restored.empty());
  send(b.db(), d.db());
  EXPECT_EQ(count(d.db(), "blocks", "x"), "1");
  EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE remote_change_id='" + restored + "'"), "0");
  const std::vector<Database*> all = {&o.db(), &b.db(), &d.db()};
  sync_all_pairs(all, 3);
  EXPECT_TRUE(kept_anywhere(all, "o2"));
  settle_everywhere(all, "keep_local");
  expect_converged(all);
}

// A restore has seen the work it brings back: T, whose row is B's edit that
// O's deletion took, takes B's restore of it without a conflict, and the
// restored row holds everywhere.
TEST(SyncReproductions, ARestoreOfAnEditTheReceiverHolds) {
  TestDb o, b, t;
  seed(o.db());
  bootstrap(o.db(), b.db(), "snap-b");
  bootstrap(o.db(), t.db(), "snap-t");
  edit_block(b.db(), "x", "b1");
  send(b.db(), t.db());
  next_millisecond(o.db());
  exec(o.db(), "DELETE FROM blocks WHERE id='x'");
  send(o.db(), b.db());
  ASSERT_EQ(open_conflicts(b.db(), "deleted-remotely"), 1u);
  resolve_all(b.db(), "keep_local");
  const std::string restored = last_own_change(b.db(), "x");
  // T meets the deletion (which takes its row) and the restore together.
  send(b.db(), t.db());
  EXPECT_EQ(one(t.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE remote_change_id='" + restored + "'"), "0");
  EXPECT_EQ(one(t.db(), "SELECT content FROM blocks WHERE id='x'"), "b1");
  settle_everywhere({&o.db(), &b.db(), &t.db()}, "keep_remote");
  for (Database* db : {&o.db(), &b.db(), &t.db()}) EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), "b1");
  expect_converged({&o.db(), &b.db(), &t.db()});
}

// A packet's changes of one row meet the conflict test one by one: C,
// whose edit neither B's nor D's saw, keeps it in a conflict whether B's
// edit and D's edit on top of it come in one packet or in two.
TEST(SyncReproductions, ChangesOfOneRowInOnePacketMeetTheTestOneByOne) {
  struct Outcome {
    std::string row;
    std::vector<std::string> conflicts;  // remote side of each, oldest first
  };
  auto run = [](bool together) {
    TestDb o, b, c, d;
    seed(o.db());
    for (auto [db, snap] : {std::pair{&b, "snap-b"}, {&c, "snap-c"}, {&d, "snap-d"}}) bootstrap(o.db(), db->db(), snap);
    edit_block(c.db(), "x", "c1");
    next_millisecond(c.db());
    next_millisecond(b.db());
    edit_block(b.db(), "x", "b1");
    send(b.db(), d.db());
    next_millisecond(d.db());
    edit_block(d.db(), "x", "d2");
    if (!together) send(b.db(), c.db());
    send(d.db(), c.db());
    Outcome out;
    out.row = one(c.db(), "SELECT content FROM blocks WHERE id='x'");
    out.conflicts = rows(c.db(), "SELECT json_extract(local_payload_json,'$.content') || '/' || "
                                 "json_extract(remote_payload_json,'$.content') FROM sync_conflicts WHERE "
                                 "status='open' ORDER BY json_extract(remote_payload_json,'$.content')");
    return out;
  };
  const Outcome one_packet = run(true), two_packets = run(false);
  EXPECT_EQ(one_packet.row, "c1");
  EXPECT_EQ(one_packet.conflicts, (std::vector<std::string>{"c1/b1", "c1/d2"}));
  EXPECT_EQ(two_packets.row, one_packet.row);
  EXPECT_EQ(two_packets.conflicts, one_packet.conflicts);
}

// Clocks never decide: a server whose clock runs ten minutes behind or
// ahead makes a chain of edits in which each writer had the one before,
// and no server records a conflict, however the edits travel.
TEST(SyncReproductions, AChainOfEditsNeverConflictsWhateverTheClocks) {
  for (int64_t offset_ms : {-600000, 600000}) {
    SCOPED_TRACE(offset_ms);
    SkewedClock clock("skew_chain");
    clock.set_offset_ms(offset_ms);
    TestDb o, q, p_files;
    seed(o.db());
    bootstrap(o.db(), p_files.db(), "snap-p");
    bootstrap(o.db(), q.db(), "snap-q");
    auto skewed = clock.open(p_files.dir() / "tavrin.db");
    ASSERT_OK(skewed);
    Database& p = **skewed;
    // Two edits of P in one packet.
    edit_block(p, "x", "p1");
    next_millisecond(p);
    edit_block(p, "x", "p2");
    sync(p, o.db());
    // P to Q to O and back to P, each editing on what it received.
    sync(p, q.db());
    next_millisecond(q.db());
    edit_block(q.db(), "x", "q1");
    sync(q.db(), o.db());
    next_millisecond(o.db());
    edit_block(o.db(), "x", "o2");
    sync(o.db(), p);
    next_millisecond(p);
    edit_block(p, "x", "p3");
    const std::vector<Database*> all = {&o.db(), &q.db(), &p};
    EXPECT_TRUE(sync_until_quiet(all));
    for (Database* db : all) {
      EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sync_conflicts"), "0");
      EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), "p3");
    }
    expect_converged(all);
  }
}

// keep_local of a row whose reference this server emptied (its parent page
// is deleted here): the settlement carries the reference as the row held
// it, so O, where the parent stands (edited there after the deletion), keeps
// it, and B puts it back once the parent comes back.
TEST(SyncReproductions, KeepLocalOfARowWithAnEmptiedReference) {
  TestDb o, b, d;
  add_page(o.db(), "par");
  add_page(o.db(), "c");
  bootstrap(o.db(), b.db(), "snap-b");
  bootstrap(o.db(), d.db(), "snap-d");
  exec(b.db(), "DELETE FROM pages WHERE id='par'");
  next_millisecond(b.db());
  next_millisecond(o.db());
  exec(o.db(), std::string("UPDATE pages SET parent_id='par', updated_at=") + kNow + " WHERE id='c'");
  next_millisecond(o.db());
  exec(o.db(), std::string("UPDATE pages SET title='par again', updated_at=") + kNow + " WHERE id='par'");
  // A first piece of O's push to B: the move alone (it entered O's log
  // before the edit of its parent).
  auto packet = export_sync_packet_data(o.db(), std::nullopt, device_id(b.db()));
  ASSERT_OK(packet);
  std::erase_if(packet->changes, [](const SyncChange& c) { return c.entity_id != "c" || c.op != "update"; });
  packet->watermark.reset();
  ASSERT_EQ(packet->changes.size(), 1u);
  ASSERT_OK(import_sync_packet_data(b.db(), *packet));
  // The move came; its parent is gone here: the reference stands emptied.
  ASSERT_EQ(one(b.db(), "SELECT quote(parent_id) FROM pages WHERE id='c'"), "NULL");
  next_millisecond(d.db());
  exec(d.db(), std::string("UPDATE pages SET title='on d', updated_at=") + kNow + " WHERE id='c'");
  send(d.db(), b.db());
  ASSERT_EQ(open_conflicts(b.db(), "local-change-after-remote-base"), 1u);
  resolve_all(b.db(), "keep_local");
  send(b.db(), o.db());
  EXPECT_EQ(one(o.db(), "SELECT parent_id || ' ' || title FROM pages WHERE id='c'"), "par Page c");
  // The parent comes back to B with its edit made after the deletion.
  send(o.db(), b.db());
  EXPECT_EQ(one(b.db(), "SELECT title FROM pages WHERE id='par'"), "par again");
  EXPECT_EQ(one(b.db(), "SELECT quote(parent_id) FROM pages WHERE id='c'"), "'par'");
}

// 2. A deletion's conflict lists every row it took under the row's own id,
// and keeping the local side brings all of them back everywhere.
TEST(SyncReproductions, DeletedRemotelyListsEachRowUnderItsOwnId) {
  TestDb o, b, c, d;
  add_page(o.db(), "p");
  add_block(o.db(), "root", "p");
  add_child(o.db(), "x", "p", "root");
  for (auto [db, snap] : {std::pair{&b, "snap-b"}, {&c, "snap-c"}, {&d, "snap-d"}}) bootstrap(o.db(), db->db(), snap);
  add_child(d.db(), "z", "p", "x");
  sync(d.db(), c.db());
  next_millisecond(d.db());
  exec(b.db(), "DELETE FROM blocks WHERE id='root'");
  sync(c.db(), b.db());
  EXPECT_EQ(count(c.db(), "blocks", "z"), "0");
  next_millisecond(b.db());
  add_child(d.db(), "w", "p", "z");
  sync(d.db(), c.db());

  // C lost w with z, x and root above it: each row under its own id.
  auto open = list_sync_conflicts(c.db(), std::string("open"));
  ASSERT_OK(open);
  std::set<std::string> listed;
  std::string conflict_id;
  for (const SyncConflict& k : *open) {
    if (k.reason != "deleted-remotely") continue;
    conflict_id = k.id;
    const json& side = k.local_payload;
    ASSERT_TRUE(side.is_array()) << side.dump();
    for (const json& r : side) {
      EXPECT_EQ(r["row"]["id"], r["entityId"]) << r.dump();
      listed.insert(r["entityId"].get<std::string>());
    }
  }
  ASSERT_FALSE(conflict_id.empty());
  EXPECT_TRUE(listed.count("w") && listed.count("z")) << open->front().local_payload.dump();
  ASSERT_OK(resolve_sync_conflict(c.db(), conflict_id, "keep_local"));
  const std::vector<Database*> all = {&o.db(), &b.db(), &c.db(), &d.db()};
  settle_everywhere(all, "keep_local");
  for (Database* db : all) {
    for (const char* id : {"root", "x", "z", "w"}) EXPECT_EQ(count(*db, "blocks", id), "1") << id;
  }
  expect_converged(all);
}

// 3. An attachment put into a block that another server deleted: once the
// block is kept, its references come back on every server.
TEST(SyncReproductions, ReferencesNulledByADeleteComeBack) {
  TestDb o, b, c;
  add_page(o.db(), "q");
  add_block(o.db(), "qb", "q");
  bootstrap(o.db(), b.db(), "snap-b");
  bootstrap(o.db(), c.db(), "snap-c");
  exec(b.db(), "DELETE FROM pages WHERE id='q'");
  next_millisecond(b.db());
  // The import of a file into qb: its catalogue row, its reference, and the
  // block's text pointing at it.
  exec(c.db(), std::string("INSERT INTO assets (id, original_name, stored_name, relative_path, size_bytes, sha256, "
                           "created_at, updated_at) VALUES ('a1', 'f.png', 'a1.png', 'assets/a1.png', 3, 'h1', ") +
                   kNow + ", " + kNow + ");" +
                   "INSERT INTO asset_refs (id, asset_id, ref_type, ref_id, block_id, page_id, created_at) VALUES "
                   "('r1', 'a1', 'block', 'qb', 'qb', 'q', " +
                   kNow + ")");
  edit_block(c.db(), "qb", "text qb ![f.png](asset://a1)");
  sync(c.db(), b.db());
  ASSERT_GE(open_conflicts(c.db(), "deleted-remotely"), 1u);
  resolve_all(c.db(), "keep_local");
  const std::vector<Database*> all = {&o.db(), &b.db(), &c.db()};
  settle_everywhere(all, "keep_local");
  for (Database* db : all) {
    EXPECT_EQ(rows(*db, "SELECT quote(block_id) || '|' || quote(page_id) FROM asset_refs WHERE id='r1'"),
              std::vector<std::string>{"'qb'|'q'"});
  }
  expect_converged(all);
}

// 4. A child added under a block that one server deleted while another
// edited it: present everywhere or nowhere.
TEST(SyncReproductions, ChildOfADeletedAndEditedParent) {
  TestDb o, b, c, d;
  add_page(o.db(), "p");
  add_block(o.db(), "P", "p");
  add_child(o.db(), "x0", "p", "P");
  for (auto [db, snap] : {std::pair{&b, "snap-b"}, {&c, "snap-c"}, {&d, "snap-d"}}) bootstrap(o.db(), db->db(), snap);
  add_child(b.db(), "X", "p", "P");
  sync(b.db(), d.db());
  next_millisecond(b.db());
  exec(c.db(), "DELETE FROM blocks WHERE id='P'");
  next_millisecond(c.db());
  edit_block(o.db(), "P", "edited on o");
  sync(c.db(), o.db());
  sync(d.db(), c.db());
  settle_all(o.db(), "keep_local");
  sync(b.db(), o.db());
  const std::vector<Database*> all = {&o.db(), &b.db(), &c.db(), &d.db()};
  settle_everywhere(all, "keep_local");
  const std::string here = count(o.db(), "blocks", "X");
  for (Database* db : all) EXPECT_EQ(count(*db, "blocks", "X"), here);
  expect_converged(all);
}

// 5. A field value removed with its tag on one server and set a moment
// later on another: the later change holds on both.
TEST(SyncReproductions, LaterFieldValueWinsOverEarlierRemoval) {
  TestDb o, b;
  seed(o.db());
  exec(o.db(), "INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Task', 't');"
               "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('n', 'st', 'N', 'number');"
               "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('x', 'st');"
               "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv', 'x', 'n', '1')");
  bootstrap(o.db(), b.db(), "snap-b");
  exec(o.db(), "DELETE FROM field_values WHERE block_id='x' AND field_def_id='n';"
               "DELETE FROM block_supertags WHERE block_id='x' AND supertag_id='st'");
  next_millisecond(o.db());
  exec(b.db(), "UPDATE field_values SET value='2' WHERE block_id='x' AND field_def_id='n'");
  sync(b.db(), o.db());
  settle_everywhere({&o.db(), &b.db()}, "keep_local");
  for (Database* db : {&o.db(), &b.db()}) {
    EXPECT_EQ(rows(*db, "SELECT value FROM field_values WHERE block_id='x'"), std::vector<std::string>{"2"});
  }
  expect_converged({&o.db(), &b.db()});
}

// 6. A settlement made after a later edit came in is refused: the later
// edit holds everywhere.
TEST(SyncReproductions, StaleSettlementIsRefused) {
  TestDb o, b, c;
  seed(o.db());
  bootstrap(o.db(), b.db(), "snap-b");
  bootstrap(o.db(), c.db(), "snap-c");
  edit_block(b.db(), "x", "b1");
  next_millisecond(b.db());
  edit_block(o.db(), "x", "o1");
  sync(b.db(), o.db());
  auto open = list_sync_conflicts(b.db(), std::string("open"));
  ASSERT_OK(open);
  ASSERT_EQ(open->size(), 1u);
  const std::string stale = open->front().id;
  settle_all(o.db(), "keep_local");
  const std::vector<Database*> all = {&o.db(), &b.db(), &c.db()};
  EXPECT_TRUE(sync_until_quiet(all));
  next_millisecond(c.db());
  edit_block(c.db(), "x", "c2");
  EXPECT_TRUE(sync_until_quiet(all));
  for (Database* db : all) EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), "c2");

  EXPECT_EQ(resolve_sync_conflict(b.db(), stale, "keep_remote").message(), kOutOfDate);
  // Its local side is now the row as it stands.
  EXPECT_NE(one(b.db(), "SELECT local_payload_json FROM sync_conflicts WHERE id='" + stale + "'").find("c2"),
            std::string::npos);
  settle_everywhere(all, "keep_local");
  for (Database* db : all) EXPECT_EQ(one(*db, "SELECT content FROM blocks WHERE id='x'"), "c2");
  expect_converged(all);
}

// Two moves made apart make two blocks each other's parent. A server that
// had deleted both keeps each aside waiting on the other; they come back
// together, as the servers that made the moves hold them.
TEST(SyncReproductions, BlocksThatAreEachOthersParentComeBackTogether) {
  TestDb o, b, c;
  add_page(o.db(), "p");
  add_block(o.db(), "a", "p");
  add_block(o.db(), "b", "p");
  bootstrap(o.db(), b.db(), "snap-b");
  bootstrap(o.db(), c.db(), "snap-c");
  exec(c.db(), "DELETE FROM blocks WHERE id IN ('a','b')");
  next_millisecond(c.db());
  exec(o.db(), std::string("UPDATE blocks SET parent_id='b', updated_at=") + kNow + " WHERE id='a'");
  exec(b.db(), std::string("UPDATE blocks SET parent_id='a', updated_at=") + kNow + " WHERE id='b'");
  sync(o.db(), c.db());
  sync(b.db(), c.db());
  const std::vector<Database*> all = {&o.db(), &b.db(), &c.db()};
  settle_everywhere(all, "keep_local");
  for (Database* db : all) {
    EXPECT_EQ(rows(*db, "SELECT id || '<' || parent_id FROM blocks ORDER BY id"),
              (std::vector<std::string>{"a<b", "b<a"}));
  }
  expect_converged(all);
}

// Two servers give one relation two different types: two natural keys
// whose rows claim one id. The later keeps the id on both.
TEST(SyncReproductions, RelationRetypedOnTwoServers) {
  TestDb o, b;
  seed(o.db());
  add_block(o.db(), "y", "p");
  exec(o.db(), "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, origin, "
               "created_at, updated_at) VALUES ('r', 'x', 'y', 'contradicts', 'manual', 't', 't')");
  bootstrap(o.db(), b.db(), "snap-b");
  for (auto [db, type] : {std::pair{&b, "supports"}, {&o, "related_to"}}) {
    exec(db->db(), "DELETE FROM semantic_relations WHERE id='r'");
    exec(db->db(), std::string("INSERT INTO semantic_relations (id, source_block_id, target_block_id, "
                               "relation_type_id, origin, created_at, updated_at) VALUES ('r', 'x', 'y', '") +
                       type + "', 'manual', 't', 't')");
    next_millisecond(db->db());
  }
  settle_everywhere({&o.db(), &b.db()}, "keep_local");
  for (Database* db : {&o.db(), &b.db()}) {
    EXPECT_EQ(rows(*db, "SELECT id || ' ' || relation_type_id FROM semantic_relations"),
              std::vector<std::string>{"r related_to"});
  }
  expect_converged({&o.db(), &b.db()});
}

}  // namespace
}  // namespace tavrin::db::sync::testing
