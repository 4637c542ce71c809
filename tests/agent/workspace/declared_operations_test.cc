// The chain, chain template and workbench thought operations through each
// of their doors (command, tool, action): which argument is missing first
// and in what words, where a door reads a member (top level or `input`),
// how each door reads an empty text, and who each door signs as.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools_fixture.h"
#include "commands/registry.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/workbenches/workbenches.h"
#include "dispatch/all_commands.h"
#include "services/actions/arms.h"
#include "support/run_command.h"

namespace tavrin::agent_test {
namespace {

// The way a call enters an operation. The door decides where members are read, whether an empty
// text counts as absent, which actor is recorded and how a missing member is worded: "Missing
// string argument", "Missing required parameter" or "Missing action input".
enum class Door { kCommand, kTool, kAction };
// Short names that keep the rows of the tables below readable without the Door:: prefix.
constexpr Door kCommand = Door::kCommand;
constexpr Door kTool = Door::kTool;
constexpr Door kAction = Door::kAction;

// One call through one door. `args` may name the seeded thought {P}, chain
// {C} (holding a root already), blocks {B1}..{B3}, template {T} and a
// template configuration {CFG}. On success the answer (an action's data)
// holds `want` at `pointer`, and `check_sql` reads `check_want` afterwards.
struct DoorCase {
  Door door;
  const char* name;  // the command, the tool or the action id
  const char* args;
  // The whole expected message, not a part of it. When it is set, run() ignores the fields after
  // it; when it is empty, the call must succeed.
  const char* error = "";
  // A JSON pointer such as /config/nodes. The default empty pointer means the whole answer.
  const char* pointer = "";
  // JSON text, so an expected string carries its own quotes, as in "high". Empty skips the
  // comparison, while null demands a member that is present and null.
  const char* want = "";
  // Runs only after a successful call, and is skipped when empty. Its result is compared as plain
  // text, without JSON quotes.
  const char* check_sql = "";
  const char* check_want = "";
};

// A template of one node.
constexpr const char* kConfig = R"({"version":1,"nodes":[{"key":"a","name":"A","role":"root"}],"edges":[]})";

// Sends table rows through the three doors against one seeded database. SetUp fills ids_ with what
// the placeholders stand for, call_door picks the way in, and run compares the outcome. The
// objects are seeded through the database functions directly, so the doors under test play no part
// in preparing their own data.
class DeclaredOperationsTest : public WorkspaceToolsTest {
 protected:
  // Each step asserts before its result is used, because later ones need the ids of earlier ones.
  // A fatal failure here makes gtest skip the test body, so no table runs on half a setup.
  void SetUp() override {
    auto registry = dispatch::build_registry();
    ASSERT_TRUE(registry.ok()) << registry.status().message();
    registry_ = std::move(*registry);
    // The elements of an initializer list are const, so each family is copied by value to let its
    // tools be moved out. Both families end in one list because the tool door looks up chain and
    // thought tools alike by name.
    for (auto family : {agent::chain_tools(), agent::workbench_thought_tools()}) {
      for (auto& t : family) tools_.push_back(std::move(t));
    }
    ids_["page"] = page("Thinking");
    auto bench = workbenches::create_workbench(db(), "Bench", "", false, "user");
    ASSERT_TRUE(bench.ok());
    auto item =
        workbenches::add_workbench_item(db(), bench->id, {.target_type = "page", .target_id = ids_["page"]}, "user",
                                        "user");
    ASSERT_TRUE(item.ok()) << item.status().message();
    // A thought has no create call here: its profile id is built from the id of the workbench
    // item, with this prefix. The item must therefore be added first.
    ids_["P"] = "thought:item:" + item->id;
    auto chain = chains::create_chain(db(), "Flow", std::nullopt);
    ASSERT_TRUE(chain.ok());
    ids_["C"] = chain->id;
    // The first block of a chain becomes its root. Taking that place here means that a block added
    // later without a role gets "step", which the role check in EmptyTextsAndActors depends on.
    ASSERT_TRUE(chains::add_block_to_chain(db(), chain->id, block(ids_["page"], std::nullopt, "root", 1), std::nullopt)
                    .ok());
    // One block for each door. Adding a block that is already bound answers its existing node, so
    // a shared block would let one door's add hide what the next door does with the role.
    for (const char* key : {"B1", "B2", "B3"}) ids_[key] = block(ids_["page"], std::nullopt, key, 2);
    auto config = chain_templates::parse_template_config(json::parse(kConfig));
    ASSERT_TRUE(config.ok());
    auto tpl = chain_templates::create_chain_template(db(), "Tpl", std::nullopt, *config);
    ASSERT_TRUE(tpl.ok());
    ids_["T"] = tpl->id;
    // Holds JSON text rather than an id. Rows write {CFG} without quotes, so after expansion it
    // parses as an object and not as a string.
    ids_["CFG"] = kConfig;
  }

