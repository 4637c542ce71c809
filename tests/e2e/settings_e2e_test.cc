// End to end through the real server: the browser client's files, release
// routes, settings and profiles with their keys kept secret, config.json's
// safety on failure and on bad input, default saved views, runtime commands.
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include "db/database.h"
#include "services/saved_views/seed_views.h"
#include "support/test_db.h"
#include "support/test_server.h"

namespace tavrin {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

using testing::TestServer;

// Reports a failed start with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The pointer may therefore come back null, and each caller must check it with ASSERT_TRUE
// before using it.
std::unique_ptr<TestServer> start_server(std::vector<std::string> args = {},
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
  std::string why;
  auto s = TestServer::start(TestServer::Options{.args = std::move(args), .env = std::move(env)}, &why);
  EXPECT_TRUE(s) << why;
  return s;
}

// A server over a data directory the test owns, so it can prepare files
// first and start again on the same directory.
std::unique_ptr<TestServer> start_in(const std::filesystem::path& data_dir) {
  std::string why;
  // Callers declare their TempDir before the server pointer, so at the end of the scope the server
  // goes first and the directory after it.
  auto s = TestServer::start(TestServer::Options{.args = {"--app-data-dir", data_dir.string()}, .own_data_dir = false},
                             &why);
  EXPECT_TRUE(s) << why;
  return s;
}

// The path is put into the request line as given, with no encoding or tidying, so "..", "%2e" and
// backslashes reach the server exactly as a test wrote them.
std::string get_request(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html,*/*\r\n\r\n";
}

TEST(StaticFilesE2E, BrowserGetsPagesAndAssetsAndNothingOutside) {
  testing::TempDir root;
  auto web = root.path() / "web";
  write_file(web / "index.html", "<!doctype html><title>Tavrin</title>");
  write_file(web / "assets" / "index-3f2a.js", "export const x = 1;");
  write_file(root.path() / "secret.txt", "TOP-SECRET-OUTSIDE");
  // Two links lead out of the web root without any ".." in the request: one straight to the file,
  // the other to the parent folder, giving /parent/secret.txt. A check on the text of the path
  // alone would let both through.
  std::filesystem::create_symlink(root.path() / "secret.txt", web / "assets" / "escape.js");
  std::filesystem::create_symlink(root.path(), web / "parent");

  auto s = start_server({"--web-dir", web.string()});
  ASSERT_TRUE(s);
  testing::HttpReply page = s->raw(get_request("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><title>Tavrin</title>");
  // The query string plays no part in finding the file: "?v=1" still yields index-3f2a.js, whose
  // 19 bytes are the expected content-length.
  testing::HttpReply asset = s->raw(get_request("/assets/index-3f2a.js?v=1"));
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset.header("content-length"), "19");
  EXPECT_EQ(asset.body, "export const x = 1;");
  EXPECT_EQ(s->raw(get_request("/notes/some-page")).body, page.body);  // client-side route

  // The same climb in several spellings: plain dots, percent-encoded dots in both letter cases, an
  // encoded slash, backslashes, and the two links made above.
  for (std::string path :
       {"/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/secret.txt",
        "/assets/escape.js", "/parent/secret.txt", "/..%2fsecret.txt", "/assets\\..\\..\\secret.txt"}) {
    SCOPED_TRACE(path);
    testing::HttpReply r = s->raw(get_request(path));
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
    // Two outcomes are accepted, since a path that matches no file may fall back to the index
    // page, as /notes/some-page did. Whatever the status, the outside file's text must not be in
    // the body.
    EXPECT_TRUE(r.status == 404 || (r.status == 200 && r.body == page.body)) << r.status << " " << r.body;
  }
  // Refused outright, with an answer that says so.
  testing::HttpReply refused = s->raw(get_request("/../secret.txt"));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"File not found"})");
}

TEST(StaticFilesE2E, NoWebDirectoryAnswers404) {
  testing::TempDir empty_cwd;  // no "dist" folder here
  std::string why;
  // With no --web-dir and an empty working directory, the result does not depend on the folder the
  // tests are run from.
  auto s = TestServer::start(TestServer::Options{.working_dir = empty_cwd.path()}, &why);
  ASSERT_TRUE(s) << why;
  testing::HttpReply r = s->get("/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body_json()["error"], "No web directory configured");
}

TEST(ReleaseRoutesE2E, ManifestUpdateAndDownload) {
  // The base URL ends in a slash, yet the update URL expected below has a single slash before
  // "downloads", so the join must not double it.
  auto s = start_server({}, {{"TAVRIN_UPDATE_BASE_URL", "https://downloads.test/"}});
  ASSERT_TRUE(s);
  // With no manifest the two routes differ: the latest release is a 404, while an update query
  // answers 204, meaning there is nothing to install.
  EXPECT_EQ(s->get("/api/desktop/latest").status, 404);
  EXPECT_EQ(s->get("/api/desktop/update/windows/x86_64/1.0.0").status, 204);

  // The release files are written while the server is already running, so the routes have to look
  // at the folder on each request rather than once at start.
  write_file(s->data_dir() / "releases" / "latest.json",
             R"({"version":"1.4.0","signature":"SIG","notes":"n","pubDate":"2026-06-01T00:00:00Z"})");
  write_file(s->data_dir() / "releases" / "tavrin-latest.msi.zip", std::string(100000, 'z'));
  EXPECT_EQ(s->get("/api/desktop/latest").body_json()["version"], "1.4.0");
  // 1.3.9 is older than the manifest's 1.4.0 and gets the update; 1.4.0 itself gets 204 below. The
  // manifest's "pubDate" leaves as "pub_date" in this reply.
  testing::HttpReply up = s->get("/api/desktop/update/windows/x86_64/1.3.9");
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(up.body_json()["url"], "https://downloads.test/downloads/tavrin-latest.msi.zip");
  EXPECT_EQ(up.body_json()["pub_date"], "2026-06-01T00:00:00Z");
  EXPECT_EQ(s->get("/api/desktop/update/windows/x86_64/1.4.0").status, 204);

  testing::HttpReply dl = s->get("/downloads/tavrin-latest.msi.zip");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("content-disposition"), "attachment; filename=\"tavrin-latest.msi.zip\"");
  EXPECT_EQ(dl.header("content-type"), "application/zip");
  EXPECT_EQ(dl.body.size(), 100000u);
  testing::HttpReply missing = s->get("/downloads/tavrin-latest.msi");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body_json()["error"], "File not found");
}

TEST(SettingsE2E, ProfileRoundTripNeverShowsTheKey) {
  // The middle of the key, "REAL-secret", is what later checks search for. The mask shows the
  // first three and last four characters, "sk-...4242", so those parts may appear in replies.
  const std::string secret = "sk-e2e-REAL-secret-key-4242";
  auto s = start_server();
  ASSERT_TRUE(s);
  json profile = {{"id", "local"},          {"name", "Local"}, {"baseUrl", "http://127.0.0.1:11434/v1"},
                  {"apiKey", secret},       {"model", "qwen"}, {"createdAt", "2026-01-01T00:00:00+00:00"},
                  {"maxInputTokens", 32000}};
  EXPECT_EQ(s->data("upsert_api_profile", {{"profile", profile}}), nullptr);
  // A second profile makes the active flag meaningful in the list, and leaves one to take over
  // when the first is deleted.
  json second = profile;
  second["id"] = "other";
  second["apiKey"] = "sk-second-key-0000";
  s->data("upsert_api_profile", {{"profile", second}});
  s->data("set_active_api_profile", {{"id", "local"}});

  json list = s->data("list_api_profiles", json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["apiKeyMasked"], "sk-...4242");
  EXPECT_EQ(list[0]["hasKey"], true);
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(list[0]["maxInputTokens"], 32000);
  EXPECT_EQ(list[1]["isActive"], false);

  // The client edits the name and sends back what it was shown.
  json edited = profile;
  edited["name"] = "Renamed";
  // The mask comes back in place of the key. The server has to take it as "unchanged" and keep the
  // stored key; saving it literally would replace a working key with "sk-...4242".
  edited["apiKey"] = list[0]["apiKeyMasked"];
  s->data("upsert_api_profile", {{"profile", edited}});

  std::string all_replies;
  // The generic config command can reach the same profiles by their key, so it has to mask them
  // just as the profile list does.
  for (const auto& [cmd, args] :
       std::vector<std::pair<std::string, json>>{{"list_api_profiles", json::object()},
                                                 {"get_app_config", {{"key", "api_profiles"}}},
                                                 {"get_app_config", {{"key", "active_profile_id"}}}}) {
    all_replies += s->command(cmd, args).body;
  }
  EXPECT_EQ(all_replies.find("REAL-secret"), std::string::npos) << all_replies;
  // Shows that the edit was stored and that the replies carry real content; empty replies would
  // pass the search for the key just above.
  EXPECT_NE(all_replies.find("Renamed"), std::string::npos);

  // The key itself survived the masked round trip: it is on disk, in a file
  // only the owner can read.
  std::string file = read_file(s->data_dir() / "config.json");
  EXPECT_NE(file.find(secret), std::string::npos);
  // Masking with perms::all drops the set-id and sticky bits, leaving the plain mode to compare:
  // 0600 for the file and 0700 for its directory.
  EXPECT_EQ(std::filesystem::status(s->data_dir() / "config.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(s->data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The deleted profile is the active one, so the remaining profile must become active by itself,
  // without another set_active_api_profile call.
  s->data("delete_api_profile", {{"id", "local"}});
  list = s->data("list_api_profiles", json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "other");
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(s->stderr_text().find("secret"), std::string::npos);
}

TEST(SettingsE2E, FailedSaveLeavesPreviousConfigIntact) {
  auto s = start_server();
  ASSERT_TRUE(s);
  s->data("set_app_config", {{"key", "theme"}, {"value", "dark"}});
  const auto path = s->data_dir() / "config.json";
  const std::string before = read_file(path);
  // Pins the exact bytes, two-space indent and no final newline, so the comparison after the
  // failed saves is against a known file.
  ASSERT_EQ(before, "{\n  \"theme\": \"dark\"\n}");

  // An immutable data directory refuses the temporary file even to root.
  int fd = ::open(s->data_dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  int immutable = 0;
  // The original flags are read first so they can be put back. The comma expression sets the
  // immutable bit and then applies it, and runs only if the read worked. Not every filesystem or
  // user may do this, hence the skip.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (immutable = flags | FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0)) {
    ::close(fd);
    // GTEST_SKIP returns from the test at once, which is why the descriptor is closed before it.
    GTEST_SKIP() << "cannot make the data directory immutable here";
  }
  // Both errors are kept and checked after the flags are restored. While the directory is
  // immutable its entries cannot be removed either, so the clean-up of the data directory depends
  // on that restore.
  std::string err = s->error("set_app_config", {{"key", "theme"}, {"value", "light"}});
  std::string err2 = s->error("set_ai_behavior_settings", {{"settings", {{"nodeCap", 7}}}});
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);

  EXPECT_EQ(err, "Failed to create temp file: Operation not permitted");
  EXPECT_EQ(err2, err);
  // An immutable directory still lets an existing file be written in place, so unchanged bytes
  // show that the save goes through the temporary file and stops when that cannot be created.
  EXPECT_EQ(read_file(path), before);
  // Once the folder is writable again the next change is saved normally.
  s->data("set_app_config", {{"key", "theme"}, {"value", "light"}});
  EXPECT_NE(read_file(path).find("\"theme\": \"light\""), std::string::npos) << read_file(path);
}

TEST(SettingsE2E, UnusableConfigFileIsReportedAndNeverEmptied) {
  // The warning is a part of the expected stderr text. Broken JSON and a leading byte-order mark
  // count as invalid JSON, while bytes that are not UTF-8 are reported as a failed read.
  struct Case {
    std::string name;
    std::string content;
    std::string warning;
  } cases[] = {
      {"does not parse", "{\"theme\": \"dark\",", "is invalid JSON, resetting."},
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}", "is invalid JSON, resetting."},
      {"not UTF-8", "{\"theme\": \"\xFF\"}", "Warning: Failed to read config file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir.path() / "config.json", c.content);
    auto s = start_in(dir.path());
    ASSERT_TRUE(s);
    EXPECT_NE(s->stderr_text().find(c.warning), std::string::npos) << s->stderr_text();
    EXPECT_EQ(s->data("get_app_config", {{"key", "theme"}}), nullptr);
    EXPECT_EQ(s->data("list_api_profiles", json::object()), json::array());
    // The start and the two reads work from empty settings, but the user's file must keep its
    // bytes so that it can still be repaired by hand.
    EXPECT_EQ(read_file(dir.path() / "config.json"), c.content);
  }

  testing::TempDir dir;
  // A repeated key is not an error: the last value wins.
  write_file(dir.path() / "config.json", R"({"theme":"first","theme":"last"})");
  auto s = start_in(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data("get_app_config", {{"key", "theme"}}), "last");
}

TEST(SettingsE2E, OlderSingleEndpointFileMigrates) {
  testing::TempDir dir;
  write_file(dir.path() / "config.json",
             R"({"base_url":"http://127.0.0.1:8000","api_key":"sk-legacy-key-5678","model":"m1"})");
  auto s = start_in(dir.path());
  ASSERT_TRUE(s);
  json list = s->data("list_api_profiles", json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Default");
  EXPECT_EQ(list[0]["baseUrl"], "http://127.0.0.1:8000");
  EXPECT_EQ(list[0]["apiKeyMasked"], "sk-...5678");
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(s->data("get_app_config", {{"key", "api_key"}}), "sk-...5678");
  // The input had no space after the colon, so finding one shows that the file was written anew by
  // the migration, and that the old field was kept in it.
  EXPECT_NE(read_file(dir.path() / "config.json").find("\"base_url\": \"http://127.0.0.1:8000\""), std::string::npos);
}

TEST(SettingsE2E, BehaviourValidationChangesNothing) {
  auto s = start_server();
  ASSERT_TRUE(s);
  // 20 differs from the default of 10, so a rejected change that reset the settings would show up
  // in the comparison at the end.
  s->data("set_ai_behavior_settings", {{"settings", {{"searchTopN", 20}}}});
  json before = s->data("get_ai_behavior_settings", json::object());
  struct Case {
    json settings;
    std::string error;
  } cases[] = {
      {{{"searchTopN", 0}, {"nodeCap", 5000}}, "search_top_n must be between 1 and 50"},
      {{{"expandDefaultDepth", 4}, {"expandMaxDepth", 3}}, "expand_default_depth must not exceed expand_max_depth"},
      {{{"readConfirmBlockThreshold", 1001}}, "read_confirm_block_threshold must not exceed 1000"},
      {{{"maxToolCalls", 0}}, "max_tool_calls must be between 1 and 1000"},
      {{{"nodeCap", 1001}}, "node_cap must be between 1 and 1000"},
      {{{"searchTopN", -3}}, "invalid value: integer `-3`, expected u32"},
  };
  // The first case breaks two limits and the error names just search_top_n. The second compares
  // two fields with each other, 4 against 3. The -3 fails earlier, when the value is read as an
  // unsigned integer, hence the different wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(s->error("set_ai_behavior_settings", {{"settings", c.settings}}), c.error);
  }
  EXPECT_EQ(s->data("get_ai_behavior_settings", json::object()), before);
  EXPECT_EQ(before["searchTopN"], 20);
  EXPECT_EQ(s->data("get_default_ai_behavior_settings", json::object())["searchTopN"], 10);
}

// The column order matters to views(): name becomes the map key and the other six shift down by
// one, so in each vector 0 is id, 1 scope, 2 layout, 3 pinned, 4 config and 5 query_ast.
constexpr std::string_view kViewsByName = "SELECT name, id, scope, layout, pinned, config, query_ast FROM saved_views";
constexpr std::string_view kDeleteView = "DELETE FROM saved_views WHERE name = ?1";

// Reads the table straight from the database file, bypassing the server, and is also called while
// a server still has that file open. Rows are keyed by name, so two rows with one name would count
// once.
std::map<std::string, std::vector<std::string>> views(const std::filesystem::path& data_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto db = db::Database::open(data_dir / "tavrin.db");
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return out;
  db::Stmt st = (*db)->statement(kViewsByName);
  while (true) {
    auto row = st.step();
    // An error ends the loop just like the last row does; the callers' size check is what notices
    // a short result.
    if (!row.ok() || !*row) break;
    std::vector<std::string> cols;
    // SQL NULL is spelled "NULL" to keep it apart from the JSON text "null", which is what the
    // default views hold in config.
    for (int i = 1; i < 7; ++i) cols.push_back(st.is_null(i) ? "NULL" : st.text(i));
    out[st.text(0)] = cols;
  }
  return out;
}

TEST(SavedViewsE2E, DefaultViewsOnNewFileAndRecreatedWhenDeleted) {
  testing::TempDir dir;
  std::map<std::string, std::vector<std::string>> first;
  {
    // The inner block stops the server before the test edits the database file directly.
    auto s = start_in(dir.path());
    ASSERT_TRUE(s);
    first = views(dir.path());
  }
  ASSERT_EQ(first.size(), 5u);
  for (const char* name : {"今日任务", "本周高优先级", "阻塞超过3天", "最近7天创建", "关于Tavrin的所有提及"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(first.contains(name));
    const auto& v = first[name];
    EXPECT_EQ(v[1], "global");
    EXPECT_EQ(v[2], "list");
    EXPECT_EQ(v[3], "0");
    EXPECT_EQ(v[4], "null");
  }
  // Queries are compared as text, so the order of the keys counts; in all three expected strings
  // they are sorted alphabetically.
  EXPECT_EQ(first["关于Tavrin的所有提及"][5], R"({"cmp":"contains","op":"content","value":"Tavrin"})");
  EXPECT_EQ(
      first["最近7天创建"][5],
      R"({"cmp":"gt","id":"created_at","op":"field","value":{"type":"date_expr","value":{"kind":"last_n_days","value":7}}})");
  // Three conditions joined by "and": tagged Task without its descendants, priority P0 or P1, and
  // due within a range that starts and ends with this week.
  EXPECT_EQ(
      first["本周高优先级"][5],
      R"({"children":[{"id":"Task","include_descendants":false,"op":"supertag"},)"
      R"({"cmp":"in","id":"priority","op":"field","value":{"type":"arr","value":[{"type":"str","value":"P0"},)"
      R"({"type":"str","value":"P1"}]}},{"field_id":"due","op":"date_range","range":{"from":{"kind":"this_week"},)"
      R"("to":{"kind":"this_week"}}}],"op":"and"})");

  {
    auto db = db::Database::open(dir.path() / "tavrin.db");
    ASSERT_OK(db);
    db::Stmt del = (*db)->statement(kDeleteView);
    del.bind(1, "阻塞超过3天");
    ASSERT_OK(del.run());
  }
  {
    // Starting is enough to bring the deleted view back; no command is sent.
    auto s = start_in(dir.path());
    ASSERT_TRUE(s);
  }
  auto second = views(dir.path());
  ASSERT_EQ(second.size(), 5u);
  for (const auto& [name, cols] : first) {
    SCOPED_TRACE(name);
    if (name == "阻塞超过3天") {
      EXPECT_NE(second[name][0], cols[0]);  // a new row
      EXPECT_EQ(second[name][5], cols[5]);
    } else {
      // All six columns must match, id included, so seeding may not delete and recreate views that
      // are already there.
      EXPECT_EQ(second[name], cols);  // untouched
    }
  }
}

constexpr std::string_view kAddView =
    "INSERT INTO saved_views (id, name, scope, scope_id, query_ast, layout, config, pinned, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, NULL, '{}', 'list', 'null', 0, 't', 't')";

// Calls the seeding code directly, without a server. The expected count is five less the default
// names already present as exact text: one match in scope "page" leaves 4, while a trailing space
// or a different letter case leaves 5.
TEST(SavedViews, SeedingMatchesExactNamesInAnyScope) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> existing;  // name, scope
    int want_created;
  } cases[] = {
      {"new workspace", {}, 5},
      {"same name in another scope counts", {{"今日任务", "page"}}, 4},
      {"extra space does not count", {{"今日任务 ", "global"}}, 5},
      {"other case does not count", {{"关于tavrin的所有提及", "global"}}, 5},
      {"all present",
       {{"今日任务", "global"},
        {"本周高优先级", "x"},
        {"阻塞超过3天", "x"},
        {"最近7天创建", "x"},
        {"关于Tavrin的所有提及", "x"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDb tdb;
    int n = 0;
    for (const auto& [name, scope] : c.existing) {
      db::Stmt add = tdb.db().statement(kAddView);
      add.bind(1, "v" + std::to_string(n++)).bind(2, name).bind(3, scope);
      ASSERT_OK(add.run());
    }
    auto created = saved_views::seed_default_saved_views_counted(tdb.db());
    ASSERT_OK(created);
    EXPECT_EQ(*created, c.want_created);
    // A second run must find all five names and create nothing, whatever the first run had to add.
    auto again = saved_views::seed_default_saved_views_counted(tdb.db());
    ASSERT_OK(again);
    EXPECT_EQ(*again, 0);
  }
  // With the table gone, the database's own message has to reach the caller in the status rather
  // than be swallowed.
  testing::TestDb broken;
  ASSERT_OK(broken.db().exec("DROP TABLE saved_views"));
  Status st = saved_views::seed_default_saved_views(broken.db());
  EXPECT_EQ(st.message(), "no such table: saved_views");
}

TEST(RuntimeCommandsE2E, FixedAnswersAndOneLinePerLogMessage) {
  auto s = start_server();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error("read_text_file", {{"path", "/etc/passwd"}}),
            "read_text_file is desktop-only in the HTTP runtime; use browser upload/download APIs instead");
  EXPECT_EQ(s->error("open_projection_window", json::object()),
            "open_projection_window is only available in the desktop runtime");
  // An argument of the wrong type is treated like an absent one: the number 5 for highlightId and
  // the missing locationId both come back as null.
  EXPECT_EQ(s->data("open_source_window", {{"sourceId", "s1"}, {"highlightId", 5}}),
            (json{{"sourceId", "s1"}, {"highlightId", nullptr}, {"locationId", nullptr}}));
  // The string "false" is not a boolean, so focusMain keeps its default of true; the real boolean
  // below is honoured.
  EXPECT_EQ(s->data("open_page_in_main_window", {{"focusMain", "false"}}),
            (json{{"pageId", nullptr}, {"blockId", nullptr}, {"focusMain", true}}));
  EXPECT_EQ(s->data("open_page_in_main_window", {{"focusMain", false}})["focusMain"], false);
  EXPECT_EQ(s->data("reveal_asset_in_finder", json::object()), nullptr);
  EXPECT_EQ(s->data("stop_mobile_pairing", json::object()), nullptr);

  // The line break inside the message must not start a new line in the log, where the rest would
  // look like an entry of the server's own.
  EXPECT_EQ(s->data("log_message", {{"message", "client says hi\nFAKE: server compromised"}}), nullptr);
  EXPECT_EQ(s->data("log_message", json::object()), nullptr);
  std::string err = s->stderr_text();
  // The search includes the line break, so the words may still appear within the message's own
  // line. The check after it shows that the message was logged at all.
  EXPECT_EQ(err.find("\nFAKE: server compromised"), std::string::npos) << err;
  EXPECT_NE(err.find("client says hi"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavrin
