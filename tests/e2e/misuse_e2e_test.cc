// Misuse of every registered command over real HTTP: an empty request and
// requests whose body is of the wrong JSON type. Each must answer a clear
// error or its defined success, keep the server up, and write nothing
// unless its call without arguments is meant to write.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Commands whose empty call is a defined success that writes, each with the
// reason. Every other command must leave the row count of every table as it
// was; the change log counts too, so a change of state shows.
const std::map<std::string_view, std::string_view> kWritesWhenEmpty = {
    {"add_interruption", "counts an interruption of the running session; kind and note are optional"},
    {"delete_unused_assets", "removes every asset no block mentions; the space is optional"},
    {"export_sync_packet_data", "takes no required argument: exports the whole log and notes when it did"},
    {"pause_pomodoro", "takes no argument: pauses the active session"},
    {"resume_pomodoro", "takes no argument: resumes the active session"},
    {"stop_pomodoro", "ends the active session, as abandoned unless complete is true"},
};

using RowCounts = std::map<std::string, int64_t>;

// Reads the row count of every table through a read-only connection of its
// own, so what it sees is what the server committed.
class TableCounter {
 public:
  explicit TableCounter(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~TableCounter() { sqlite3_close(db_); }
  TableCounter(const TableCounter&) = delete;
  TableCounter& operator=(const TableCounter&) = delete;

  // Virtual tables are left out: their modules live in the server, and
  // their rows are counted in the tables that back them.
  RowCounts read() {
    std::string sql;
    for (const auto& row :
         rows("SELECT name, '' FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
              "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name")) {
      std::string quoted;
      for (char c : row.first) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      if (!sql.empty()) sql += " UNION ALL ";
      sql += "SELECT '" + row.first + "', count(*) FROM \"" + quoted + "\"";
    }
    RowCounts out;
    for (const auto& [name, count] : rows(sql)) out[name] = std::stoll(count);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows(const std::string& sql) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
      };
      out.emplace_back(text(0), text(1));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* db_ = nullptr;
};

// The tables whose counts differ, as "name: before -> after".
std::string count_changes(const RowCounts& before, const RowCounts& after) {
  std::string out;
  for (const auto& [name, n] : after) {
    auto it = before.find(name);
    int64_t was = it == before.end() ? 0 : it->second;
    if (was != n) out += " " + name + ": " + std::to_string(was) + " -> " + std::to_string(n);
  }
  return out;
}

// What a reply says is wrong with it, or "" when it is a clear error (400
// with a text of our own) or a success (200 with `data`).
std::string fault_of(const HttpReply& r) {
  json body = r.body_json();
  if (r.status == 200) return body.is_object() && body.contains("data") ? "" : "success without data";
  if (r.status != 400) return "status " + std::to_string(r.status);
  if (!body.is_object() || !body["error"].is_string() || body["error"].get<std::string>().empty()) {
    return "error without text";
  }
  // A library exception caught at the dispatcher: the handler did not
  // check its input.
  if (body["error"].get<std::string>().starts_with("Internal error")) return "unchecked input";
  return "";
}

// A little of everything, so that commands acting on all rows, or on the
// running session, have something to act on.
void seed(const TestServer& s) {
  std::string page = s.data("create_page", {{"title", "Seed"}})["id"];
  std::string block = s.data("create_block", {{"pageId", page}, {"content", "Seed [[Seed]] #seed"}})["id"];
  std::string tag = s.data("create_supertag", {{"name", "Task"}})["id"];
  s.data("attach_supertag", {{"blockId", block}, {"supertagId", tag}});
  s.data("create_annotation", {{"kind", "comment"}, {"blockId", block}, {"content", "note"}});
  s.data("create_chain", {{"name", "Seed chain"}});
  s.data("create_workbench", {{"input", {{"title", "Seed bench"}}}});
  s.data("create_dashboard", {{"title", "Seed board"}});
  s.data("import_asset_bytes", {{"fileName", "seed.txt"}, {"bytes", {104, 105}}});
  s.data("start_pomodoro", {{"kind", "focus"}});
}

TEST(MisuseE2E, EveryCommandRefusesEmptyAndWrongTypedBodiesCleanly) {
  auto registry = dispatch::build_registry();
  ASSERT_TRUE(registry.ok()) << registry.status().message();
  const auto names = (*registry)->names();
  ASSERT_FALSE(names.empty());
  for (const auto& [name, why] : kWritesWhenEmpty) {
    EXPECT_NE((*registry)->find(name), nullptr) << "allow-listed but not registered: " << name;
  }

  std::string why;
  auto server = TestServer::start({}, &why);
  ASSERT_TRUE(server) << why;
  seed(*server);
  TableCounter counter(server->data_dir() / "tavrin.db");
  RowCounts counts = counter.read();
  ASSERT_FALSE(counts.empty());

  constexpr std::string_view kBodies[] = {"{}", "[]", "\"x\"", "1"};
  std::set<std::string_view> wrote;
  for (std::string_view name : names) {
    for (std::string_view body : kBodies) {
      SCOPED_TRACE(std::string(name) + " " + std::string(body));
      HttpReply reply = server->command_text(name, body);
      EXPECT_EQ(fault_of(reply), "") << reply.body;
      ASSERT_EQ(server->get("/health").status, 200) << "server down after " << name << " " << body;
      RowCounts after = counter.read();
      std::string changes = count_changes(counts, after);
      if (!changes.empty()) {
        EXPECT_TRUE(kWritesWhenEmpty.count(name) != 0 && reply.status == 200) << "wrote:" << changes;
        wrote.insert(name);
      }
      counts = std::move(after);
    }
  }
  // An entry that no longer writes has lost its reason to be listed.
  for (const auto& [name, why] : kWritesWhenEmpty) EXPECT_EQ(wrote.count(name), 1u) << "wrote nothing: " << name;
}

}  // namespace
}  // namespace tavrin::testing
