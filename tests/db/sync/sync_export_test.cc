// Packet export (selection, dependency rows, watermark), acknowledgement,
// compaction and the status report; and the rules that show at the
// boundary between two databases: API keys, real numbers, late commits.
#include <map>
#include <random>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "db/schema/installer.h"
#include "db/sync/conflicts.h"
#include "db/sync/export.h"
#include "db/sync/log.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

class ExportTest : public ::testing::Test {
 protected:
  Database& db() { return a_.db(); }
  SyncPacket exported(std::optional<std::string> since = std::nullopt,
                      std::optional<std::string> target = std::nullopt) {
    auto p = export_sync_packet_data(db(), since, target);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? *p : SyncPacket{};
  }
  static std::string ids(const SyncPacket& p) {
    std::string out;
    for (const SyncChange& c : p.changes) out += (out.empty() ? "" : ",") + c.entity_type + ":" + c.entity_id;
    return out;
  }
  TestDb a_;
};

TEST_F(ExportTest, SelectionTargetAndWatermark) {
  add_page(db(), "p1");
  add_block(db(), "b1", "p1");
  SyncPacket all = exported();
  EXPECT_EQ(ids(all), "pages:p1,blocks:b1");
  EXPECT_FALSE(all.since_watermark);
  ASSERT_TRUE(all.watermark);
  EXPECT_EQ(all.watermark->change_id, one(db(), "SELECT change_id FROM sync_changes ORDER BY rowid DESC LIMIT 1"));
  EXPECT_EQ(all.version, 1u);
  EXPECT_EQ(all.device.device_id, device_id(db()));

  // A target trimmed of blanks; its own changes never go back to it.
  exec(db(), "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,created_at) "
             "VALUES('theirs','peer','pages','p9','insert','{}','2000-01-01T00:00:00.000Z')");
  SyncPacket for_peer = exported(std::nullopt, "  peer ");
  EXPECT_EQ(for_peer.target_device_id, "peer");
  EXPECT_EQ(ids(for_peer), "pages:p1,blocks:b1");
  EXPECT_EQ(exported(std::nullopt, "   ").target_device_id, std::nullopt);

  // After the peer acknowledged, only later changes go; equal one not again.
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", *for_peer.watermark));
  add_page(db(), "p2");
  SyncPacket next = exported(std::nullopt, "peer");
  EXPECT_EQ(ids(next), "pages:p2");
  EXPECT_EQ(next.since_watermark, for_peer.watermark);
  // `since` overrides the stored watermark.
  SyncPacket since = exported(std::string(""), "peer");
  EXPECT_FALSE(since.since_watermark);
  EXPECT_EQ(ids(since), "pages:p1,blocks:b1,pages:p2");
  // An unreadable stored watermark counts as none.
  exec(db(), "UPDATE sync_cursors SET value='nope' WHERE key='peer:peer:exported_watermark'");
  EXPECT_EQ(ids(exported(std::nullopt, "peer")), "pages:p1,blocks:b1,pages:p2");
  EXPECT_NE(one(db(), "SELECT value FROM sync_cursors WHERE key='last_exported_at'"), "<none>");
}

TEST_F(ExportTest, DependencyRowsForParentsOutsideTheSelection) {
  add_page(db(), "p1");
  add_block(db(), "parent", "p1");
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", *exported().watermark));
  exec(db(), "INSERT INTO blocks (id, page_id, parent_id, left_pos, created_at, updated_at) VALUES "
             "('c1', 'p1', 'parent', 1, 't', 't'), ('c2', 'p1', 'parent', 2, 't', 't')");
  SyncPacket p = exported(std::nullopt, "peer");
  // One row per parent, parents of parents too, built from the first child;
  // references in the order the database lists them (the parent block
  // before the page).
  EXPECT_EQ(ids(p), "blocks:c1,blocks:c2,blocks:parent,pages:p1");
  const SyncChange& dep = p.changes[3];
  EXPECT_EQ(dep.change_id, "snapshot:pages:p1");
  EXPECT_EQ(dep.op, "insert");
  EXPECT_EQ(dep.device_id, p.changes[0].device_id);
  EXPECT_EQ(dep.created_at, p.changes[0].created_at);
  EXPECT_EQ(dep.payload["title"], "Page p1");
  EXPECT_FALSE(dep.base_updated_at);
  // The watermark ignores dependency rows.
  EXPECT_EQ(p.watermark->change_id, p.changes[1].change_id);
  // A parent that a selected change touches is not added again; a delete
  // leads to nothing.
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", *p.watermark));
  exec(db(), "UPDATE blocks SET content = 'edited' WHERE id = 'parent'");
  exec(db(), "INSERT INTO blocks (id, page_id, parent_id, left_pos, created_at, updated_at) VALUES "
             "('c3', 'p1', 'parent', 3, 't', 't')");
  exec(db(), "DELETE FROM blocks WHERE id = 'c2'");
  EXPECT_EQ(ids(exported(std::nullopt, "peer")), "blocks:parent,blocks:c3,blocks:c2,pages:p1");
}

