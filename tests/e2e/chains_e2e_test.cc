// End-to-end: chains built and driven over HTTP against the real binary:
// nodes, edges under the graph rules, status progression, the hidden page,
// and the error texts (with and without their prefix) of bad requests,
// each of which leaves the workspace as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// The tests build chains out of blocks, nodes and edges through server commands and compare the
// replies. The first test drives one chain from creation to deletion, each step passing on ids
// from earlier replies; its status checks depend on the edges made before them. The second test
// builds a chain of two linked nodes, records it, sends a table of bad requests and compares the
// chain with the record. Both take their blocks from one helper, which puts them on a page shared
// by the whole process.
class ChainsE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // Returns the id of a new block. The page is created on the first call and its id kept for the
  // rest of the process, so every caller must be talking to the same server. The position counts
  // up 1, 2, 3, so no two blocks share a place on the page.
  static std::string new_block(const std::string& content) {
    static std::string page = data("create_page", {{"title", "Chain blocks"}})["id"];
    static double pos = 0;
    return data("create_block", {{"pageId", page}, {"content", content}, {"leftPos", ++pos}})["id"];
  }
  static json chain_of(const std::string& id) { return data("get_chain", {{"chainId", id}}); }
};

TEST_F(ChainsE2eTest, ChainBuiltAndDriven) {
  json chain = data("create_chain", {{"name", "Release"}});
  const std::string c = chain["id"];
  EXPECT_EQ(chain["description"], "");
  EXPECT_TRUE(chain["currentNodeId"].is_null());
  HttpReply raw = server_->command("get_chain", {{"chainId", c}});
  // Checked in the raw text because parsed JSON compares 0 and 0.0 as equal, so only the text
  // shows that the number is written as a float.
  EXPECT_NE(raw.body.find("\"sortOrder\":0.0"), std::string::npos) << raw.body;
  // The hidden page's id is derived from the chain's id, and its title from the chain's name.
  EXPECT_EQ(data("get_page", {{"id", "chainpage:" + c}})["title"], "Release");

  // The first block does more than add a node: it becomes the active root and the current node,
  // and its text replaces the chain's name "Release", as the details below show.
  json root = data("add_block_to_chain", {{"chainId", c}, {"blockId", new_block("Plan the release")}});
  EXPECT_EQ(root["role"], "root");
  EXPECT_EQ(root["status"], "active");
  // Creates the node and its incoming edge in one call: "succ" puts it after the root. The
  // dependency type is what later keeps it from being done before the root.
  json build = data("append_chain_node",
                    {{"chainId", c}, {"anchorNodeId", root["id"]}, {"direction", "succ"}, {"edgeType", "dependency"}});
  json b = data("create_node_block", {{"nodeId", build["id"]}, {"content", "Build"}});
  // A block written straight into a node lands on the chain's hidden page, not on the page
  // new_block uses.
  EXPECT_EQ(b["pageId"], "chainpage:" + c);
  // This node starts with no edges; the two calls to add_chain_edge link it.
  json ship = data("create_empty_chain_node", {{"chainId", c}, {"role", "deliverable"}});
  json ship_block = data("set_chain_node_block", {{"nodeId", ship["id"]}, {"blockId", new_block("Ship")}});
  EXPECT_EQ(ship_block["status"], "pending");
  json e = data("add_chain_edge", {{"chainId", c}, {"fromNodeId", build["id"]}, {"toNodeId", ship["id"]}});
  EXPECT_EQ(e["edgeType"], "next");
  EXPECT_EQ(e["label"], "");
  // A second edge between the same two nodes is accepted because its type differs from the first
  // one's "next".
  data("add_chain_edge",
       {{"chainId", c}, {"fromNodeId", build["id"]}, {"toNodeId", ship["id"]}, {"edgeType", "dependency"}});

  json details = chain_of(c);
  EXPECT_EQ(details["chain"]["name"], "Plan the release");
  EXPECT_EQ(details["chain"]["currentNodeId"], root["id"]);
  EXPECT_EQ(details["nodes"].size(), 3u);
  // One edge from root to build, and two from build to ship.
  EXPECT_EQ(details["edges"].size(), 3u);
  // Reads the first entry, so it counts on this chain heading the list.
  EXPECT_EQ(data("list_chains", json::object())[0]["nodeCount"], 3);
  // Neighbours are counted per edge: ship appears twice, once for each edge type.
  EXPECT_EQ(data("get_node_neighbors", {{"nodeId", build["id"]}})["next"].size(), 2u);

  // Progression: build waits for the root, ship for build.
  EXPECT_EQ(error("set_chain_node_status", {{"nodeId", build["id"]}, {"status", "done"}}),
            "Invalid parameter name: 请先完成前置依赖");
  // Set by hand so that the next changes are visible: finishing build must turn ship from blocked
  // to pending.
  data("set_chain_node_status", {{"nodeId", ship["id"]}, {"status", "blocked"}});
  EXPECT_EQ(data("set_chain_node_status", {{"nodeId", root["id"]}, {"status", "done"}})["status"], "done");
  // The same request failed above; it passes now only because the root is done.
  EXPECT_EQ(data("set_chain_node_status", {{"nodeId", build["id"]}, {"status", "done"}})["status"], "done");
  EXPECT_EQ(data("get_chain_nodes_for_block", {{"blockId", ship_block["blockId"]}})[0]["status"], "pending");
  // Reopening build takes the release back, and ship is blocked again.
  data("set_chain_node_status", {{"nodeId", build["id"]}, {"status", "active"}});
  EXPECT_EQ(data("get_chain_nodes_for_block", {{"blockId", ship_block["blockId"]}})[0]["status"], "blocked");

  // Splitting and reconnecting.
  json mid = data("insert_node_between", {{"chainId", c}, {"fromNodeId", root["id"]}, {"toNodeId", build["id"]}});
  // The inserted node has no block yet, hence "empty".
  EXPECT_EQ(mid["status"], "empty");
  EXPECT_EQ(data("delete_node_reconnect", {{"nodeId", mid["id"]}}), nullptr);
  // Back to three edges: the two from build to ship, and root joined to build again. Without the
  // reconnect only two would be left.
  EXPECT_EQ(chain_of(c)["edges"].size(), 3u);
  // Leaving out the node id clears the current node, which was the root until now.
  EXPECT_EQ(data("set_chain_current_node", {{"chainId", c}})["currentNodeId"], nullptr);
  // With nothing recorded, these lists answer an empty array, not null.
  EXPECT_EQ(data("list_chain_branch_decisions", {{"chainId", c}}), json::array());
  EXPECT_EQ(data("list_chain_node_action_runs", {{"chainId", c}}), json::array());
  EXPECT_EQ(data("get_chain_incomplete_required", {{"chainId", c}}), json::array());

  EXPECT_EQ(data("delete_chain", {{"id", c}}), nullptr);
  EXPECT_EQ(error("get_chain", {{"chainId", c}}), "Query returned no rows");
  // The hidden page goes with its chain. The two errors differ in wording because they come from
  // different commands.
  EXPECT_EQ(error("get_page", {{"id", "chainpage:" + c}}), "Page not found");
}

