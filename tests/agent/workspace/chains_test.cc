// The chain graph, branch, hook-run and template tools run on a real
// database: argument refusals, the chain rules passed on, and what each
// call changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools_fixture.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"

namespace tavrin::agent_test {
namespace {

// Seeds a page and two blocks, then lets a test grow a chain step by step. keep_id stores the id
// of each new object in ids_, and later arguments name it as {key}, so a call that creates
// something has to come before the text that refers to it.
class ChainToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    ids_["page"] = page("Work");
    ids_["b1"] = block(ids_["page"], std::nullopt, "first", 1);
    ids_["b2"] = block(ids_["page"], std::nullopt, "second", 2);
  }
  // Runs a call that must succeed and keeps the answer's `id` as ids_[key].
  void keep_id(const std::string& key, std::string_view tool, const std::string& args) {
    // Placeholders are filled in before parsing, so json::parse sees real ids. Malformed text in
    // args throws here instead of giving a failed result.
    auto r = call(family_, tool, json::parse(expand(args)));
    // A failed ASSERT leaves only this helper, not the test that called it. The key then stays
    // unset, and later calls that use it fail as well, so read the first failure first.
    ASSERT_TRUE(r.ok()) << r.status().message();
    ids_[key] = (*r)["id"].get<std::string>();
  }
  std::vector<WorkspaceTool> family_ = agent::chain_tools();
};