// A push in pieces: the dependency rows first, then every selected entry
// once, in the order it entered the log, each piece within its bound (or a
// single change) and with the watermark of its last entry; an entry that
// comes after the start waits for the next push. A push that fits is the
// packet export's one packet.
TEST_F(ExportTest, PushPiecesCutTheSelectionInEntryOrder) {
  add_page(db(), "p1");
  add_block(db(), "parent", "p1");
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", *exported().watermark));
  const std::string acknowledged = one(db(), "SELECT MAX(rowid) FROM sync_changes");
  for (int i = 0; i < 30; ++i) {
    exec(db(), fmt::format("INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) "
                           "VALUES ('c{0}', 'p1', 'parent', {0}, 'child {0} {1}', 't', 't')",
                           i, std::string(i % 7 * 40, 'x')));
  }
  exec(db(), "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,created_at) "
             "VALUES('theirs','peer','pages','p9','insert','{}','2000-01-01T00:00:00.000Z')");
  exec(db(), "UPDATE blocks SET content = 'late edit' WHERE id = 'c3'");
  const std::string selected = one(db(), "SELECT group_concat(change_id) FROM (SELECT change_id FROM sync_changes "
                                         "WHERE rowid > " + acknowledged + " AND device_id <> 'peer' ORDER BY rowid)");

  auto whole = PushPieces::start(db(), "peer", size_t{1} << 20);
  ASSERT_OK(whole);
  auto only = whole->next(db());
  ASSERT_OK(only);
  ASSERT_TRUE(*only);
  auto packet = parse_sync_packet_text((*only)->text);
  ASSERT_OK(packet);
  EXPECT_EQ(ids(*packet), ids(exported(std::nullopt, "peer")));
  EXPECT_EQ((*only)->change_count, packet->changes.size());
  EXPECT_EQ((*only)->watermark, packet->watermark);
  EXPECT_FALSE(*whole->next(db()));

  constexpr size_t kBound = 2000;
  auto push = PushPieces::start(db(), "peer", kBound);
  ASSERT_OK(push);
  std::vector<SyncPacket> pieces;
  std::string entries;
  while (true) {
    auto piece = push->next(db());
    ASSERT_OK(piece);
    if (!*piece) break;
    if (pieces.size() == 1) add_page(db(), "late");
    auto p = parse_sync_packet_text((*piece)->text);
    ASSERT_OK(p);
    SCOPED_TRACE(pieces.size());
    EXPECT_EQ((*piece)->change_count, p->changes.size());
    EXPECT_TRUE((*piece)->text.size() <= kBound + 200 || p->changes.size() == 1) << (*piece)->text.size();
    EXPECT_EQ(p->target_device_id, "peer");
    for (size_t i = 0; i < p->changes.size(); ++i) {
      const SyncChange& c = p->changes[i];
      // Dependency rows lead the first piece, and only there.
      const bool dependency = c.change_id.starts_with("snapshot:");
      EXPECT_EQ(dependency, pieces.empty() && i < 2) << c.change_id;
      if (!dependency) entries += (entries.empty() ? "" : ",") + c.change_id;
    }
    ASSERT_TRUE(p->watermark);
    EXPECT_EQ(p->watermark, (*piece)->watermark);
    EXPECT_EQ(p->watermark->change_id, p->changes.back().change_id);
    if (!pieces.empty()) {
      EXPECT_NE(p->packet_id, pieces.front().packet_id);
      EXPECT_EQ(p->exported_at, pieces.front().exported_at);
    }
    pieces.push_back(std::move(*p));
  }
  EXPECT_GE(pieces.size(), 4u);
  EXPECT_EQ(ids(pieces.front()).substr(0, 29), "blocks:parent,pages:p1,blocks");
  EXPECT_EQ(entries, selected);
  EXPECT_FALSE(*push->next(db()));
}

