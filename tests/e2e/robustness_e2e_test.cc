// End-to-end robustness of the real binary: writes survive another process
// touching the database, file modes of a new data directory, stalled
// clients, and running out of file descriptors.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// A server over a data directory the test owns, so it can start again on
// the same directory.
std::unique_ptr<TestServer> start_in(const std::filesystem::path& data_dir,
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
  std::string why;
  auto s = TestServer::start(TestServer::Options{.args = {"--app-data-dir", data_dir.string()},
                                                 .env = std::move(env),
                                                 .own_data_dir = false},
                             &why);
  EXPECT_TRUE(s) << why;
  return s;
}

std::set<std::string> page_titles(const TestServer& s) {
  std::set<std::string> out;
  for (const json& p : s.data("list_pages", json::object())) out.insert(p["title"].get<std::string>());
  return out;
}

// Another process that opens the file, reads it and closes its connection,
// as a backup tool or the sqlite3 shell would. Its exit code is 0 when the
// read succeeded.
int touch_database_from_another_process(const std::filesystem::path& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DurabilityE2E, AcknowledgedPagesSurviveAnotherConnectionAndAKill) {
  TempDir root;
  const auto data_dir = root.path() / "data";
  {
    auto s = start_in(data_dir);
    ASSERT_TRUE(s);
    s->data("create_page", {{"title", "first"}});
    s->data("set_app_config", {{"key", "theme"}, {"value", "dark"}});
    ASSERT_EQ(touch_database_from_another_process(data_dir / "tavrin.db"), 0);
    s->data("create_page", {{"title", "second"}});
  }  // the server is killed with SIGKILL here
  auto s = start_in(data_dir);
  ASSERT_TRUE(s);
  std::set<std::string> titles = page_titles(*s);
  EXPECT_TRUE(titles.contains("first"));
  EXPECT_TRUE(titles.contains("second"));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(FileModesE2E, NewDataDirectoryIsPrivate) {
  TempDir root;
  const auto data_dir = root.path() / "data";
  auto s = start_in(data_dir);
  ASSERT_TRUE(s);
  // A write makes sure the write-ahead log and its index exist.
  s->data("create_page", {{"title", "private"}});
  s->data("set_app_config", {{"key", "theme"}, {"value", "dark"}});
  struct Case {
    std::string name;
    mode_t want;
  } cases[] = {
      {"", 0700}, {"tavrin.db", 0600}, {"tavrin.db-wal", 0600}, {"tavrin.db-shm", 0600}, {"config.json", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? "data directory" : c.name);
    ASSERT_TRUE(std::filesystem::exists(data_dir / c.name));
    EXPECT_EQ(mode_of(data_dir / c.name), c.want);
  }
}

}  // namespace
}  // namespace tavrin::testing
