// The checked-in reference is what the declarations write today.
#include "dispatch/reference.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/catalog/tool_catalog.h"
#include "commands/operation.h"
#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "test_paths.h"

namespace tavrin::dispatch {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReferenceTest, CheckedInFilesAreCurrent) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::string docs = std::string(TAVRIN_SOURCE_DIR) + "/docs/";
  EXPECT_TRUE(read_file(docs + "commands.md") == commands_reference(**registry))
      << "docs/commands.md is stale: run build/tavrin-reference docs";
  EXPECT_TRUE(read_file(docs + "tools.md") == tools_reference())
      << "docs/tools.md is stale: run build/tavrin-reference docs";
}

TEST(ReferenceTest, DeclaredCommandsListTheirArguments) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::string text = commands_reference(**registry);
  EXPECT_NE(text.find("## `update_workbench`\n\nChange a workbench's task fields, status and assistant "
                      "permissions.\n\nRead-only: no.\n\n| argument | type | presence |\n|---|---|---|\n"
                      "| `workbenchId` | string | required |\n| `input.title` | string | optional |\n"),
            std::string::npos);
  EXPECT_NE(tools_reference().find("| `itemId` | string or null | required |  |"), std::string::npos);
}

// A command with a handler of its own lists its arguments (or that it takes
// none) beside it, each of a kind the reference can name; the keys are
// checked against what the handler reads in argument_list_test.cc.
TEST(ReferenceTest, EveryCommandListsItsArguments) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  for (std::string_view name : (*registry)->names()) {
    const commands::CommandEntry* e = (*registry)->find(name);
    if (e->operation != nullptr) {
      EXPECT_FALSE(e->args.listed()) << name << " is declared and lists arguments besides";
      continue;
    }
    EXPECT_TRUE(e->args.listed()) << name << " lists no arguments";
    std::set<std::string_view> keys;
    for (std::string_view spec : e->args.keys()) {
      const commands::ArgSpec a = commands::parse_arg_spec(spec);
      EXPECT_FALSE(a.key.empty()) << name << ": " << spec;
      EXPECT_FALSE(commands::arg_kind_text(a.kind).empty()) << name << ": unknown kind in " << spec;
      EXPECT_TRUE(keys.insert(a.key).second) << name << ": " << a.key << " listed twice";
    }
  }
  const std::string text = commands_reference(**registry);
  EXPECT_NE(text.find("## `poll_agent_events`\n\nThe events of an AI task from a position on.\n\nRead-only: "),
            std::string::npos);
  EXPECT_NE(text.find("| `taskId` (or `task_id`) | string | required |\n| `since` | integer | optional |\n"),
            std::string::npos);
}

// A declared operation's tool is described by its record: its schema parses
// and names only members the record reads, under the tool's keys.
TEST(ReferenceTest, DeclaredToolsNameOnlyTheirRecordsMembers) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const agent::ToolTable& tools = agent::agent_tool_table();
  size_t checked = 0;
  for (std::string_view name : (*registry)->names()) {
    const ops::OperationEntry* op = (*registry)->find(name)->operation;
    if (op == nullptr || op->facts.tool_description.empty()) continue;
    SCOPED_TRACE(std::string(name));
    const agent::ToolDefinition* tool = tools.find(op->tool());
    ASSERT_NE(tool, nullptr);
    std::set<std::string> keys;
    for (const auto& m : op->record().members) keys.insert(m.tool_key.empty() ? m.key : m.tool_key);
    const json& schema = tool->parameters;
    ASSERT_TRUE(schema.is_object() && schema.value("type", "") == "object");
    for (const auto& [key, member] : schema.at("properties").items()) {
      EXPECT_TRUE(keys.contains(key)) << key;
      EXPECT_TRUE(member.is_object()) << key;
    }
    for (const json& key : schema.value("required", json::array())) EXPECT_TRUE(keys.contains(key.get<std::string>()));
    ++checked;
  }
  EXPECT_GE(checked, 64u);  // the declared tools today
}

}  // namespace
}  // namespace tavrin::dispatch
