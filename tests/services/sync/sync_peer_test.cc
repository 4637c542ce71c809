// The peer command client's reply rules and the sync run against fake
// peers on 127.0.0.1 that break the rules a real peer keeps.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "db/sync/asset_transfer.h"
#include "db/sync/sync_fixture.h"
#include "services/sync/peer_client.h"
#include "services/sync/peer_sync.h"
#include "support/fake_upstream.h"

namespace tavrin::sync {
namespace {

using ::tavrin::testing::FakeUpstream;
using db::sync::testing::exec;
using db::sync::testing::one;
using db::sync::testing::TestDb;
using db::sync::SyncAssetPayload;
using db::sync::SyncStatus;
using db::sync::export_asset_by_hash;
using db::sync::import_asset_by_hash;
using db::sync::list_missing_asset_hashes;

// One row of the EnvelopeRules table. A single text column serves both outcomes: the test compares
// it with the decoded device id when ok is true and with the error message when it is false.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  std::string text;  // the error, or the status's deviceId
};

TEST(PeerReply, EnvelopeRules) {
  const std::string status_json =
      R"({"status":"idle","deviceId":"d1","deviceName":"n","pendingChanges":0,"totalChanges":0,"localChanges":0,)"
      R"("importedChanges":0,"compactableChanges":0,"peerCursorCount":0,"conflictCount":0,"bootstrapState":"completed"})";
  // Long enough to overrun the excerpt quoted in the error. The expected text keeps "<html>" plus
  // 494 of these characters, so the quoted start of the body is 500 characters.
  const std::string html(700, 'x');
  // A non-null data wins even beside an error. For a 400, an error string is used as it is, even
  // when empty, while an object or a missing error falls back to the generic HTTP message. An
  // array is read by position, data first and error second. Columns count from 1: in the
  // repeated-data row the second key closes at character 19.
  const std::vector<ReplyCase> cases = {
      {"data", 200, "{\"data\":" + status_json + "}", true, "d1"},
      {"data and error", 200, "{\"data\":" + status_json + ",\"error\":\"no\"}", true, "d1"},
      {"error text", 400, R"({"error":"Unauthorized"})", false, "Unauthorized"},
      {"empty error text", 400, R"({"error":""})", false, ""},
      {"error object", 400, R"({"error":{"a":1}})", false, "Peer command get_sync_status failed with HTTP 400 Bad Request"},
      {"no error", 400, R"({})", false, "Peer command get_sync_status failed with HTTP 400 Bad Request"},
      {"positional", 400, R"([null,"refused"])", false, "refused"},
      {"no data", 200, R"({"error":"x"})", false, "Peer command get_sync_status returned no data"},
      {"null data", 200, R"({"data":null})", false, "Peer command get_sync_status returned no data"},
      {"empty", 200, "  ", false,
       "Peer command get_sync_status returned an empty HTTP 200 OK response body: EOF while parsing a value at line 1 "
       "column 2"},
      {"html", 500, "<html>" + html, false,
       "Peer command get_sync_status returned a non-JSON or truncated HTTP 500 Internal Server Error response body: "
       "expected value at line 1 column 1. Body starts with: <html>" +
           html.substr(0, 494)},
      {"repeated data", 200, "{\"data\":null,\"data\":null}", false,
       "Peer command get_sync_status returned a non-JSON or truncated HTTP 200 OK response body: duplicate field "
       "`data` at line 1 column 19. Body starts with: {\"data\":null,\"data\":null}"},
  };
  for (const ReplyCase& c : cases) {
    auto r = decode_peer_reply<SyncStatus>("get_sync_status", c.status, c.body);
    // This must be an ASSERT, since the next line reads the value or the error according to c.ok
    // and would otherwise touch a value that a failed result does not hold.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? r->device_id : r.status().message(), c.text) << c.name;
  }
  // The any-value reply accepts a missing `data`; lists refuse non-strings.
  auto ack = decode_peer_reply<json>("acknowledge_sync_peer_watermark", 200, "{}");
  // For the json type an absent data becomes a null value, whereas SyncStatus above reports
  // "returned no data" for the same kind of body.
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(ack->is_null());
  // An empty list is a valid answer, unlike a missing one, and a single element of the wrong type
  // spoils the whole list.
  EXPECT_TRUE(decode_peer_reply<std::vector<std::string>>("list_missing_asset_hashes", 200, R"({"data":[]})").ok());
  EXPECT_FALSE(decode_peer_reply<std::vector<std::string>>("list_missing_asset_hashes", 200, R"({"data":[1]})").ok());
  EXPECT_FALSE(decode_peer_reply<SyncStatus>("get_sync_status", 200, "[null]").ok());
}

TEST(PeerClient, UrlAndToken) {
  // All the trailing slashes of the base go, but its path prefix stays in front of /api/commands.
  EXPECT_EQ(peer_command_url("http://h:1/prefix///", "get_sync_status"), "http://h:1/prefix/api/commands/get_sync_status");
  FakeUpstream peer;
  // The queue hands out one reply per request in order, so there is one for each of the two calls
  // below; a request beyond them would get the fake's 404.
  peer.enqueue(FakeUpstream::Reply::json_body(200, {{"data", true}}));
  peer.enqueue(FakeUpstream::Reply::json_body(200, {{"data", true}}));
  // The base ends in two slashes and the token has blanks around it. The request must still arrive
  // with a single leading slash and "Bearer tok".
  ASSERT_TRUE(call_peer_command<bool>({peer.url("//"), "  tok \n", {}}, "cleanup_sync_bootstrap", json::object()).ok());
  // A token of blanks alone counts as no token, so the header is left out altogether rather than
  // sent with an empty value.
  ASSERT_TRUE(call_peer_command<bool>({peer.url(), "   ", {}}, "cleanup_sync_bootstrap", json::object()).ok());
  auto reqs = peer.requests();
  // Guards the indexing below: with fewer requests recorded, reqs[1] would read past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/commands/cleanup_sync_bootstrap");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_FALSE(reqs[1].has_header("authorization"));
}

// A byte-order mark before the reply is no part of it, whatever the
// status; only one at the very start is dropped.
TEST(PeerClient, ReplyBodyMayStartWithAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  // Each row's body is what goes over the wire, mark included. Error positions count from after
  // the dropped mark: the blank row has one space left and so reports column 1, not 4. With two
  // marks the second stays, fails the parse at column 1 and shows up in the quoted body.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // "" : succeeds with true
  } cases[] = {
      {"data", 200, bom + R"({"data":true})", ""},
      {"refusal", 400, bom + R"({"error":"refused"})", "refused"},
      {"blank", 200, bom + " ",
       "Peer command cleanup_sync_bootstrap returned an empty HTTP 200 OK response body: EOF while parsing a value at "
       "line 1 column 1"},
      {"page", 502, bom + "<html>",
       "Peer command cleanup_sync_bootstrap returned a non-JSON or truncated HTTP 502 Bad Gateway response body: "
       "expected value at line 1 column 1. Body starts with: <html>"},
      {"two marks", 200, bom + bom + R"({"data":true})",
       "Peer command cleanup_sync_bootstrap returned a non-JSON or truncated HTTP 200 OK response body: expected "
       "value at line 1 column 1. Body starts with: " + bom + R"({"data":true})"},
  };
  FakeUpstream peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued just before the one call that takes it, so rows cannot get each other's
    // replies. The content type says JSON even for the HTML page, so the expected error has to
    // come from the body.
    peer.enqueue(FakeUpstream::Reply::text(c.status, c.body, "application/json; charset=utf-8"));
    auto r = call_peer_command<bool>({peer.url(), "", {}}, "cleanup_sync_bootstrap", json::object());
    if (c.want.empty()) {
      ASSERT_OK(r);
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
}

// The changes of a pushed piece, read by the server's own reader: a piece
// holds megabytes, which the test code's unoptimised parser takes seconds
// over.
size_t pushed_changes(const std::string& body) {
  auto parsed = jsonr::parse_json_text(body, 128);
  if (!parsed.ok()) {
    // ADD_FAILURE records the failure without returning, which lets a function with a result use
    // it; the ASSERT macros only work where the function returns void. The 0 then also makes the
    // change counts disagree.
    ADD_FAILURE() << parsed.status().message();
    return 0;
  }
  return (*parsed)["packet"]["changes"].size();
}

// A peer that answers the run's commands from a table; the rest get 404.
class SyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(db_.db(), "UPDATE sync_bootstrap_state SET state='completed'");
    local_device_ = db::sync::testing::device_id(db_.db());
  }
  // The device id is the one field that varies: passing local_device_ makes the peer look like a
  // copy of this database.
  json peer_status(const std::string& device) const {
    return {{"status", "idle"},         {"deviceId", device},      {"deviceName", "peer"},
            {"pendingChanges", 0},      {"totalChanges", 0},       {"localChanges", 0},
            {"importedChanges", 0},     {"compactableChanges", 0}, {"peerCursorCount", 0},
            {"conflictCount", 0},       {"bootstrapState", "completed"}};
  }
  // This packet names peer-dev as its device whatever id honest_peer was given, so a run meant to
  // get as far as the export should use honest_peer("peer-dev") to keep the two answers
  // consistent.
  json empty_packet() const {
    return {{"version", 1},      {"packetId", "p"},          {"device", {{"deviceId", "peer-dev"}, {"deviceName", "peer"}, {"platform", "linux"}, {"createdAt", "x"}, {"lastSeenAt", "x"}}},
            {"exportedAt", "x"}, {"changes", json::array()}, {"assetHashes", json::array()}};
  }
  // A well-behaved peer with device `device`.
  FakeUpstream::Handler honest_peer(const std::string& device) {
    // The handler runs on the fake's connection threads and uses the fixture through this. Each
    // test keeps its FakeUpstream as a local, whose destructor joins those threads before the
    // fixture goes away.
    return [this, device](const FakeUpstream::Request& r) {
      // Only the last path segment selects the answer: "/api/commands/get_sync_status" gives
      // "get_sync_status".
      const std::string name = r.target.substr(r.target.rfind('/') + 1);
      json data;
      if (name == "get_sync_status") data = peer_status(device);
      else if (name == "import_sync_packet_data") {
        // The count comes from the body actually received, so the totals in the run's result can
        // be checked against what crossed the wire. The source device is the local one because the
        // pushed packet comes from this database.
        data = {{"importedChanges", pushed_changes(r.body)}, {"skippedChanges", 0}, {"conflicts", 0},
                {"sourceDeviceId", local_device_}, {"sourceWatermark", nullptr}};
      } else if (name == "list_missing_asset_hashes") data = json::array();
      else if (name == "export_sync_packet_data") data = empty_packet();
      else if (name == "acknowledge_sync_peer_watermark") data = nullptr;
      else return FakeUpstream::Reply::json_body(404, {{"error", "no"}});
      return FakeUpstream::Reply::json_body(200, {{"data", data}});
    };
  }
  TestDb db_;
  std::string local_device_;
};

