// The local settings store: start-up from config.json and app_settings,
// the migration of older files, and the three key-value operations.
#include "config/local_store.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/database.h"
#include "support/test_db.h"

namespace tavrin::config {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

// A failed load is recorded without stopping the test and comes back as null, so callers assert
// the pointer before they use it.
std::shared_ptr<LocalSettingsStore> load(const std::filesystem::path& dir) {
  auto store = load_local_config_file(dir / "config.json");
  EXPECT_TRUE(store.ok()) << store.status().message();
  return store.ok() ? *store : nullptr;
}

// An error and an absent key both come back as nullopt, but only the error also marks the test as
// failed.
std::optional<std::string> get(SettingsStore& s, std::string_view key) {
  auto v = s.get_setting(key);
  EXPECT_TRUE(v.ok()) << v.status().message();
  return v.ok() ? *v : std::nullopt;
}

// ON CONFLICT lets a test overwrite a row that the store has already written, where a plain INSERT
// would be refused for a duplicate key.
constexpr std::string_view kPutRow =
    "INSERT INTO app_settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kGetRow = "SELECT value FROM app_settings WHERE key = ?1";

void put_row(db::Database& db, std::string_view key, std::string_view value) {
  db::Stmt s = db.statement(kPutRow);
  s.bind(1, key).bind(2, value);
  ASSERT_OK(s.run());
}

// Reads the table directly, so a test can tell what was really stored there from what the store
// answers. A failed step gives nullopt just as a missing row does.
std::optional<std::string> row(db::Database& db, std::string_view key) {
  db::Stmt s = db.statement(kGetRow);
  s.bind(1, key);
  auto r = s.step();
  if (!r.ok() || !*r) return std::nullopt;
  return s.text(0);
}

TEST(LoadLocalConfig, FirstStartCreatesPrivateFolderAndWritesNothing) {
  testing::TempDir root;
  // Two levels are missing, so creating only the last folder would not be enough.
  auto dir = root.path() / "a" / "b";
  auto store = load_local_config(dir);
  ASSERT_OK(store);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type. 0700 gives the owner full access
  // and nobody else any.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tavrin.db"));
  EXPECT_EQ(get(**store, "anything"), std::nullopt);
}

TEST(LoadLocalConfig, FolderThatCannotBeCreatedFailsStartUp) {
  testing::TempDir root;
  // A regular file stands where a parent folder is needed. This fails for every user, while a
  // folder without write permission would not stop root.
  write_file(root.path() / "file", "x");
  auto store = load_local_config(root.path() / "file" / "sub");
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.status().message().starts_with("Failed to create config directory: ")) << store.status().message();
}

