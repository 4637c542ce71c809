// A fresh database in a temporary folder, opened the way the server opens
// it (same pragmas, full schema), removed when the fixture ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "db/database.h"
#include "db/handle.h"

namespace tavrin::testing {

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestDb {
 public:
  TestDb();
  db::Database& db() { return handle_->connection(); }
  db::DatabaseHandle& handle() { return *handle_; }
  std::shared_ptr<db::DatabaseHandle> shared() { return handle_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<db::DatabaseHandle> handle_;
};

// The file's bytes ("" when unreadable).
std::string read_file(const std::filesystem::path& p);
// Replaces the file's contents, creating missing parent folders.
void write_file(const std::filesystem::path& p, std::string_view text);
// Sets the last modification of what `p` names (a link itself, not what it
// points to) to `age` ago, so sweeps by age can be tested without waiting.
void set_file_age(const std::filesystem::path& p, std::chrono::seconds age);

inline std::string status_text(const Status& s) {
  return s.message();
}
template <typename T>
std::string status_text(const Result<T>& r) {
  return r.status().message();
}

}  // namespace tavrin::testing

#define EXPECT_OK(expr)                                         \
  do {                                                          \
    const auto& _s = (expr);                                    \
    EXPECT_TRUE(_s.ok()) << ::tavrin::testing::status_text(_s); \
  } while (0)
#define ASSERT_OK(expr)                                         \
  do {                                                          \
    const auto& _s = (expr);                                    \
    ASSERT_TRUE(_s.ok()) << ::tavrin::testing::status_text(_s); \
  } while (0)