// A change an older build logged under an entity id that cannot name its
// row stays out of every packet, piece and snapshot log (a peer refuses a
// packet that carries one); the rest goes, and the peer takes it.
TEST_F(ExportTest, ChangesThatCannotNameTheirRowStayOut) {
  add_page(db(), "p1");
  exec(db(), "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,created_at) VALUES"
             "('bad','old','block_supertags','[\"only-one\"]','delete','{}','2025-01-01T00:00:00.000Z'),"
             "('bare','old','block_supertags','only-one','delete','{}','2025-01-01T00:00:00.000Z')");
  add_page(db(), "p2");
  auto has_bad = [](const std::vector<SyncChange>& changes) {
    return std::any_of(changes.begin(), changes.end(),
                       [](const SyncChange& c) { return c.entity_type == "block_supertags"; });
  };
  const SyncPacket packet = exported(std::nullopt, "peer");
  EXPECT_EQ(ids(packet), "pages:p1,pages:p2");
  auto text = export_sync_packet_text(db(), std::nullopt, "peer", PacketLayout::kReply);
  ASSERT_OK(text);
  EXPECT_EQ(text->text.find("block_supertags"), std::string::npos);
  for (size_t bound : {size_t{1} << 20, size_t{10}}) {
    SCOPED_TRACE(bound);
    auto push = PushPieces::start(db(), "peer", bound);
    ASSERT_OK(push);
    std::optional<SyncWatermark> last;
    while (true) {
      auto piece = push->next(db());
      ASSERT_OK(piece);
      if (!*piece) break;
      auto p = parse_sync_packet_text((*piece)->text);
      ASSERT_OK(p);
      EXPECT_FALSE(has_bad(p->changes));
      if ((*piece)->watermark) last = (*piece)->watermark;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->change_id, one(db(), "SELECT change_id FROM sync_changes ORDER BY rowid DESC LIMIT 1"));
  }
  auto snap = build_sync_bootstrap_packet(db(), "snap");
  ASSERT_OK(snap);
  EXPECT_EQ(snap->log.text.find("block_supertags"), std::string::npos);

  TestDb peer;
  auto r = import_sync_packet_data(peer.db(), packet);
  ASSERT_OK(r);
  EXPECT_EQ(one(peer.db(), "SELECT COUNT(*) FROM pages WHERE id IN ('p1','p2')"), "2");
}

// A transaction that began before an export and committed after it has an
// older created_at than the export's watermark; it still goes next time.
TEST_F(ExportTest, ChangeCommittedAfterTheWatermarkTimeIsStillExported) {
  add_page(db(), "late");
  // The late row as the log would hold it: entered after, timed before.
  SyncPacket first = exported(std::nullopt, "peer");
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", *first.watermark));
  exec(db(), "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,created_at) "
             "VALUES('0000late','" + device_id(db()) + "','pages','q','insert','{}','2000-01-01T00:00:00.000Z')");
  SyncPacket next = exported(std::nullopt, "peer");
  EXPECT_EQ(ids(next), "pages:q");
}

TEST_F(ExportTest, CompactionAndStatus) {
  SyncStatus fresh = *get_sync_status(db());
  EXPECT_EQ(fresh.status, "idle");
  EXPECT_EQ(fresh.total_changes, 0);
  EXPECT_FALSE(fresh.oldest_change_at);
  EXPECT_EQ(fresh.bootstrap_state, "required");

  // No peer acknowledged: nothing goes.
  add_page(db(), "p1");
  add_page(db(), "p2");
  auto none = compact_sync_log(db());
  ASSERT_OK(none);
  EXPECT_EQ(none->deleted_changes, 0u);
  EXPECT_EQ(none->retained_changes, 2u);
  EXPECT_FALSE(none->compacted_through);

  const auto log = rows(db(), "SELECT created_at, change_id FROM sync_changes ORDER BY rowid");
  auto mark = [&](size_t i) {
    auto sep = log[i].find('|');
    return SyncWatermark{log[i].substr(0, sep), log[i].substr(sep + 1)};
  };
  add_page(db(), "p3");
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "fast", mark(1)));
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "slow", mark(0)));
  exec(db(), "INSERT INTO sync_cursors VALUES ('peer:junk:exported_watermark', 'x', 't')");
  SyncStatus st = *get_sync_status(db());
  EXPECT_EQ(st.total_changes, 3);
  EXPECT_EQ(st.local_changes, 3);
  EXPECT_EQ(st.pending_changes, 3);
  EXPECT_EQ(st.peer_cursor_count, 3);
  EXPECT_EQ(st.compactable_changes, 0);  // the slow peer's change is kept

  // The slow peer catches up; an open conflict keeps its change.
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "slow", mark(1)));
  // Recorded without the local row: the first settlement finds it out of
  // date and takes the row as it stands.
  exec(db(), "INSERT INTO sync_conflicts(id,entity_type,entity_id,remote_change_id,reason,status,created_at) VALUES "
             "('k1','pages','p1','" + mark(0).change_id + "','r','open','t')");
  EXPECT_EQ(get_sync_status(db())->status, "conflict");
  auto kept = compact_sync_log(db());
  ASSERT_OK(kept);
  EXPECT_EQ(kept->deleted_changes, 0u);
  EXPECT_EQ(kept->compacted_through, mark(1));
  EXPECT_EQ(resolve_sync_conflict(db(), "k1", "keep_local").message(), kOutOfDate);
  ASSERT_OK(resolve_sync_conflict(db(), "k1", "keep_local"));
  auto done = compact_sync_log(db());
  ASSERT_OK(done);
  EXPECT_EQ(done->deleted_changes, 1u);
  EXPECT_EQ(done->retained_changes, 3u);  // p2, p3 and the settlement of p1
  EXPECT_EQ(compact_sync_log(db())->deleted_changes, 0u);
  EXPECT_EQ(get_sync_status(db())->status, "idle");

  // A watermark whose change is not in this log (another device's) is
  // placed by its time: changes after it stay.
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "slow", SyncWatermark{"2000-01-01T00:00:00.000Z", "zz"}));
  EXPECT_EQ(compact_sync_log(db())->deleted_changes, 0u);
  EXPECT_EQ(get_sync_status(db())->compactable_changes, 0);
}