  // Returns the bare answer or the failed status, in the same form for each door, so that run()
  // needs no knowledge of which door was used.
  Result<json> call_door(const DoorCase& c, const json& args) {
    switch (c.door) {
      case Door::kCommand:
        return testing::run_command(tdb_.handle(), *registry_, c.name, args);
      case Door::kTool:
        return call(tools_, c.name, args);
      case Door::kAction: {
        // Signed by an actor neither other door uses.
        actions::ActionInvocation invocation{.action_id = c.name, .input = args, .actor = "automation"};
        // The context is built from named locals that live until the arm has returned, so they
        // stay valid even if it refers to them instead of copying them.
        const std::string invocation_id = "inv";
        actions::DispatchContext ctx{db(), invocation, invocation_id};
        // Actions are found by a plain scan over the arms. The macro returns a failed status from
        // call_door at once, which hands the action's own message to run(). On success only the
        // data part is passed on, so pointers work as they do for the other doors.
        for (const actions::ArmEntry& arm : actions::chain_workbench_arms()) {
          if (arm.action_id != c.name) continue;
          TAVRIN_ASSIGN_OR_RETURN(actions::ActionResult r, actions::run_arm_entry(ctx, arm));
          return r.data;
        }
        // A mistyped action id ends here and fails its row, because this message matches no
        // expected error and a row that expects success rejects a failed status.
        return Status::internal(std::string("no action ") + c.name);
      }
    }
    // Each case above returns, so this is reached only with a value outside the enum.
    return Status::internal("no door");
  }

  // Runs the rows in order on the same database, so a row sees what earlier ones wrote. Failures
  // are not fatal: the remaining rows still run, and the trace names the call with its expanded
  // arguments.
  void run(std::span<const DoorCase> cases) {
    for (const DoorCase& c : cases) {
      const std::string args = expand(c.args);
      SCOPED_TRACE(std::string(c.name) + " " + args);
      Result<json> got = call_door(c, json::parse(args));
      if (*c.error != '\0') {
        // If the call succeeds against expectation, its answer takes the place of the message, so
        // the failure output shows what came back.
        EXPECT_EQ(got.ok() ? got->dump() : got.status().message(), c.error);
        continue;
      }
      if (!got.ok()) {
        ADD_FAILURE() << got.status().message();
        continue;
      }
      if (*c.want != '\0') {
        const json::json_pointer at(c.pointer);
        EXPECT_EQ(got->contains(at) ? got->at(at) : json("<absent>"), json::parse(c.want)) << got->dump();
      }
      if (*c.check_sql != '\0') EXPECT_EQ(text(c.check_sql), c.check_want);
    }
  }

