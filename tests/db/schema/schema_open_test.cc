// Start-up on a file it cannot use: not a database, read-only, or locked by
// another connection. Opening fails with SQLite's own text and leaves the
// file's bytes as they were.
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/schema/open.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, and a
// -wal or -shm file beside the database is not looked at.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Permission bits do not stop root, so root marks the file immutable.
bool set_read_only(const std::filesystem::path& p, bool on) {
  if (::geteuid() != 0) return ::chmod(p.c_str(), on ? 0444 : 0644) == 0;
  // Read access is enough for the flag calls, and an immutable file could not be opened for
  // writing when the flag has to come off again.
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes the one flag and keeps the others the file system had set. Where it supports no such
    // flags, the first ioctl fails and the caller gets false.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class OpenTest : public SchemaTest {
 protected:
  void TearDown() override {
    // An immutable file cannot be deleted, even by root, and the base class ignores errors of
    // remove_all, so the directory would stay behind if this came later.
    if (read_only_) set_read_only(path_, false);
    // Closing also rolls back the exclusive transaction if an assertion ended the test before its
    // ROLLBACK.
    if (locker_ != nullptr) sqlite3_close(locker_);
    SchemaTest::TearDown();
  }
  void make_current_file() {
    // The connection closes when this method returns, so the bytes a test reads next are those of
    // a file nobody has open.
    auto db = open_installed();
    ASSERT_TRUE(db);
    SCHEMA_ASSERT_OK(db->exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'Kept', 't', 't')"));
  }
  bool read_only_ = false;
  sqlite3* locker_ = nullptr;
};

TEST_F(OpenTest, NotADatabase) {
  {
    // SQLite takes an empty file for a new database, so the file needs content that lacks the
    // SQLite header. The block closes the stream, which flushes it before the bytes are read.
    std::ofstream out(path_, std::ios::binary);
    out << std::string(4096, 'x') << "this is a text file, not a database";
  }
  std::string before = file_bytes(path_);
  auto handle = open_database(dir_, path_);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.status().message(), "file is not a database");
  EXPECT_EQ(file_bytes(path_), before);
}

TEST_F(OpenTest, ReadOnlyFile) {
  make_current_file();
  std::string before = file_bytes(path_);
  read_only_ = set_read_only(path_, true);
  if (!read_only_) GTEST_SKIP() << "cannot make the file read-only here";
  // SQLite falls back to a read-only connection for such a file, so the error comes from the first
  // write and not from opening it.
  auto handle = open_database(dir_, path_);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.status().message(), "attempt to write a readonly database");
  EXPECT_EQ(file_bytes(path_), before);
}

TEST_F(OpenTest, FileLockedByAnotherConnection) {
  make_current_file();
  std::string before = file_bytes(path_);
  ASSERT_EQ(sqlite3_open(path_.c_str(), &locker_), SQLITE_OK);
  // EXCLUSIVE takes the lock at once; a plain BEGIN would hold none until its first statement, and
  // start-up would get through.
  ASSERT_EQ(sqlite3_exec(locker_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Waits out the busy time-out, then gives up.
  auto handle = open_database(dir_, path_);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.status().message(), "database is locked");
  ASSERT_EQ(sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // Compared before the second open, because a start-up that succeeds may write to the file.
  EXPECT_EQ(file_bytes(path_), before);
  // Once the lock is gone the same file opens, with its rows.
  auto again = open_database(dir_, path_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(one((*again)->connection(), "SELECT title FROM pages WHERE id = 'p'"), "Kept");
}

TEST_F(OpenTest, NewFileInMissingFoldersIsPrepared) {
  std::filesystem::path deep = dir_ / "a" / "b";
  auto handle = open_database(deep, deep / "tavrin.db");
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  Database& db = (*handle)->connection();
  EXPECT_EQ(one(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(db, "PRAGMA user_version"), "3");
  // The device row comes from open_database: a file that went through install_schema alone has
  // none, and its changes are logged under the device "local".
  EXPECT_EQ(one(db, "SELECT count(*) FROM sync_devices"), "1");
  EXPECT_EQ(rows(db, "SELECT key, value FROM sync_runtime"), std::vector<std::string>{"suppress_recording|0"});
  EXPECT_EQ(rows(db, "SELECT state, IFNULL(completed_at, '<null>') FROM sync_bootstrap_state"),
            std::vector<std::string>{"required|<null>"});
  EXPECT_EQ(one(db, "SELECT count(*) FROM schema_migrations WHERE name = 'plain_tag_retirement_v1'"), "1");
}

}  // namespace
}  // namespace tavrin::db::schema::testing