TEST_F(SyncRunTest, RefusedPeers) {
  FakeUpstream other;
  FakeUpstream peer;
  auto run = [&](const std::string& url) { return sync_with_http_peer(db_.handle(), url, "t"); };
  // Not http(s): nothing is sent.
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "127.0.0.1:1"}) {
    auto r = run(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "Peer base URL must start with http:// or https://");
  }
  // A copied database file: same device id. Neither it nor a peer that
  // cannot be reached leaves anything here (this device's sighting, say).
  const std::string devices = "SELECT group_concat(device_id || ' ' || last_seen_at) FROM sync_devices";
  // The snapshot includes last_seen_at, so a refreshed timestamp shows up as well as an added row.
  // It is compared only after both the same-device and the unreachable run.
  const std::string seen = one(db_.db(), devices);
  peer.set_handler(honest_peer(local_device_));
  auto same = run(peer.url());
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.status().message(),
            "Peer has this database's device id (a copied database file); bootstrap a new database instead");
  EXPECT_FALSE(run("http://127.0.0.1:9").ok());
  EXPECT_EQ(one(db_.db(), devices), seen);
  // A redirect to another origin is not followed: the token stays home.
  peer.set_handler([&](const FakeUpstream::Request&) {
    // A 307 asks the client to repeat the same method and body at the new address. The two fakes
    // differ only in port, which is enough to make them different origins.
    return FakeUpstream::Reply::redirect(307, other.url("/api/commands/get_sync_status"));
  });
  EXPECT_FALSE(run(peer.url()).ok());
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(SyncRunTest, LargePushGoesInPiecesEachAcknowledged) {
  // Page titles carry the bulk: block text would also go through the
  // full-text index, which has nothing to do with the push. One
  // transaction; each row is still a logged change of its own.
  exec(db_.db(), "BEGIN");
  // 64 KiB times 640 rows is 41,943,040 bytes, exactly 40 MiB before any JSON around it.
  const std::string text(64 * 1024, 'w');
  for (int i = 0; i < 640; ++i) {  // about 40 MiB of page titles
    exec(db_.db(), "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p" + std::to_string(i) + "', '" +
                       text + "', 'a', 'a')");
  }
  exec(db_.db(), "COMMIT");
  FakeUpstream peer;
  peer.set_handler(honest_peer("peer-dev"));
  auto r = sync_with_http_peer(db_.handle(), peer.url(), "");
  ASSERT_TRUE(r.ok()) << r.status().message();
  size_t pieces = 0;
  size_t changes = 0;
  for (const auto& req : peer.requests()) {
    // The fake records all commands of the run; only the pushes count as pieces.
    if (req.target != "/api/commands/import_sync_packet_data") continue;
    ++pieces;
    // The whole request body is measured, so the bound allows 1024 bytes beyond the piece limit.
    EXPECT_LT(req.body.size(), kMaxPushPieceBytes + 1024);
    changes += pushed_changes(req.body);
  }
  EXPECT_GE(pieces, 5u);
  // The sum over the pieces must match exactly: a lower one means a change was lost between
  // pieces, a higher one that a change was sent twice.
  EXPECT_EQ(changes, r->local_exported_changes);
  // The peer answers each push with that piece's own count, so this holds only if the run adds up
  // the replies instead of keeping the last.
  EXPECT_EQ(r->remote_imported.imported_changes, r->local_exported_changes);
  // Every piece was acknowledged: a second run has nothing to push.
  auto again = sync_with_http_peer(db_.handle(), peer.url(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->local_exported_changes, 0u);
}

TEST_F(SyncRunTest, AttachmentPathsStayInAssets) {
  const std::string bytes = "file bytes";
  const std::string hash = sha256_hex(bytes);
  std::filesystem::create_directories(db_.handle().data_dir() / "outside");
  std::filesystem::create_directories(db_.handle().data_dir() / "assets");
  // The link lets "assets/link/x.bin" look like a path under assets, with no dot-dot in it, while
  // it really leads to outside. Checking the text of the path alone would let it through.
  std::filesystem::create_directory_symlink(db_.handle().data_dir() / "outside", db_.handle().data_dir() / "assets/link");
  // Hash and bytes agree here, so in the loop the path is the only reason to refuse.
  const SyncAssetPayload payload{hash, base64_encode(bytes)};
  for (std::string path : {"assets/../outside/x.bin", "../x.bin", "/tmp/x.bin", "outside/x.bin", "assets/link/x.bin"}) {
    // The row is inserted afresh with the same id for each path, so the previous one has to go
    // first. The last row stays and is reused below.
    exec(db_.db(), "DELETE FROM assets");
    exec(db_.db(), "INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, "
                   "created_at, updated_at, import_source) VALUES ('a', 'x', 'x', '" + path + "', 'b', 1, '" + hash +
                   "', 'a', 'a', 'paste')");
    auto r = import_asset_by_hash(db_.handle(), payload);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.status().message(), "Unsafe attachment path in bootstrap archive") << path;
  }
  // Shows that the refusal came before any write, for the paths that lead into outside; the other
  // two are judged by the message alone.
  EXPECT_TRUE(std::filesystem::is_empty(db_.handle().data_dir() / "outside"));
  // A good path is written whole, once; a wrong hash writes nothing.
  exec(db_.db(), "UPDATE assets SET relative_path='assets/2025/x.bin'");
  auto wrong = import_asset_by_hash(db_.handle(), {hash, base64_encode("other")});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(), "Asset hash mismatch: expected " + hash + ", got " + sha256_hex("other"));
  auto written = import_asset_by_hash(db_.handle(), payload);
  ASSERT_TRUE(written.ok()) << written.status().message();
  // True means the file was newly written; the same import again gives false because it is already
  // there.
  EXPECT_TRUE(*written);
  EXPECT_FALSE(*import_asset_by_hash(db_.handle(), payload));
  // Blanks around the requested hash are ignored, and the bytes come back as they were imported.
  auto exported = export_asset_by_hash(db_.handle(), " " + hash + "\n");
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->bytes_base64, base64_encode(bytes));
  // The first hash now has its file. The empty and the malformed entry are not reported as missing
  // either.
  auto missing = list_missing_asset_hashes(db_.handle(), {hash, "", "nope"});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace tavrin::sync