// One non-empty legacy key is enough to migrate, and the parts that were not given become empty
// strings. The mere presence of api_profiles, even with an empty value, counts as already migrated
// and blocks it.
TEST(LoadLocalConfig, SingleEndpointKeysMigrateToOneProfile) {
  struct Case {
    std::string name;
    std::string file;
    bool migrated;
  } cases[] = {
      {"only base_url", R"({"base_url":"http://127.0.0.1:11434"})", true},
      {"only a key", R"({"api_key":"sk-abcdef"})", true},
      {"legacy keys all empty", R"({"base_url":"","api_key":"","model":""})", false},
      {"profile list already there, even empty", R"({"api_profiles":"","base_url":"http://x"})", false},
      {"no legacy keys", R"({"other":"1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir.path() / "config.json", c.file);
    auto store = load(dir.path());
    ASSERT_TRUE(store);
    auto before = parse_config_text(c.file).values;
    auto on_disk = parse_config_text(read_file(dir.path() / "config.json")).values;
    if (!c.migrated) {
      // Without a migration the file must stay the same byte for byte. Comparing parsed values
      // alone would not notice a rewrite with other spacing.
      EXPECT_EQ(store->working_copy(), before);
      EXPECT_EQ(read_file(dir.path() / "config.json"), c.file);
      continue;
    }
    auto profiles = store->list_api_profiles();
    ASSERT_OK(profiles);
    ASSERT_EQ(profiles->size(), 1u);
    const ApiProfile& p = profiles->front();
    EXPECT_EQ(p.name, "Default");
    // contains() is asked first because operator[] would add an empty entry to `before`, and the
    // loop below would then expect that entry on disk.
    EXPECT_EQ(p.base_url, before.contains("base_url") ? before["base_url"] : "");
    EXPECT_EQ(p.api_key, before.contains("api_key") ? before["api_key"] : "");
    EXPECT_EQ(p.model, "");
    EXPECT_EQ(p.id.size(), 36u);
    // The old keys have nothing to fill these optional members with, so they must stay unset
    // rather than get made-up values.
    EXPECT_FALSE(p.provider_type || p.last_verified_at || p.last_verified_ok || p.max_input_tokens);
    auto active = store->get_active_profile_id();
    ASSERT_OK(active);
    ASSERT_TRUE(active->has_value());
    EXPECT_EQ((*active)->id, p.id);
    // The file was rewritten with the new pairs, the old keys kept.
    EXPECT_EQ(on_disk, store->working_copy());
    for (const auto& [k, v] : before) EXPECT_EQ(on_disk[k], v);
    // A second start does not migrate again.
    auto again = load(dir.path());
    // Comparing the whole map catches a second profile as well as a changed profile id or active
    // id.
    EXPECT_EQ(again->working_copy(), on_disk);
  }
}

// An unusable file must not stop start-up: the store begins empty, prints one warning and leaves
// the file as it was, so its owner can still repair it by hand.
TEST(LoadLocalConfig, UnusableFileIsReportedAndLeftUntouched) {
  struct Case {
    std::string name;
    std::string file;
    std::string warning;  // after the path
  } cases[] = {
      {"value not a string", R"({"a":1})", " is invalid JSON, resetting.\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", " is invalid JSON, resetting.\n"},
      {"not JSON", "{oops", " is invalid JSON, resetting.\n"},
      {"not UTF-8", "{\"a\":\"\xC3\x28\"}", ": stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir.path() / "config.json";
    write_file(path, c.file);
    ::testing::internal::CaptureStderr();
    auto store = load(dir.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    // A row starting with ':' is a file whose text could not be read, and the others were read but
    // not accepted as settings. The two cases have different openings, and the path goes between
    // opening and ending.
    std::string prefix = c.warning.starts_with(":") ? "Warning: Failed to read config file " : "Warning: Config file ";
    EXPECT_EQ(err, prefix + path.string() + c.warning);
    EXPECT_TRUE(store->working_copy().empty());
    EXPECT_EQ(read_file(path), c.file);
    // Reading settings never writes the file.
    EXPECT_EQ(get(*store, "a"), std::nullopt);
    EXPECT_EQ(read_file(path), c.file);
  }
}

// Covers the three ways a key can be held at start-up. "shared" is in both places and the table's
// value wins, "only_file" is copied into the table, and "pomodoro" exists only as a row and joins
// the working copy.
TEST(LoadLocalConfig, TableWinsAndLearnsTheFileOnlyKeys) {
  testing::TestDb tdb;
  put_row(tdb.db(), "shared", "from table");
  put_row(tdb.db(), "pomodoro", "{\"work\":25}");
  const std::string file = R"({"shared":"from file","only_file":"x"})";
  // The file and the rows must both exist before load(), because the merge under test happens
  // there.
  write_file(tdb.dir() / "config.json", file);

  auto store = load(tdb.dir());
  ASSERT_TRUE(store);
  SettingsMap want = {{"shared", "from table"}, {"only_file", "x"}, {"pomodoro", "{\"work\":25}"}};
  EXPECT_EQ(store->working_copy(), want);
  EXPECT_EQ(row(tdb.db(), "only_file"), "x");
  EXPECT_EQ(row(tdb.db(), "shared"), "from table");
  EXPECT_EQ(read_file(tdb.dir() / "config.json"), file);  // not rewritten at start-up

  ASSERT_OK(store->set_setting("new", "1"));
  // A save writes the whole merged copy, not just the changed key. The file therefore gains
  // "pomodoro" and the table's value of "shared" along with "new".
  want["new"] = "1";
  EXPECT_EQ(parse_config_text(read_file(tdb.dir() / "config.json")).values, want);
}

TEST(LocalSettingsStore, GetPrefersTableAndSeesLaterRows) {
  testing::TestDb tdb;
  auto store = load(tdb.dir());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_setting("k", "ours"));
  EXPECT_EQ(row(tdb.db(), "k"), "ours");

  // Both rows are written behind the store's back: "k" replaces a value the store holds, and
  // "late" is a key it has never seen.
  put_row(tdb.db(), "k", "theirs");
  put_row(tdb.db(), "late", "row");
  EXPECT_EQ(get(*store, "k"), "theirs");
  // The read also refreshed the working copy, so the next save will carry "theirs" into the file.
  EXPECT_EQ(store->working_copy()["k"], "theirs");
  EXPECT_EQ(get(*store, "late"), "row");
  EXPECT_EQ(get(*store, "nowhere"), std::nullopt);
  // The file keeps what was saved until the next save.
  EXPECT_EQ(parse_config_text(read_file(tdb.dir() / "config.json")).values["k"], "ours");
}

TEST(LocalSettingsStore, WithoutDatabaseKeepsSettingsInFileAlone) {
  testing::TempDir dir;
  auto store = load(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_setting("k", "v"));
  EXPECT_EQ(get(*store, "k"), "v");
  // The exact text pins the layout of the file: two spaces of indent and no newline at the end.
  EXPECT_EQ(read_file(dir.path() / "config.json"), "{\n  \"k\": \"v\"\n}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tavrin.db"));
  ASSERT_OK(store->delete_setting("k"));
  // Removing the last key leaves an empty object; the file itself is not deleted.
  EXPECT_EQ(read_file(dir.path() / "config.json"), "{}");
  EXPECT_EQ(get(*store, "k"), std::nullopt);
}

// A file named tavrin.db is used only if it has the app_settings table. In each of these cases the
// store must fall back to config.json alone, without creating the table or reporting an error.
TEST(LocalSettingsStore, ForeignDatabaseFilesAreNeverWritten) {
  struct Case {
    std::string name;
    bool sqlite_without_table;
    std::string garbage;
  } cases[] = {
      {"not an SQLite file", false, "this is not a database, only text"},
      {"empty file", false, ""},
      {"SQLite file without app_settings", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto db_path = dir.path() / "tavrin.db";
    if (c.sqlite_without_table) {
      auto db = db::Database::open(db_path);
      ASSERT_OK(db);
      ASSERT_OK((*db)->exec("CREATE TABLE other(x)"));
    } else {
      write_file(db_path, c.garbage);
    }
    std::string before = read_file(db_path);
    auto store = load(dir.path());
    ASSERT_TRUE(store);
    ASSERT_OK(store->set_setting("k", "v"));
    // Deleting is tried too, since it reaches for the table even when the key is not held.
    ASSERT_OK(store->delete_setting("absent"));
    EXPECT_EQ(get(*store, "k"), "v");
    // Compares raw bytes, so even an SQLite header written into the empty file would show.
    EXPECT_EQ(read_file(db_path), before);
  }
}

// The store keeps its connection once it has one, but looks again while
// there is no table to reach: a table made after start-up is used.
TEST(LocalSettingsStore, TableThatAppearsLaterIsUsed) {
  testing::TempDir dir;
  auto db_path = dir.path() / "tavrin.db";
  auto other = db::Database::open(db_path);
  ASSERT_OK(other);
  // The unrelated table makes this a real SQLite file that has no app_settings yet when the store
  // starts.
  ASSERT_OK((*other)->exec("CREATE TABLE other(x)"));
  auto store = load(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_setting("k", "ours"));
  EXPECT_EQ(get(*store, "k"), "ours");

  ASSERT_OK((*other)->exec("CREATE TABLE app_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  // The store already holds "ours" from its file, so reading "theirs" next proves that it looked
  // for the table again.
  put_row(**other, "k", "theirs");
  EXPECT_EQ(get(*store, "k"), "theirs");
  ASSERT_OK(store->set_setting("k", "again"));
  // Writes go to the new table as well, not only reads.
  EXPECT_EQ(row(**other, "k"), "again");
}

// Chats read settings on their own threads while commands change them: one
// kept connection serves them all, one thread at a time, and every reader
// sees either the old or the new value, never an error.
TEST(LocalSettingsStore, ServesManyThreadsAtOnce) {
  testing::TestDb tdb;
  auto store = load(tdb.dir());
  ASSERT_TRUE(store);
  // Set before the readers start, because each of them expects "shared" to have a value from its
  // first read of it.
  ASSERT_OK(store->set_setting("shared", "0"));
  constexpr int kThreads = 4;
  constexpr int kReads = 200;
  std::vector<std::thread> readers;
  // The threads only count failures and the main thread checks the sum after joining them, so no
  // assertion has to end a test from inside a worker.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        auto v = store->get_setting(i % 2 ? "shared" : "absent");
        // Odd rounds read "shared" and must find a value, even rounds read "absent" and must find
        // none. An error fails either way.
        bool fine = v.ok() && (i % 2 ? v->has_value() : !v->has_value());
        if (!fine) ++failures;
        // Only thread 0 writes, at i = 0, 50, 100 and 150. With a single writer the last value is
        // certain to be "150", however the threads interleave.
        if (t == 0 && i % 50 == 0 && !store->set_setting("shared", std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(get(*store, "shared"), "150");
  EXPECT_EQ(row(tdb.db(), "shared"), "150");
}

TEST(LocalSettingsStore, DeleteOfUnheldKeyStillClearsTheRow) {
  testing::TestDb tdb;
  auto store = load(tdb.dir());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_setting("keep", "1"));
  const std::string file = read_file(tdb.dir() / "config.json");
  // A row the working copy has never seen, written after start-up.
  put_row(tdb.db(), "stray", "x");
  // The delete has to reach the table although the working copy does not hold the key, otherwise
  // the row would come back on a later read.
  ASSERT_OK(store->delete_setting("stray"));
  EXPECT_EQ(row(tdb.db(), "stray"), std::nullopt);
  // Nothing changed in the working copy, so the file keeps its text.
  EXPECT_EQ(read_file(tdb.dir() / "config.json"), file);
}

// Shows the order of a save: the file comes before the table, so a failed file write leaves the
// old row in place.
TEST(LocalSettingsStore, FailedSaveReportsAndLeavesTableAlone) {
  testing::TestDb tdb;
  auto store = load(tdb.dir());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_setting("k", "old"));
  // Put a non-empty folder where config.json is, so the rename must fail.
  std::filesystem::remove(tdb.dir() / "config.json");
  std::filesystem::create_directories(tdb.dir() / "config.json" / "x");

  Status st = store->set_setting("k", "new");
  EXPECT_TRUE(st.message().starts_with("Failed to persist config file atomically: ")) << st.message();
  EXPECT_EQ(row(tdb.db(), "k"), "old");
  // The working copy may already hold "new", but the row still says "old" and the table wins on
  // reading.
  EXPECT_EQ(get(*store, "k"), "old");

  st = store->set_setting("only_in_copy", "v");
  EXPECT_FALSE(st.ok());
  // This key has no row to overrule it, so the read falls back to the working copy, which kept the
  // value although the save failed.
  EXPECT_EQ(get(*store, "only_in_copy"), "v");
}

// Whether this process holds any lock on `file`, as another process sees
// it (a process never conflicts with its own locks, so a child asks).
bool this_process_holds_a_lock_on(const std::filesystem::path& file) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(locked ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a failed wait or a child that did not exit normally all count as "no lock", so
  // trouble with the probe fails the test instead of passing it.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The shared connection keeps a lock on the file for as long as it is open,
// which is what stops another process from deleting the write-ahead log.
// On POSIX, closing any descriptor of the file would drop it.
TEST(LocalSettingsStore, NeverDropsTheLocksOfALiveConnection) {
  testing::TestDb tdb;
  const auto db_path = tdb.dir() / "tavrin.db";
  // The test database's connection must hold the lock before the store is used, or the checks
  // below would prove nothing.
  ASSERT_TRUE(this_process_holds_a_lock_on(db_path));
  std::shared_ptr<LocalSettingsStore> store;
  // The rows run in order and share `store`: the first fills it by reference and the others use
  // it, so start-up has to stay first.
  struct Case {
    std::string name;
    std::function<void()> use;
  } cases[] = {
      {"start-up", [&] { store = load(tdb.dir()); }},
      {"set", [&] { ASSERT_OK(store->set_setting("k", "v")); }},
      {"get", [&] { EXPECT_EQ(get(*store, "k"), "v"); }},
      {"delete", [&] { ASSERT_OK(store->delete_setting("k")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();
    ASSERT_TRUE(store);
    // Asked after each operation, so the failing row names the one that closed a descriptor of the
    // file.
    EXPECT_TRUE(this_process_holds_a_lock_on(db_path));
  }
}

}  // namespace
}  // namespace tavrin::config