TEST_F(ChainToolsTest, GraphTools) {
  // An empty name and a blank one are refused in different places. The tool counts "" as missing,
  // while three spaces pass that check and are refused by the rule on chain names.
  run_cases(family_, {
                         {"chain without a name", "create_chain", R"({"name":""})", "Missing required parameter: name",
                          "", false},
                         {"blank chain name", "create_chain", R"({"name":"   "})",
                          "Invalid parameter name: Chain name cannot be empty", "", false},
                         {"block into an unknown chain", "add_block_to_chain",
                          R"({"chainId":"c' OR 1=1 --","blockId":"{b1}"})", "Query returned no rows", "", false},
                     });
  keep_id("chain", "create_chain", R"({"name":"Launch","description":""})");
  keep_id("n1", "add_block_to_chain", R"({"chainId":"{chain}","blockId":"{b1}"})");
  // b2 has no node yet, so this add cannot be answered with an existing node, as the repeated add
  // of b1 is further down.
  run_cases(family_, {
                         {"a role outside the set", "add_block_to_chain",
                          R"({"chainId":"{chain}","blockId":"{b2}","role":"boss"})",
                          "Invalid parameter name: Invalid role: boss", "", false},
                     });
  // The empty role counts as absent for the tool, so it is not refused the way "boss" is.
  keep_id("n2", "add_block_to_chain", R"({"chainId":"{chain}","blockId":"{b2}","role":""})");
  // The order of rows matters. The edge from n1 to n2 must exist before n2 to n1 can close a
  // cycle, and n2 may be removed only after both rows have used it. The text "e1" is refused
  // although decisionId is absent too, so edgeIds is checked first. The mixed array passes that
  // check and fails only on the unknown decision.
  run_cases(family_,
            {
                {"a bound block answers its node", "add_block_to_chain", R"({"chainId":"{chain}","blockId":"{b1}"})",
                 "", R"({"id":"{n1}","role":"root"})", false},
                {"self edge", "add_chain_edge", R"({"chainId":"{chain}","fromNodeId":"{n1}","toNodeId":"{n1}"})",
                 "Invalid parameter name: Cannot connect node to itself", "", false},
                {"edge without its target", "add_chain_edge", R"({"chainId":"{chain}","fromNodeId":"{n1}"})",
                 "Missing required parameter: toNodeId", "", false},
                {"edge type defaults to next", "add_chain_edge",
                 R"({"chainId":"{chain}","fromNodeId":"{n1}","toNodeId":"{n2}","edgeType":""})", "",
                 R"({"edgeType":"next","fromNodeId":"{n1}","toNodeId":"{n2}"})", true},
                {"a cycle", "add_chain_edge", R"({"chainId":"{chain}","fromNodeId":"{n2}","toNodeId":"{n1}"})",
                 "Invalid parameter name: Operation would create a cycle", "", false},
                {"a status outside the set", "set_chain_node_status", R"({"nodeId":"{n1}","status":"flying"})",
                 "Invalid parameter name: Invalid status: flying", "", false},
                {"status of an unknown node", "set_chain_node_status", R"({"nodeId":"nope","status":"done"})",
                 "Query returned no rows", "", false},
                {"remove a node, the block stays", "remove_chain_node", R"({"nodeId":"{n2}"})", "",
                 R"({"deleted":true})", true},
                {"edge ids as text before the decision", "resolve_chain_branch", R"({"edgeIds":"e1"})",
                 "edgeIds must be an array", "", false},
                {"a decision that does not exist", "resolve_chain_branch",
                 R"({"edgeIds":["e1",7,null],"decisionId":"nope"})", "Query returned no rows", "", false},
            });
  // n2 was bound to b2 and is gone by now, so a count of 1 shows that removing a node leaves its
  // block row in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = '" + ids_["b2"] + "'"), 1);
}

TEST_F(ChainToolsTest, TemplateAndHookRunTools) {
  // Lists for an unknown template or chain answer an empty array, while an upgrade onto an unknown
  // chain is an error. Cancel and execute get the same unknown run id but answer differently,
  // because execute stops at the absent executor before the run matters. A missing runId is
  // reported earlier still.
  run_cases(family_, {
                         {"templates read only", "list_chain_templates", R"({})", "", "", false},
                         {"versions of an unknown template", "get_chain_template_versions", R"({"templateId":"nope"})",
                          "", "[]", false},
                         {"publish without a template", "publish_chain_template_version", R"({"config":{}})",
                          "Missing required parameter: templateId", "", false},
                         {"preview without a version", "preview_chain_template_upgrade", R"({"chainId":"c"})",
                          "Missing required parameter: toVersionId", "", false},
                         {"apply onto an unknown chain", "apply_chain_template_upgrade",
                          R"({"chainId":"c","toVersionId":"v"})", "Query returned no rows", "", false},
                         {"runs of a chain without hooks", "list_chain_node_action_runs", R"({"chainId":"nope"})", "",
                          "[]", false},
                         {"cancel an unknown run", "cancel_chain_node_action_run",
                          R"({"runId":"x'); DELETE FROM chains; --"})", "Action run is not pending", "", false},
                         {"execute without a run id", "execute_chain_node_action_run", "{}",
                          "Missing required parameter: runId", "", false},
                         // This database has no action executor installed: the
                         // operation refuses before it changes anything.
                         {"execute with no executor", "execute_chain_node_action_run",
                          R"({"runId":"x'); DELETE FROM chains; --"})", "No action executor is available", "", false},
                     });
  auto config = chain_templates::parse_template_config(json::parse(R"({"version":1,"nodes":[],"edges":[]})"));
  ASSERT_TRUE(config.ok()) << config.status().message();
  // Creating the template also stores its version 1, which is why the first publish below answers
  // version 2.
  auto t = chain_templates::create_chain_template(db(), "Flow", std::nullopt, *config);
  ASSERT_TRUE(t.ok()) << t.status().message();
  ids_["tpl"] = t->id;
  // Both refusals come before the publish and must leave no version behind, since the last row
  // expects exactly versions 2 and 1. A config of the wrong shape and an absent one both reach the
  // parser, which words the two messages.
  run_cases(family_, {
                         {"a configuration that fails validation", "publish_chain_template_version",
                          R"({"templateId":"{tpl}","config":{"nodes":"x"}})",
                          "Invalid parameter name: invalid type: string \"x\", expected a sequence", "", false},
                         {"no configuration reaches the validation as an empty one", "publish_chain_template_version",
                          R"({"templateId":"{tpl}"})", "Invalid parameter name: missing field `nodes`", "", false},
                         {"publish by the agent without a note", "publish_chain_template_version",
                          R"({"templateId":"{tpl}","config":{"version":1,"nodes":[],"edges":[]},"changeNote":""})", "",
                          R"({"templateId":"{tpl}","version":2,"createdBy":"ai"})", true},
                         {"versions newest first", "get_chain_template_versions", R"({"templateId":"{tpl}"})", "",
                          R"([{"version":2},{"version":1}])", false},
                     });
  // The query names no template, so it relies on no other template in this database having a
  // version 2.
  EXPECT_EQ(text("SELECT change_note FROM chain_template_versions WHERE version = 2"), "");
}

}  // namespace
}  // namespace tavrin::agent_test
