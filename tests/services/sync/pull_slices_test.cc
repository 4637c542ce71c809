// A pull's reply read and imported a slice at a time: the same rules as a
// whole reply, the same rows, conflicts and sender's position as one
// import of the whole packet, and a pull cut between slices that ends the
// same once the reply comes again.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "db/sync/sync_fixture.h"
#include "services/sync/peer_client.h"
#include "services/sync/peer_sync.h"
#include "support/fake_upstream.h"

namespace tavrin::sync {
namespace {

using db::sync::SyncImportResult;
using db::sync::SyncPacket;
using db::sync::testing::add_block;
using db::sync::testing::add_page;
using db::sync::testing::device_id;
using db::sync::testing::exec;
using db::sync::testing::next_millisecond;
using db::sync::testing::one;
using db::sync::testing::row_differences;
using db::sync::testing::rows;
using db::sync::testing::send;
using db::sync::testing::synced_rows;
using db::sync::testing::TestDb;

constexpr std::string_view kCommand = "export_sync_packet_data";
constexpr size_t kWhole = size_t{1} << 30;

// The rows the peer's edits reach (every database starts with built-in
// rows of its own making, which differ in their times).
std::vector<std::string> edited_rows(db::Database& db) {
  std::vector<std::string> out;
  for (std::string& r : synced_rows(db)) {
    if (r.starts_with("pages|") || r.starts_with("blocks|")) out.push_back(std::move(r));
  }
  return out;
}

std::string reply_text(const SyncPacket& packet) {
  json reply = json::object();
  reply["data"] = json(packet);
  return jsontext::compact(reply);
}

// A receiver that took the peer's first state whole and then edited some
// of the rows the peer edits next (conflicts to be).
struct Receiver {
  explicit Receiver(TestDb& peer) {
    exec(db.db(), "UPDATE sync_bootstrap_state SET state='completed'");
    send(peer.db(), db.db());
    exec(db.db(), "UPDATE blocks SET content='local', updated_at='2025-03-01T00:00:00+00:00' "
                  "WHERE id IN ('b5','b6','b7','b8')");
  }
  // The peer's reply to this receiver's pull.
  std::string pull_reply(TestDb& peer) {
    auto packet = db::sync::export_sync_packet_data(peer.db(), std::nullopt, device_id(db.db()));
    EXPECT_TRUE(packet.ok()) << packet.status().message();
    return packet.ok() ? reply_text(*packet) : std::string();
  }
  // Every slice imported as the run imports it; `fail_at` (from 1) fails
  // instead of importing that slice, as a run cut there.
  Result<PacketReply> pull(const std::string& reply, size_t slice_bytes, size_t fail_at = 0) {
    size_t n = 0;
    return decode_peer_packet_reply(kCommand, 200, reply, slice_bytes, [&](SyncPacket& slice) -> Status {
      if (++n == fail_at) return Status::unavailable("cut");
      return import_pull_slice(db.handle(), slice, sum);
    });
  }
  std::vector<std::string> conflicts() {
    return rows(db.db(),
                "SELECT entity_type || '|' || entity_id || '|' || reason || '|' || ifnull(remote_change_id, '') || "
                "'|' || status || '|' || local_payload_json || '|' || remote_payload_json FROM sync_conflicts "
                "ORDER BY 1");
  }
  std::string received(const std::string& peer_device) {
    return one(db.db(), "SELECT ifnull((SELECT value FROM sync_cursors WHERE key='peer:" + peer_device +
                            ":received_watermark'), 'none')");
  }
  TestDb db;
  SyncImportResult sum;
};

class PullSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(peer_.db(), "UPDATE sync_bootstrap_state SET state='completed'");
    exec(peer_.db(), "BEGIN");
    for (int p = 0; p < 8; ++p) add_page(peer_.db(), "p" + std::to_string(p));
    for (int b = 0; b < 40; ++b) add_block(peer_.db(), "b" + std::to_string(b), "p" + std::to_string(b % 8));
    exec(peer_.db(), "COMMIT");
  }
  // What the peer does after the receivers took its first state: edits the
  // rows they edited, edits one block many times over, deletes a page
  // under its blocks, moves blocks onto pages made later, makes rows and
  // deletes some again; old pages travel as dependency rows of the new
  // blocks on them.
  void peer_edits() {
    next_millisecond(peer_.db());
    db::Database& db = peer_.db();
    exec(db, "UPDATE blocks SET content='remote ' || id, updated_at='2025-02-01T00:00:00+00:00' "
             "WHERE id IN ('b5','b6','b7','b8')");
    for (int n = 0; n < 30; ++n) exec(db, "UPDATE blocks SET content='edit " + std::to_string(n) + "' WHERE id='b20'");
    exec(db, "DELETE FROM pages WHERE id='p3'");
    for (int p = 8; p < 14; ++p) add_page(db, "p" + std::to_string(p));
    exec(db, "UPDATE blocks SET page_id='p12' WHERE id IN ('b1','b9','b17')");
    for (int b = 40; b < 160; ++b) add_block(db, "b" + std::to_string(b), "p" + std::to_string(b % 14 == 3 ? 0 : b % 14));
    exec(db, "DELETE FROM blocks WHERE id IN ('b41','b50','b2')");
    exec(db, "DELETE FROM pages WHERE id='p13'");
    exec(db, "UPDATE pages SET title='again' WHERE id IN ('p1','p12')");
  }
  TestDb peer_;
};

