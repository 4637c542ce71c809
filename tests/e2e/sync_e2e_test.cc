// End-to-end: two real servers exchange a packet through the sync commands
// (export for the other device, import, acknowledgement, compaction,
// status), a conflict is resolved over HTTP, and bad requests get their
// texts without changing anything.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

TEST(SyncE2eTest, PacketRoundTripBetweenTwoServers) {
  auto a = TestServer::start_checked(), b = TestServer::start_checked();
  ASSERT_TRUE(a && b);
  const std::string b_device = b->data("get_sync_status", json::object())["deviceId"];

  const std::string page = a->data("create_page", {{"title", "Shared"}})["id"];
  a->data("create_block", {{"pageId", page}, {"content", "from a"}});
  const json packet = a->data("export_sync_packet_data", {{"targetDeviceId", b_device}});
  ASSERT_TRUE(packet["changes"].is_array());
  EXPECT_GE(packet["changes"].size(), 2u);

  const json imported = b->data("import_sync_packet_data", {{"packet", packet}});
  EXPECT_EQ(imported["conflicts"], 0);
  EXPECT_EQ(imported["importedChanges"], packet["changes"].size());
  EXPECT_EQ(b->data("get_page", {{"id", page}})["title"], "Shared");
  // Taking the same packet twice changes nothing.
  const json again = b->data("import_sync_packet_data", {{"packet", packet}});
  EXPECT_EQ(again["importedChanges"], 0);
  EXPECT_EQ(again["skippedChanges"], packet["changes"].size());

  a->data("acknowledge_sync_peer_watermark", {{"peerDeviceId", b_device}, {"watermark", packet["watermark"]}});
  EXPECT_TRUE(a->data("export_sync_packet_data", {{"targetDeviceId", b_device}})["changes"].empty());
  const json compacted = a->data("compact_sync_log", json::object());
  EXPECT_EQ(compacted["deletedChanges"].get<int>() + compacted["retainedChanges"].get<int>(),
            static_cast<int>(packet["changes"].size()));

  // An edit on b of a row that a changed after b's base comes back as a
  // conflict (the base is set early so the clocks of one second cannot
  // blur it).
  b->data("update_page", {{"id", page}, {"title", "B's title"}});
  a->data("update_page", {{"id", page}, {"title", "A's title"}});
  const std::string a_device = a->data("get_sync_status", json::object())["deviceId"];
  json back = b->data("export_sync_packet_data", {{"targetDeviceId", a_device}});
  int edits = 0;
  for (json& c : back["changes"]) {
    if (c["entityType"] != "pages" || c["entityId"] != page) continue;
    c["baseUpdatedAt"] = "2000-01-01T00:00:00+00:00";
    ++edits;
  }
  ASSERT_EQ(edits, 1);
  EXPECT_EQ(a->data("import_sync_packet_data", {{"packet", back}})["conflicts"], 1);
  const json conflicts = a->data("list_sync_conflicts", {{"status", "open"}});
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(a->data("get_sync_status", json::object())["conflictCount"], 1);
  EXPECT_EQ(a->error("resolve_sync_conflict", {{"conflictId", "nope"}, {"resolution", "keep_remote"}}),
            "Open conflict with remote change was not found");
  a->data("resolve_sync_conflict", {{"conflictId", conflicts[0]["id"]}, {"resolution", "keep_remote"}});
  EXPECT_EQ(a->data("get_page", {{"id", page}})["title"], "B's title");
  EXPECT_EQ(a->error("resolve_sync_conflict", {{"conflictId", conflicts[0]["id"]}, {"resolution", "keep_remote"}}),
            "Open conflict with remote change was not found");
  EXPECT_TRUE(a->data("list_sync_conflicts", {{"status", "open"}}).empty());
}

TEST(SyncE2eTest, BadRequestsChangeNothing) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  const std::string page = s->data("create_page", {{"title", "Kept"}})["id"];
  const json before = s->data("get_sync_status", json::object());
  const std::string inside = (s->data_dir() / "packet.json").string();
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string want;
  } cases[] = {
      {"packet not an object", "import_sync_packet_data", {{"packet", 5}},
       "invalid type: integer `5`, expected struct SyncPacket"},
      {"packet missing", "import_sync_packet_data", json::object(), "Missing argument: packet"},
      {"export into the data folder", "export_sync_packet", {{"outputPath", inside}},
       "Sync packet path is not allowed"},
      {"import from the database file", "import_sync_packet",
       {{"sourcePath", (s->data_dir() / "tavrin.db").string()}}, "Sync packet path is not allowed"},
      {"watermark not an object", "acknowledge_sync_peer_watermark", {{"peerDeviceId", "p"}, {"watermark", "x"}},
       "invalid type: string \"x\", expected struct SyncWatermark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->error(c.command, c.args), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_EQ(s->data("get_sync_status", json::object())["pendingChanges"], before["pendingChanges"]);
  EXPECT_EQ(s->data("get_page", {{"id", page}})["title"], "Kept");

  const json offer = s->data("start_mobile_pairing", json::object());
  EXPECT_EQ(offer["token"].get<std::string>().size(), 32u);
}

}  // namespace
}  // namespace tavrin::testing
