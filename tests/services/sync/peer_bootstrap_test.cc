// Bootstrap from fake peers on 127.0.0.1: a fresh database takes the
// peer's archive, peers that break the rules change nothing here, and a
// snapshot applied once is never applied again.
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sync/archive_fixture.h"
#include "services/sync/peer_sync.h"
#include "support/fake_upstream.h"

namespace tavrin::sync {
namespace {

namespace fs = std::filesystem;
using db::sync::export_sync_packet_data;
using db::sync::get_sync_status;
using db::sync::SyncBootstrapInfo;
using db::sync::SyncRunResult;
using db::sync::testing::add_page;
using db::sync::testing::ArchiveTest;
using db::sync::testing::names_in;
using db::sync::testing::one;
using ::tavrin::testing::FakeUpstream;
using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

// A peer with the cloud database's archive, whose answers a case can bend.
class PeerBootstrapTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    info_ = prepare();
    archive_ = read_file(archive_of(info_));
    peer_.set_handler([this](const FakeUpstream::Request& r) { return answer(r); });
  }
  FakeUpstream::Reply answer(const FakeUpstream::Request& r) {
    const std::string name = r.target.substr(r.target.rfind('/') + 1);
    auto ok = [](const json& data) { return FakeUpstream::Reply::json_body(200, {{"data", data}}); };
    if (r.method == "GET") {
      if (download_status_ != 200) return FakeUpstream::Reply::json_body(download_status_, {{"error", "gone"}});
      FakeUpstream::Reply archive = FakeUpstream::Reply::text(200, archive_, "application/zip");
      archive.framing = download_framing_;
      return archive;
    }
    if (name == "get_sync_status") {
      auto st = get_sync_status(cloud_.db());
      return ok(json(*st));
    }
    if (name == "prepare_sync_bootstrap") return ok(json(info_));
    if (name == "acknowledge_sync_peer_watermark") {
      if (refuse_ack_) return FakeUpstream::Reply::json_body(400, {{"error", "ack refused"}});
      return ok(nullptr);
    }
    if (name == "cleanup_sync_bootstrap") return FakeUpstream::Reply::json_body(400, {{"error", "ignored"}});
    if (name == "import_sync_packet_data") {
      return ok({{"importedChanges", 0}, {"skippedChanges", 0}, {"conflicts", 0}, {"sourceDeviceId", "x"}});
    }
    if (name == "list_missing_asset_hashes") return ok(json::array());
    if (name == "export_sync_packet_data") {
      auto p = export_sync_packet_data(cloud_.db(), std::nullopt, db::sync::testing::device_id(fresh_.db()));
      return ok(json(*p));
    }
    return FakeUpstream::Reply::json_body(404, {{"error", "no"}});
  }
  Result<SyncRunResult> run(const std::string& token = "") {
    return sync_with_http_peer(fresh_.handle(), peer_.url("//"), token);
  }
  std::string state() {
    return one(fresh_.db(), "SELECT state || ' ' || IFNULL(last_error, '-') FROM sync_bootstrap_state");
  }
  size_t cleanup_requests() const {
    size_t n = 0;
    for (const auto& req : peer_.requests()) {
      n += req.target.ends_with("/cleanup_sync_bootstrap") && req.body_json()["snapshotId"] == info_.snapshot_id;
    }
    return n;
  }
  SyncBootstrapInfo info_;
  std::string archive_;
  int download_status_ = 200;
  FakeUpstream::Reply::Framing download_framing_ = FakeUpstream::Reply::Framing::kLength;
  bool refuse_ack_ = false;
  FakeUpstream peer_;
};

TEST_F(PeerBootstrapTest, BootstrapsAFreshDatabase) {
  // What bootstraps that a kill cut off left; a file there is not theirs.
  const fs::path staging = fresh_.dir() / "sync-bootstrap-staging";
  write_file(staging / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "bootstrap.zip", "part");
  write_file(staging / "stray.txt", "mine");
  auto r = run(" tok ");
  ASSERT_OK(r);
  EXPECT_TRUE(r->bootstrap_performed);
  EXPECT_EQ(r->bootstrap_snapshot_id, info_.snapshot_id);
  EXPECT_EQ(state(), "completed -");
  EXPECT_EQ(read_file(fresh_.dir() / "assets/2025/copy.bin"), bytes_);
  EXPECT_EQ(names_in(staging), std::set<std::string>{"stray.txt"});
  bool downloaded = false;
  for (const auto& req : peer_.requests()) {
    if (req.method != "GET") continue;
    downloaded = true;
    EXPECT_EQ(req.target, "/api/sync/bootstrap/" + info_.snapshot_id);
    EXPECT_EQ(req.header("authorization"), "Bearer tok");
  }
  EXPECT_TRUE(downloaded);
}

