// The bootstrap state machine, the snapshot build and apply, conflict
// resolution and the pairing offer.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.h"
#include "db/sync/bootstrap.h"
#include "db/sync/conflicts.h"
#include "db/sync/sync_commands.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

// The refusal for a database that holds content of the user's own. It is compared in full, so a
// new wording in the code has to be repeated here.
const char* kHasContent =
    "Initial cloud download was refused because this desktop already contains local notes or attachments. Use a new "
    "empty desktop database to avoid overwriting data.";

// Walks one database through the states in order: not started, in progress, completed. Each step
// builds on the state the one before it left, so the calls cannot be reordered.
TEST(SyncBootstrap, StateMachine) {
  TestDb t;
  Database& db = t.db();
  EXPECT_EQ(complete_sync_bootstrap(db).message(), "Bootstrap is not in progress");
  // A system page does not count as content: the begin that follows succeeds with it in place.
  exec(db, "INSERT INTO pages (id, title, is_system, created_at, updated_at) VALUES ('sys', 'S', 1, 't', 't')");
  ASSERT_OK(begin_sync_bootstrap(db, "cloud", "snap1"));
  EXPECT_EQ(one(db, "SELECT state || ' ' || cloud_device_id || ' ' || snapshot_id FROM sync_bootstrap_state"),
            "in_progress cloud snap1");
  ASSERT_OK(record_sync_bootstrap_error(db, "download failed"));
  EXPECT_EQ(one(db, "SELECT last_error FROM sync_bootstrap_state"), "download failed");
  // Again while in progress: a new snapshot meets the content test.
  add_page(db, "user");
  // The state still names snap1, so being in progress does not help a request for snap2, and the
  // user's page now stands in the way.
  EXPECT_EQ(begin_sync_bootstrap(db, "cloud", "snap2").message(), kHasContent);
  // The mark says that snap2 was already applied here, so the content found is taken as that
  // snapshot's and the same call goes through.
  exec(db, "INSERT INTO sync_cursors VALUES ('bootstrap_applied', 'snap2', 't')");
  ASSERT_OK(begin_sync_bootstrap(db, "cloud", "snap2"));
  // A new begin clears the error left by the earlier attempt.
  EXPECT_EQ(one(db, "SELECT last_error FROM sync_bootstrap_state"), "<null>");
  ASSERT_OK(complete_sync_bootstrap(db));
  // Completing is not repeatable: the second call finds nothing in progress. Nor can another
  // snapshot begin afterwards.
  EXPECT_EQ(complete_sync_bootstrap(db).message(), "Bootstrap is not in progress");
  EXPECT_EQ(begin_sync_bootstrap(db, "cloud", "snap3").message(),
            "This desktop database has already completed its one-time bootstrap");
  // Once completed, recording an error returns success but changes nothing, as the next line
  // shows.
  ASSERT_OK(record_sync_bootstrap_error(db, "ignored"));
  // IFNULL is needed because joining a NULL with || would make the whole text NULL.
  EXPECT_EQ(one(db, "SELECT state || ' ' || IFNULL(last_error, '-') FROM sync_bootstrap_state"), "completed -");
}

// Holds two databases: cloud_ builds the snapshot, and fresh_ is the empty one that receives it.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_page(cloud_.db(), "p1");
    add_block(cloud_.db(), "b1", "p1");
    // Rows that should travel stand beside rows that should not: the supertag and its link go into
    // the snapshot, while the tag and the API key stay behind.
    exec(cloud_.db(), "INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'Task', 't');"
                      "INSERT INTO block_supertags VALUES ('b1', 's1');"
                      "INSERT INTO app_settings VALUES ('api_key', 'sk-cloud');"
                      "INSERT INTO tags (id, name) VALUES ('t1', 'local only')");
    // The same key with another value, so a test can tell whether the snapshot overwrote it.
    exec(fresh_.db(), "INSERT INTO app_settings VALUES ('api_key', 'sk-mine')");
  }
  // Returns a value, so the fatal ASSERT macros, which need a void function, cannot be used here.
  // After a failed build the test goes on with an empty packet.
  SyncBootstrapPacket build(const std::string& id) {
    auto p = build_sync_bootstrap_packet(cloud_.db(), id);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? *p : SyncBootstrapPacket{};
  }
  TestDb cloud_, fresh_;
};