TEST(SyncBoundary, ApiKeysNeverTravelAndLocalKeysStay) {
  TestDb a, b;
  const std::string profiles_a =
      R"([{"id":"pr1","name":"A","baseUrl":"https://one","apiKey":"sk-secret-a","model":"m","createdAt":"t"},)"
      R"({"id":"pr2","name":"B","baseUrl":"https://two","apiKey":"sk-secret-b","model":"m","createdAt":"t"}])";
  exec(a.db(), "INSERT INTO app_settings VALUES ('api_key', 'sk-legacy-a'), ('theme', 'dark'), ('api_profiles', '" +
                   profiles_a + "')");
  const std::string profiles_b =
      R"([{"id":"pr1","name":"A","baseUrl":"https://one","apiKey":"sk-local-1","model":"m","createdAt":"t"},)"
      R"({"id":"pr2","name":"B","baseUrl":"https://elsewhere","apiKey":"sk-local-2","model":"m","createdAt":"t"}])";
  exec(b.db(), "INSERT INTO app_settings VALUES ('api_key', 'sk-legacy-b'), ('api_profiles', '" + profiles_b + "')");
  // b's rows hold no change of their own: a's apply over them.
  exec(b.db(), "DELETE FROM sync_changes; DELETE FROM sync_versions");

  auto packet = export_sync_packet_data(a.db(), std::nullopt, std::nullopt);
  ASSERT_OK(packet);
  const std::string text = json(*packet).dump();
  EXPECT_EQ(text.find("sk-"), std::string::npos) << text;

  ASSERT_OK(import_sync_packet_data(b.db(), *packet));
  EXPECT_EQ(one(b.db(), "SELECT value FROM app_settings WHERE key='api_key'"), "sk-legacy-b");
  EXPECT_EQ(one(b.db(), "SELECT value FROM app_settings WHERE key='theme'"), "dark");
  const json got = json::parse(one(b.db(), "SELECT value FROM app_settings WHERE key='api_profiles'"));
  // Same id and same endpoint: the local key stays; another endpoint: none.
  EXPECT_EQ(got[0]["apiKey"], "sk-local-1");
  EXPECT_EQ(got[1]["apiKey"], "");
  EXPECT_EQ(got[1]["baseUrl"], "https://two");
}

TEST(SyncBoundary, RealNumbersRoundTripExactly) {
  TestDb a, b;
  add_page(a.db(), "p1");
  exec(a.db(), "INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES "
               "('b1', 'p1', 0.1 + 0.2, 't', 't'), ('b2', 'p1', 1e308 * 10, 't', 't')");
  EXPECT_EQ(one(a.db(), "SELECT json_extract(payload_json, '$.left_pos') = 0.1 + 0.2 FROM sync_changes WHERE "
                       "entity_id='b1'"),
            "1");
  send(a.db(), b.db());
  EXPECT_EQ(one(b.db(), "SELECT left_pos = 0.1 + 0.2 FROM blocks WHERE id='b1'"), "1");
  // An infinite value travels as null, which the NOT NULL column refuses:
  // the change is held back rather than stopping the packet.
  EXPECT_EQ(one(a.db(), "SELECT json_type(payload_json, '$.left_pos') FROM sync_changes WHERE entity_id='b2'"),
            "null");
  EXPECT_EQ(one(b.db(), "SELECT COUNT(*) FROM sync_conflicts WHERE entity_id='b2'"), "1");
}

