// End-to-end: an export of a sync packet writes a regular file and nothing
// else. Aimed at a pipe, a folder or a link it is refused before anything
// is written, on disk or in the database (this device's sighting and the
// export time included).
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

TEST(PacketTargetsE2E, AnExportAimedAtAnythingButARegularFileWritesNothing) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  s->data("create_page", {{"title", "Kept"}});
  s->data("get_sync_status", json::object());
  TempDir outside;
  const fs::path dir = outside.path();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  write_file(dir / "elsewhere.json", "old");
  fs::create_symlink(dir / "elsewhere.json", dir / "link");
  const auto rows = s->database_rows();
  for (const char* name : {"fifo", "folder", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s->error("export_sync_packet", {{"outputPath", (dir / name).string()}}),
              "Sync packet path is not allowed");
  }
  EXPECT_EQ(database_changes(rows, s->database_rows()), "");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_EQ(fs::read_symlink(dir / "link"), dir / "elsewhere.json");
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 4u);  // no temporary file beside them

  // A regular file is replaced by the packet.
  s->data("export_sync_packet", {{"outputPath", (dir / "elsewhere.json").string()}});
  EXPECT_TRUE(read_file(dir / "elsewhere.json").starts_with("{"));
}

}  // namespace
}  // namespace tavrin::testing
