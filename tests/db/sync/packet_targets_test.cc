// Packet files are written only as regular files: an export refuses a
// target that is a pipe, a socket, a folder or a link (whatever it points
// to) before anything is made beside it, and leaves the target as it was;
// links in the folders above it are followed, and an import still reads a
// packet through a link.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "archive_fixture.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

namespace fs = std::filesystem;
using ::tavrin::testing::read_file;
using ::tavrin::testing::TempDir;
using ::tavrin::testing::write_file;

// A listening Unix socket at `path`, left there (closed) as a socket file.
void make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  ASSERT_LT(text.size(), sizeof addr.sun_path);
  std::copy(text.begin(), text.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// What a path is, without following a link there, and where a link points.
std::string what_is(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  switch (st.type()) {
    case fs::file_type::regular: return "file:" + read_file(p);
    case fs::file_type::directory: return "folder";
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::socket: return "socket";
    case fs::file_type::symlink: return "link:" + fs::read_symlink(p, ec).string();
    case fs::file_type::not_found: return "none";
    default: return "other";
  }
}

class PacketTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_page(t_.db(), "p1");
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
    make_socket_file(dir() / "sock");
    fs::create_directory(dir() / "folder");
    write_file(dir() / "folder" / "kept.txt", "kept");
    write_file(dir() / "elsewhere.json", "old");
    fs::create_symlink(dir() / "elsewhere.json", dir() / "link");
    fs::create_symlink(dir() / "missing.json", dir() / "dangling");
    fs::create_directory_symlink(dir() / "folder", dir() / "folder-link");
    write_file(dir() / "regular.json", "old");
  }
  const fs::path& dir() const { return outside_.path(); }
  Result<SyncFileExportResult> export_to(const fs::path& p) {
    return export_sync_packet(t_.db(), rules_, p.string(), std::nullopt, std::nullopt);
  }

  TestDb t_;
  TempDir outside_;
  const PacketPathRules rules_{t_.dir(), std::nullopt, t_.dir() / "tavrin.db"};
};

TEST_F(PacketTargetsTest, AnExportWritesOnlyARegularFile) {
  const std::set<std::string> names = names_in(dir());
  for (const char* name : {"fifo", "sock", "folder", "link", "dangling", "folder-link", "folder/"}) {
    SCOPED_TRACE(name);
    const fs::path target = dir() / name;
    const std::string before = what_is(target);
    auto r = export_to(target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "Sync packet path is not allowed");
    EXPECT_EQ(what_is(target), before);
    // No temporary file was made beside it, nor anything else.
    EXPECT_EQ(names_in(dir()), names);
    EXPECT_EQ(names_in(dir() / "folder"), std::set<std::string>{"kept.txt"});
  }
  EXPECT_EQ(read_file(dir() / "elsewhere.json"), "old");
  EXPECT_EQ(what_is(dir() / "missing.json"), "none");

  // A regular file is replaced whole, a new one made; a link in the folders
  // above is followed.
  for (const fs::path& target : {dir() / "regular.json", dir() / "new.json", dir() / "folder-link" / "p.json"}) {
    SCOPED_TRACE(target.string());
    ASSERT_OK(export_to(target));
    EXPECT_TRUE(read_file(target).starts_with("{")) << read_file(target).substr(0, 100);
  }
  EXPECT_EQ(what_is(dir() / "folder-link"), "link:" + (dir() / "folder").string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir() / "folder" / "p.json")));
}

TEST_F(PacketTargetsTest, AnImportReadsThroughALink) {
  ASSERT_OK(export_to(dir() / "regular.json"));
  fs::create_symlink(dir() / "regular.json", dir() / "to-packet");
  TestDb other;
  const PacketPathRules other_rules{other.dir(), std::nullopt, other.dir() / "tavrin.db"};
  ASSERT_OK(import_sync_packet(other.db(), other_rules, (dir() / "to-packet").string()));
  EXPECT_EQ(one(other.db(), "SELECT title FROM pages WHERE id='p1'"), "Page p1");
}

}  // namespace
}  // namespace tavrin::db::sync::testing