TEST(SyncBoundary, TheSameLinkMadeOnTwoDevicesBecomesOneRow) {
  TestDb a, b;
  add_page(a.db(), "p1");
  add_block(a.db(), "b1", "p1");
  send(a.db(), b.db());
  exec(a.db(), "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('link-a', 'b1', 'p1', 'wiki')");
  next_millisecond(a.db());
  exec(b.db(), "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('link-b', 'b1', 'p1', 'wiki')");
  send(a.db(), b.db());
  send(b.db(), a.db());
  // One identity: the later of the two changes decides, id and all.
  EXPECT_EQ(rows(a.db(), "SELECT id FROM links"), std::vector<std::string>{"link-b"});
  EXPECT_EQ(rows(b.db(), "SELECT id FROM links"), std::vector<std::string>{"link-b"});
  // Removing it on one side removes it on both.
  exec(b.db(), "DELETE FROM links");
  send(b.db(), a.db());
  EXPECT_EQ(one(a.db(), "SELECT COUNT(*) FROM links"), "0");
}

// The log read in its order whatever the plan: equal created_at keep the
// order rows entered the log (not their change ids), each selection gives
// the same changes, payloads read as stored (text that is not JSON as null,
// base texts that are not a version or a seen map as none).
TEST_F(ExportTest, SeededLogExportsUnchanged) {
  exec(db(), "DELETE FROM sync_changes");
  exec(db(), R"sql(INSERT INTO sync_changes
    (change_id, device_id, entity_type, entity_id, op, payload_json, base_updated_at, created_at, base_version,
     base_seen) VALUES
    ('z1', 'dev-x', 'pages', 'p1', 'insert', '{"title":"One","id":"p1"}', NULL, '2025-01-02T00:00:00.000Z', NULL, '{}'),
    ('y2', 'dev-x', 'pages', 'p2', 'update', '{"id":"p2","left":0.30000000000000004}', 't0', '2025-01-01T00:00:00.000Z',
     '["2024-12-31T00:00:00.000Z","dev-w","x0"]', '{"dev-w":"2024-12-31T00:00:00.000Z","dev-x":"2024-12-30T00:00:00.000Z"}'),
    ('m3', 'dev-x', 'pages', 'p3', 'delete', 'not json', NULL, '2025-01-02T00:00:00.000Z', 'not json', '[]'),
    ('b4', 'dev-x', 'notatable', 'e4', 'insert', '{"k":1}', NULL, '2025-01-01T00:00:00.000Z', NULL, NULL),
    ('p5', 'peer', 'pages', 'p5', 'insert', '{}', NULL, '2025-01-01T00:00:00.000Z', NULL, NULL),
    ('a6', 'dev-x', 'pages', 'p6', 'insert', '{"id":"p6"}', NULL, '2025-01-03T00:00:00.000Z', NULL, NULL))sql");
  const std::map<std::string, std::string> line = {
      {"z1", R"({"changeId":"z1","deviceId":"dev-x","entityType":"pages","entityId":"p1","op":"insert","payload":{"id":"p1","title":"One"},"baseUpdatedAt":null,"createdAt":"2025-01-02T00:00:00.000Z","baseVersion":null,"baseSeen":{}})"},
      {"y2", R"({"changeId":"y2","deviceId":"dev-x","entityType":"pages","entityId":"p2","op":"update","payload":{"id":"p2","left":0.30000000000000004},"baseUpdatedAt":"t0","createdAt":"2025-01-01T00:00:00.000Z","baseVersion":{"createdAt":"2024-12-31T00:00:00.000Z","deviceId":"dev-w","changeId":"x0"},"baseSeen":{"dev-w":"2024-12-31T00:00:00.000Z","dev-x":"2024-12-30T00:00:00.000Z"}})"},
      {"m3", R"({"changeId":"m3","deviceId":"dev-x","entityType":"pages","entityId":"p3","op":"delete","payload":null,"baseUpdatedAt":null,"createdAt":"2025-01-02T00:00:00.000Z","baseVersion":null,"baseSeen":null})"},
      {"b4", R"({"changeId":"b4","deviceId":"dev-x","entityType":"notatable","entityId":"e4","op":"insert","payload":{"k":1},"baseUpdatedAt":null,"createdAt":"2025-01-01T00:00:00.000Z","baseVersion":null,"baseSeen":null})"},
      {"p5", R"({"changeId":"p5","deviceId":"peer","entityType":"pages","entityId":"p5","op":"insert","payload":{},"baseUpdatedAt":null,"createdAt":"2025-01-01T00:00:00.000Z","baseVersion":null,"baseSeen":null})"},
      {"a6", R"({"changeId":"a6","deviceId":"dev-x","entityType":"pages","entityId":"p6","op":"insert","payload":{"id":"p6"},"baseUpdatedAt":null,"createdAt":"2025-01-03T00:00:00.000Z","baseVersion":null,"baseSeen":null})"},
  };
  auto text = [](const SyncPacket& p) {
    std::string out;
    for (const SyncChange& c : p.changes) out += compact_text(c) + "\n";
    return out;
  };
  auto want = [&](std::initializer_list<const char*> ids) {
    std::string out;
    for (const char* id : ids) out += line.at(id) + "\n";
    return out;
  };
  EXPECT_EQ(text(exported()), want({"y2", "b4", "p5", "z1", "m3", "a6"}));
  EXPECT_EQ(text(exported(std::nullopt, "peer")), want({"y2", "b4", "z1", "m3", "a6"}));
  EXPECT_EQ(text(exported(std::string("2025-01-01T00:00:00.000Z"), "peer")), want({"z1", "m3", "a6"}));
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", SyncWatermark{"2025-01-02T00:00:00.000Z", "m3"}));
  SyncPacket next = exported(std::nullopt, "peer");
  EXPECT_EQ(text(next), want({"b4", "a6"}));
  EXPECT_EQ(next.watermark, (SyncWatermark{"2025-01-03T00:00:00.000Z", "a6"}));
  EXPECT_NE(pretty_packet_text(next).find("\"payload\": {\n        \"id\": \"p6\"\n      },"), std::string::npos);

  // A file from before the log had its export-order index gets it on open.
  exec(db(), "DROP INDEX idx_sync_changes_log_order");
  ASSERT_OK(schema::install_schema(db()));
  EXPECT_EQ(one(db(), "SELECT sql FROM sqlite_master WHERE name='idx_sync_changes_log_order'"),
            "CREATE INDEX idx_sync_changes_log_order ON sync_changes(created_at)");
  EXPECT_EQ(text(exported()), want({"y2", "b4", "p5", "z1", "m3", "a6"}));
}

