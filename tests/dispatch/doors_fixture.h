// Shared fixture of the door tests: one operation called through its
// command (the dispatcher, as a request runs it), its workspace tool or its
// action, on a fresh database, each call checked against its error text or
// the answer it must hold.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"
#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "services/actions/executor.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::doors_test {

enum class Door { kCommand, kTool, kAction };

// One call and what it must give: the error text, or an answer that holds
// `want` (agent_test::holds). An action answers {"data", "created",
// "changed", "deleted"}, each entity {"type", "id"}. Each "{key}" of `args`
// and `want` stands for the fixture's id of that key.
struct DoorCase {
  const char* name;
  Door door;
  const char* op;     // the command, the tool or the action id
  const char* args;   // JSON text
  const char* error;  // "" when the call must succeed
  const char* want;   // JSON text; "" checks nothing of the answer
};

inline constexpr Door kCommand = Door::kCommand;
inline constexpr Door kTool = Door::kTool;
inline constexpr Door kAction = Door::kAction;

class DoorsTest : public ::testing::Test {
 protected:
  explicit DoorsTest(std::vector<agent::WorkspaceTool> tools) : tools_(std::move(tools)) {}

  void SetUp() override {
    auto registry = dispatch::build_registry();
    ASSERT_TRUE(registry.ok()) << registry.status().message();
    registry_ = std::move(*registry);
  }

  db::Database& db() { return tdb_.db(); }

  std::string expand(std::string text) const {
    return agent_test::expand_ids(std::move(text), ids_);
  }

  Result<json> call(Door door, std::string_view op, const json& args) {
    switch (door) {
      case Door::kCommand:
        return testing::run_command(tdb_.handle(), *registry_, op, args);
      case Door::kTool:
        for (const agent::WorkspaceTool& t : tools_) {
          if (t.definition.name == op) return t.run(db(), args, limits_);
        }
        return Status::internal("no tool " + std::string(op));
      case Door::kAction: {
        actions::ActionInvocation invocation{.action_id = std::string(op), .input = args};
        const std::string invocation_id = "inv-1";
        actions::DispatchContext ctx{db(), invocation, invocation_id};
        TAVRIN_ASSIGN_OR_RETURN(actions::ActionResult r, actions::dispatch_action(ctx));
        return json{{"data", r.data},
                    {"created", entities(r.created_entities)},
                    {"changed", entities(r.changed_entities)},
                    {"deleted", entities(r.deleted_entities)}};
      }
    }
    return Status::internal("no door");
  }

  void run_cases(const std::vector<DoorCase>& cases) {
    for (const DoorCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = call(c.door, c.op, json::parse(expand(c.args)));
      if (*c.error != '\0') {
        ASSERT_FALSE(r.ok()) << r->dump();
        EXPECT_EQ(r.status().message(), c.error);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.status().message();
      if (*c.want == '\0') continue;
      const json want = json::parse(expand(c.want));
      EXPECT_TRUE(agent_test::holds(*r, want)) << "got " << r->dump() << "\nwant " << want.dump();
    }
  }

  testing::TestDb tdb_;
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::vector<agent::WorkspaceTool> tools_;
  agent::ToolLimits limits_{.max_items = 3, .default_items = 2};
  std::map<std::string, std::string> ids_;

 private:
  static json entities(const std::vector<actions::EntityRef>& refs) {
    json out = json::array();
    for (const actions::EntityRef& e : refs) out.push_back({{"type", e.entity_type}, {"id", e.entity_id}});
    return out;
  }
};

}  // namespace tavrin::doors_test
