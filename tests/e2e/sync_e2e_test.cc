// End-to-end: two real servers exchange a packet through the sync commands
// (export for the other device, import, acknowledgement, compaction,
// status), a conflict is resolved over HTTP, and bad requests get their
// texts without changing anything.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_db.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Drives real servers by command name with JSON arguments, reading a result where a command should
// work and an error text or status where it should be refused. Each test starts servers of its
// own, so nothing carries over from one test to the next. Packets pass between servers as JSON
// values inside the test, which lets one test alter a packet and another build one by hand. The
// refusal tests record state before the bad requests and compare it afterwards.
TEST(SyncE2eTest, PacketRoundTripBetweenTwoServers) {
  auto a = TestServer::start_checked(), b = TestServer::start_checked();
  ASSERT_TRUE(a && b);
  // The export and the acknowledgement below both name b by this id, so it has to come from b
  // itself.
  const std::string b_device = b->data("get_sync_status", json::object())["deviceId"];

  const std::string page = a->data("create_page", {{"title", "Shared"}})["id"];
  a->data("create_block", {{"pageId", page}, {"content", "from a"}});
  const json packet = a->data("export_sync_packet_data", {{"targetDeviceId", b_device}});
  ASSERT_TRUE(packet["changes"].is_array());
  // One change for the page and one for the block are the least expected. The exact number stays
  // open, so later checks compare with the packet's own size.
  EXPECT_GE(packet["changes"].size(), 2u);

  const json imported = b->data("import_sync_packet_data", {{"packet", packet}});
  EXPECT_EQ(imported["conflicts"], 0);
  EXPECT_EQ(imported["importedChanges"], packet["changes"].size());
  EXPECT_EQ(b->data("get_page", {{"id", page}})["title"], "Shared");
  // Taking the same packet twice changes nothing.
  const json again = b->data("import_sync_packet_data", {{"packet", packet}});
  EXPECT_EQ(again["importedChanges"], 0);
  // With n changes in the packet, the first import reports n imported and the repeat reports 0
  // imported and n skipped.
  EXPECT_EQ(again["skippedChanges"], packet["changes"].size());

  // The import ran on b alone, so a has to be told what b took. Passing back the packet's own
  // watermark makes the next export for b empty.
  a->data("acknowledge_sync_peer_watermark", {{"peerDeviceId", b_device}, {"watermark", packet["watermark"]}});
  EXPECT_TRUE(a->data("export_sync_packet_data", {{"targetDeviceId", b_device}})["changes"].empty());
  // How many changes are deleted or retained is left open. Their sum must equal the packet's size,
  // since a has made no edit since that export.
  const json compacted = a->data("compact_sync_log", json::object());
  EXPECT_EQ(compacted["deletedChanges"].get<int>() + compacted["retainedChanges"].get<int>(),
            static_cast<int>(packet["changes"].size()));

  // A later edit on b of a row that a changed after b's base comes back as
  // a conflict (the base is set early so the clocks of one second cannot
  // blur it).
  a->data("update_page", {{"id", page}, {"title", "A's title"}});
  // Starts b's edit at least 2 ms after a's has returned, so b's is the later of the two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  b->data("update_page", {{"id", page}, {"title", "B's title"}});
  const std::string a_device = a->data("get_sync_status", json::object())["deviceId"];
  json back = b->data("export_sync_packet_data", {{"targetDeviceId", a_device}});
  int edits = 0;
  // Iterates by reference because the new base must land in the packet that a imports below.
  for (json& c : back["changes"]) {
    if (c["entityType"] != "pages" || c["entityId"] != page) continue;
    // A base in the year 2000 is older than a's title edit, so a finds its own row changed since
    // the base.
    c["baseUpdatedAt"] = "2000-01-01T00:00:00+00:00";
    ++edits;
  }
  // One change for the page means b sends its own title edit and not the creation it got from a.
  // With none, no base would have been rewritten and the conflict check below would mean nothing.
  ASSERT_EQ(edits, 1);
  EXPECT_EQ(a->data("import_sync_packet_data", {{"packet", back}})["conflicts"], 1);
  const json conflicts = a->data("list_sync_conflicts", {{"status", "open"}});
  // Stops here on a wrong count, because conflicts[0] is read below and indexing a const JSON
  // array past its end is undefined.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(a->data("get_sync_status", json::object())["conflictCount"], 1);
  // Asked while the real conflict is still open, so the refusal is due to the unknown id.
  EXPECT_EQ(a->error("resolve_sync_conflict", {{"conflictId", "nope"}, {"resolution", "keep_remote"}}),
            "Open conflict with remote change was not found");
  a->data("resolve_sync_conflict", {{"conflictId", conflicts[0]["id"]}, {"resolution", "keep_remote"}});
  EXPECT_EQ(a->data("get_page", {{"id", page}})["title"], "B's title");
  // A conflict can be resolved once: the id that just worked is no longer open and gets the same
  // text as an unknown one.
  EXPECT_EQ(a->error("resolve_sync_conflict", {{"conflictId", conflicts[0]["id"]}, {"resolution", "keep_remote"}}),
            "Open conflict with remote change was not found");
  EXPECT_TRUE(a->data("list_sync_conflicts", {{"status", "open"}}).empty());
}

TEST(SyncE2eTest, BadRequestsChangeNothing) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  const std::string page = s->data("create_page", {{"title", "Kept"}})["id"];
  const json before = s->data("get_sync_status", json::object());
  // Kept in a variable because the path is used twice: as a refused export target and in the check
  // that no file appeared there.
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
  // The refusal has to come before the output file is created, not after.
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_EQ(s->data("get_sync_status", json::object())["pendingChanges"], before["pendingChanges"]);
  EXPECT_EQ(s->data("get_page", {{"id", page}})["title"], "Kept");

  const json offer = s->data("start_mobile_pairing", json::object());
  // The token must be a string of exactly 32 characters; get throws if it has another type.
  EXPECT_EQ(offer["token"].get<std::string>().size(), 32u);
}

