// The arms of the chains and workbenches actions, called directly: per
// namespace one table of inputs with the result shape, the data and one
// value of the database afterwards, refusals included (a refusal changes
// nothing). The workspace is built with the areas' own operations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/instantiate.h"
#include "db/chains/branches.h"
#include "db/chains/edges.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/chains/progression.h"
#include "db/pages/pages.h"
#include "db/workbenches/workbenches.h"
#include "services/actions/arms.h"
#include "services/actions/arms_fixture.h"

namespace tavrin::actions_test {
namespace {

// Two nodes a -> b; `extra` adds a third node c after b.
std::string template_config(bool extra) {
  // The array is left open on purpose: the string starts with [ but has no closing ], so the third
  // node can be appended as plain text. Both closing brackets are added in the return expression.
  std::string nodes = R"([{"key":"a","name":"A","role":"root"},{"key":"b","name":"B","role":"step"})";
  std::string edges = R"([{"from":"a","to":"b"})";
  // Each appended piece starts with a comma because the arrays already hold an element at this
  // point. Node and edge must be added together: an edge whose key matches no node is refused, as
  // the publishTemplateVersion case with the edge a -> b shows.
  if (extra) {
    nodes += R"(,{"key":"c","name":"C","role":"output"})";
    edges += R"(,{"from":"b","to":"c"})";
  }
  // Closes both arrays and the object. With extra false the result is
  // {"version":1,"nodes":[a,b],"edges":[a->b]}; with extra true it has three nodes and two edges.
  // Callers parse it, so a misplaced bracket or comma shows up as a parse exception in the seed
  // rather than as a failed case.
  return R"({"version":1,"nodes":)" + nodes + "]," + R"("edges":)" + edges + "]}";
}

// The value of a seeding step, which must succeed.
template <class T>
T seed_ok(Result<T> r) {
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
  // used in a function that returns T. The status message is only evaluated when the check fails.
  EXPECT_TRUE(r.ok()) << r.status().message();
  // The result is dereferenced only when it holds a value. After a failure the seed goes on with a
  // default-constructed T, so T must be default constructible, and later steps then work with
  // empty ids. The first failure reported is therefore the one to look at.
  return r.ok() ? std::move(*r) : T{};
}

// Page `page` with blocks bA..bG. Chain c1: root nA (bA, active) -> nB
// (bB, pending), edge e1, and the empty node nE; chain c2 holds nX (bD);
// chain cEmpty has no node; chain c3 has root r3 (bE) done with a pending
// decision `dec` over the template edges f1 (to bF) and f2 (to bG).
// Template t1 (a -> b) with versions v1 and v2 (a -> b -> c), and chain cT
// made from v1.
void seed_chains(ArmWorkspace& w) {
  db::Database& db = w.db();
  auto page = seed_ok(pages::create_page(db, "Work"));
  // Ids are generated by the operations, so each one is stored under a short name. Later seed
  // steps read it back with w.id, and the case tables write it as $page, $c1 and so on. A name has
  // to be registered before anything refers to it.
  w.name("page", page.id);
  double pos = 0;
  // The loop variable serves as the registered name and as part of the text, so bA has the content
  // "block bA". The position is incremented before use and runs from 1 for bA to 7 for bG.
  for (const char* name : {"bA", "bB", "bC", "bD", "bE", "bF", "bG"}) {
    auto b =
        seed_ok(blocks::create_block(db, page.id, std::nullopt, std::string("block ") + name, ++pos, std::nullopt));
    w.name(name, b.id);
  }
  auto c1 = seed_ok(chains::create_chain(db, "Flow", std::nullopt));
  w.name("c1", c1.id);
  // The order of the two additions matters: the first block of the chain becomes the active node
  // and the second stays pending. Cases that change nB rely on it being the pending one.
  w.name("nA", seed_ok(chains::add_block_to_chain(db, c1.id, w.id("bA"), std::nullopt)).id);
  w.name("nB", seed_ok(chains::add_block_to_chain(db, c1.id, w.id("bB"), std::nullopt)).id);
  // The only edge of c1. It makes nB -> nA the edge that would close a cycle, and it is the base
  // of the edge counts in the tables: one edge before a case, so two after a successful addEdge
  // and none after removeEdge.
  w.name("e1", seed_ok(chains::add_chain_edge(db, c1.id, w.id("nA"), w.id("nB"), "next", std::nullopt)).id);
  // Has neither a block nor an edge. It is the target for the cases that fill a node and for the
  // refusal to set the status of an empty one. It also counts as a node, so c1 starts with three.
  w.name("nE", seed_ok(chains::create_empty_chain_node(db, c1.id, std::nullopt)).id);
  auto c2 = seed_ok(chains::create_chain(db, "Other", std::nullopt));
  w.name("c2", c2.id);
  // A valid node in the wrong chain. The cases use it to reach the ownership checks of
  // setCurrentNode and insertNodeBetween, which an unknown id would not show.
  w.name("nX", seed_ok(chains::add_block_to_chain(db, c2.id, w.id("bD"), std::nullopt)).id);
  // Stays without nodes so that saveAsTemplate has a chain to refuse. Its name, "Empty", is also
  // what the update case expects to find unchanged after passing a blank name.
  w.name("cEmpty", seed_ok(chains::create_chain(db, "Empty", std::nullopt)).id);

  auto c3 = seed_ok(chains::create_chain(db, "Fork", std::nullopt));
  w.name("c3", c3.id);
  w.name("r3", seed_ok(chains::add_block_to_chain(db, c3.id, w.id("bE"), std::nullopt)).id);
  // Counts down in the loop, so the edge to bF gets priority 2 and the edge to bG gets 1. The two
  // candidates therefore never share a priority.
  int priority = 2;
  for (const char* target : {"bF", "bG"}) {
    auto node = seed_ok(chains::add_block_to_chain(db, c3.id, w.id(target), std::nullopt));
    // Both edges leave r3, which is what makes r3 a fork: with a single outgoing edge there would
    // be nothing to choose between.
    auto e = seed_ok(chains::insert_chain_edge(db, c3.id, w.id("r3"), node.id, "next"));
    // The loop variable is a const char*, so one side is made a std::string to compare the
    // characters and not the pointers.
    w.name(target == std::string("bF") ? "f1" : "f2", e.id);
    // The insert call is given only the chain, the two ends and the type, so origin, condition and
    // priority are written straight to the row. This has to happen before r3 is set to done below,
    // since the decision is formed from the edges as they are at that moment.
    w.sql("UPDATE chain_edges SET origin = 'template', condition_json = '{}', priority = " +
          std::to_string(priority--) + " WHERE id = '" + e.id + "'");
  }
  // Completing r3 is the step that produces the pending decision; the seed never creates one
  // itself. Moving this line above the loop would complete r3 while it still has no outgoing
  // edges.
  seed_ok(chains::set_chain_node_status(db, w.id("r3"), "done"));
  auto decisions = seed_ok(chains::list_chain_branch_decisions(db, c3.id));
  // Exactly one decision is expected, covering both edges, not one per edge. The check does not
  // stop the seed, so the next line tests for an empty list before it takes the first element.
  EXPECT_EQ(decisions.size(), 1u);
  if (!decisions.empty()) w.name("dec", decisions[0].id);

  // Creating a template takes a parsed config, so the JSON goes through parse_template_config
  // first. Publishing a version further down takes the JSON itself.
  auto config = seed_ok(chain_templates::parse_template_config(json::parse(template_config(false))));
  auto t1 = seed_ok(chain_templates::create_chain_template(db, "Tpl", std::nullopt, config));
  w.name("t1", t1.id);
  // Read while the template has a single version, so the first entry is v1 whatever order the list
  // has. After v2 is published the index would depend on that order.
  auto versions = seed_ok(chain_templates::list_chain_template_versions(db, t1.id));
  if (!versions.empty()) w.name("v1", versions[0].id);
  // Must come before v2 is published, so that the chain is made from v1 with the two nodes a and
  // b. The applyTemplateUpgrade case then moves it to v2 and expects three nodes that are not
  // archived. This is also the fifth chain of the seed, after c1, c2, cEmpty and c3, which is the
  // 5 that the refused create expects.
  auto cT =
      seed_ok(chain_templates::create_chain_from_template(db, t1.id, "From template", json::object(), std::nullopt));
  w.name("cT", cT.chain.id);
  // Adds node c after b. With it t1 has two versions, so a case that publishes expects 3 and a
  // refused or version-free one expects 2.
  w.name("v2", seed_ok(chain_templates::publish_chain_template_version(db, t1.id, json::parse(template_config(true)),
                                                                       "more", "user"))
                   .id);
}

// Ties the two chain tables to one seed. A change to seed_chains shifts the expected counts in
// both of them.
void run_chain_cases(std::span<const ArmCase> cases) {
  run_arm_cases(actions::chain_workbench_arms(), cases, seed_chains);
}

TEST(ChainWorkbenchArms, TableHoldsEachActionOnce) {
  // The number is the sum of the distinct actions used in the three tables below: 16 in the first,
  // 8 for branches and templates, and 15 for workbenches. Adding or removing an arm means changing
  // it here, and a new arm should get at least one case in the matching table.
  expect_each_action_once(actions::chain_workbench_arms(), 39);
}

// Covers editing a chain's graph. Most counts follow from the seeded c1 with three nodes and one
// edge. Adding bC gives 4 nodes, while adding bA again gives 3 and returns the existing nA.
// Inserting between nA and nB gives 2 edges, because the direct link is replaced by two halves;
// keeping e1 beside them would give 3. Removing nB also removes e1, so the query for that edge
// finds nothing.
TEST(ChainWorkbenchArms, ChainsAndNodes) {
  // Designated initializers must follow the order in which ArmCase declares its fields, so a new
  // entry should copy the order used here. Fields left out take their defaults. Blank names differ
  // by action: create refuses "  ", while update treats it as not given, so "Empty" stays and the
  // description is still written. A name with other characters is stored with its outer spaces,
  // which the brackets in the query make visible. An entity id starting with @ is a path into the
  // returned data, needed where the new id is not known beforehand.
  const ArmCase cases[] = {
      {.name = "create",
       .action = "chains.create",
       .input = R"({"name":"New","description":"d"})",
       .shape = kCreated,
       .entity_type = "chains",
       .entity_id = "@/id",
       .data_pointer = "/description",
       .data_want = R"("d")",
       .check_sql = "SELECT COUNT(*) FROM chains WHERE name = 'New'",
       .check_want = "1"},
      {.name = "create with a blank name",
       .action = "chains.create",
       .input = R"({"name":"  "})",
       .error = "Invalid parameter name: Chain name cannot be empty",
       .check_sql = "SELECT COUNT(*) FROM chains",
       .check_want = "5"},
      {.name = "update passes a blank name as none",
       .action = "chains.update",
       .input = R"({"id":"$cEmpty","name":"   ","description":"d"})",
       .entity_type = "chains",
       .entity_id = "$cEmpty",
       .data_pointer = "/name",
       .data_want = R"("Empty")",
       .check_sql = "SELECT description FROM chains WHERE id = '$cEmpty'",
       .check_want = "d"},
      {.name = "update keeps a name untrimmed",
       .action = "chains.update",
       .input = R"({"id":"$c1","name":" Renamed "})",
       .entity_type = "chains",
       .entity_id = "$c1",
       .check_sql = "SELECT '[' || name || ']' FROM chains WHERE id = '$c1'",
       .check_want = "[ Renamed ]"},
      {.name = "update of an unknown chain",
       .action = "chains.update",
       .input = R"({"id":"nope"})",
       .error = "Query returned no rows"},
      {.name = "delete takes the hidden page",
       .action = "chains.delete",
       .input = R"({"id":"$c1"})",
       .shape = kDeleted,
       .entity_type = "chains",
       .entity_id = "$c1",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM pages WHERE id = 'chainpage:$c1'",
       .check_want = "0"},
      {.name = "addEdge with the default type",
       .action = "chains.addEdge",
       .input = R"({"chainId":"$c1","fromNodeId":"$nB","toNodeId":"$nE","label":"then"})",
       .shape = kCreated,
       .entity_type = "chain_edges",
       .entity_id = "@/id",
       .data_pointer = "/edgeType",
       .data_want = R"("next")",
       .check_sql = "SELECT COUNT(*) FROM chain_edges WHERE chain_id = '$c1'",
       .check_want = "2"},
      {.name = "addEdge closing a cycle",
       .action = "chains.addEdge",
       .input = R"({"chainId":"$c1","fromNodeId":"$nB","toNodeId":"$nA"})",
       .error = "Invalid parameter name: Operation would create a cycle",
       .check_sql = "SELECT COUNT(*) FROM chain_edges WHERE chain_id = '$c1'",
       .check_want = "1"},
      {.name = "addBlock",
       .action = "chains.addBlock",
       .input = R"({"chainId":"$c1","blockId":"$bC","role":"review"})",
       .shape = kCreated,
       .entity_type = "chain_nodes",
       .entity_id = "@/id",
       .data_pointer = "/role",
       .data_want = R"("review")",
       .check_sql = "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '$c1'",
       .check_want = "4"},
      {.name = "addBlock of a block already in the chain reports its node as created",
       .action = "chains.addBlock",
       .input = R"({"chainId":"$c1","blockId":"$bA"})",
       .shape = kCreated,
       .entity_type = "chain_nodes",
       .entity_id = "$nA",
       .check_sql = "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '$c1'",
       .check_want = "3"},
      {.name = "addBlock of an unknown block",
       .action = "chains.addBlock",
       .input = R"({"chainId":"$c1","blockId":"nope"})",
       .error = "Invalid parameter name: Block not found"},
      {.name = "createNode",
       .action = "chains.createNode",
       .input = R"({"chainId":"$c1"})",
       .shape = kCreated,
       .entity_type = "chain_nodes",
       .entity_id = "@/id",
       .data_pointer = "/status",
       .data_want = R"("empty")"},
      {.name = "removeNode",
       .action = "chains.removeNode",
       .input = R"({"nodeId":"$nB"})",
       .shape = kDeleted,
       .entity_type = "chain_nodes",
       .entity_id = "$nB",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM chain_edges WHERE id = '$e1'",
       .check_want = "0"},
      {.name = "removeEdge",
       .action = "chains.removeEdge",
       .input = R"({"edgeId":"$e1"})",
       .shape = kDeleted,
       .entity_type = "chain_edges",
       .entity_id = "$e1",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM chain_edges WHERE chain_id = '$c1'",
       .check_want = "0"},
      {.name = "appendNode",
       .action = "chains.appendNode",
       .input = R"({"chainId":"$c1","anchorNodeId":"$nB","direction":"succ","edgeType":"next","role":"output"})",
       .shape = kCreated,
       .entity_type = "chain_nodes",
       .entity_id = "@/id",
       .data_pointer = "/role",
       .data_want = R"("output")",
       .check_sql = "SELECT COUNT(*) FROM chain_edges WHERE from_node_id = '$nB'",
       .check_want = "1"},
      {.name = "appendNode in another direction",
       .action = "chains.appendNode",
       .input = R"({"chainId":"$c1","anchorNodeId":"$nB","direction":"up","edgeType":"next"})",
       .error = "Invalid parameter name: Invalid direction (expected 'pred' or 'succ')",
       .check_sql = "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '$c1'",
       .check_want = "3"},
      {.name = "appendNode without an edge type",
       .action = "chains.appendNode",
       .input = R"({"chainId":"$c1","anchorNodeId":"$nB","direction":"succ"})",
       .error = "Missing action input: edgeType"},
      {.name = "setNodeRole",
       .action = "chains.setNodeRole",
       .input = R"({"nodeId":"$nB","role":"review"})",
       .entity_type = "chain_nodes",
       .entity_id = "$nB",
       .data_pointer = "/role",
       .data_want = R"("review")"},
      {.name = "setNodeRole to an unknown role",
       .action = "chains.setNodeRole",
       .input = R"({"nodeId":"$nB","role":"boss"})",
       .error = "Invalid parameter name: Invalid role: boss"},
      {.name = "setNodeBlock fills an empty node",
       .action = "chains.setNodeBlock",
       .input = R"({"nodeId":"$nE","blockId":"$bC"})",
       .entity_type = "chain_nodes",
       .entity_id = "$nE",
       .data_pointer = "/status",
       .data_want = R"("pending")",
       .check_sql = "SELECT block_id FROM chain_nodes WHERE id = '$nE'",
       .check_want = "$bC"},
      {.name = "setNodeStatus",
       .action = "chains.setNodeStatus",
       .input = R"({"nodeId":"$nB","status":"done"})",
       .entity_type = "chain_nodes",
       .entity_id = "$nB",
       .data_pointer = "/status",
       .data_want = R"("done")",
       .check_sql = "SELECT status FROM chain_nodes WHERE id = '$nB'",
       .check_want = "done"},
      {.name = "setNodeStatus of an empty node",
       .action = "chains.setNodeStatus",
       .input = R"({"nodeId":"$nE","status":"active"})",
       .error = "Invalid parameter name: \xE6\xAD\xA4\xE8\x8A\x82\xE7\x82\xB9\xE5\xB0\x9A\xE6\x9C\xAA\xE5\xA1\xAB"
                "\xE5\x85\xA5\xE5\x9D\x97",
       .check_sql = "SELECT status FROM chain_nodes WHERE id = '$nE'",
       .check_want = "empty"},
      {.name = "setCurrentNode without a node clears it",
       .action = "chains.setCurrentNode",
       .input = R"({"chainId":"$c1"})",
       .entity_type = "chains",
       .entity_id = "$c1",
       .data_pointer = "/currentNodeId",
       .data_want = "null"},
      {.name = "setCurrentNode to a node of another chain",
       .action = "chains.setCurrentNode",
       .input = R"({"chainId":"$c1","nodeId":"$nX"})",
       .error = "Invalid parameter name: Node does not belong to this chain"},
      {.name = "createNodeBlock reports the block",
       .action = "chains.createNodeBlock",
       .input = R"({"nodeId":"$nE","content":"made"})",
       .shape = kCreated,
       .entity_type = "blocks",
       .entity_id = "@/id",
       .data_pointer = "/content",
       .data_want = R"("made")",
       .check_sql = "SELECT b.content FROM chain_nodes n JOIN blocks b ON b.id = n.block_id WHERE n.id = '$nE'",
       .check_want = "made"},
      {.name = "createNodeBlock on a node with a block",
       .action = "chains.createNodeBlock",
       .input = R"({"nodeId":"$nB"})",
       .error = "Invalid parameter name: \xE6\xAD\xA4\xE8\x8A\x82\xE7\x82\xB9\xE5\xB7\xB2\xE7\xBB\x91\xE5\xAE\x9A"
                "\xE5\x9D\x97"},
      {.name = "insertNodeBetween",
       .action = "chains.insertNodeBetween",
       .input = R"({"chainId":"$c1","fromNodeId":"$nA","toNodeId":"$nB"})",
       .shape = kCreated,
       .entity_type = "chain_nodes",
       .entity_id = "@/id",
       .data_pointer = "/status",
       .data_want = R"("empty")",
       .check_sql = "SELECT COUNT(*) FROM chain_edges WHERE chain_id = '$c1'",
       .check_want = "2"},
      {.name = "insertNodeBetween with a node of another chain",
       .action = "chains.insertNodeBetween",
       .input = R"({"chainId":"$c1","fromNodeId":"$nX","toNodeId":"$nB"})",
       .error = "Invalid parameter name: from_node does not belong to this chain"},
      {.name = "deleteNodeReconnect",
       .action = "chains.deleteNodeReconnect",
       .input = R"({"nodeId":"$nB"})",
       .shape = kDeleted,
       .entity_type = "chain_nodes",
       .entity_id = "$nB",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '$c1'",
       .check_want = "2"},
      {.name = "deleteNodeReconnect of an unknown node",
       .action = "chains.deleteNodeReconnect",
       .input = R"({"nodeId":"nope"})",
       .error = "Query returned no rows"},
  };
  // Every case needs a freshly seeded workspace: one case deletes c1, and the very next one adds
  // an edge to c1 and counts two. Cases therefore must not build on each other's effects, and
  // their order carries no meaning.
  run_chain_cases(cases);
}

// Template counts include one template that the seed does not create: a refused createTemplate
// expects 2 rows although only t1 was added, and saveAsTemplate expects 3. Chains made from t1
// start at one, cT, so createFromTemplate expects 2. Its chain name is a backslash and a t in a
// raw string, which the JSON parser turns into a tab, so the name counts as blank.
TEST(ChainWorkbenchArms, BranchesAndTemplates) {
  // Several refusals fix the order in which inputs are read. An empty object gives the edgeIds
  // error and not one about the decision, and updateTemplate without an id still complains about
  // its config first. A null config counts as a given value that does not parse, not as an absent
  // one. An empty edgeIds array is well formed, so it passes the reading step and is refused by
  // the operation, with the decision left pending. Changing the reading order in an arm changes
  // which message the caller sees.
  const ArmCase cases[] = {
      {.name = "resolveBranch reports the chain",
       .action = "chains.resolveBranch",
       .input = R"({"edgeIds":["$f2"],"decisionId":"$dec","reason":"picked"})",
       .entity_type = "chains",
       .entity_id = "$c3",
       .data_pointer = "/chain/id",
       .data_want = R"("$c3")",
       .check_sql = "SELECT status || '|' || reason FROM chain_branch_decisions WHERE id = '$dec'",
       .check_want = "resolved|picked"},
      {.name = "resolveBranch reads edgeIds first",
       .action = "chains.resolveBranch",
       .input = "{}",
       .error = "edgeIds must be an array"},
      {.name = "resolveBranch with a number among the edges",
       .action = "chains.resolveBranch",
       .input = R"({"edgeIds":["$f1",3],"decisionId":"$dec"})",
       .error = "edgeIds must contain strings"},
      {.name = "resolveBranch with an empty selection reaches the operation",
       .action = "chains.resolveBranch",
       .input = R"({"edgeIds":[],"decisionId":"$dec"})",
       .error = "Invalid parameter name: Selected edge must contain unique branch candidates",
       .check_sql = "SELECT status FROM chain_branch_decisions WHERE id = '$dec'",
       .check_want = "pending"},
      {.name = "createTemplate",
       .action = "chains.createTemplate",
       .input = R"({"config":{"version":1,"nodes":[{"key":"k","name":"K","role":"step"}],"edges":[]},"name":"T2"})",
       .shape = kCreated,
       .entity_type = "chain_templates",
       .entity_id = "@/id",
       .data_pointer = "/name",
       .data_want = R"("T2")",
       .check_sql = "SELECT COUNT(*) FROM chain_template_versions v JOIN chain_templates t ON t.id = v.template_id "
                    "WHERE t.name = 'T2'",
       .check_want = "1"},
      {.name = "createTemplate reads config first",
       .action = "chains.createTemplate",
       .input = "{}",
       .error = "Missing action input: config"},
      {.name = "createTemplate with a config that does not read",
       .action = "chains.createTemplate",
       .input = R"({"config":"x"})",
       .error = "invalid type: string \"x\", expected struct TemplateConfig"},
      {.name = "createTemplate with a blank name",
       .action = "chains.createTemplate",
       .input = R"({"config":{"version":1,"nodes":[],"edges":[]},"name":" "})",
       .error = "Invalid parameter name: Template name cannot be empty",
       .check_sql = "SELECT COUNT(*) FROM chain_templates",
       .check_want = "2"},
      {.name = "updateTemplate with a null config fails before the id",
       .action = "chains.updateTemplate",
       .input = R"({"config":null})",
       .error = "invalid type: null, expected struct TemplateConfig"},
      {.name = "updateTemplate passes a blank name as none",
       .action = "chains.updateTemplate",
       .input = R"({"id":"$t1","name":"  ","description":"d"})",
       .entity_type = "chain_templates",
       .entity_id = "$t1",
       .data_pointer = "/name",
       .data_want = R"("Tpl")",
       .check_sql = "SELECT COUNT(*) FROM chain_template_versions WHERE template_id = '$t1'",
       .check_want = "2"},
      {.name = "updateTemplate with a config publishes a version",
       .action = "chains.updateTemplate",
       .input = R"({"id":"$t1","config":{"version":1,"nodes":[],"edges":[]}})",
       .entity_type = "chain_templates",
       .entity_id = "$t1",
       .data_pointer = "/config/nodes",
       .data_want = "[]",
       .check_sql = "SELECT COUNT(*) FROM chain_template_versions WHERE template_id = '$t1'",
       .check_want = "3"},
      {.name = "deleteTemplate archives",
       .action = "chains.deleteTemplate",
       .input = R"({"id":"$t1"})",
       .shape = kDeleted,
       .entity_type = "chain_templates",
       .entity_id = "$t1",
       .data_want = "null",
       .check_sql = "SELECT archived_at IS NOT NULL FROM chain_templates WHERE id = '$t1'",
       .check_want = "1"},
      {.name = "saveAsTemplate",
       .action = "chains.saveAsTemplate",
       .input = R"({"chainId":"$c1","templateName":"Saved"})",
       .shape = kCreated,
       .entity_type = "chain_templates",
       .entity_id = "@/id",
       .data_pointer = "/name",
       .data_want = R"("Saved")",
       .check_sql = "SELECT COUNT(*) FROM chain_templates",
       .check_want = "3"},
      {.name = "saveAsTemplate of a chain without nodes",
       .action = "chains.saveAsTemplate",
       .input = R"({"chainId":"$cEmpty","templateName":"Saved"})",
       .error = "Invalid parameter name: Chain has no nodes"},
      {.name = "createFromTemplate with a blank name",
       .action = "chains.createFromTemplate",
       .input = R"({"templateId":"$t1","chainName":"\t"})",
       .shape = kCreated,
       .entity_type = "chains",
       .entity_id = "@/chain/id",
       .data_pointer = "/chain/templateId",
       .data_want = R"("$t1")",
       .check_sql = "SELECT COUNT(*) FROM chains WHERE template_id = '$t1'",
       .check_want = "2"},
      {.name = "createFromTemplate of an unknown template",
       .action = "chains.createFromTemplate",
       .input = R"({"templateId":"nope"})",
       .error = "Query returned no rows"},
      {.name = "applyTemplateUpgrade",
       .action = "chains.applyTemplateUpgrade",
       .input = R"({"chainId":"$cT","toVersionId":"$v2"})",
       .entity_type = "chains",
       .entity_id = "$cT",
       .data_pointer = "/chain/templateVersionId",
       .data_want = R"("$v2")",
       .check_sql = "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '$cT' AND status <> 'archived'",
       .check_want = "3"},
      {.name = "applyTemplateUpgrade without a version",
       .action = "chains.applyTemplateUpgrade",
       .input = R"({"chainId":"$cT"})",
       .error = "Missing action input: toVersionId"},
      {.name = "publishTemplateVersion signs with the actor",
       .action = "chains.publishTemplateVersion",
       .input = R"({"templateId":"$t1","config":{"version":1,"nodes":[],"edges":[]}})",
       .shape = kCreated,
       .entity_type = "chain_template_versions",
       .entity_id = "@/id",
       .data_pointer = "/createdBy",
       .data_want = R"("ai")",
       .check_sql = "SELECT MAX(version) || '|' || change_note FROM chain_template_versions WHERE template_id = '$t1' "
                    "AND version = (SELECT MAX(version) FROM chain_template_versions WHERE template_id = '$t1')",
       .check_want = "3|",
       .actor = "ai"},
      {.name = "publishTemplateVersion with an edge to no node",
       .action = "chains.publishTemplateVersion",
       .input = R"({"templateId":"$t1","config":{"version":1,"nodes":[],"edges":[{"from":"a","to":"b"}]}})",
       .error = "Invalid parameter name: Template edge references an unknown node: a -> b",
       .check_sql = "SELECT COUNT(*) FROM chain_template_versions WHERE template_id = '$t1'",
       .check_want = "2"},
  };
  // Two expectations here are easy to misread. Deleting a template reports the deleted shape with
  // null data, yet the row stays and only archived_at is set. The publish case wants "3|": version
  // 3 follows v1 and v2, and the change note is an empty string. A NULL note would make the whole
  // concatenation NULL, so the query also tells the two apart.
  run_chain_cases(cases);
}

// Page `page` with block bA; workbench w1 holds item i1 (the page, profile
// pI) and note n1 (profile pN), the marker m1 on pI and the relation tr1
// pI -> pN; workbench w2 holds item i2 (bA, profile pFar).
void seed_workbenches(ArmWorkspace& w) {
  db::Database& db = w.db();
  auto page = seed_ok(pages::create_page(db, "Work"));
  w.name("page", page.id);
  // Placed only in w2 below, not in w1. The addItem case can therefore select the block item of w1
  // and be sure to get the row it has just added.
  w.name("bA", seed_ok(blocks::create_block(db, page.id, std::nullopt, "alpha", 1, std::nullopt)).id);
  auto w1 = seed_ok(workbenches::create_workbench(db, "Desk", "", false, "user"));
  w.name("w1", w1.id);
  w.name("i1", seed_ok(workbenches::add_workbench_item(db, w1.id, {.target_type = "page", .target_id = page.id}, "user",
                                                       "user"))
                   .id);
  w.name("n1", seed_ok(workbenches::create_workbench_note(db, w1.id, std::nullopt, "todo", "Check", "user")).id);
  // The seed never creates a profile itself. Adding an item or a note brings one along, and its id
  // is looked up through the owning row. The query text uses $i1, so the item has to be named
  // before this line.
  w.name("pI", w.text("SELECT id FROM workbench_thought_profiles WHERE item_id = '$i1'"));
  w.name("pN", w.text("SELECT id FROM workbench_thought_profiles WHERE note_id = '$n1'"));
  // The type differs from the "shelved" markers that the cases add, so their query by marker_type
  // finds only the new row.
  w.name("m1",
         seed_ok(workbenches::create_workbench_thought_marker(db, w.id("pI"), {.marker_type = "blocked"}, "user")).id);
  // Runs from pI to pN with the type "supports". The linkThoughts case uses the opposite direction
  // and another type, so it adds a second relation and expects 2, while unlinkThoughts removes
  // this one and expects 0.
  w.name(
      "tr1",
      seed_ok(workbenches::create_workbench_thought_relation(db, w.id("pI"), w.id("pN"), "supports", "", "user")).id);
  // The second workbench exists for the boundary checks: i2 cannot become the focus of w1, and
  // pFar can be neither linked to pI nor named as the related thought of a marker on it. It is
  // also the one the delete case removes, together with i2.
  auto w2 = seed_ok(workbenches::create_workbench(db, "Far", "", false, "user"));
  w.name("w2", w2.id);
  w.name("i2", seed_ok(workbenches::add_workbench_item(db, w2.id, {.target_type = "block", .target_id = w.id("bA")},
                                                       "user", "user"))
                   .id);
  w.name("pFar", w.text("SELECT id FROM workbench_thought_profiles WHERE item_id = '$i2'"));
}

// Covers how loosely typed input is handled. A value of the wrong type for an optional field is
// treated as not given and is not refused: isTemporary "yes" yields false, allowMutations "no"
// leaves true, and position "2" leaves the stored 1.0. A missing required field such as
// workbenchId or noteType is refused by name.
TEST(ChainWorkbenchArms, Workbenches) {
  // The actor reaches the rows in two ways: "ai" is stored as the source of an item, while
  // "automation" ends up as "system" in the event. Queries join columns with || so that one value
  // covers several defaults. The marker case expects "|||{}|-|-": three empty strings, an empty
  // JSON object, and two NULLs that COALESCE turns into dashes. Without COALESCE a single NULL
  // would make the whole result NULL. Both "resolved" on a note and "dismissed" on a marker fill
  // resolved_at.
  const ArmCase cases[] = {
      {.name = "create with a non-boolean isTemporary",
       .action = "workbenches.create",
       .input = R"({"title":"Bench","isTemporary":"yes"})",
       .shape = kCreated,
       .entity_type = "workbenches",
       .entity_id = "@/id",
       .data_pointer = "/isTemporary",
       .data_want = "false",
       .check_sql = "SELECT goal FROM workbenches WHERE title = 'Bench'",
       .check_want = ""},
      {.name = "an actor the tables do not know is stored as system",
       .action = "workbenches.create",
       .input = R"({"title":"Auto","goal":"g"})",
       .shape = kCreated,
       .entity_type = "workbenches",
       .entity_id = "@/id",
       .check_sql = "SELECT e.actor_type FROM workbench_events e JOIN workbenches w ON w.id = e.workbench_id "
                    "WHERE w.title = 'Auto'",
       .check_want = "system",
       .actor = "automation"},
      {.name = "create with a blank title",
       .action = "workbenches.create",
       .input = R"({"title":" "})",
       .error = "Workbench title cannot be empty",
       .check_sql = "SELECT COUNT(*) FROM workbenches",
       .check_want = "2"},
      {.name = "update passes a non-boolean as none",
       .action = "workbenches.update",
       .input = R"({"workbenchId":"$w1","title":"Desk 2","status":"paused","allowMutations":"no"})",
       .entity_type = "workbenches",
       .entity_id = "$w1",
       .data_pointer = "/allowMutations",
       .data_want = "true",
       .check_sql = "SELECT title || '|' || status FROM workbenches WHERE id = '$w1'",
       .check_want = "Desk 2|paused"},
      {.name = "update without the workbench",
       .action = "workbenches.update",
       .input = R"({"title":"x"})",
       .error = "Missing action input: workbenchId"},
      {.name = "delete",
       .action = "workbenches.delete",
       .input = R"({"workbenchId":"$w2"})",
       .shape = kDeleted,
       .entity_type = "workbenches",
       .entity_id = "$w2",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM workbench_items WHERE id = '$i2'",
       .check_want = "0"},
      {.name = "delete of an unknown workbench",
       .action = "workbenches.delete",
       .input = R"({"workbenchId":"nope"})",
       .error = "Workbench not found"},
      {.name = "addItem with the defaults",
       .action = "workbenches.addItem",
       .input = R"({"workbenchId":"$w1","targetType":"block","targetId":"$bA"})",
       .shape = kCreated,
       .entity_type = "workbench_items",
       .entity_id = "@/id",
       .data_pointer = "/source",
       .data_want = R"("ai")",
       .check_sql = "SELECT role || '|' || lane || '|' || scope || '|' || note FROM workbench_items "
                    "WHERE workbench_id = '$w1' AND target_type = 'block'",
       .check_want = "reference|context|exact|",
       .actor = "ai"},
      {.name = "addItem of an unknown target type",
       .action = "workbenches.addItem",
       .input = R"({"workbenchId":"$w1","targetType":"planet","targetId":"x"})",
       .error = "Unsupported workbench target type: planet",
       .check_sql = "SELECT COUNT(*) FROM workbench_items",
       .check_want = "2"},
      {.name = "setFocus",
       .action = "workbenches.setFocus",
       .input = R"({"workbenchId":"$w1","itemId":"$i1"})",
       .entity_type = "workbenches",
       .entity_id = "$w1",
       .data_pointer = "/activeItemId",
       .data_want = R"("$i1")"},
      {.name = "setFocus without an item clears it",
       .action = "workbenches.setFocus",
       .input = R"({"workbenchId":"$w1"})",
       .entity_type = "workbenches",
       .entity_id = "$w1",
       .data_pointer = "/activeItemId",
       .data_want = "null"},
      {.name = "setFocus on an item of another workbench",
       .action = "workbenches.setFocus",
       .input = R"({"workbenchId":"$w1","itemId":"$i2"})",
       .error = "Item does not belong to workbench"},
      {.name = "updateItem with a fractional position",
       .action = "workbenches.updateItem",
       .input = R"({"itemId":"$i1","position":2.5,"pinned":true,"state":"resolved"})",
       .entity_type = "workbench_items",
       .entity_id = "$i1",
       .data_pointer = "/position",
       .data_want = "2.5",
       .check_sql = "SELECT pinned || '|' || state FROM workbench_items WHERE id = '$i1'",
       .check_want = "1|resolved"},
      {.name = "updateItem with a text position keeps it",
       .action = "workbenches.updateItem",
       .input = R"({"itemId":"$i1","position":"2"})",
       .entity_type = "workbench_items",
       .entity_id = "$i1",
       .check_sql = "SELECT position FROM workbench_items WHERE id = '$i1'",
       .check_want = "1.0"},
      {.name = "removeItem",
       .action = "workbenches.removeItem",
       .input = R"({"itemId":"$i1"})",
       .shape = kDeleted,
       .entity_type = "workbench_items",
       .entity_id = "$i1",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM workbench_items WHERE workbench_id = '$w1'",
       .check_want = "0"},
      {.name = "createNote of a decision",
       .action = "workbenches.createNote",
       .input = R"({"workbenchId":"$w1","noteType":"decision","content":"Go"})",
       .shape = kCreated,
       .entity_type = "workbench_notes",
       .entity_id = "@/id",
       .data_pointer = "/itemId",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM workbench_events WHERE event_type = 'decision_recorded'",
       .check_want = "1"},
      {.name = "createNote with blank content",
       .action = "workbenches.createNote",
       .input = R"({"workbenchId":"$w1","noteType":"todo","content":"  "})",
       .error = "Workbench note cannot be empty",
       .check_sql = "SELECT COUNT(*) FROM workbench_notes",
       .check_want = "1"},
      {.name = "createNote without a type",
       .action = "workbenches.createNote",
       .input = R"({"workbenchId":"$w1","content":"x"})",
       .error = "Missing action input: noteType"},
      {.name = "updateNote",
       .action = "workbenches.updateNote",
       .input = R"({"noteId":"$n1","status":"resolved"})",
       .entity_type = "workbench_notes",
       .entity_id = "$n1",
       .data_pointer = "/content",
       .data_want = R"("Check")",
       .check_sql = "SELECT resolved_at IS NOT NULL FROM workbench_notes WHERE id = '$n1'",
       .check_want = "1"},
      {.name = "deleteNote",
       .action = "workbenches.deleteNote",
       .input = R"({"noteId":"$n1"})",
       .shape = kDeleted,
       .entity_type = "workbench_notes",
       .entity_id = "$n1",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM workbench_notes",
       .check_want = "0"},
      {.name = "linkThoughts",
       .action = "workbenches.linkThoughts",
       .input = R"({"sourceProfileId":"$pN","targetProfileId":"$pI","relationType":"opposes"})",
       .shape = kCreated,
       .entity_type = "workbench_thought_relations",
       .entity_id = "@/id",
       .data_pointer = "/description",
       .data_want = R"("")",
       .check_sql = "SELECT COUNT(*) FROM workbench_thought_relations",
       .check_want = "2"},
      {.name = "linkThoughts across workbenches",
       .action = "workbenches.linkThoughts",
       .input = R"({"sourceProfileId":"$pI","targetProfileId":"$pFar","relationType":"supports"})",
       .error = "Thought relations must stay inside one workbench"},
      {.name = "unlinkThoughts",
       .action = "workbenches.unlinkThoughts",
       .input = R"({"relationId":"$tr1"})",
       .shape = kDeleted,
       .entity_type = "workbench_thought_relations",
       .entity_id = "$tr1",
       .data_want = "null",
       .check_sql = "SELECT COUNT(*) FROM workbench_thought_relations",
       .check_want = "0"},
      {.name = "updateThought",
       .action = "workbenches.updateThought",
       .input = R"({"profileId":"$pI","confidence":"high","detail":{"k":1}})",
       .entity_type = "workbench_thought_profiles",
       .entity_id = "$pI",
       .data_pointer = "/detail",
       .data_want = R"({"k":1})",
       .check_sql = "SELECT confidence FROM workbench_thought_profiles WHERE id = '$pI'",
       .check_want = "high"},
      {.name = "addThoughtMarker with the defaults",
       .action = "workbenches.addThoughtMarker",
       .input = R"({"profileId":"$pI","markerType":"shelved"})",
       .shape = kCreated,
       .entity_type = "workbench_thought_markers",
       .entity_id = "@/id",
       .check_sql = "SELECT subtype || '|' || reason || '|' || resume_condition || '|' || metadata_json || '|' || "
                    "COALESCE(related_profile_id, '-') || '|' || COALESCE(remind_at, '-') "
                    "FROM workbench_thought_markers WHERE marker_type = 'shelved'",
       .check_want = "|||{}|-|-"},
      {.name = "addThoughtMarker related to another workbench",
       .action = "workbenches.addThoughtMarker",
       .input = R"({"profileId":"$pI","markerType":"shelved","relatedProfileId":"$pFar"})",
       .error = "Related thought must belong to the same workbench"},
      {.name = "resolveThoughtMarker",
       .action = "workbenches.resolveThoughtMarker",
       .input = R"({"markerId":"$m1","status":"dismissed"})",
       .entity_type = "workbench_thought_markers",
       .entity_id = "$m1",
       .data_pointer = "/status",
       .data_want = R"("dismissed")",
       .check_sql = "SELECT resolved_at IS NOT NULL FROM workbench_thought_markers WHERE id = '$m1'",
       .check_want = "1"},
  };
  // Calls the runner directly because run_chain_cases is bound to the chain seed. The arms table
  // is the same one, since it holds the chains and the workbenches actions together.
  run_arm_cases(actions::chain_workbench_arms(), cases, seed_workbenches);
}

}  // namespace
}  // namespace tavrin::actions_test