TEST_F(ChainsE2eTest, BadRequestsChangeNothing) {
  const std::string c = data("create_chain", {{"name", "Guarded"}})["id"];
  json root = data("add_block_to_chain", {{"chainId", c}, {"blockId", new_block("root")}});
  json next = data("add_block_to_chain", {{"chainId", c}, {"blockId", new_block("next")}});
  // This single edge, root to next, serves several cases: the reverse edge would close a cycle,
  // and a split from next to root finds no direct edge, since direction counts.
  data("add_chain_edge", {{"chainId", c}, {"fromNodeId", root["id"]}, {"toNodeId", next["id"]}});
  // Taken after the setup and before any bad request; a setup step added below this line would
  // fail the final comparison.
  const json before = chain_of(c);
  const size_t chains = data("list_chains", json::object()).size();

  // The expected text is the whole message, so a case also fails when the "Invalid parameter name:
  // " prefix is wrongly added or missing.
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string want;
  } cases[] = {
      {"missing name", "create_chain", json::object(), "Missing string argument: name"},
      {"blank name", "create_chain", {{"name", " "}}, "Invalid parameter name: Chain name cannot be empty"},
      {"unknown chain", "get_chain", {{"chainId", "nope"}}, "Query returned no rows"},
      {"append without edge type",
       "append_chain_node",
       {{"chainId", c}, {"anchorNodeId", root["id"]}, {"direction", "succ"}},
       "Missing string argument: edgeType"},
      {"append in a bad direction",
       "append_chain_node",
       {{"chainId", c}, {"anchorNodeId", root["id"]}, {"direction", "up"}, {"edgeType", "next"}},
       "Invalid parameter name: Invalid direction (expected 'pred' or 'succ')"},
      {"edge closing a cycle",
       "add_chain_edge",
       {{"chainId", c}, {"fromNodeId", next["id"]}, {"toNodeId", root["id"]}, {"edgeType", "branch"}},
       "Invalid parameter name: Operation would create a cycle"},
      {"self loop",
       "add_chain_edge",
       {{"chainId", c}, {"fromNodeId", root["id"]}, {"toNodeId", root["id"]}},
       "Invalid parameter name: Cannot connect node to itself"},
      {"edge type outside the set",
       "add_chain_edge",
       {{"chainId", c}, {"fromNodeId", root["id"]}, {"toNodeId", next["id"]}, {"edgeType", "link"}},
       "Invalid parameter name: Invalid edge_type: link"},
      {"edge between chains",
       "add_chain_edge",
       {{"chainId", "other"}, {"fromNodeId", root["id"]}, {"toNodeId", next["id"]}},
       "Invalid parameter name: from_node does not belong to this chain"},
      {"role outside the set",
       "set_chain_node_role",
       {{"nodeId", next["id"]}, {"role", "owner"}},
       "Invalid parameter name: Invalid role: owner"},
      {"status outside the set",
       "set_chain_node_status",
       {{"nodeId", next["id"]}, {"status", "closed"}},
       "Invalid parameter name: Invalid status: closed"},
      {"split without direct edge",
       "insert_node_between",
       {{"chainId", c}, {"fromNodeId", next["id"]}, {"toNodeId", root["id"]}},
       "Invalid parameter name: 两节点间无直接边"},
      {"reconnect unknown node", "delete_node_reconnect", {{"nodeId", "nope"}}, "Query returned no rows"},
      {"edge ids not an array", "resolve_chain_branch_decision", {{"edgeIds", "e1"}}, "edgeIds must be an array"},
      {"edge ids with a number",
       "resolve_chain_branch_decision",
       {{"edgeIds", {"e1", 2}}, {"decisionId", "d"}},
       "edgeIds must contain strings"},
      {"unknown decision",
       "resolve_chain_branch_decision",
       {{"edgeIds", {"e1"}}, {"decisionId", "d"}},
       "Query returned no rows"},
      {"cancel without prefix", "cancel_chain_node_action_run", {{"runId", "r"}}, "Action run is not pending"},
      {"confirming an unknown run", "execute_chain_node_action_run", {{"runId", "r"}}, "Action run is not pending"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error(cs.command, cs.args), cs.want);
  }
  // Compares nodes, edges and statuses in one go. The count on the next line covers what this
  // can't see, such as a chain created by one of the rejected create_chain calls.
  EXPECT_EQ(chain_of(c), before);
  EXPECT_EQ(data("list_chains", json::object()).size(), chains);
}

}  // namespace
}  // namespace tavrin::testing