// Stored payloads as packets write them: the one-pass rewrite gives the
// bytes of a parse and a compact write, and leaves anything it cannot vouch
// for to that parse.
TEST(PacketPayloadText, RewriteMatchesParseAndWrite) {
  struct Case {
    const char* name;
    std::string stored;
    bool rewritten;
  } cases[] = {
      {"capture form, keys out of order", R"({"id":"b1","page_id":"p1","left_pos":1.0,"collapsed":0,"meta":"{}"})", true},
      {"0.1+0.2 in 17 digits", R"({"x":0.30000000000000004})", true},
      {"17 digits that are shorter", R"({"x":0.10000000000000001,"y":2.5000000000000000})", true},
      {"large and small exponents", R"({"a":1.0000000000000001e+300,"b":1e300,"c":1E-7,"d":5e-324,"e":-1.5E+3})", true},
      {"negative zero", R"({"z":-0.0})", true},
      {"whole reals", R"({"a":123456789.0,"b":1e15,"c":1e16,"d":-3.0})", true},
      {"integers", R"({"a":0,"b":-12,"c":9007199254740993,"d":-999999999999999999})", true},
      {"literals", R"({"t":true,"f":false,"n":null})", true},
      {"escapes in writer form", R"({"s":"a\"b\\c\n\t\r\b\f\u0001\u001f"})", true},
      {"unicode", "{\"s\":\"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80\",\"\xC3\xA9\":1}", true},
      {"empty object", "{}", true},
      {"empty strings and keys", R"({"":"","a":""})", true},
      {"integer -0", R"({"x":-0})", false},
      {"nineteen digits", R"({"x":1234567890123456789})", false},
      {"past 2^64", R"({"x":123456789012345678901234})", false},
      {"overflowing real", R"({"x":1e400})", false},
      {"underflowing real", R"({"x":1e-400})", false},
      {"escape outside writer form", R"({"s":"\u00e9\/"})", false},
      {"escaped key", R"({"a\"b":1,"a#b":2})", false},
      {"repeated key", R"({"k":1,"k":2})", false},
      {"nested object", R"({"o":{"b":1,"a":[1,{"d":2,"c":3}]}})", false},
      {"compact arrays", R"({"a":[],"b":[1,2],"c":[1.5]})", false},
      {"compact array", R"({"b":[1]})", true},
      {"empty array", R"({"a":[]})", true},
      {"array", "[1,2]", false},
      {"scalar", "5", false},
      {"null", "null", false},
      {"white space", R"({ "a" : 1 })", false},
      {"not JSON", "not json", false},
      {"trailing text", R"({"a":1}x)", false},
      {"bad UTF-8", "{\"s\":\"\xC3\x28\"}", false},
      {"raw control character", "{\"s\":\"a\x01\"}", false},
      {"bad numbers", R"({"a":1.})", false},
      {"leading zero", R"({"a":01})", false},
      {"leading dot", R"({"a":.5})", false},
      {"unterminated", R"({"a":"b)", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json value = json::parse(c.stored, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = nullptr;
    bool rewritten = false;
    EXPECT_EQ(packet_payload_text(c.stored, &rewritten), jsontext::compact(value));
    EXPECT_EQ(rewritten, c.rewritten);
  }
}

