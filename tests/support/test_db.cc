/*
 * Creates temporary folders and databases for tests, and reads, writes and ages files. A folder or
 * database that cannot be made throws from its constructor.
 */
#include "support/test_db.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <ctime>

#include "db/schema/open.h"

namespace tavrin::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// dir_ is declared before handle_, so this object lets go of its handle before the folder is
// removed.
TestDb::TestDb() {
  auto h = db::schema::open_database(dir_.path(), dir_.path() / "tavrin.db");
  if (!h.ok()) throw std::runtime_error("open_database failed: " + h.status().message());
  handle_ = std::move(*h);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void set_file_age(const std::filesystem::path& p, std::chrono::seconds age) {
  const timespec when{.tv_sec = ::time(nullptr) - static_cast<time_t>(age.count()), .tv_nsec = 0};
  // Access and modification time are both set, in whole seconds.
  const timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "cannot set the age of " << p;
  }
}

}  // namespace tavrin::testing
