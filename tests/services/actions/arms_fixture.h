// Shared fixture of the action arm tests: a fresh copy of the seed per case, ids
// named by the seed, and a case table runner that calls an arm through a
// DispatchContext and checks its result shape, its data and one value of
// the database afterwards.
#pragma once

#include <cctype>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/database.h"
#include "services/actions/arms.h"
#include "support/test_db.h"

namespace tavrin::actions_test {

using actions::ActionResult;

enum class Shape { kCreated, kChanged, kDeleted };
inline constexpr auto kCreated = Shape::kCreated;
inline constexpr auto kDeleted = Shape::kDeleted;

// One call of one arm. Texts may name seeded ids as `$name`.
struct ArmCase {
  std::string_view name;
  std::string_view action;
  std::string_view input;       // JSON text
  std::string_view error = {};  // the refusal; empty when the arm succeeds
  Shape shape = Shape::kChanged;
  std::string_view entity_type = {};
  // The reported id: a text, or "@" and a JSON pointer into `data`.
  std::string_view entity_id = {};
  std::string_view data_pointer = {};  // where in `data` to look ("" the whole)
  std::string_view data_want = {};     // JSON text expected there; empty: not checked
  std::string_view check_sql = {};     // one value read after the run
  std::string_view check_want = {};
  std::string_view actor = "user";
};

// A fresh database; the case's seed fills it and names its ids.
class ArmWorkspace {
 public:
  db::Database& db() { return tdb_.db(); }

  // Runs SQL written by the test.
  void sql(std::string_view text) {
    Status st = db().exec(text);
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << text;
  }

  // The first column of the first row as text ("" for NULL or no row).
  std::string text(std::string_view query) {
    db::Stmt s = db().prepare_uncached(expand(query));
    auto row = s.step();
    EXPECT_TRUE(row.ok()) << query;
    return row.ok() && *row ? s.text(0) : std::string();
  }

  // Makes this database a copy of `other`'s, ids included, through the
  // online backup, so a case starts from a seeded workspace without paying
  // for the schema and the seed again.
  void copy_from(ArmWorkspace& other) {
    sqlite3_backup* backup = sqlite3_backup_init(db().raw(), "main", other.db().raw(), "main");
    ASSERT_NE(backup, nullptr) << sqlite3_errmsg(db().raw());
    const int step = sqlite3_backup_step(backup, -1);
    ASSERT_EQ(sqlite3_backup_finish(backup), SQLITE_OK) << sqlite3_errmsg(db().raw());
    ASSERT_EQ(step, SQLITE_DONE);
    ids_ = other.ids_;
  }

  void name(const std::string& key, std::string id) { ids_[key] = std::move(id); }
  const std::string& id(const std::string& key) const { return ids_.at(key); }

  // Each `$name` (letters, digits, `_`) replaced by the id of that name.
  std::string expand(std::string_view text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '$') {
        out += text[i];
        continue;
      }
      size_t j = i + 1;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      auto it = ids_.find(std::string(text.substr(i + 1, j - i - 1)));
      EXPECT_NE(it, ids_.end()) << "no id named " << text.substr(i, j - i);
      if (it != ids_.end()) out += it->second;
      i = j - 1;
    }
    return out;
  }

  // Finds the arm by its exact id and runs it with the invocation `base`
  // carries (actor, source, depth) and `input`.
  Result<ActionResult> run(std::span<const actions::ArmEntry> arms, std::string_view action, json input,
                           actions::ActionInvocation base = {}) {
    base.action_id = std::string(action);
    base.input = std::move(input);
    const std::string invocation_id = "inv-1";
    actions::DispatchContext ctx{db(), base, invocation_id};
    for (const actions::ArmEntry& arm : arms) {
      if (arm.action_id == action) return actions::run_arm_entry(ctx, arm);
    }
    return Status::not_found("Unknown action: " + std::string(action));
  }

  // Runs the case and checks everything it names.
  void check(std::span<const actions::ArmEntry> arms, const ArmCase& c) {
    actions::ActionInvocation base;
    base.actor = std::string(c.actor);
    auto result = run(arms, c.action, json::parse(expand(c.input)), base);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << "succeeded: " << json(result->data).dump();
      EXPECT_EQ(result.status().message(), expand(c.error));
    } else {
      ASSERT_TRUE(result.ok()) << result.status().message();
      const ActionResult& r = *result;
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.action_id, c.action);
      EXPECT_EQ(r.invocation_id, "inv-1");
      EXPECT_TRUE(r.warnings.empty());
      EXPECT_FALSE(r.message.has_value());
      std::string want_id = expand(c.entity_id);
      if (c.entity_id.starts_with("@")) {
        const json::json_pointer at(std::string(c.entity_id.substr(1)));
        want_id = r.data.contains(at) && r.data.at(at).is_string() ? r.data.at(at).get<std::string>() : "";
      }
      EXPECT_FALSE(want_id.empty());
      const std::string type(c.entity_type);
      auto refs = [](const std::vector<actions::EntityRef>& list) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : list) out.emplace_back(e.entity_type, e.entity_id);
        return out;
      };
      using Refs = std::vector<std::pair<std::string, std::string>>;
      const Refs one{{type, want_id}};
      EXPECT_EQ(refs(r.changed_entities), one);
      EXPECT_EQ(refs(r.created_entities), c.shape == Shape::kCreated ? one : Refs{});
      EXPECT_EQ(refs(r.deleted_entities), c.shape == Shape::kDeleted ? one : Refs{});
      if (!c.data_want.empty()) {
        const json::json_pointer at(std::string(c.data_pointer));
        ASSERT_TRUE(r.data.contains(at)) << r.data.dump();
        EXPECT_EQ(r.data.at(at), json::parse(expand(c.data_want))) << r.data.dump();
      }
    }
    if (!c.check_sql.empty()) EXPECT_EQ(text(c.check_sql), expand(c.check_want)) << c.check_sql;
  }

 private:
  testing::TestDb tdb_;
  std::map<std::string, std::string> ids_;
};

// The table has `count` arms, each with its own id and a function.
inline void expect_each_action_once(std::span<const actions::ArmEntry> arms, size_t count) {
  EXPECT_EQ(arms.size(), count);
  std::set<std::string_view> ids;
  for (const actions::ArmEntry& arm : arms) {
    EXPECT_TRUE(ids.insert(arm.action_id).second) << arm.action_id;
    EXPECT_TRUE(arm.run != nullptr || arm.op != nullptr) << arm.action_id;
  }
}

// Runs every case on a fresh copy of the workspace that `seed` makes once.
template <class Seed>
void run_arm_cases(std::span<const actions::ArmEntry> arms, std::span<const ArmCase> cases, Seed seed) {
  ArmWorkspace seeded;
  seed(seeded);
  if (::testing::Test::HasFatalFailure()) return;
  ArmWorkspace w;
  for (const ArmCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    w.copy_from(seeded);
    if (::testing::Test::HasFatalFailure()) return;
    w.check(arms, c);
  }
}

}  // namespace tavrin::actions_test
