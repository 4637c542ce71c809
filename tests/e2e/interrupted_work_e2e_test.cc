// End-to-end: what a killed server leaves in its data directory. A restart
// sweeps temporary files, cut-off and expired bootstrap archives and
// staging folders (and nothing the server did not write), and a bootstrap
// archive build killed at any point never leaves a file that is served
// without being a whole archive.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "db/schema/open.h"
#include "db/sync/zip_archive.h"
#include "support/fake_upstream.h"
#include "support/test_db.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

std::unique_ptr<TestServer> start_in(const fs::path& data_dir) {
  std::string why;
  auto s = TestServer::start(TestServer::Options{.args = {"--app-data-dir", data_dir.string()}, .own_data_dir = false},
                             &why);
  EXPECT_TRUE(s) << why;
  return s;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

void plant(const fs::path& file, std::string_view bytes, seconds age) {
  write_file(file, bytes);
  set_file_age(file, age);
}

bool whole_archive(const fs::path& file) { return db::sync::ZipReader::open(file).ok(); }

TEST(InterruptedWorkE2E, ARestartSweepsWhatKilledWorkLeftAndNothingElse) {
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path archives = data / "sync-bootstrap";
  std::string ready_id, expired_id, whole;
  {
    auto s = start_in(data);
    ASSERT_TRUE(s);
    s->data("create_page", {{"title", "Kept"}});
    ready_id = s->data("prepare_sync_bootstrap", json::object())["snapshotId"];
    expired_id = s->data("prepare_sync_bootstrap", json::object())["snapshotId"];
  }  // killed
  whole = read_file(archives / (ready_id + ".zip"));
  ASSERT_TRUE(whole_archive(archives / (ready_id + ".zip")));
  set_file_age(archives / (expired_id + ".zip"), hours(25));

  // An archive an older build was writing in place when it was killed, one
  // this build was writing under its temporary name, and files not ours.
  const std::string cut_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  plant(archives / (cut_id + ".zip"), whole.substr(0, whole.size() / 2), seconds(5));
  plant(archives / ".1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e.zip.tmp", whole.substr(0, 100), seconds(5));
  plant(archives / "notes.txt", "mine", hours(48));
  // Staging folders of bootstraps this server was taking.
  plant(data / "sync-bootstrap-staging" / cut_id / "bootstrap.zip", "part", seconds(5));
  plant(data / "sync-bootstrap-staging" / "notes.txt", "mine", hours(48));
  // Temporary files of atomic replacement, of config.json and of
  // attachments, and the bootstrap import's copies; fresh ones may belong
  // to a write under way.
  const fs::path month = data / "assets" / "2026" / "01";
  plant(data / ".config.tmpAb12Cd", "{}", minutes(2));
  plant(data / ".config.tmpEf34Gh", "{}", seconds(5));
  plant(data / ".notes.tmpAb12Cd", "mine", minutes(2));
  plant(month / ".shot.png.tmpAb12Cd", "part", minutes(2));
  plant(month / ".shot.png.tmpEf34Gh", "part", seconds(5));
  plant(month / ("bootstrap-" + cut_id + ".tmp"), "part", minutes(2));
  plant(month / "shot.png", "mine", hours(48));
  plant(month / "notes.tmp", "mine", hours(48));

  auto s = start_in(data);
  ASSERT_TRUE(s);
  const HttpReply ready = s->get("/api/sync/bootstrap/" + ready_id);
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(ready.body == whole);
  EXPECT_EQ(s->get("/api/sync/bootstrap/" + expired_id).status, 404);
  EXPECT_EQ(s->get("/api/sync/bootstrap/" + cut_id).status, 404);
  EXPECT_EQ(names_in(archives), (std::set<std::string>{ready_id + ".zip", "notes.txt"}));
  EXPECT_EQ(names_in(data / "sync-bootstrap-staging"), std::set<std::string>{"notes.txt"});
  EXPECT_FALSE(fs::exists(data / ".config.tmpAb12Cd"));
  EXPECT_TRUE(fs::exists(data / ".config.tmpEf34Gh"));
  EXPECT_TRUE(fs::exists(data / ".notes.tmpAb12Cd"));
  EXPECT_EQ(names_in(month), (std::set<std::string>{".shot.png.tmpEf34Gh", "shot.png", "notes.tmp"}));
}

// An archive file large enough that its build takes a while: one attachment
// of random bytes (deflate cannot shrink it), put in place with its row
// while no server runs.
void add_large_attachment(const fs::path& data, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  const std::string rel = "assets/2026/01/large.bin";
  write_file(data / rel, bytes);
  auto handle = db::schema::open_database(data, data / "tavrin.db");
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  ASSERT_TRUE((*handle)
                  ->connection()
                  .exec("INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, "
                        "sha256, created_at, updated_at, import_source) VALUES ('large', 'large.bin', 'large.bin', '" +
                        rel + "', 'application/octet-stream', " + std::to_string(size) + ", '" + sha256_hex(bytes) +
                        "', 'a', 'a', 'paste')")
                  .ok());
}

// The largest regular file in `dir` not named in `before`, 0 when there is
// none.
uintmax_t largest_new_file(const fs::path& dir, const std::set<std::string>& before) {
  uintmax_t out = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (before.contains(e.path().filename().string())) continue;
    std::error_code size_ec;
    if (!fs::is_regular_file(e.symlink_status(size_ec))) continue;
    const uintmax_t size = fs::file_size(e.path(), size_ec);
    if (!size_ec && size > out) out = size;
  }
  return out;
}

