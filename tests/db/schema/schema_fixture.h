// Helpers of the schema tests: a temporary database file, raw SQL for
// building older layouts, and a dump of the whole file for comparisons.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "db/database.h"
#include "db/schema/installer.h"

namespace tavrin::db::schema::testing {

#define SCHEMA_ASSERT_OK(expr)                             \
  do {                                                     \
    ::tavrin::Status _s = (expr);                          \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.message(); \
  } while (0)

// A fresh directory per test, removed afterwards.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-schema-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "tavrin.db";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens the file through the production opener, without installing.
  std::unique_ptr<Database> open_raw() {
    auto db = Database::open(path_);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Opens and installs, as start-up does.
  std::unique_ptr<Database> open_installed() {
    auto db = open_raw();
    if (!db) return nullptr;
    Status st = install_schema(*db);
    EXPECT_TRUE(st.ok()) << st.message();
    return st.ok() ? std::move(db) : nullptr;
  }

  // Runs a batch through a bare connection (no foreign keys, no installer),
  // the way an older version would have left the file.
  void build_fixture(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Every row of a query as "a|b|c" texts (NULL shown as <null>).
inline std::vector<std::string> rows(Database& db, const std::string& sql) {
  std::vector<std::string> out;
  Stmt s = db.prepare_uncached(sql);
  while (true) {
    auto r = s.step();
    EXPECT_TRUE(r.ok()) << sql << ": " << r.status().message();
    if (!r.ok() || !*r) break;
    std::string line;
    for (int i = 0; i < s.column_count(); ++i) {
      if (i > 0) line += "|";
      line += s.is_null(i) ? "<null>" : s.text(i);
    }
    out.push_back(line);
  }
  return out;
}

inline std::string one(Database& db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() ? "<none>" : r.front();
}

inline std::vector<std::string> table_names(Database& db) {
  return rows(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

inline std::string column_list(Database& db, const std::string& table) {
  std::string out;
  for (const std::string& c : rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
    if (!out.empty()) out += ",";
    out += c;
  }
  return out;
}

// The layout and every row of the file, for before/after comparisons.
inline std::map<std::string, std::vector<std::string>> dump(Database& db) {
  std::map<std::string, std::vector<std::string>> out;
  out["sqlite_master"] = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const std::string& t : rows(db,
                                   "SELECT name FROM sqlite_master WHERE type='table' AND sql NOT LIKE "
                                   "'CREATE VIRTUAL%' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    auto r = rows(db, "SELECT * FROM \"" + t + "\"");
    std::sort(r.begin(), r.end());
    out[t] = r;
  }
  return out;
}

inline void expect_clean(Database& db) {
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows(db, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

}  // namespace tavrin::db::schema::testing