TEST_F(PullSlicesTest, SlicesEndAsOneWholeImport) {
  const std::vector<size_t> slice_sizes = {1, 700, 4096};
  Receiver whole(peer_);
  std::vector<std::unique_ptr<Receiver>> sliced;
  for (size_t n = 0; n < slice_sizes.size(); ++n) sliced.push_back(std::make_unique<Receiver>(peer_));
  peer_edits();
  const std::string peer_device = device_id(peer_.db());
  const std::string whole_reply = whole.pull_reply(peer_);
  ASSERT_NE(whole_reply.find("\"changeId\":\"snapshot:"), std::string::npos) << "no dependency rows travel";

  auto one_slice = whole.pull(whole_reply, kWhole);
  ASSERT_OK(one_slice);
  EXPECT_EQ(one_slice->slice_count, 1u);
  for (size_t n = 0; n < slice_sizes.size(); ++n) {
    SCOPED_TRACE(slice_sizes[n]);
    Receiver& r = *sliced[n];
    auto many = r.pull(r.pull_reply(peer_), slice_sizes[n]);
    ASSERT_OK(many);
    EXPECT_GT(many->slice_count, 4u);
    EXPECT_EQ(many->change_count, one_slice->change_count);
    EXPECT_EQ(row_differences(edited_rows(whole.db.db()), edited_rows(r.db.db())), std::vector<std::string>{});
    EXPECT_EQ(r.conflicts(), whole.conflicts());
    EXPECT_EQ(r.received(peer_device), whole.received(peer_device));
    EXPECT_EQ(r.sum.imported_changes, whole.sum.imported_changes);
    EXPECT_EQ(r.sum.skipped_changes, whole.sum.skipped_changes);
    EXPECT_EQ(r.sum.conflicts, whole.sum.conflicts);
    EXPECT_EQ(r.sum.source_watermark, one_slice->head.watermark);
  }
  EXPECT_EQ(whole.sum.conflicts, 4u);
  EXPECT_NE(whole.received(peer_device), "none");
}