// Refused exports and runs keep nothing: every table reads the same after
// each refusal as before it (this device's sighting and the export time
// included).
TEST(SyncE2eTest, RefusedExportsAndRunsWriteNothing) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  s->data("create_page", {{"title", "Kept"}});
  // Runs before the snapshot, so whatever a status call stores is already part of it and cannot
  // show up as a difference.
  s->data("get_sync_status", json::object());
  TempDir folder;
  const auto before = s->database_rows();
  // The length 12 keeps the zero byte inside the second path: 6 letters, the zero and 5 more
  // characters. Without it the string would end at "packet". The last path is an existing folder
  // rather than a file.
  for (const std::string& path : {std::string(), std::string("packet\0.json", 12), std::string("/proc/self/packet.json"),
                                  std::string("/etc/hostname/packet.json"), folder.path().string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(s->command("export_sync_packet", {{"outputPath", path}}).status, 400);
  }
  EXPECT_EQ(s->command("sync_with_http_peer", {{"peerBaseUrl", "http://127.0.0.1:9"}, {"token", "t"}}).status, 400);
  // One comparison covers all six requests, five exports and one run. A difference shows that one
  // of them wrote something, but not which.
  EXPECT_EQ(database_changes(before, s->database_rows()), "");
}

// A peer's asset row marked local names a file of the peer's machine: its
// path serves nothing here, whatever file lies there.
TEST(SyncE2eTest, APeersLocalAssetPathServesNoFile) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  TempDir outside;
  // The file really exists and holds 13 bytes, the size the row claims, so the "missing" answers
  // below cannot come from an absent file.
  write_file(outside.path() / "secret.txt", "not for peers");
  const json device = {{"deviceId", "peer-dev"},
                       {"deviceName", "peer"},
                       {"platform", "linux"},
                       {"createdAt", "2026-01-01T00:00:00Z"},
                       {"lastSeenAt", "2026-01-01T00:00:00Z"}};
  // The payload uses column names with underscores, while the packet around it uses camel case.
  // Its relative_path is in fact absolute, and joining an absolute path to a folder with
  // std::filesystem gives the absolute path back.
  const json row = {{"id", "asset_peer"},
                    {"space_id", "default"},
                    {"original_name", "secret.txt"},
                    {"stored_name", "secret.txt"},
                    {"relative_path", (outside.path() / "secret.txt").string()},
                    {"mime_type", "text/plain"},
                    {"size_bytes", 13},
                    {"sha256", nullptr},
                    {"width", nullptr},
                    {"height", nullptr},
                    {"duration_ms", nullptr},
                    {"created_at", "2026-01-01T00:00:00Z"},
                    {"updated_at", "2026-01-01T00:00:00Z"},
                    {"last_opened_at", nullptr},
                    {"import_source", "local"},
                    {"source_url", nullptr},
                    {"metadata_json", "{}"}};
  const json packet = {{"version", 1},
                       {"packetId", "pk"},
                       {"device", device},
                       {"exportedAt", "2026-01-01T00:00:00Z"},
                       {"since", nullptr},
                       {"targetDeviceId", nullptr},
                       {"watermark", nullptr},
                       {"changes",
                        {{{"changeId", "c1"},
                          {"deviceId", "peer-dev"},
                          {"entityType", "assets"},
                          {"entityId", "asset_peer"},
                          {"op", "insert"},
                          {"payload", row},
                          {"baseUpdatedAt", nullptr},
                          {"createdAt", "2026-01-01T00:00:00Z"}}}},
                       {"assetHashes", json::array()}};
  // The row itself is accepted. What must fail is reading the file it names.
  EXPECT_EQ(s->data("import_sync_packet_data", {{"packet", packet}})["importedChanges"], 1);
  EXPECT_EQ(s->error("get_asset_file_bytes", {{"assetId", "asset_peer"}}), "Asset file is missing");
  EXPECT_EQ(s->data("get_asset", {{"assetId", "asset_peer"}})["missing"], true);
}

// A deleted API key is nowhere in the database afterwards: the change log
// holds settings with their keys emptied, compacted or not.
TEST(SyncE2eTest, DeletedKeysLeaveNoTraceInTheChangeLog) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  // One distinctive value goes into both the profile and the config setting, so a single search
  // finds a leftover of either.
  const std::string key = "sk-deleted-and-gone-8080";
  s->data("upsert_api_profile", {{"profile",
                                  {{"id", "p1"},
                                   {"name", "Gone"},
                                   {"baseUrl", "http://127.0.0.1:9/v1"},
                                   {"apiKey", key},
                                   {"model", "m"},
                                   {"createdAt", "2026-01-01T00:00:00+00:00"}}}});
  s->data("set_app_config", {{"key", "api_key"}, {"value", key}});
  s->data("delete_api_profile", {{"id", "p1"}});
  // The profile is deleted, but the config key is overwritten with an empty text, so two ways of
  // removing a key are covered.
  s->data("set_app_config", {{"key", "api_key"}, {"value", ""}});
  s->data("compact_sync_log", json::object());
  // Searches the rows of all tables returned, not just the change log, and names the table and row
  // on a hit.
  for (const auto& [table, rows] : s->database_rows()) {
    for (const std::string& r : rows) EXPECT_EQ(r.find(key), std::string::npos) << table << ": " << r;
  }
}

}  // namespace
}  // namespace tavrin::testing
