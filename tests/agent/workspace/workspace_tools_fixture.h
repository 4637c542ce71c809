// Shared fixture of the workspace tool tests: a fresh database with the
// note store's builders, a way to call one tool of a family by name, and
// the case row every family table uses.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "db/notes_fixture.h"

namespace tavrin::agent_test {

using agent::ToolLimits;
using agent::WorkspaceTool;

// One call and what it must give: the error text, or a result that holds
// every member of `want` (see holds), and whether any row changed.
struct ToolCase {
  const char* name;
  const char* tool;
  const char* args;   // JSON text; each "{key}" is replaced by the fixture's id of that key
  const char* error;  // "" when the call must succeed
  const char* want;   // JSON text, "" to check nothing of the result
  bool changes;
};

// True when every member of `want` is in `got` with an equal value
// (recursively for objects; arrays element by element with equal sizes;
// scalars exactly).
inline bool holds(const json& got, const json& want) {
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!holds(got[i], want[i])) return false;
    }
    return true;
  }
  if (!want.is_object()) return got == want;
  if (!got.is_object()) return false;
  for (auto it = want.begin(); it != want.end(); ++it) {
    auto g = got.find(it.key());
    if (g == got.end() || !holds(*g, it.value())) return false;
  }
  return true;
}

// Replaces every "{key}" of `text` by ids[key].
inline std::string expand_ids(std::string text, const std::map<std::string, std::string>& ids) {
  for (const auto& [key, id] : ids) {
    const std::string marker = "{" + key + "}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + id.size())) {
      text.replace(at, marker.size(), id);
    }
  }
  return text;
}

class WorkspaceToolsTest : public notes_test::NotesTest {
 protected:
  ToolLimits limits_{.max_items = 3, .default_items = 2};
  std::map<std::string, std::string> ids_;

  // Replaces every "{key}" of `text` by ids_[key].
  std::string expand(std::string text) const {
    return expand_ids(std::move(text), ids_);
  }

  Result<json> call(const std::vector<WorkspaceTool>& family, std::string_view name, const json& args) {
    for (const auto& t : family) {
      if (t.definition.name == name) {
        if (t.run == nullptr) return Status::internal("no body");
        return t.run(db(), args, limits_);
      }
    }
    return Status::internal("no tool " + std::string(name));
  }

  // Runs a call that must succeed and keeps the text at `pointer` of its
  // answer as ids_[key].
  void keep(const std::vector<WorkspaceTool>& family, const std::string& key, std::string_view tool,
            const std::string& args, const char* pointer = "/id") {
    auto r = call(family, tool, json::parse(expand(args)));
    ASSERT_TRUE(r.ok()) << r.status().message();
    ids_[key] = r->at(json::json_pointer(pointer)).get<std::string>();
  }

  // Runs one table row and checks its outcome.
  void run_case(const std::vector<WorkspaceTool>& family, const ToolCase& c) {
    SCOPED_TRACE(c.name);
    json args = json::parse(expand(c.args));
    const int64_t before = db().total_changes();
    auto r = call(family, c.tool, args);
    const bool changed = db().total_changes() != before;
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok()) << r->dump();
      EXPECT_EQ(r.status().message(), expand(c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.status().message();
      if (*c.want != '\0') {
        json want = json::parse(expand(c.want));
        EXPECT_TRUE(holds(*r, want)) << "got " << r->dump() << "\nwant " << want.dump();
      }
    }
    EXPECT_EQ(changed, c.changes);
  }

  void run_cases(const std::vector<WorkspaceTool>& family, const std::vector<ToolCase>& cases) {
    for (const auto& c : cases) run_case(family, c);
  }
};

// The family's names in order.
inline std::vector<std::string> names_of(const std::vector<WorkspaceTool>& family) {
  std::vector<std::string> out;
  for (const auto& t : family) out.push_back(t.definition.name);
  return out;
}

// The names of the family's tools that change data, in order.
inline std::vector<std::string> mutating_names_of(const std::vector<WorkspaceTool>& family) {
  std::vector<std::string> out;
  for (const auto& t : family) {
    if (t.definition.mutates) out.push_back(t.definition.name);
  }
  return out;
}

}  // namespace tavrin::agent_test
