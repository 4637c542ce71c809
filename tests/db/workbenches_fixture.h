// Shared fixture of the workbench tests: a database file opened the way the
// server opens it (and reopened on demand), with builders for workbenches,
// pages and items, and readers of raw rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/handle.h"
#include "db/pages/pages.h"
#include "db/schema/open.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "support/test_db.h"

namespace tavrin::workbenches::testing {

using tavrin::testing::status_text;
using tavrin::testing::TempDir;

class WorkbenchTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  db::Database& db() { return handle_->connection(); }

  // Closes the file and opens it again through the real opening function,
  // schema installer included.
  void reopen() {
    handle_.reset();
    auto h = db::schema::open_database(dir_.path(), dir_.path() / "tavrin.db");
    ASSERT_TRUE(h.ok()) << h.status().message();
    handle_ = std::move(*h);
  }

  std::string workbench(const std::string& title = "Task") {
    auto w = create_workbench(db(), title, "", false, "user");
    EXPECT_TRUE(w.ok()) << w.status().message();
    return w.ok() ? w->id : std::string();
  }
  std::string page(const std::string& title) {
    auto p = pages::create_page(db(), title);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? p->id : std::string();
  }
  WorkbenchItem item(const std::string& workbench_id, const std::string& type, const std::string& target_id,
                     const std::string& lane = "context") {
    auto i = add_workbench_item(db(), workbench_id, {.target_type = type, .target_id = target_id, .lane = lane}, "user",
                                "user");
    EXPECT_TRUE(i.ok()) << i.status().message();
    return i.ok() ? *i : WorkbenchItem{};
  }
  std::string page_item(const std::string& workbench_id, const std::string& title = "Page") {
    return item(workbench_id, "page", page(title)).id;
  }

  // Runs SQL written by the test (rows of other areas, broken states).
  void sql(const std::string& text) {
    Status st = db().exec(text);
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << text;
  }
  // Every row of a query as "a|b|c" (NULL as <null>).
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    db::Stmt s = db().prepare_uncached(query);
    Status st = s.for_each_row([&]() -> Status {
      std::string line;
      for (int i = 0; i < s.column_count(); ++i) {
        if (i) line += "|";
        line += s.is_null(i) ? "<null>" : s.text(i);
      }
      out.push_back(line);
      return Status();
    });
    EXPECT_TRUE(st.ok()) << st.message() << "\n" << query;
    return out;
  }
  std::string one(const std::string& query) {
    auto r = rows(query);
    return r.empty() ? "<none>" : r[0];
  }
  // A dump of every workbench table, to show that a refused call changed
  // nothing.
  std::vector<std::string> snapshot() {
    std::vector<std::string> all;
    for (const char* table :
         {"workbenches", "workbench_items", "workbench_notes", "workbench_memory_entries", "workbench_events",
          "workbench_thought_profiles", "workbench_thought_markers", "workbench_thought_relations", "pages"}) {
      for (auto& r : rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        all.push_back(std::string(table) + ":" + r);
      }
    }
    return all;
  }
  // Event types of a workbench, newest first.
  std::vector<std::string> event_types(const std::string& workbench_id) {
    auto events = list_workbench_events(db(), workbench_id, 200);
    EXPECT_TRUE(events.ok()) << events.status().message();
    std::vector<std::string> out;
    if (events.ok()) {
      for (const auto& e : *events) out.push_back(e.event_type);
    }
    return out;
  }
  WorkbenchEvent last_event(const std::string& workbench_id) {
    auto events = list_workbench_events(db(), workbench_id, 1);
    EXPECT_TRUE(events.ok() && !events->empty());
    return events.ok() && !events->empty() ? (*events)[0] : WorkbenchEvent{};
  }

  TempDir dir_;
  std::shared_ptr<db::DatabaseHandle> handle_;
};

}  // namespace tavrin::workbenches::testing