TEST_F(SnapshotTest, BuildAndApply) {
  SyncBootstrapPacket snap = build("snap");
  EXPECT_EQ(snap.packet.packet_id, "snap");
  EXPECT_EQ(snap.row_count, snap.packet.changes.size());
  // Counts the tables the snapshot covers, far more than the few this fixture fills.
  EXPECT_GT(snap.table_count, 50u);
  // The watermark is the newest entry of the builder's log. The receiver keeps one for this peer
  // among its cursors, checked further down.
  EXPECT_EQ(snap.packet.watermark->change_id,
            one(cloud_.db(), "SELECT change_id FROM sync_changes ORDER BY rowid DESC LIMIT 1"));
  std::string order;
  for (const SyncChange& c : snap.packet.changes) {
    // The id is derived from the snapshot, table and row, so it can be foretold: block b1 gets
    // "bootstrap:snap:blocks:b1".
    EXPECT_EQ(c.change_id, "bootstrap:snap:" + c.entity_type + ":" + c.entity_id);
    EXPECT_NE(c.entity_type, "tags");
    order += c.entity_type + " ";
  }
  // Compares the first position of each name in the joined text: pages have to come before the
  // blocks that refer to them.
  EXPECT_LT(order.find("pages"), order.find("blocks"));
  EXPECT_NE(order.find("block_supertags"), std::string::npos);
  // Searches the whole text rather than one table, so the key may not turn up in any field.
  EXPECT_EQ(compact_text(snap).find("sk-cloud"), std::string::npos);
  auto text = parse_sync_bootstrap_packet_text(compact_text(snap));
  ASSERT_OK(text);
  EXPECT_EQ(text->row_count, snap.row_count);

  const std::string cloud_id = device_id(cloud_.db());
  // Applying needs a bootstrap in progress for this very snapshot, so the same call fails before
  // begin and succeeds after it.
  EXPECT_EQ(apply_bootstrap_snapshot(fresh_.db(), "snap", snap.packet).message(),
            "Bootstrap archive does not match the active cloud snapshot");
  ASSERT_OK(begin_sync_bootstrap(fresh_.db(), cloud_id, "snap"));
  ASSERT_OK(apply_bootstrap_snapshot(fresh_.db(), "snap", snap.packet));
  Database& db = fresh_.db();
  EXPECT_EQ(one(db, "SELECT content FROM blocks WHERE id='b1'"), "text b1");
  // The search index has to be filled along with the table, or imported blocks could not be found
  // by their text.
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'text'"), "1");
  EXPECT_EQ(one(db, "SELECT value FROM app_settings WHERE key='api_key'"), "sk-mine");
  // Applied rows are not logged as this device's own changes, and filling an empty database leaves
  // neither tombstones nor conflicts.
  EXPECT_EQ(one(db, "SELECT (SELECT COUNT(*) FROM sync_changes) + (SELECT COUNT(*) FROM sync_tombstones) + "
                    "(SELECT COUNT(*) FROM sync_conflicts)"),
            "0");
  EXPECT_EQ(rows(db, "SELECT key FROM sync_cursors ORDER BY key"),
            (std::vector<std::string>{"bootstrap_applied", "peer:" + cloud_id + ":received_watermark"}));
  // Has to be back at 0 after the apply, or later local edits would go unrecorded.
  EXPECT_EQ(one(db, "SELECT value FROM sync_runtime WHERE key='suppress_recording'"), "0");
  ASSERT_OK(complete_sync_bootstrap(db));
}

