// The process's tool catalogue: the families in their order, one name
// each, every declared tool among them, and the router judging requests
// against the catalogue's names.
#include "agent/catalog/tool_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/operation_tables.h"
#include "db/database.h"
#include "support/test_db.h"

namespace tavrin::agent {
namespace {

// The whole catalogue as the model may be offered it: the core tools in
// their fixed places, then the action and automation tools, then the
// workspace tools; one name each, and only propose_edits of the core group
// changes data.
TEST(ToolCatalogTest, FamiliesMeetInCatalogueOrder) {
  const std::vector<ToolDefinition> defs = agent_tool_table().definitions();
  ASSERT_GT(defs.size(), 39u);
  EXPECT_EQ(defs[0].name, "route_tool_groups");
  EXPECT_EQ(defs[3].name, "ask_user");
  EXPECT_EQ(defs[5].name, "propose_edits");
  EXPECT_EQ(defs[21].name, "get_current_datetime");
  EXPECT_EQ(defs[22].name, "list_actions");
  EXPECT_EQ(defs[38].name, "process_automation_queue");
  EXPECT_EQ(defs[39].name, "create_page");
  std::set<std::string> names;
  size_t mutating = 0;
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_TRUE(names.insert(defs[i].name).second) << defs[i].name;
    if (i < 22) EXPECT_EQ(defs[i].mutates, defs[i].name == "propose_edits") << defs[i].name;
    mutating += defs[i].mutates ? 1 : 0;
  }
  EXPECT_GT(mutating, 1u);
}

// Every declared tool is in the catalogue as its row describes it: a row
// given a tool door that no family lists fails here.
TEST(ToolCatalogTest, EveryDeclaredToolIsCatalogued) {
  std::map<std::string, const ToolDefinition*> by_name;
  for (const ToolDefinition& d : agent_tool_table().definitions()) by_name[d.name] = &d;
  ASSERT_FALSE(declared_tools().empty());
  for (const ops::OperationEntry* e : declared_tools()) {
    const std::string tool(e->tool());
    auto it = by_name.find(tool);
    ASSERT_NE(it, by_name.end()) << tool << " is declared with a tool door that no family lists";
    EXPECT_EQ(it->second->description, e->facts.tool_description) << tool;
    EXPECT_EQ(it->second->mutates, e->facts.mutates) << tool;
  }
}

// The router as the executor serves it (a run that is not routed) reads
// the names of the table it sits in: a group's tools the catalogue holds
// are active, the others unavailable.
TEST(ToolCatalogTest, RouterJudgesAgainstTheCatalogueNames) {
  tavrin::testing::TestDb db;
  auto opened = db::Database::open(db.handle().db_path());
  ASSERT_TRUE(opened.ok());
  TaskConnection conn;
  conn.db = std::move(*opened);
  ToolContext context;
  ToolResult out = execute_tool(agent_tool_table(), "route_tool_groups",
                                R"({"groupIds":["context_search"],"reason":"read"})", conn, context);
  ASSERT_FALSE(out.failed) << out.text;
  const json got = json::parse(out.text);
  EXPECT_EQ(got["ok"], true);
  ASSERT_FALSE(got["routing"]["activeTools"].empty());
  for (const json& name : got["routing"]["activeTools"]) {
    EXPECT_TRUE(agent_tool_table().names().contains(name.get<std::string>())) << name;
  }
}

// Every tool sent no arguments: a tool whose schema requires members is
// refused (a failure, or an error object for the readers that answer one)
// in words that name one of them. The few that answer otherwise are listed
// with their answer.
TEST(ToolCatalogTest, EmptyArgumentsAreRefusedNamingARequiredMember) {
  const std::map<std::string, std::string> otherwise = {
      {"ask_user", "ask_user requires an AgentEvent sender"},  // no run to ask through here
      {"get_blocks", "invalid type: null, expected a sequence"},
      {"update_supertag_fields", "Missing required parameter: supertagName"},
      {"create_saved_view", "Saved view requires dsl or queryAst"},
  };
  tavrin::testing::TestDb db;
  auto opened = db::Database::open(db.handle().db_path());
  ASSERT_TRUE(opened.ok());
  TaskConnection conn;
  conn.db = std::move(*opened);
  const ToolTable& table = agent_tool_table();
  size_t checked = 0;
  for (const ToolDefinition& d : table.definitions()) {
    auto required = d.parameters.find("required");
    if (required == d.parameters.end() || !required->is_array() || required->empty()) continue;
    SCOPED_TRACE(d.name);
    ToolContext ctx;
    const ToolResult r = execute_tool(table, d.name, "{}", conn, ctx);
    ++checked;
    if (auto it = otherwise.find(d.name); it != otherwise.end()) {
      EXPECT_EQ(r.text, it->second);
      continue;
    }
    EXPECT_TRUE(r.failed || r.text.starts_with("{\"error\":")) << r.text;
    bool named = false;
    for (const json& key : *required) named = named || r.text.find(key.get<std::string>()) != std::string::npos;
    EXPECT_TRUE(named) << r.text;
  }
  EXPECT_EQ(checked, 110u);
}

}  // namespace
}  // namespace tavrin::agent