// Random flat objects from tricky pieces: the rewrite never differs from a
// parse and a compact write.
TEST(PacketPayloadText, RandomObjectsMatchParseAndWrite) {
  const std::vector<std::string> keys = {"a", "b", "ab", "B", "_", "id", "\xC3\xA9", "a\x7f", "aa"};
  const std::vector<std::string> values = {
      "0", "-1", "42", "9007199254740993", "-0", "18446744073709551615", "0.1", "0.30000000000000004",
      "1.0", "-0.0", "1e300", "1.7976931348623157e+308", "2.2250738585072014e-308", "4.9406564584124654e-324",
      "123456789012345680000.0", "1E+2", "1e-5", "true", "false", "null", R"("")", R"("x")", R"("\"\\\n\u0000")",
      "\"\xE2\x82\xAC\"", R"("\u20ac")", "[]", "{}", "1.", "01"};
  std::mt19937 rng(33);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{";
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      text += "\"" + keys[rng() % keys.size()] + "\":" + values[rng() % values.size()];
    }
    text += "}";
    SCOPED_TRACE(text);
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = nullptr;
    ASSERT_EQ(packet_payload_text(text), jsontext::compact(value));
  }
}

// The packet written as text is, byte for byte, what the record writers
// give for the packet of records: the reply (keys sorted) and the file.
TEST_F(ExportTest, PacketTextIsTheRecordWritersText) {
  add_page(db(), "p1");
  add_block(db(), "parent", "p1");
  ASSERT_OK(acknowledge_sync_peer_watermark(db(), "peer", *exported().watermark));
  exec(db(), "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, meta, created_at, updated_at) VALUES "
             "('c1', 'p1', 'parent', 0.1 + 0.2, 'q\"\\\n\x01 \xC3\xA9', '{\"k\":[1]}', 't', 't'), "
             "('c2', 'p1', 'parent', -0.0, '', NULL, 't', 't'), ('c3', 'p1', NULL, 1e300, 'x', 'y', 't', 't')");
  exec(db(), "INSERT INTO app_settings VALUES ('api_key', 'sk-secret'), ('theme', 'dark')");
  // Asset hashes come before the changes in the reply's text.
  exec(db(), "INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, "
             "created_at, updated_at) VALUES ('a1', 'x', 'x', 'assets/x', 'b', 5, 'h1', 't', 't'), "
             "('a2', 'y', 'y', 'assets/y', 'b', 5, 'h2', 't', 't')");
  exec(db(), "UPDATE blocks SET content = 'edited' WHERE id = 'c3'");
  exec(db(), "DELETE FROM blocks WHERE id = 'c2'");
  exec(db(), "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,created_at) VALUES "
             "('odd1','dev','pages','q1','insert','{\"title\":{\"b\":1,\"a\":2},\"id\":\"q1\"}','t'), "
             "('odd2','dev','pages','q2','insert','not json','t'), "
             "('odd3','dev','blocks','q3','update','{\"page_id\":\"p1\",\"id\":\"q3\",\"x\":-0}','t')");
  for (const auto& [since, target] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "peer"}, {std::nullopt, std::nullopt}, {std::string("2000"), "other"}}) {
    SCOPED_TRACE(target.value_or("no target"));
    for (PacketLayout layout : {PacketLayout::kReply, PacketLayout::kFile}) {
      auto text = export_sync_packet_text(db(), since, target, layout);
      ASSERT_OK(text);
      SyncPacket records = exported(since, target);
      // The members that differ from one export to the next come from the text.
      const json head = json::parse(text->text);
      records.packet_id = head["packetId"].get<std::string>();
      records.exported_at = head["exportedAt"].get<std::string>();
      records.device = *parse_sync_device_value(head["device"]);
      EXPECT_EQ(text->text, layout == PacketLayout::kReply ? record_shape(&records).text(records, true)
                                                           : pretty_packet_text(records));
      EXPECT_EQ(text->change_count, records.changes.size());
      EXPECT_EQ(text->packet_id, records.packet_id);
      EXPECT_EQ(text->text.find("sk-secret"), std::string::npos);
    }
  }
}