// Rows that come before the rows they refer to (a child block whose id
// sorts before its parent's) land with the rest.
TEST_F(SnapshotTest, RowsReferringForward) {
  // The parent is inserted first so that the builder's own foreign keys hold, but by id the child
  // "a" sorts before "z". Block b1 also gets a supertag, a reference into another table.
  exec(cloud_.db(), "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES "
                    "('z', 'p1', NULL, 2, 'parent', 't', 't'), ('a', 'p1', 'z', 1, 'child', 't', 't');"
                    "UPDATE blocks SET supertag_id='s1' WHERE id='b1'");
  SyncBootstrapPacket snap = build("snap");
  ASSERT_OK(begin_sync_bootstrap(fresh_.db(), device_id(cloud_.db()), "snap"));
  ASSERT_OK(apply_bootstrap_snapshot(fresh_.db(), "snap", snap.packet));
  EXPECT_EQ(rows(fresh_.db(), "SELECT id || ' ' || IFNULL(parent_id, '-') || ' ' || IFNULL(supertag_id, '-') FROM "
                              "blocks ORDER BY id"),
            (std::vector<std::string>{"a z -", "b1 - s1", "z - -"}));
  EXPECT_EQ(one(fresh_.db(), "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  // No transaction may stay open after the apply.
  EXPECT_TRUE(fresh_.db().autocommit());
}

// A snapshot carries what decides the builder's rows besides its log: the
// versions it holds, its rows kept aside and the conflicts that hold
// changes back (not those of deletions, whose rows are gone here). An older
// builder's snapshot without them leaves the versions to its log.
TEST_F(SnapshotTest, CarriesVersionsRowsKeptAsideAndHeldBackConflicts) {
  Database& cloud = cloud_.db();
  // Lies far in the future, so the remote changes count as later than the local rows, which are
  // made while the test runs.
  const std::string at = "2999-01-01T00:00:00.000Z";
  // Two changes with different fates. Block b9 names a page that does not exist yet and is kept
  // aside. The update of p1 rests on a state from 2000, older than the local row, and becomes a
  // conflict.
  ASSERT_OK(import_sync_packet_data(
      cloud, packet_of({
                 change("r1", "peer", "blocks", "b9", "insert",
                        {{"id", "b9"}, {"page_id", "later"}, {"left_pos", 1}, {"created_at", "t"}, {"updated_at", "t"}},
                        std::nullopt, at),
                 change("r2", "peer", "pages", "p1", "update",
                        {{"id", "p1"}, {"title", "Remote"}, {"created_at", "t"}, {"updated_at", "t"}},
                        "2000-01-01T00:00:00+00:00", at),
             })));
  // A second conflict, for a row that does not exist here. It should be left out of the snapshot,
  // so that one of the two travels.
  exec(cloud, "INSERT INTO sync_conflicts(id,entity_type,entity_id,remote_change_id,reason,status,created_at) VALUES "
              "('gone','pages','px','r1','deleted-remotely','open','t')");
  // Makes sure that the import really raised the conflict; without it the counts below would prove
  // nothing.
  ASSERT_EQ(one(cloud, "SELECT COUNT(*) FROM sync_conflicts WHERE reason='local-change-after-remote-base'"), "1");
  SyncBootstrapPacket snap = build("snap");
  EXPECT_EQ(snap.versions.size(), std::stoul(one(cloud, "SELECT COUNT(*) FROM sync_versions")));
  ASSERT_EQ(snap.kept_aside.size(), 1u);
  EXPECT_EQ(snap.conflicts.size(), 1u);
  // The text form is what gets applied further down, so the comparisons also cover writing and
  // parsing.
  auto text = parse_sync_bootstrap_packet_text(compact_text(snap));
  ASSERT_OK(text);
  EXPECT_EQ(text->versions.size(), snap.versions.size());
  EXPECT_EQ(text->kept_aside.size(), 1u);
  EXPECT_EQ(text->conflicts.size(), 1u);

  const std::string versions = "SELECT entity_type, identity, created_at, device_id, change_id, deleted FROM "
                               "sync_versions ORDER BY entity_type, identity";
  const std::string aside = "SELECT entity_type, identity, kind, payload_json, change_id FROM sync_kept_aside";
  const std::string held = "SELECT id, entity_id, reason, status, local_payload_json FROM sync_conflicts";
  ASSERT_OK(begin_sync_bootstrap(fresh_.db(), device_id(cloud), "snap"));
  // Passes the whole snapshot and not just its packet, since versions, rows kept aside and
  // conflicts lie outside the packet.
  ASSERT_OK(apply_bootstrap_snapshot(fresh_.db(), "snap", *text));
  ASSERT_OK(complete_sync_bootstrap(fresh_.db()));
  EXPECT_EQ(rows(fresh_.db(), versions), rows(cloud, versions));
  EXPECT_EQ(rows(fresh_.db(), aside), rows(cloud, aside));
  // The builder's side leaves out the planted deletion conflict, which did not travel.
  EXPECT_EQ(rows(fresh_.db(), held), rows(cloud, held + " WHERE reason <> 'deleted-remotely'"));
  // The row kept aside comes back with its parent, as on the builder.
  SyncPacket parent = packet_of({change("r3", "peer", "pages", "later", "insert",
                                        {{"id", "later"}, {"title", "L"}, {"created_at", "t"}, {"updated_at", "t"}},
                                        std::nullopt, at)});
  // Both databases get the same page, and in both the waiting block b9 has to appear under it.
  for (Database* db : {&cloud, &fresh_.db()}) {
    ASSERT_OK(import_sync_packet_data(*db, parent));
    EXPECT_EQ(one(*db, "SELECT page_id FROM blocks WHERE id='b9'"), "later");
  }

  // An older builder's snapshot.
  TestDb older;
  exec(older.db(), "INSERT INTO app_settings VALUES ('api_key', 'sk-mine')");
  SyncBootstrapPacket bare = build("bare");
  // Emptying the three lists stands for a builder that did not write them; the changes themselves
  // stay.
  bare.versions.clear();
  bare.kept_aside.clear();
  bare.conflicts.clear();
  ASSERT_OK(begin_sync_bootstrap(older.db(), device_id(cloud), "bare"));
  ASSERT_OK(apply_bootstrap_snapshot(older.db(), "bare", bare));
  // Although no version was listed, the receiver ends up with the same set as the builder.
  EXPECT_EQ(rows(older.db(), versions), rows(cloud, versions));
}

TEST_F(SnapshotTest, BadArchivesLeaveEverythingAsItWas) {
  SyncBootstrapPacket snap = build("snap");
  const std::string cloud_id = device_id(cloud_.db());
  add_page(fresh_.db(), "keep");
  // Set directly, because begin_sync_bootstrap would refuse a database that holds a page. That
  // page has to be there to show that a failed apply leaves existing rows alone.
  exec(fresh_.db(), "UPDATE sync_bootstrap_state SET state='in_progress', cloud_device_id='" + cloud_id +
                        "', snapshot_id='snap'");
  SyncPacket other_device = snap.packet;
  other_device.changes[0].device_id = "someone";
  SyncPacket with_delete = snap.packet;
  with_delete.changes.back().op = "delete";
  SyncPacket wrong_id = snap.packet;
  wrong_id.packet_id = "other";
  SyncPacket orphan = snap.packet;
  for (SyncChange& c : orphan.changes) {
    // Renaming the table takes the pages out of the import while their blocks remain. The expected
    // error is the foreign key one, so the unknown table name is not itself what stops the apply.
    if (c.entity_type == "pages") c.entity_type = "no_such_table";
  }
  SyncBootstrapPacket bad_version = snap;
  bad_version.versions.push_back(SyncVersion{"pages", "", "t", "d", "c", false});
  SyncBootstrapPacket bad_aside = snap;
  bad_aside.kept_aside.push_back(SyncKeptAside{"blocks", "b", "gone", json::object(), "t", "d", "c"});
  struct Case {
    const char* name;
    // A reference, so the altered packets above have to outlive this table.
    const SyncPacket& packet;
    std::string want;
  } cases[] = {
      {"another device's change", other_device, "Bootstrap archive contains an invalid change"},
      {"a delete", with_delete, "Bootstrap archive contains an invalid change"},
      {"another snapshot id", wrong_id, "Bootstrap archive does not match the active cloud snapshot"},
      {"blocks without their page", orphan, "FOREIGN KEY constraint failed while importing sync packet."},
  };
  const std::string before = one(fresh_.db(), "SELECT group_concat(id) FROM pages");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = apply_bootstrap_snapshot(fresh_.db(), "snap", c.packet);
    // Compares just the beginning, as the foreign key message may go on with details.
    EXPECT_EQ(st.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(one(fresh_.db(), "SELECT group_concat(id) FROM pages"), before);
    // A failed apply has to close its transaction as well, or the next case would run inside it.
    EXPECT_TRUE(fresh_.db().autocommit());
  }
  // These faults lie outside the packet, so they need the form of the call that takes a whole
  // snapshot.
  struct WholeCase {
    const char* name;
    const SyncBootstrapPacket& snapshot;
    std::string want;
  } whole_cases[] = {
      {"a version without its identity", bad_version, "Bootstrap archive contains an invalid version"},
      {"a row kept aside of no kind", bad_aside, "Bootstrap archive contains an invalid row kept aside"},
  };
  const std::string versions_before = one(fresh_.db(), "SELECT COUNT(*) FROM sync_versions");
  for (const WholeCase& c : whole_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_bootstrap_snapshot(fresh_.db(), "snap", c.snapshot).message(), c.want);
    EXPECT_EQ(one(fresh_.db(), "SELECT group_concat(id) FROM pages"), before);
    // The rows and the other versions in these snapshots are valid, so an equal count shows that
    // none of them was kept.
    EXPECT_EQ(one(fresh_.db(), "SELECT COUNT(*) FROM sync_versions"), versions_before);
  }
}

TEST(SyncConflicts, ListAndResolve) {
  TestDb t;
  Database& db = t.db();
  // The local edit is dated 5 January. The remote one rests on a state of 1 January, so it was
  // made without knowledge of the local edit, and importing it opens a conflict.
  add_page(db, "p1", "2025-01-05T00:00:00+00:00");
  // An edit made after the local one, from a state before it.
  SyncPacket p = packet_of({change("r1", "peer", "pages", "p1", "update",
                                   {{"id", "p1"}, {"title", "Remote"}, {"updated_at", "2025-01-06T00:00:00+00:00"}},
                                   "2025-01-01T00:00:00+00:00", "2999-01-01T00:00:00.000Z")});
  ASSERT_OK(import_sync_packet_data(db, p));
  auto open = list_sync_conflicts(db, std::string("open"));
  ASSERT_OK(open);
  // Has to stop the test on a wrong count, as the next line reads the first element.
  ASSERT_EQ(open->size(), 1u);
  const SyncConflict c = (*open)[0];
  EXPECT_EQ(c.remote_change_id, "r1");
  EXPECT_FALSE(c.local_change_id);
  // The conflict keeps both sides, so either title can still be chosen later.
  EXPECT_EQ(c.local_payload["title"], "Page p1");
  EXPECT_EQ(c.remote_payload["title"], "Remote");

  // The cases run in order on one conflict: the first misses it, the second closes it, and the
  // third finds it no longer open.
  struct Case {
    const char* name;
    std::string id, resolution, want_error, want_status, want_title;
  } cases[] = {
      {"unknown id, keep_remote", "nope", "keep_remote", "Open conflict with remote change was not found", "open",
       "Page p1"},
      {"capitalised is just a text", c.id, "Keep_Remote", "", "Keep_Remote", "Page p1"},
      {"already resolved", c.id, "keep_remote", "Open conflict with remote change was not found", "Keep_Remote",
       "Page p1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(resolve_sync_conflict(db, k.id, k.resolution).message(), k.want_error);
    // Any other resolution text is stored as the status just as it was given, and the page keeps
    // its local title.
    EXPECT_EQ(one(db, "SELECT status FROM sync_conflicts"), k.want_status);
    EXPECT_EQ(one(db, "SELECT title FROM pages"), k.want_title);
  }
  // Opens the conflict again by hand, since the cases above closed it and just an open one can be
  // resolved.
  exec(db, "UPDATE sync_conflicts SET status='open', resolved_at=NULL");
  const std::string log_before = one(db, "SELECT COUNT(*) FROM sync_changes");
  // The spaces around the text are dropped, so this counts as keep_remote: the remote title is
  // written and the status is stored without them.
  ASSERT_OK(resolve_sync_conflict(db, c.id, "  keep_remote "));
  EXPECT_EQ(one(db, "SELECT title FROM pages"), "Remote");
  EXPECT_EQ(one(db, "SELECT status || ' ' || (resolved_at IS NOT NULL) FROM sync_conflicts"), "keep_remote 1");
  // The settlement travels: the row as it now stands, logged without a base.
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM sync_changes"), std::to_string(std::stoi(log_before) + 1));
  EXPECT_EQ(one(db, "SELECT op || ' ' || (base_updated_at IS NULL) || ' ' || json_extract(payload_json, '$.title') "
                    "FROM sync_changes ORDER BY rowid DESC LIMIT 1"),
            "update 1 Remote");
  // Settling a conflict must leave recording switched on, as applying a snapshot does.
  EXPECT_EQ(one(db, "SELECT value FROM sync_runtime WHERE key='suppress_recording'"), "0");
  exec(db, "UPDATE sync_conflicts SET local_payload_json='not json'");
  // A stored payload that cannot be parsed is read as null and does not make the listing fail.
  // With nullopt the list is not limited to one status, so the settled conflict is included.
  EXPECT_TRUE(list_sync_conflicts(db, std::nullopt)->at(0).local_payload.is_null());
  EXPECT_TRUE(list_sync_conflicts(db, std::string("open"))->empty());
}

TEST(SyncPairing, Offer) {
  // Taken before the offers are made, so the measured lead includes the time the calls need.
  const auto before = std::chrono::system_clock::now();
  MobilePairing a = start_mobile_pairing(), b = start_mobile_pairing();
  EXPECT_NE(a.pairing_id, b.pairing_id);
  EXPECT_NE(a.token, b.token);
  // A version 4 UUID without hyphens: 12 digits, the version digit 4, then 19 more, 32 in all.
  // regex_match has to cover the whole text, so nothing may stand before or after.
  EXPECT_TRUE(std::regex_match(a.token, std::regex("[0-9a-f]{12}4[0-9a-f]{19}")));
  EXPECT_TRUE(std::regex_match(a.pairing_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_FALSE(a.url);
  auto expires = parse_rfc3339(a.expires_at);
  ASSERT_TRUE(expires);
  const auto lead = std::chrono::duration_cast<std::chrono::seconds>(*expires - before).count();
  // The offer lasts ten minutes, 600 seconds. One second less allows for fractions cut off in the
  // text or the cast, one more for a slow call.
  EXPECT_GE(lead, 599);
  EXPECT_LE(lead, 601);
  EXPECT_EQ(json(a)["url"], nullptr);
}

}  // namespace
}  // namespace tavrin::db::sync::testing