// A pull cut after some slices keeps the sender's position where it was;
// the reply taken again (whole or in slices) ends as an uncut pull.
TEST_F(PullSlicesTest, CutBetweenSlicesEndsTheSameWhenTakenAgain) {
  Receiver uncut(peer_), cut_whole(peer_), cut_sliced(peer_);
  peer_edits();
  const std::string peer_device = device_id(peer_.db());
  const std::string before = cut_whole.received(peer_device);
  ASSERT_OK(uncut.pull(uncut.pull_reply(peer_), kWhole));
  for (Receiver* r : {&cut_whole, &cut_sliced}) {
    const std::string reply = r->pull_reply(peer_);
    auto cut = r->pull(reply, 700, /*fail_at=*/4);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.status().message(), "cut");
    EXPECT_EQ(r->received(peer_device), before);
    EXPECT_NE(row_differences(edited_rows(uncut.db.db()), edited_rows(r->db.db())), std::vector<std::string>{});
    r->sum = {};
    ASSERT_OK(r->pull(reply, r == &cut_whole ? kWhole : 700));
    EXPECT_EQ(row_differences(edited_rows(uncut.db.db()), edited_rows(r->db.db())), std::vector<std::string>{});
    EXPECT_EQ(r->conflicts(), uncut.conflicts());
    EXPECT_EQ(r->received(peer_device), uncut.received(peer_device));
    EXPECT_GT(r->sum.skipped_changes, 0u);  // the slices taken before the cut
  }
}

// A run whose pull is several slices long: every change is imported, the
// sender's position stored here and acknowledged to the peer once, with
// the last slice's watermark.
TEST_F(PullSlicesTest, RunPullsALargeReplyInSlices) {
  exec(peer_.db(), "BEGIN");
  const std::string title(64 * 1024, 't');
  for (int i = 0; i < 320; ++i) add_page(peer_.db(), "big" + std::to_string(i));
  exec(peer_.db(), "UPDATE pages SET title='" + title + "' || id WHERE id LIKE 'big%'");
  exec(peer_.db(), "COMMIT");
  TestDb local;
  exec(local.db(), "UPDATE sync_bootstrap_state SET state='completed'");
  const std::string local_device = device_id(local.db());
  const std::string peer_device = device_id(peer_.db());
  auto packet = db::sync::export_sync_packet_data(peer_.db(), std::nullopt, local_device);
  ASSERT_OK(packet);
  const std::string reply = reply_text(*packet);
  ASSERT_GT(reply.size(), 2 * kMaxPullSliceBytes);
  ::tavrin::testing::FakeUpstream peer;
  peer.set_handler([&](const ::tavrin::testing::FakeUpstream::Request& r) {
    const std::string name = r.target.substr(r.target.rfind('/') + 1);
    if (name == "export_sync_packet_data") return ::tavrin::testing::FakeUpstream::Reply::text(200, reply, "application/json");
    json data;
    if (name == "get_sync_status") {
      data = {{"status", "idle"},         {"deviceId", peer_device}, {"deviceName", "peer"},
              {"pendingChanges", 0},      {"totalChanges", 0},       {"localChanges", 0},
              {"importedChanges", 0},     {"compactableChanges", 0}, {"peerCursorCount", 0},
              {"conflictCount", 0},       {"bootstrapState", "completed"}};
    } else if (name == "import_sync_packet_data") {
      data = {{"importedChanges", 0}, {"skippedChanges", 0}, {"conflicts", 0}};
    } else if (name == "list_missing_asset_hashes") {
      data = json::array();
    } else if (name != "acknowledge_sync_peer_watermark") {
      return ::tavrin::testing::FakeUpstream::Reply::json_body(404, {{"error", "no"}});
    }
    return ::tavrin::testing::FakeUpstream::Reply::json_body(200, {{"data", data}});
  });
  auto run = sync_with_http_peer(local.handle(), peer.url(), "");
  ASSERT_OK(run);
  EXPECT_EQ(run->remote_exported_changes, packet->changes.size());
  EXPECT_EQ(run->local_imported.imported_changes + run->local_imported.skipped_changes, packet->changes.size());
  EXPECT_EQ(run->local_imported.source_watermark, packet->watermark);
  EXPECT_EQ(row_differences(edited_rows(peer_.db()), edited_rows(local.db())), std::vector<std::string>{});
  EXPECT_EQ(one(local.db(), "SELECT value FROM sync_cursors WHERE key='peer:" + peer_device + ":received_watermark'"),
            db::sync::compact_text(*packet->watermark));
  std::vector<json> acks;
  for (const auto& r : peer.requests()) {
    if (r.target == "/api/commands/acknowledge_sync_peer_watermark") acks.push_back(json::parse(r.body));
  }
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["watermark"], json(*packet->watermark));
  EXPECT_EQ(acks[0]["peerDeviceId"], local_device);
}