TEST_F(PeerBootstrapTest, PeersThatBreakTheRules) {
  const std::string n = std::to_string(info_.size_bytes);
  struct Case {
    const char* name;
    std::function<void()> bend;
    std::string want;
    std::string state_after;  // "" : the error itself is the last error
  } cases[] = {
      {"another device's snapshot", [this] { info_.cloud_device_id = "other"; },
       "Cloud bootstrap identity does not match the selected sync server", "required -"},
      {"download elsewhere", [this] { info_.download_url = "/elsewhere"; },
       "Bootstrap download URL does not name the prepared snapshot", "required -"},
      {"snapshot id that climbs",
       [this] {
         info_.snapshot_id = "../x";
         info_.download_url = "/api/sync/bootstrap/../x";
       },
       "Invalid bootstrap snapshot id", "required -"},
      {"download 404", [this] { download_status_ = 404; }, "Cloud bootstrap download failed with HTTP 404 Not Found",
       ""},
      {"one byte short", [this] { archive_.pop_back(); },
       "Bootstrap size mismatch: expected " + n + ", got " + std::to_string(info_.size_bytes - 1), ""},
      {"longer than announced", [this] { archive_ += std::string(1 << 20, 'x'); },
       "Bootstrap size mismatch: expected " + n + ", got ", ""},
      {"far longer, without Content-Length",
       [this] {
         archive_ += std::string(8 << 20, 'x');
         download_framing_ = FakeUpstream::Reply::Framing::kClose;
       },
       "Bootstrap size mismatch: expected " + n + ", got ", ""},
      {"upper-case digest",
       [this] {
         for (char& c : info_.sha256) c = static_cast<char>(std::toupper(c));
       },
       "Bootstrap archive checksum mismatch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncBootstrapInfo info = info_;
    const std::string archive = archive_;
    c.bend();
    const size_t cleanups_before = cleanup_requests();
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().message().starts_with(c.want)) << r.status().message();
    if (c.want.ends_with(", got ")) {
      // The download stopped within one read (16 KiB) past the size.
      const uint64_t got = std::stoull(r.status().message().substr(c.want.size()));
      EXPECT_GT(got, info.size_bytes);
      EXPECT_LE(got, info.size_bytes + 16 * 1024);
    }
    EXPECT_EQ(state(), c.state_after.empty() ? "in_progress " + r.status().message() : c.state_after);
    EXPECT_EQ(one(fresh_.db(), "SELECT COUNT(*) FROM blocks"), "0");
    EXPECT_FALSE(fs::exists(fresh_.dir() / "assets/2025"));
    // Whatever was downloaded is gone with its staging folder.
    EXPECT_FALSE(fs::exists(fresh_.dir() / "sync-bootstrap-staging" / info.snapshot_id));
    // An archive that failed here is of no use: the peer is asked to drop
    // it (refusals before anything changed here take no archive of ours).
    EXPECT_EQ(cleanup_requests() - cleanups_before, c.state_after.empty() ? 1u : 0u);
    info_ = info;
    archive_ = archive;
    download_status_ = 200;
    download_framing_ = FakeUpstream::Reply::Framing::kLength;
  }
  // The next bootstrap of the same snapshot starts afresh and succeeds.
  ASSERT_OK(run());
  EXPECT_EQ(state(), "completed -");
}

// A run that failed after the snapshot was applied does not wipe the
// database again: the next run checks the peer, acknowledges and completes.
TEST_F(PeerBootstrapTest, AnAppliedSnapshotIsNeverAppliedTwice) {
  refuse_ack_ = true;
  auto first = run();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.status().message(), "ack refused");
  EXPECT_EQ(state(), "in_progress -");
  EXPECT_EQ(cleanup_requests(), 0u);
  add_page(fresh_.db(), "written-meanwhile");
  // As if the first run had been killed after its import, before its
  // staging folder went.
  const fs::path staging = fresh_.dir() / "sync-bootstrap-staging";
  write_file(staging / info_.snapshot_id / "bootstrap.zip", archive_);
  write_file(staging / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "bootstrap.zip", "part");
  refuse_ack_ = false;
  auto second = run();
  ASSERT_OK(second);
  EXPECT_EQ(state(), "completed -");
  // The resumed run has the peer drop the archive and keeps no staging.
  EXPECT_EQ(cleanup_requests(), 1u);
  EXPECT_EQ(names_in(staging), std::set<std::string>{});
  EXPECT_EQ(one(fresh_.db(), "SELECT COUNT(*) FROM pages WHERE id='written-meanwhile'"), "1");
  size_t prepares = 0;
  for (const auto& req : peer_.requests()) prepares += req.target.ends_with("/prepare_sync_bootstrap");
  EXPECT_EQ(prepares, 1u);
}

}  // namespace
}  // namespace tavrin::sync