// Compaction keeps exactly the rows at or after the lowest acknowledged
// change and those an open conflict names, with every column and rowid,
// whether it deletes the few rows below the bound one by one or sets the
// few kept ones aside and clears the log.
TEST(SyncCompaction, KeepsExactlyTheRowsItMust) {
  struct Case {
    std::string name;
    std::string acknowledged;  // change id; "after" for a position past the end
    std::vector<std::string> conflicts;
    std::vector<int> kept;  // rowids
  } cases[] = {
      // A NULL change id is not in the open conflicts' list only when the
      // list is empty, so it goes only then.
      {"few below, open conflict", "c04", {"c02"}, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"few below", "c04", {}, {4, 5, 6, 7, 8, 9, 10}},
      {"most below, open conflict", "c09", {"c02", "c10"}, {2, 3, 9, 10}},
      {"most below", "c09", {}, {9, 10}},
      {"all acknowledged", "after", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    Database& db = t.db();
    exec(db, "DELETE FROM sync_changes");
    for (int i = 1; i <= 10; ++i) {
      const std::string id = i == 3 ? "NULL" : fmt::format("'c{:02}'", i);
      exec(db, fmt::format("INSERT INTO sync_changes (rowid, change_id, device_id, entity_type, entity_id, op, "
                           "payload_json, base_updated_at, created_at, applied_at) VALUES ({0}, {1}, 'd', 'pages', "
                           "'p{0}', 'update', '{{\"n\":{0}}}', 'b{0}', '2025-01-01T00:00:{0:02}.000Z', {2})",
                           i, id, i % 2 ? "NULL" : "'a'"));
    }
    for (const std::string& k : c.conflicts) {
      exec(db, "INSERT INTO sync_conflicts(id,entity_type,entity_id,local_change_id,reason,status,created_at) "
               "VALUES ('k" + k + "','pages','p','" + k + "','r','open','t')");
    }
    // A resolved conflict keeps nothing.
    exec(db, "INSERT INTO sync_conflicts(id,entity_type,entity_id,remote_change_id,reason,status,created_at) "
             "VALUES ('done','pages','p','c01','r','keep_local','t')");
    const SyncWatermark w = c.acknowledged == "after" ? SyncWatermark{"2026-01-01T00:00:00.000Z", "zz"}
                                                      : SyncWatermark{"t", c.acknowledged};
    ASSERT_OK(acknowledge_sync_peer_watermark(db, "peer", w));
    const std::string columns = "SELECT rowid, change_id, device_id, entity_type, entity_id, op, payload_json, "
                                "base_updated_at, created_at, applied_at FROM sync_changes ";
    std::vector<std::string> want;
    for (int r : c.kept) want.push_back(one(db, columns + "WHERE rowid=" + std::to_string(r)));

    // A statement of the connection still reading the log does not stop it.
    Stmt reading = db.prepare_uncached("SELECT rowid FROM sync_changes ORDER BY rowid DESC");
    ASSERT_OK(reading.step());
    auto result = compact_sync_log(db);
    reading = Stmt();
    ASSERT_OK(result);
    EXPECT_EQ(result->deleted_changes, 10 - c.kept.size());
    EXPECT_EQ(result->retained_changes, c.kept.size());
    EXPECT_EQ(rows(db, columns + "ORDER BY rowid"), want);
    // Nothing set aside lingers on the connection.
    if (one(db, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name='sync_compaction_kept'") == "1") {
      EXPECT_EQ(one(db, "SELECT COUNT(*) FROM temp.sync_compaction_kept"), "0");
    }
    // The log goes on from where it was.
    add_page(db, "later");
    EXPECT_EQ(one(db, "SELECT MAX(rowid) FROM sync_changes"), std::to_string(c.kept.empty() ? 1 : 11));
  }
}

}  // namespace
}  // namespace tavrin::db::sync::testing