// The sliced reader keeps every rule of the whole reply, and a reply that
// breaks one anywhere (a late change included) takes nothing.
TEST(PullReply, SameRulesAsTheWholeReply) {
  const std::string device =
      R"({"deviceId":"d","deviceName":"n","platform":"linux","createdAt":"x","lastSeenAt":"x"})";
  auto change = [](const std::string& id) {
    return R"({"changeId":")" + id +
           R"(","deviceId":"d","entityType":"pages","entityId":"p","op":"insert","payload":{"id":"p"},)"
           R"("createdAt":"2025-01-01T00:00:00.000Z"})";
  };
  const std::string changes = "[" + change("c1") + "," + change("c2") + "," + change("c3") + "]";
  const std::string head = R"("assetHashes":["h"],"device":)" + device + R"(,"exportedAt":"x","packetId":"p",)";
  struct Case {
    const char* name;
    int status;
    std::string body;
    size_t slices;  // 0: refused
  } cases[] = {
      {"keyed", 200, R"({"data":{)" + head + R"("changes":)" + changes +
                         R"(,"version":1,"watermark":{"changeId":"c3","createdAt":"t"}}})", 3},
      {"changes last", 200, R"({"data":{"version":1,)" + head + R"("changes":)" + changes + "}}", 3},
      {"positional", 200, R"({"data":[1,"p",)" + device + R"(,"x",null,null,null,{"createdAt":"t","changeId":"c3"},)" +
                              changes + R"(,[]]})", 3},
      {"no changes", 200, R"({"data":{"version":1,)" + head + R"("changes":[]}})", 1},
      {"bad last change", 200, R"({"data":{"version":1,)" + head + R"("changes":[)" + change("c1") +
                                   R"(,{"changeId":1}]}})", 0},
      {"missing changes", 200, R"({"data":{"version":1,)" + head.substr(0, head.size() - 1) + "}}", 0},
      {"short positional", 200, R"({"data":[1,"p",)" + device + "]}", 0},
      {"truncated", 200, R"({"data":{"version":1,)" + head + R"("changes":[)" + change("c1"), 0},
      {"refusal", 403, R"({"error":"Unauthorized"})", 0},
      {"no data", 200, R"({"error":null})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = decode_peer_reply<SyncPacket>(kCommand, c.status, c.body);
    std::vector<SyncPacket> taken;
    auto sliced = decode_peer_packet_reply(kCommand, c.status, c.body, 1, [&](SyncPacket& slice) -> Status {
      taken.push_back(slice);
      return Status();
    });
    ASSERT_EQ(sliced.ok(), whole.ok());
    if (!whole.ok()) {
      EXPECT_EQ(sliced.status().message(), whole.status().message());
      EXPECT_TRUE(taken.empty());
      EXPECT_EQ(c.slices, 0u);
      continue;
    }
    ASSERT_EQ(taken.size(), c.slices);
    EXPECT_EQ(sliced->change_count, whole->changes.size());
    SyncPacket joined = taken.back();
    joined.changes.clear();
    for (const SyncPacket& s : taken) {
      joined.changes.insert(joined.changes.end(), s.changes.begin(), s.changes.end());
      if (&s != &taken.back()) EXPECT_FALSE(s.watermark);
    }
    EXPECT_EQ(json(joined), json(*whole));
    SyncPacket head_only = *whole;
    head_only.changes.clear();
    EXPECT_EQ(json(sliced->head), json(head_only));
  }
}

}  // namespace
}  // namespace tavrin::sync