// The server is killed while prepare_sync_bootstrap writes, once the file
// being written has reached a size drawn from a fixed seed; after the
// restart, every archive name answers with a whole archive or not at all.
TEST(InterruptedWorkE2E, AKilledArchiveBuildIsNeverServed) {
  constexpr uint32_t kSeed = 51;
  constexpr size_t kAttachment = 16u << 20;
  constexpr int kKills = 3;
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path archives = data / "sync-bootstrap";
  {
    auto s = start_in(data);  // the schema, the device and the config
    ASSERT_TRUE(s);
  }
  add_large_attachment(data, kAttachment, kSeed);
  if (HasFatalFailure()) return;
  const std::string prepare =
      "POST /api/commands/prepare_sync_bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<uintmax_t> kill_at(1, kAttachment * 3 / 4);
  for (int round = 0; round < kKills; ++round) {
    const uintmax_t threshold = kill_at(rng);
    SCOPED_TRACE("kill once the archive holds " + std::to_string(threshold) + " bytes");
    auto s = start_in(data);
    ASSERT_TRUE(s);
    const int port = s->port();
    const std::set<std::string> before = names_in(archives);  // whole archives of earlier rounds
    std::thread call([port, &prepare] { (void)send_raw(port, prepare); });
    const bool reached =
        FakeUpstream::wait_for([&] { return largest_new_file(archives, before) >= threshold; }, minutes(2));
    s.reset();  // SIGKILL
    call.join();
    ASSERT_TRUE(reached);
    const std::set<std::string> left = names_in(archives);

    s = start_in(data);
    ASSERT_TRUE(s);
    for (std::string name : left) {
      SCOPED_TRACE(name);
      if (name.starts_with(".")) name = name.substr(1, name.size() - 5);  // ".<id>.zip.tmp"
      const std::string id = name.substr(0, name.size() - 4);
      const HttpReply got = s->get("/api/sync/bootstrap/" + id);
      if (got.status == 404) continue;
      ASSERT_EQ(got.status, 200);
      EXPECT_TRUE(whole_archive(archives / name));
      EXPECT_TRUE(got.body == read_file(archives / name));
    }
    for (const std::string& name : names_in(archives)) {
      EXPECT_FALSE(name.starts_with(".")) << name;
      EXPECT_TRUE(whole_archive(archives / name)) << name;
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
