// The attachment workspace of the bootstrap tests: asset rows with their
// files in a "cloud" database, a fresh database to bootstrap, and what a
// folder holds.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "db/handle.h"
#include "db/sync/bootstrap.h"
#include "db/sync/bootstrap_archive.h"
#include "db/sync/bootstrap_import.h"
#include "support/test_db.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {

inline void add_asset(Database& db, const std::string& id, const std::string& path, const std::string& hash,
                      const std::string& source = "paste", const std::string& size = "5") {
  exec(db,
       "INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, "
       "created_at, updated_at, import_source) VALUES ('" +
           id + "', 'x', 'x', '" + path + "', 'b', " + size + ", '" + hash + "', 'a', 'a', " +
           (source.empty() ? "NULL" : "'" + source + "'") + ")");
}

// What lies in `dir` ("" when it does not exist), names sorted.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A workspace with attachment rows: two rows share one file's content, one
// is a web reference (never packed).
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_page(cloud_.db(), "p1");
    add_block(cloud_.db(), "b1", "p1");
    for (const char* path : {"assets/2025/a.bin", "assets/2025/copy.bin"}) {
      ::tavrin::testing::write_file(cloud_.dir() / path, bytes_);
    }
    add_asset(cloud_.db(), "a1", "assets/2025/a.bin", hash_);
    add_asset(cloud_.db(), "a2", "assets/2025/copy.bin", hash_, "", "-1");
    add_asset(cloud_.db(), "a3", "https://example.invalid/x", sha256_hex("web"), "url");
  }
  SyncBootstrapInfo prepare() {
    auto info = prepare_sync_bootstrap(cloud_.handle());
    EXPECT_TRUE(info.ok()) << info.status().message();
    return info.ok() ? *info : SyncBootstrapInfo{};
  }
  std::filesystem::path archive_of(const SyncBootstrapInfo& info) {
    return *sync_bootstrap_archive_path(cloud_.dir(), info.snapshot_id);
  }
  // Imports `archive` into the fresh database as the bootstrap of `info`.
  Status import(const SyncBootstrapInfo& info, const std::filesystem::path& archive) {
    Status begun = begin_sync_bootstrap(fresh_.db(), info.cloud_device_id, info.snapshot_id);
    if (!begun.ok()) return begun;
    return import_sync_bootstrap(fresh_.handle(), info, archive, fresh_.dir() / "staging");
  }
  const std::string bytes_ = "bytes of a file";
  const std::string hash_ = sha256_hex(bytes_);
  TestDb cloud_, fresh_;
};

}  // namespace tavrin::db::sync::testing