  // Filled in SetUp and dereferenced by the command door, so it must be set before call_door runs.
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::vector<WorkspaceTool> tools_;
};

TEST_F(DeclaredOperationsTest, ChainRefusals) {
  // Ids such as "c" or "t" belong to nothing in the database. The missing member is still what
  // gets reported, so presence is checked before any lookup. A number, a null, or an array in
  // place of the arguments counts as missing for a command. For config the command says "Missing
  // argument" without "string", since a configuration is not a text.
  const DoorCase cases[] = {
      {kCommand, "create_chain", R"({})", "Missing string argument: name"},
      {kCommand, "create_chain", R"({"name":7})", "Missing string argument: name"},
      {kTool, "create_chain", R"({"name":""})", "Missing required parameter: name"},
      {kAction, "chains.create", R"({"description":"d"})", "Missing action input: name"},
      {kCommand, "add_block_to_chain", R"({"blockId":"b"})", "Missing string argument: chainId"},
      {kCommand, "add_block_to_chain", R"({"chainId":"c","blockId":null})", "Missing string argument: blockId"},
      {kTool, "add_block_to_chain", R"({"chainId":"c","blockId":""})", "Missing required parameter: blockId"},
      {kAction, "chains.addBlock", R"({"chainId":"c"})", "Missing action input: blockId"},
      {kCommand, "set_chain_node_status", R"({"status":"done"})", "Missing string argument: nodeId"},
      {kTool, "set_chain_node_status", R"({"nodeId":"n","status":""})", "Missing required parameter: status"},
      {kCommand, "add_chain_edge", R"({"chainId":"c","toNodeId":"t"})", "Missing string argument: fromNodeId"},
      {kTool, "add_chain_edge", R"({"chainId":"c","fromNodeId":"f"})", "Missing required parameter: toNodeId"},
      {kAction, "chains.addEdge", R"({"fromNodeId":"f","toNodeId":"t"})", "Missing action input: chainId"},
      {kCommand, "list_chain_node_action_runs", R"({})", "Missing string argument: chainId"},
      {kTool, "list_chain_node_action_runs", R"({"chainId":""})", "Missing required parameter: chainId"},
      {kCommand, "execute_chain_node_action_run", R"({"runId":1})", "Missing string argument: runId"},
      {kTool, "execute_chain_node_action_run", R"({})", "Missing required parameter: runId"},
      {kCommand, "cancel_chain_node_action_run", R"([])", "Missing string argument: runId"},
      {kTool, "cancel_chain_node_action_run", R"({"runId":""})", "Missing required parameter: runId"},
      {kCommand, "preview_chain_template_upgrade", R"({"chainId":"c"})", "Missing string argument: toVersionId"},
      {kTool, "preview_chain_template_upgrade", R"({"toVersionId":"v"})", "Missing required parameter: chainId"},
      {kCommand, "apply_chain_template_upgrade", R"({"toVersionId":"v"})", "Missing string argument: chainId"},
      {kTool, "apply_chain_template_upgrade", R"({"chainId":"c","toVersionId":""})",
       "Missing required parameter: toVersionId"},
      {kAction, "chains.applyTemplateUpgrade", R"({"chainId":"c"})", "Missing action input: toVersionId"},
      {kCommand, "publish_chain_template_version", R"({"config":{}})", "Missing string argument: templateId"},
      {kCommand, "publish_chain_template_version", R"({"templateId":"t"})", "Missing argument: config"},
      {kTool, "publish_chain_template_version", R"({"config":{}})", "Missing required parameter: templateId"},
      {kAction, "chains.publishTemplateVersion", R"({"templateId":"t"})", "Missing action input: config"},
  };
  run(cases);
}

// The node, chain and template store operations: the first missing
// member in the order each door reads them decides; a wrong type counts as
// absent, and the tool alone reads an empty text so.
TEST_F(DeclaredOperationsTest, NodeAndTemplateStoreRefusals) {
  // Where several members are missing, the first one read is named: chains.appendNode lacks both
  // anchorNodeId and edgeType and reports anchorNodeId. Member names must match exactly, so
  // delete_chain does not accept chainId in place of id. The last rows use the seeded chain {C},
  // so that the empty template name reaches the rule on names instead of failing on the chain.
  const DoorCase cases[] = {
      {kCommand, "append_chain_node", R"({"chainId":"c","anchorNodeId":"a","edgeType":"next"})",
       "Missing string argument: direction"},
      {kCommand, "append_chain_node", R"({"chainId":1,"anchorNodeId":"a","direction":"after","edgeType":"next"})",
       "Missing string argument: chainId"},
      {kAction, "chains.appendNode", R"({"chainId":"c","direction":"after"})", "Missing action input: anchorNodeId"},
      {kCommand, "insert_node_between", R"({"chainId":"c","fromNodeId":"f"})", "Missing string argument: toNodeId"},
      {kAction, "chains.insertNodeBetween", R"({"chainId":"c","toNodeId":"t"})", "Missing action input: fromNodeId"},
      {kCommand, "create_empty_chain_node", R"({"role":"step"})", "Missing string argument: chainId"},
      {kAction, "chains.createNode", R"({"chainId":null})", "Missing action input: chainId"},
      {kCommand, "create_node_block", R"({"content":"x"})", "Missing string argument: nodeId"},
      {kCommand, "set_chain_node_role", R"({"role":"step"})", "Missing string argument: nodeId"},
      {kAction, "chains.setNodeRole", R"({"nodeId":"n","role":7})", "Missing action input: role"},
      {kCommand, "set_chain_node_block", R"({"nodeId":"n","blockId":null})", "Missing string argument: blockId"},
      {kAction, "chains.setNodeBlock", R"({"blockId":"b"})", "Missing action input: nodeId"},
      {kCommand, "set_chain_current_node", R"({"nodeId":"n"})", "Missing string argument: chainId"},
      {kCommand, "delete_chain", R"({"chainId":"c"})", "Missing string argument: id"},
      {kAction, "chains.delete", R"({"id":5})", "Missing action input: id"},
      {kCommand, "remove_node_from_chain", R"({"id":"n"})", "Missing string argument: nodeId"},
      {kTool, "remove_chain_node", R"({"nodeId":""})", "Missing required parameter: nodeId"},
      {kAction, "chains.removeNode", R"({})", "Missing action input: nodeId"},
      {kCommand, "delete_node_reconnect", R"({"nodeId":false})", "Missing string argument: nodeId"},
      {kCommand, "remove_chain_edge", R"({"id":"e"})", "Missing string argument: edgeId"},
      {kAction, "chains.removeEdge", R"({"id":"e"})", "Missing action input: edgeId"},
      {kCommand, "get_chain", R"({"id":"c"})", "Missing string argument: chainId"},
      {kCommand, "get_node_neighbors", R"({})", "Missing string argument: nodeId"},
      {kCommand, "get_chain_nodes_for_block", R"({"blockId":7})", "Missing string argument: blockId"},
      {kCommand, "get_chain_incomplete_required", R"({"id":"c"})", "Missing string argument: chainId"},
      {kCommand, "list_chain_branch_decisions", R"([])", "Missing string argument: chainId"},
      {kCommand, "delete_template", R"({"templateId":"t"})", "Missing string argument: id"},
      {kAction, "chains.deleteTemplate", R"({"templateId":"t"})", "Missing action input: id"},
      {kCommand, "list_chain_template_versions", R"({"id":"t"})", "Missing string argument: templateId"},
      {kTool, "get_chain_template_versions", R"({"templateId":""})", "Missing required parameter: templateId"},
      {kCommand, "save_chain_as_template", R"({})", "Missing string argument: chainId"},
      {kCommand, "save_chain_as_template", R"({"chainId":"c"})", "Missing string argument: templateName"},
      {kAction, "chains.saveAsTemplate", R"({"templateName":"t"})", "Missing action input: chainId"},
      // An empty text reaches the operation through the command and the
      // action.
      {kCommand, "delete_node_reconnect", R"({"nodeId":""})", "Query returned no rows"},
      {kAction, "chains.deleteNodeReconnect", R"({"nodeId":""})", "Query returned no rows"},
      {kCommand, "save_chain_as_template", R"({"chainId":"{C}","templateName":""})",
       "Invalid parameter name: Template name cannot be empty"},
      {kAction, "chains.saveAsTemplate", R"({"chainId":"{C}","templateName":""})",
       "Invalid parameter name: Template name cannot be empty"},
  };
  // Each row expects a refusal, so run() stops at the message and the rows do not depend on one
  // another.
  run(cases);
}

TEST_F(DeclaredOperationsTest, ThoughtRefusals) {
  // The commands that take an `input` object read what is inside it separately from the top level.
  // A profileId placed inside it is not found, and neither is a markerType placed beside it.
  // Members of `input` are reported as "string field", top-level ones as "string argument". An
  // `input` that is a plain text counts as present, but its fields are missing. The tools and
  // actions read the same members from the top level.
  const DoorCase cases[] = {
      {kCommand, "update_workbench_thought", R"({"profileId":"{P}"})", "Missing argument: input"},
      {kCommand, "update_workbench_thought", R"({"input":{"profileId":"{P}"}})", "Missing string argument: profileId"},
      {kTool, "update_workbench_thought", R"({"profileId":""})", "Missing required parameter: profileId"},
      {kAction, "workbenches.updateThought", R"({"contentType":"idea"})", "Missing action input: profileId"},
      {kCommand, "create_workbench_thought_marker", R"({"profileId":"{P}"})", "Missing argument: input"},
      {kCommand, "create_workbench_thought_marker", R"({"input":{"markerType":"blocked"}})",
       "Missing string argument: profileId"},
      {kCommand, "create_workbench_thought_marker", R"({"profileId":"{P}","markerType":"blocked","input":{}})",
       "Missing string field: markerType"},
      {kCommand, "create_workbench_thought_marker", R"({"profileId":"{P}","input":"blocked"})",
       "Missing string field: markerType"},
      {kTool, "add_workbench_thought_marker", R"({"profileId":"{P}","markerType":""})",
       "Missing required parameter: markerType"},
      {kAction, "workbenches.addThoughtMarker", R"({"profileId":"{P}"})", "Missing action input: markerType"},
      {kCommand, "resolve_workbench_thought_marker", R"({"markerId":"m"})", "Missing string argument: status"},
      {kTool, "resolve_workbench_thought_marker", R"({"status":"resolved"})", "Missing required parameter: markerId"},
      {kAction, "workbenches.resolveThoughtMarker", R"({"markerId":"m"})", "Missing action input: status"},
      {kCommand, "create_workbench_thought_relation",
       R"({"sourceProfileId":"a","targetProfileId":"b","relationType":"supports"})", "Missing argument: input"},
      {kCommand, "create_workbench_thought_relation", R"({"input":{"sourceProfileId":"a","relationType":"supports"}})",
       "Missing string field: targetProfileId"},
      {kTool, "link_workbench_thoughts", R"({"sourceProfileId":"a","targetProfileId":"b","relationType":""})",
       "Missing required parameter: relationType"},
      {kAction, "workbenches.linkThoughts", R"({"targetProfileId":"b"})", "Missing action input: sourceProfileId"},
      {kCommand, "delete_workbench_thought_relation", R"({"input":{"relationId":"r"}})",
       "Missing string argument: relationId"},
      {kTool, "unlink_workbench_thoughts", R"({"relationId":""})", "Missing required parameter: relationId"},
      {kAction, "workbenches.unlinkThoughts", R"({})", "Missing action input: relationId"},
  };
  run(cases);
}

// The tool reads an empty text as absent, the command and the action keep
// it; each door signs what it writes as its own actor.
TEST_F(DeclaredOperationsTest, EmptyTextsAndActors) {
  // The newest event has the highest rowid. Since run() reads this right after each call, the
  // actor it sees belongs to the event that call wrote.
  constexpr const char* kLastActor = "SELECT actor_type FROM workbench_events ORDER BY rowid DESC LIMIT 1";
  // The three updates build on each other. The command sets confidence to "high", the tool then
  // sends an empty text and must still answer "high", and only afterwards does the action set
  // "low". Moving the action up would break the tool row. The action's actor also shows up in two
  // forms: "system" in the workbench events, but "automation" as the creator of a template
  // version.
  const DoorCase cases[] = {
      {kCommand, "add_block_to_chain", R"({"chainId":"{C}","blockId":"{B1}","role":""})",
       "Invalid parameter name: Invalid role: "},
      {kTool, "add_block_to_chain", R"({"chainId":"{C}","blockId":"{B2}","role":""})", "", "/role", R"("step")"},
      {kAction, "chains.addBlock", R"({"chainId":"{C}","blockId":"{B3}","role":""})",
       "Invalid parameter name: Invalid role: "},
      {kCommand, "update_workbench_thought", R"({"profileId":"{P}","input":{"confidence":"high","detail":null}})", "",
       "/detail", "null", kLastActor, "user"},
      {kTool, "update_workbench_thought", R"({"profileId":"{P}","confidence":"","detail":{"k":1}})", "",
       "/confidence", R"("high")", kLastActor, "ai"},
      {kAction, "workbenches.updateThought", R"({"profileId":"{P}","confidence":"low"})", "", "/confidence",
       R"("low")", kLastActor, "system"},
      {kTool, "add_workbench_thought_marker", R"({"profileId":"{P}","markerType":"blocked","reason":"","remindAt":""})",
       "", "/remindAt", "null", kLastActor, "ai"},
      {kCommand, "create_workbench_thought_marker",
       R"({"profileId":"{P}","input":{"markerType":"shelved","metadata":null}})", "", "/metadata", "null", kLastActor,
       "user"},
      {kAction, "workbenches.addThoughtMarker", R"({"profileId":"{P}","markerType":"conflicted","subtype":"s"})", "",
       "/metadata", "{}"},
      {kCommand, "publish_chain_template_version", R"({"templateId":"{T}","config":{CFG}})", "", "/createdBy",
       R"("user")"},
      {kTool, "publish_chain_template_version", R"({"templateId":"{T}","config":{CFG}})", "", "/createdBy",
       R"("ai")"},
      {kAction, "chains.publishTemplateVersion", R"({"templateId":"{T}","config":{CFG}})", "", "/createdBy",
       R"("automation")"},
      // The tool reads an absent configuration as the empty object; a
      // present null is a configuration for every door.
      {kTool, "publish_chain_template_version", R"({"templateId":"{T}"})",
       "Invalid parameter name: missing field `nodes`"},
      {kCommand, "publish_chain_template_version", R"({"templateId":"{T}","config":null})", "", "/config/nodes", "[]"},
  };
  // Unlike the refusal tables, this one writes as it goes, so a new row has to fit the state left
  // by those above it.
  run(cases);
}

}  // namespace
}  // namespace tavrin::agent_test
