// Chains: records and reads, the lifecycle with the hidden page, nodes,
// edges under the graph rules, splitting and reconnecting.
#include <iterator>
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/chains/chains_json.h"
#include "db/chains_fixture.h"
#include "db/transaction.h"

namespace tavrin::chains_test {
namespace {

// ---- Building a chain node by node ----

TEST_F(ChainsTest, ChainBuiltNodeByNode) {
  // A description that is not given is stored as an empty text and not as null. Creating the chain
  // also creates its hidden system page, whose id is derived from the chain's id.
  auto created = chains::create_chain(db(), "Draft", std::nullopt);
  ASSERT_OK(created);
  const std::string c = created->id;
  EXPECT_EQ(created->description, "");
  EXPECT_EQ(created->sort_order, 0.0);
  EXPECT_FALSE(created->current_node_id);
  EXPECT_EQ(created->parameter_values, json::object());
  EXPECT_EQ(created->template_mapping_status, "mapped");
  EXPECT_EQ(text("SELECT page_id FROM chains WHERE id = '" + c + "'"), "chainpage:" + c);
  EXPECT_EQ(text("SELECT title || '/' || is_system FROM pages WHERE id = 'chainpage:" + c + "'"), "Draft/1");

  // The first block becomes the root, whatever role is asked, the current
  // node and the chain's name.
  ChainNode root = add(c, "  Write the report  ", std::string("nonsense"));
  EXPECT_EQ(root.role, "root");
  EXPECT_EQ(root.status, "active");
  EXPECT_EQ(root.sort_order, 0.0);
  EXPECT_EQ(current_of(c), root.id);
  EXPECT_EQ(text("SELECT name FROM chains WHERE id = '" + c + "'"), "Write the report");
  // The page keeps the title from creation. Renaming the chain after its first block changes the
  // chain's row alone.
  EXPECT_EQ(text("SELECT title FROM pages WHERE id = 'chainpage:" + c + "'"), "Draft");

  // From the second block on, the requested role is kept, the status starts as pending and the
  // position continues with 1 and 2. Without a role the node becomes a step.
  ChainNode second = add(c, "Review it", std::string("review"));
  EXPECT_EQ(second.role, "review");
  EXPECT_EQ(second.status, "pending");
  EXPECT_EQ(second.sort_order, 1.0);
  ChainNode third = add(c);
  EXPECT_EQ(third.role, "step");
  EXPECT_EQ(third.sort_order, 2.0);

  // The same block again returns its node, even with a role that is not one.
  auto again = chains::add_block_to_chain(db(), c, *second.block_id, std::string("boss"));
  ASSERT_OK(again);
  // The existing node is found before the role is checked, which is why "boss" passes here and is
  // refused for a new block in the table below.
  EXPECT_EQ(again->id, second.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '" + c + "'"), 3);

  // Roles are compared exactly, so "Step" is refused although "step" exists. An unknown block is a
  // parameter error, while an unknown chain surfaces as a missing row.
  struct Case {
    const char* name;
    std::string chain, block;
    std::optional<std::string> role;
    std::string want;
  } cases[] = {
      {"invalid role", c, blk("x"), "boss", "Invalid parameter name: Invalid role: boss"},
      {"role in another case", c, blk("x"), "Step", "Invalid parameter name: Invalid role: Step"},
      {"unknown block", c, "no-such-block", std::nullopt, "Invalid parameter name: Block not found"},
      {"unknown chain", "no-such-chain", blk("x"), std::nullopt, kNoRows},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error_of(chains::add_block_to_chain(db(), cs.chain, cs.block, cs.role)), cs.want);
  }
  // Refused calls leave no node behind. The count covers the whole table and still finds the three
  // nodes built above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_nodes"), 3);
}

TEST_F(ChainsTest, ChainNamingRule) {
  const std::string forty(40, 'a');
  std::string chinese40;
  // Forty of these characters take 120 bytes in UTF-8. A limit counted in bytes would cut the
  // name, and perhaps in the middle of a character, so the table has both the 40 and the 41
  // character case.
  for (int i = 0; i < 40; ++i) chinese40 += "字";
  // The first block's text is trimmed, including the wide ideographic space, and cut to 40
  // characters plus an ellipsis when it is longer: 41 characters become 40 and the mark. If
  // nothing remains after trimming, the chain keeps its name.
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"trimmed", "\t Plan \u3000", "Plan"},
      {"exactly 40 characters", forty, forty},
      {"41 characters", forty + "b", forty + "\u2026"},
      {"40 Chinese characters", chinese40, chinese40},
      {"41 Chinese characters cut by characters", chinese40 + "尾", chinese40 + "\u2026"},
      {"white space only keeps the name", " \t ", "Original"},
      {"empty keeps the name", "", "Original"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The name is taken when the first block is added, so each row needs a new chain.
    std::string c = chain("Original");
    add(c, cs.content);
    EXPECT_EQ(text("SELECT name FROM chains WHERE id = '" + c + "'"), cs.want);
  }
}

TEST_F(ChainsTest, FirstNodeIsToldByCounting) {
  std::string c = chain();
  // An empty node takes position 0 without becoming current, and it is enough to stop the
  // following block from being made the root.
  ChainNode e = empty_node(c);
  EXPECT_EQ(e.status, "empty");
  EXPECT_EQ(e.sort_order, 0.0);
  // An empty node already counts: the block is not a root.
  ChainNode n = add(c, "later");
  EXPECT_EQ(n.role, "step");
  EXPECT_EQ(n.status, "pending");
  EXPECT_EQ(n.sort_order, 1.0);
  // Neither node became current, and current_of() gives an empty string for that.
  EXPECT_EQ(current_of(c), "");
}

TEST_F(ChainsTest, EmptyNodesTakeTheNodeCountAsPosition) {
  std::string c = chain();
  ChainNode a = empty_node(c), b = empty_node(c);
  empty_node(c);
  // The three nodes stand at 0, 1 and 2. Removing the middle one does not renumber the others, so
  // two nodes remain and the next position, taken from their number, is 2 again. Positions are
  // therefore not unique, and code that orders by them has to cope with ties.
  ASSERT_OK(chains::remove_node_from_chain(db(), b.id));
  EXPECT_EQ(empty_node(c).sort_order, 2.0);  // the same as the node left at 2
  EXPECT_EQ(error_of(chains::create_empty_chain_node(db(), c, std::string("x"))),
            "Invalid parameter name: Invalid role: x");
  EXPECT_EQ(error_of(chains::create_empty_chain_node(db(), "nope", std::nullopt)), kNoRows);
  EXPECT_FALSE(a.block_id);
}

// Adds an empty node and its edge to an anchor in one call. "succ" draws the edge from the anchor
// to the new node and "pred" the other way round, but the position is the end of the chain in both
// cases.
TEST_F(ChainsTest, AppendChainNode) {
  std::string c = chain(), other = chain();
  ChainNode anchor = add(c, "anchor");
  add(c, "second");
  auto succ = chains::append_chain_node(db(), c, anchor.id, "succ", "dependency", std::nullopt);
  ASSERT_OK(succ);
  EXPECT_EQ(succ->status, "empty");
  EXPECT_EQ(succ->sort_order, 2.0);
  EXPECT_TRUE(has_edge(anchor.id, succ->id, "dependency"));
  auto pred = chains::append_chain_node(db(), c, anchor.id, "pred", "reference", std::string("anything"));
  ASSERT_OK(pred);
  EXPECT_EQ(pred->sort_order, 3.0);  // last whichever the direction
  // The role is stored as given here, whereas adding a block or creating an empty node refuses a
  // role it does not know.
  EXPECT_EQ(pred->role, "anything");
  EXPECT_TRUE(has_edge(pred->id, anchor.id, "reference"));

  // The rows break one argument at a time. An empty edge type is refused and not replaced by a
  // default, and types are compared with their case.
  struct Case {
    const char* name;
    std::string chain, anchor, direction, type, want;
  } cases[] = {
      {"anchor of another chain", other, anchor.id, "succ", "next",
       "Invalid parameter name: anchor does not belong to this chain"},
      {"direction", c, anchor.id, "after", "next",
       "Invalid parameter name: Invalid direction (expected 'pred' or 'succ')"},
      {"empty edge type", c, anchor.id, "succ", "", "Invalid parameter name: Invalid edge_type: "},
      {"edge type in another case", c, anchor.id, "succ", "Next", "Invalid parameter name: Invalid edge_type: Next"},
      {"unknown anchor", c, "nope", "succ", "next", kNoRows},
  };
  const int64_t nodes = count("SELECT COUNT(*) FROM chain_nodes");
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error_of(chains::append_chain_node(db(), cs.chain, cs.anchor, cs.direction, cs.type, std::nullopt)),
              cs.want);
  }
  // The call writes a node and an edge, so a refusal must leave neither. The two edges found next
  // are those of the successful calls.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_nodes"), nodes);
  EXPECT_EQ(edges_of(c), 2);
}

TEST_F(ChainsTest, CreateNodeBlock) {
  std::string c = chain();
  ChainNode root = add(c, "root");
  ChainNode e = empty_node(c);
  // The node is set to active to show that creating its block puts it to pending even so. Binding
  // an existing block behaves differently and changes the status of an empty node alone.
  set_status_sql(e.id, "active");
  auto b = chains::create_node_block(db(), e.id, std::string("Body [[Linked]]"));
  ASSERT_OK(b);
  EXPECT_EQ(b->page_id, "chainpage:" + c);
  EXPECT_FALSE(b->parent_id);
  // The block is the first on the hidden page, as the root's own block lives on another page. The
  // next one created gets position 2.
  EXPECT_EQ(b->left_pos, 1.0);
  EXPECT_EQ(status_of(e.id), "pending");
  EXPECT_EQ(text("SELECT block_id FROM chain_nodes WHERE id = '" + e.id + "'"), b->id);
  // The content goes through link extraction like other block text, so [[Linked]] leaves a row in
  // links.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE source_block_id = '" + b->id + "'"), 1);
  ChainNode f = empty_node(c);
  auto b2 = chains::create_node_block(db(), f.id, std::nullopt);
  ASSERT_OK(b2);
  EXPECT_EQ(b2->left_pos, 2.0);
  EXPECT_EQ(b2->content, "");

  // A root without a block is refused with the same message as a bound one. The role is thus
  // checked before the binding, or the bound root would report that it already has a block.
  ChainNode empty_root = empty_node(c);
  ASSERT_OK(chains::set_chain_node_role(db(), empty_root.id, "root"));
  ChainNode g = empty_node(c);
  std::string c2 = chain();
  ChainNode pageless = empty_node(c2);
  // The node exists before its chain loses the page, which leaves the missing page as the one
  // reason for the refusal.
  sql("DELETE FROM pages WHERE id = 'chainpage:" + c2 + "'");
  struct Case {
    const char* name;
    std::string node, want;
  } cases[] = {
      {"root", root.id, "Invalid parameter name: 起点节点不能在此创建块"},
      {"empty root", empty_root.id, "Invalid parameter name: 起点节点不能在此创建块"},
      {"bound", e.id, "Invalid parameter name: 此节点已绑定块"},
      {"no hidden page", pageless.id, "Invalid parameter name: Chain has no hidden page"},
      {"unknown node", "nope", kNoRows},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error_of(chains::create_node_block(db(), cs.node, std::string("x"))), cs.want);
  }
  // Two blocks were created successfully, and the refused calls left none on the page.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'chainpage:" + c + "'"), 2);
  EXPECT_EQ(status_of(g.id), "empty");
}

TEST_F(ChainsTest, SetChainNodeBlock) {
  supertag("a");
  supertag("b");
  std::string c = chain();
  ChainNode bound = add(c, "bound");
  ChainNode e = empty_node(c);
  ChainNode tagged = empty_node(c);
  // The column holds a JSON array as text, and one matching tag is enough. A node without such a
  // list takes an untagged block, as the last binding in this test does.
  sql("UPDATE chain_nodes SET allowed_supertags = '[\"a\",\"b\"]' WHERE id = '" + tagged.id + "'");
  std::string only_b = blk("b only"), untagged = blk("plain");
  tag_block(only_b, "b");
  // The block and the node are checked together: the block must exist, must not be in this chain
  // yet and must carry an allowed supertag, and the node must still be without a block.
  struct Case {
    const char* name;
    std::string node, block, want;
  } cases[] = {
      {"unknown block", e.id, "nope", "Invalid parameter name: Block not found"},
      {"node with block", bound.id, blk("x"), "Invalid parameter name: Node already has a block"},
      {"block already in chain", e.id, *bound.block_id, "Invalid parameter name: Block already in this chain"},
      {"missing supertag", tagged.id, untagged, "Invalid parameter name: Block does not have required supertag"},
      {"unknown node", "nope", blk("x"), kNoRows},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error_of(chains::set_chain_node_block(db(), cs.node, cs.block)), cs.want);
  }
  auto ok = chains::set_chain_node_block(db(), tagged.id, only_b);  // one allowed supertag is enough
  ASSERT_OK(ok);
  EXPECT_EQ(ok->status, "pending");
  set_status_sql(e.id, "blocked");
  auto kept = chains::set_chain_node_block(db(), e.id, blk("y"));
  ASSERT_OK(kept);
  EXPECT_EQ(kept->status, "blocked");  // only "empty" becomes "pending"
}

// Binding a block to an empty root renames the chain only if it has the default name or a blank
// one. That differs from adding the first block, which replaces the name it finds unless the text
// is blank.
TEST_F(ChainsTest, RootBindingNamesOnlyDefaultChains) {
  struct Case {
    const char* name;
    std::string chain_name, want;
  } cases[] = {
      {"New Chain", "New Chain", "Block text"},
      {"blank after trimming", "New Chain", "Block text"},
      {"user name kept", "My process", "My process"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string c = chain(cs.chain_name);
    // Creating a chain with a blank name is refused, so this state has to be written by SQL.
    if (std::string(cs.name) == "blank after trimming") sql("UPDATE chains SET name = '  ' WHERE id = '" + c + "'");
    ChainNode n = empty_node(c);
    // Creating the node does not make it the root. It gets the role before it gets its block,
    // because the binding is what sets the name.
    ASSERT_OK(chains::set_chain_node_role(db(), n.id, "root"));
    ASSERT_OK(chains::set_chain_node_block(db(), n.id, blk(" Block text ")));
    EXPECT_EQ(text("SELECT name FROM chains WHERE id = '" + c + "'"), cs.want);
  }
}

// A node can be current only in its own chain, and null is allowed as well. Choosing it is
// independent of its status, and removing it leaves the chain without a current node instead of
// picking another.
TEST_F(ChainsTest, RolesCurrentNodeAndRemoval) {
  std::string c = chain(), other = chain();
  ChainNode root = add(c, "root"), step = add(c, "step");
  ChainNode foreign = add(other, "foreign");
  EXPECT_EQ(error_of(chains::set_chain_node_role(db(), step.id, "lead")), "Invalid parameter name: Invalid role: lead");
  EXPECT_EQ(error_of(chains::set_chain_node_role(db(), "nope", "review")), kNoRows);
  EXPECT_EQ(chains::set_chain_node_role(db(), step.id, "checkpoint")->role, "checkpoint");

  EXPECT_EQ(error_of(chains::set_chain_current_node(db(), c, foreign.id)),
            "Invalid parameter name: Node does not belong to this chain");
  EXPECT_EQ(error_of(chains::set_chain_current_node(db(), "nope", std::nullopt)), kNoRows);
  EXPECT_EQ(chains::set_chain_current_node(db(), c, step.id)->current_node_id, step.id);
  EXPECT_EQ(status_of(step.id), "pending");  // moving the current node changes no status
  EXPECT_FALSE(chains::set_chain_current_node(db(), c, std::nullopt)->current_node_id);

  ASSERT_OK(chains::set_chain_current_node(db(), c, root.id).status());
  // A marker that no real timestamp equals. If removing a node that is not current wrote to the
  // chain's row, the marker would be gone.
  sql("UPDATE chains SET updated_at = 'before' WHERE id = '" + c + "'");
  ASSERT_OK(chains::remove_node_from_chain(db(), step.id));
  EXPECT_EQ(current_of(c), root.id);
  EXPECT_EQ(text("SELECT updated_at FROM chains WHERE id = '" + c + "'"), "before");
  ASSERT_OK(chains::remove_node_from_chain(db(), root.id));
  EXPECT_EQ(current_of(c), "");
  // Removing an unknown node succeeds without doing anything, so the call can be repeated.
  // Changing the role of an unknown node is an error.
  EXPECT_OK(chains::remove_node_from_chain(db(), "nope"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = '" + *root.block_id + "'"), 1);  // the block stays
}

// ---- Lifecycle ----

TEST_F(ChainsTest, NamesAreCheckedBeforeAnyWrite) {
  // The number of pages is taken first because the check afterwards must hold whatever pages the
  // fixture has made.
  const int64_t pages = count("SELECT COUNT(*) FROM pages");
  // The last text is made of an ideographic space and a no-break space, so the emptiness check has
  // to know white space beyond ASCII.
  for (const char* name : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(chains::create_chain(db(), name, std::nullopt)),
              "Invalid parameter name: Chain name cannot be empty");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chains"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), pages);
  EXPECT_TRUE(db().autocommit());

  auto spaced = chains::create_chain(db(), " Spaced ", std::string("About"));
  ASSERT_OK(spaced);
  // Trimming serves the emptiness check alone. An accepted name is stored with its spaces.
  EXPECT_EQ(spaced->name, " Spaced ");
  EXPECT_EQ(text("SELECT title FROM pages WHERE id = 'chainpage:" + spaced->id + "'"), " Spaced ");
  EXPECT_EQ(error_of(chains::update_chain(db(), spaced->id, std::string(" "), std::nullopt)),
            "Invalid parameter name: Chain name cannot be empty");
  auto renamed = chains::update_chain(db(), spaced->id, std::string("Renamed"), std::string(""));
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->name, "Renamed");
  // An empty text is a value here and clears the description, while nullopt leaves a field as it
  // is.
  EXPECT_EQ(renamed->description, "");
  EXPECT_EQ(text("SELECT title FROM pages WHERE id = 'chainpage:" + spaced->id + "'"), " Spaced ");
  sql("UPDATE chains SET updated_at = 'before'");
  // An update without a name or description still refreshes the time, which moves the chain up in
  // lists sorted by it.
  auto touched = chains::update_chain(db(), spaced->id, std::nullopt, std::nullopt);
  ASSERT_OK(touched);
  EXPECT_NE(touched->updated_at, "before");
  EXPECT_EQ(error_of(chains::update_chain(db(), "nope", std::string("X"), std::nullopt)), kNoRows);
}

TEST_F(ChainsTest, DeleteChainRemovesEverythingHangingOffIt) {
  std::string c = chain(), other = chain();
  ChainNode root = add(c, "root");
  ChainNode e = empty_node(c);
  auto hidden_block = chains::create_node_block(db(), e.id, std::string("on the hidden page"));
  ASSERT_OK(hidden_block);
  edge(c, root.id, e.id);
  // A node of another chain bound to a block of the hidden page.
  ChainNode borrower = empty_node(other);
  // The other chain's node uses a block that lies on the page about to be deleted. The node must
  // survive the deletion and merely lose its block.
  ASSERT_OK(chains::set_chain_node_block(db(), borrower.id, hidden_block->id).status());
  // Decisions and runs are inserted by hand to have rows in the tables that hang off the chain,
  // without setting up branches or templates.
  sql("INSERT INTO chain_branch_decisions (id, chain_id, from_node_id, created_at) VALUES ('d', '" + c + "', '" +
      root.id + "', 'now')");
  sql("INSERT INTO chain_node_action_runs (id, chain_id, node_id, hook, action_index, action_json, created_at) "
      "VALUES ('r', '" +
      c + "', '" + root.id + "', 'enter', 0, '{}', 'now')");

  ASSERT_OK(chains::delete_chain(db(), c));
  // Edges, decisions and runs are counted without a filter, which works because the other chain
  // has none. The remaining queries name the deleted chain or its page.
  for (const std::string& q : std::vector<std::string>{
           "SELECT COUNT(*) FROM chains WHERE id = '" + c + "'",
           "SELECT COUNT(*) FROM pages WHERE id = 'chainpage:" + c + "'",
           "SELECT COUNT(*) FROM blocks WHERE page_id = 'chainpage:" + c + "'",
           "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = '" + c + "'", "SELECT COUNT(*) FROM chain_edges",
           "SELECT COUNT(*) FROM chain_branch_decisions", "SELECT COUNT(*) FROM chain_node_action_runs"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(count(q), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = '" + *root.block_id + "'"), 1);  // on another page
  auto kept = chains::get_chain_node(db(), borrower.id);
  ASSERT_OK(kept);
  EXPECT_FALSE(kept->block_id);
  // The node ends up without a block but keeps its status. Code that reads nodes must therefore
  // not take "pending" as proof that a block is bound.
  EXPECT_EQ(kept->status, "pending");
  EXPECT_OK(chains::delete_chain(db(), "nope"));
}

TEST_F(ChainsTest, CreateChainJoinsTheCallersTransaction) {
  {
    // The caller opens the transaction, so creating the chain has to join it. A commit of its own
    // would make the chain outlive the rollback at the end of the scope.
    auto txn = db::Transaction::begin(db(), db::TxnMode::kImmediate, "outer");
    ASSERT_OK(txn);
    ASSERT_OK(chains::create_chain(db(), "Inside", std::nullopt));
    // Still inside the caller's transaction: the call has neither committed nor ended it.
    EXPECT_FALSE(db().autocommit());
  }  // the caller gives up: chain and page go
  EXPECT_EQ(count("SELECT COUNT(*) FROM chains"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE 'chainpage:%'"), 0);
}

// ---- Reads and records ----

TEST_F(ChainsTest, ListAndQueries) {
  std::string older = chain("Older"), newer = chain("Newer");
  sql("UPDATE chains SET updated_at = '2024-01-01 00:00:00' WHERE id = '" + older + "'");
  sql("UPDATE chains SET updated_at = '2024-01-02 00:00:00' WHERE id = '" + newer + "'");
  ChainNode a = add(older, "a"), b = add(older, "b");
  // The times are set a second time for the older chain, because adding its first node writes to
  // the chain's row, and the order below depends on the dates.
  sql("UPDATE chains SET updated_at = '2024-01-01 00:00:00' WHERE id = '" + older + "'");
  auto list = chains::list_chains(db());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer);
  EXPECT_EQ((*list)[0].node_count, 0);
  EXPECT_EQ((*list)[1].node_count, 2);

  // Neighbours: every edge counts, so a neighbour joined twice is listed twice.
  edge(older, a.id, b.id, "next");
  edge(older, a.id, b.id, "dependency");
  auto nb = chains::get_node_neighbors(db(), a.id);
  ASSERT_OK(nb);
  EXPECT_EQ(nb->next.size(), 2u);
  EXPECT_TRUE(nb->prev.empty());
  // An unknown node gives two empty lists and not an error, so callers cannot tell it from a node
  // without edges.
  auto none = chains::get_node_neighbors(db(), "nope");
  ASSERT_OK(none);
  EXPECT_TRUE(none->prev.empty() && none->next.empty());

  // Required nodes that are not done: skipped counts, done does not.
  ChainNode req_skipped = add(older, "r1"), req_done = add(older, "r2");
  // Both nodes are required and differ in status alone, so the result shows that skipping a
  // required node does not complete it.
  sql("UPDATE chain_nodes SET required = 1 WHERE id IN ('" + req_skipped.id + "', '" + req_done.id + "')");
  set_status_sql(req_skipped.id, "skipped");
  set_status_sql(req_done.id, "done");
  auto incomplete = chains::get_chain_incomplete_required(db(), older);
  ASSERT_OK(incomplete);
  ASSERT_EQ(incomplete->size(), 1u);
  EXPECT_EQ((*incomplete)[0].id, req_skipped.id);

  // A block used by two chains: one node per chain, newest binding first.
  auto second = chains::add_block_to_chain(db(), newer, *a.block_id, std::nullopt);
  ASSERT_OK(second);
  // Ageing the first binding fixes the order, as both nodes were created within moments of each
  // other.
  sql("UPDATE chain_nodes SET created_at = '2000-01-01 00:00:00' WHERE id = '" + a.id + "'");
  auto for_block = chains::get_chain_nodes_for_block(db(), *a.block_id);
  ASSERT_OK(for_block);
  ASSERT_EQ(for_block->size(), 2u);
  EXPECT_EQ((*for_block)[0].id, second->id);

  EXPECT_EQ(error_of(chains::get_chain(db(), "nope")), kNoRows);
  auto details = chains::get_chain(db(), newer);
  ASSERT_OK(details);
  EXPECT_EQ(details->nodes.size(), 1u);
  EXPECT_TRUE(details->edges.empty());
}

// Reading tolerates some unexpected column contents and refuses others. Unusable JSON falls back
// to an empty value, while a number out of range or a null text makes the read fail.
TEST_F(ChainsTest, RowsWrittenByOtherMeansStillRead) {
  std::string c = chain();
  ChainNode n = add(c, "n");
  sql("UPDATE chains SET parameter_values_json = 'not json' WHERE id = '" + c + "'");
  // An object in place of a list reads as no supertags, and a required value other than 0 or 1
  // still reads as true.
  sql("UPDATE chain_nodes SET allowed_supertags = '{\"a\":1}', required = 2 WHERE id = '" + n.id + "'");
  auto chain_row = chains::get_chain_by_id(db(), c);
  ASSERT_OK(chain_row);
  EXPECT_EQ(chain_row->parameter_values, json::object());
  auto node = chains::get_chain_node(db(), n.id);
  ASSERT_OK(node);
  EXPECT_TRUE(node->allowed_supertags.empty());
  EXPECT_TRUE(node->required);
  // One element that is not a text discards the whole list. The valid "a" is not kept on its own.
  sql("UPDATE chain_nodes SET allowed_supertags = '[\"a\", 3]' WHERE id = '" + n.id + "'");
  EXPECT_TRUE(chains::get_chain_node(db(), n.id)->allowed_supertags.empty());
  // The value is 2 to the power of 32, one more than an unsigned 32-bit integer can hold. The
  // error names the column by its index in the query, so reordering the selected columns changes
  // the text.
  sql("UPDATE chain_nodes SET required = 4294967296 WHERE id = '" + n.id + "'");
  EXPECT_EQ(error_of(chains::get_chain_node(db(), n.id)), "Integer 4294967296 out of range at index 5");
  sql("UPDATE chains SET description = NULL WHERE id = '" + c + "'");
  EXPECT_EQ(error_of(chains::get_chain(db(), c)), "Invalid column type Null at index: 2, name: description");
  // One unreadable row fails the whole list and is not skipped.
  EXPECT_EQ(error_of(chains::list_chains(db())), "Invalid column type Null at index: 2, name: description");
}

TEST_F(ChainsTest, JsonForms) {
  std::string c = chain("Forms");
  ChainNode root = add(c, "root");
  ChainNode e = empty_node(c);
  edge(c, root.id, e.id, "merge");
  auto details = chains::get_chain(db(), c);
  ASSERT_OK(details);
  json v = *details;
  // Comparing the dumped text tells 0.0 from 0. An equality check between JSON numbers would
  // accept either and miss a change of type.
  EXPECT_EQ(v["chain"]["sortOrder"].dump(), "0.0");
  EXPECT_TRUE(v["chain"]["templateId"].is_null());
  EXPECT_EQ(v["chain"]["parameterValues"], json::object());
  EXPECT_EQ(v["nodes"][0]["sortOrder"].dump(), "0.0");
  EXPECT_EQ(v["nodes"][0]["allowedSupertags"], json::array());
  EXPECT_TRUE(v["nodes"][1]["blockId"].is_null());
  EXPECT_EQ(v["edges"][0]["edgeType"], "merge");
  EXPECT_EQ(v["nodes"][0].size(), 11u);
  EXPECT_EQ(v["edges"][0].size(), 7u);
  // The sorted form matches the dump of nlohmann::json, whose keys come in alphabetical order. The
  // other form writes the fields in record order, beginning with the id, and has to parse to the
  // same value.
  EXPECT_EQ(chains::chain_details_text(*details, /*sorted=*/true), v.dump());
  const std::string ordered = chains::chain_details_text(*details, /*sorted=*/false);
  // rfind() with position 0 tests for a prefix, and a result of 0 means that it matched. The name
  // is "root" and not "Forms" because the first block renamed the chain.
  EXPECT_EQ(
      ordered.rfind("{\"chain\":{\"id\":\"" + c + "\",\"name\":\"root\",\"description\":\"\",\"templateId\":null", 0),
      0u)
      << ordered;
  EXPECT_EQ(json::parse(ordered), v);
  EXPECT_EQ(chains::get_chain_text(db(), c, /*sorted=*/true).value(), v.dump());
  EXPECT_EQ(chains::get_chain_text(db(), c, /*sorted=*/false).value(), ordered);
  EXPECT_EQ(error_of(chains::get_chain_text(db(), "nope", true)), kNoRows);
  auto list = chains::list_chains(db());
  ASSERT_OK(list);
  json summary = (*list)[0];
  // The node count has to stay an integer, "2" and not "2.0", in contrast to the sort order above.
  EXPECT_EQ(summary["nodeCount"].dump(), "2");
  EXPECT_EQ(summary.size(), 9u);
}

// Turns nodes into template entries. The name comes from the block's text, trimmed and cut to 30
// characters plus three dots, and falls back to the role where there is no text. 40 Chinese
// characters thus become 30 and the dots, counted in characters and not bytes.
TEST_F(ChainsTest, TemplateNodesFromChainNodes) {
  std::string c = chain();
  const std::string thirty(30, 'x');
  std::string chinese40;
  for (int i = 0; i < 40; ++i) chinese40 += "长";
  std::string chinese30;
  for (int i = 0; i < 30; ++i) chinese30 += "长";
  struct Case {
    const char* name;
    std::string content;
    std::string role, status;
    std::string want_name;
    // Only some statuses carry over as a default: in these rows active and done do, while pending
    // and empty become null.
    json want_default;
  } cases[] = {
      {"30 characters whole", "  " + thirty + " ", "step", "active", thirty, "active"},
      {"31 characters cut", thirty + "y", "output", "pending", thirty + "...", nullptr},
      {"white space only", "   ", "checkpoint", "empty", "checkpoint", nullptr},
      {"40 Chinese characters", chinese40, "deliverable", "done", chinese30 + "...", "done"},
  };
  std::vector<ChainNode> nodes;
  std::unordered_map<std::string, std::string> keys;
  for (const auto& cs : cases) {
    ChainNode n = add(c, cs.content);
    // Role and status are changed on the copy alone. The function works with the nodes it is given
    // and reads just the block text from the database, so the rows need not match.
    n.role = cs.role;
    n.status = cs.status;
    keys[n.id] = std::string("key-") + cs.name;
    nodes.push_back(n);
  }
  ChainNode gone = add(c, "will be deleted");
  // The copy of the node still names the deleted block, so the function must cope with an id that
  // no longer leads to a row.
  sql("DELETE FROM blocks WHERE id = '" + *gone.block_id + "'");
  gone.role = "review";
  nodes.push_back(gone);
  ChainNode empty = empty_node(c);
  nodes.push_back(empty);

  auto t = chains::template_node_content_from_block(db(), nodes, keys);
  ASSERT_OK(t);
  ASSERT_EQ(t->size(), nodes.size());
  // The first four entries belong to the table. The two nodes added after it, one whose block is
  // deleted and one without a block, are checked by index further down.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& node = (*t)[i];
    EXPECT_EQ(node["name"], cases[i].want_name);
    EXPECT_EQ(node["defaultStatus"], cases[i].want_default);
    EXPECT_EQ(node["key"], std::string("key-") + cases[i].name);
    EXPECT_EQ(node.size(), 16u);
  }
  EXPECT_EQ((*t)[2]["isCheckpoint"], true);
  // Two roles set the output flag, "output" in entry 1 and "deliverable" in entry 3.
  EXPECT_EQ((*t)[1]["isOutput"], true);
  EXPECT_EQ((*t)[3]["isOutput"], true);
  EXPECT_EQ((*t)[4]["name"], "review");  // the block is gone
  // A node without an entry in the key map gets an empty key and does not cause an error.
  EXPECT_EQ((*t)[4]["key"], "");
  EXPECT_EQ((*t)[5]["name"], "step");  // no block
  EXPECT_EQ((*t)[5]["onEnterActions"], json::array());
  EXPECT_EQ((*t)[5]["allowMultiple"], false);
  EXPECT_TRUE((*t)[5]["id"].is_null());
}

// ---- Edges and graph rules ----

TEST_F(ChainsTest, EdgeInsertions) {
  // The rules work by edge class. Next, branch and merge together form the flow, dependency edges
  // form a class of their own, and reference, review, output and custom edges take no part in
  // cycle checks.
  std::string c = chain(), other = chain();
  ChainNode a = add(c, "a"), b = add(c, "b"), d = add(c, "d");
  ChainNode foreign = add(other, "foreign");
  edge(c, a.id, b.id, "next");
  edge(c, b.id, d.id, "branch");
  edge(c, a.id, b.id, "dependency");  // next and dependency side by side

  // With a to b to d in the flow, a merge edge from d to a would close a loop and is refused. As a
  // dependency the same edge is accepted, since that class holds just a to b and becomes d to a to
  // b.
  struct Case {
    const char* name;
    // The first row uses unknown nodes and a bogus type but equal ends, which shows that the check
    // for a self loop comes before the others.
    std::string chain, from, to;
    std::optional<std::string> type;
    std::string want;  // "" when added
  } cases[] = {
      {"self loop before anything else", c, "nope", "nope", "bogus",
       "Invalid parameter name: Cannot connect node to itself"},
      {"empty type", c, a.id, d.id, "", "Invalid parameter name: Invalid edge_type: "},
      {"type in another case", c, a.id, d.id, "Next", "Invalid parameter name: Invalid edge_type: Next"},
      {"from of another chain", c, foreign.id, a.id, "next",
       "Invalid parameter name: from_node does not belong to this chain"},
      {"unknown to", c, a.id, "nope", "next", "Invalid parameter name: to_node does not belong to this chain"},
      {"unknown chain", "nope", a.id, b.id, "next", "Invalid parameter name: from_node does not belong to this chain"},
      {"flow cycle through next and branch", c, d.id, a.id, "merge",
       "Invalid parameter name: Operation would create a cycle"},
      {"flow cycle of two", c, b.id, a.id, "next", "Invalid parameter name: Operation would create a cycle"},
      {"dependency cycle", c, b.id, a.id, "dependency", "Invalid parameter name: Operation would create a cycle"},
      {"mixed classes allowed", c, d.id, a.id, "dependency", ""},
      {"unchecked type closes no cycle", c, d.id, a.id, "reference", ""},
      {"review", c, b.id, a.id, "review", ""},
      {"output", c, b.id, a.id, "output", ""},
      {"custom", c, b.id, a.id, "custom", ""},
      {"default type is next", c, a.id, d.id, std::nullopt, ""},
  };
  // Accepted rows stay in the chain, so later rows see their edges. The dependency loop is
  // therefore tried before the accepted dependency from d to a is added.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const int64_t before = edges_of(c);
    auto r = chains::add_chain_edge(db(), cs.chain, cs.from, cs.to, cs.type, std::nullopt);
    EXPECT_EQ(error_of(r), cs.want);
    EXPECT_EQ(edges_of(c), before + (cs.want.empty() ? 1 : 0));
  }
  EXPECT_TRUE(has_edge(a.id, d.id, "next"));
  // Unchecked stored edges never close a cycle either: d->a reference is
  // there, and a->d reference is fine.
  EXPECT_EQ(error_of(chains::add_chain_edge(db(), c, a.id, d.id, std::string("reference"), std::nullopt)), "");

  // A duplicate returns the stored edge, its own label, and writes nothing.
  auto first = chains::add_chain_edge(db(), c, a.id, b.id, std::string("review"), std::string("first"));
  ASSERT_OK(first);
  const int64_t before = edges_of(c);
  auto dup = chains::add_chain_edge(db(), c, a.id, b.id, std::string("review"), std::string("second"));
  ASSERT_OK(dup);
  // Asking for an existing edge succeeds and gives back the stored one. The new label is dropped,
  // so this call cannot be used to relabel an edge.
  EXPECT_EQ(dup->id, first->id);
  EXPECT_EQ(dup->label, "first");
  EXPECT_EQ(edges_of(c), before);
  EXPECT_TRUE(db().autocommit());
}

TEST_F(ChainsTest, EdgeRows) {
  std::string c = chain();
  ChainNode a = add(c, "a"), b = add(c, "b");
  auto e = chains::insert_chain_edge(db(), c, a.id, b.id, "next");
  ASSERT_OK(e);
  EXPECT_EQ(e->label, "");
  // The plain insert does not look for an existing edge: a duplicate runs into the table's unique
  // constraint. The constraint includes the type, so the same two nodes can be joined again as
  // "custom" below.
  EXPECT_EQ(error_of(chains::insert_chain_edge(db(), c, a.id, b.id, "next")),
            "UNIQUE constraint failed: chain_edges.chain_id, chain_edges.from_node_id, chain_edges.to_node_id, "
            "chain_edges.edge_type");
  // An unknown node is caught by the foreign key here, while the checked call refuses it earlier
  // with a message of its own.
  EXPECT_EQ(error_of(chains::insert_chain_edge(db(), c, a.id, "nope", "next")), "FOREIGN KEY constraint failed");
  ASSERT_OK(chains::insert_chain_edge(db(), c, a.id, b.id, "custom"));
  EXPECT_EQ(chains::find_chain_edge(db(), c, a.id, b.id, std::string("custom"))->edge_type, "custom");
  // Without a type, an edge of whichever type between the two nodes will do, but the direction
  // still counts: the reversed pair is not found.
  EXPECT_OK(chains::find_chain_edge(db(), c, a.id, b.id, std::nullopt));
  EXPECT_EQ(error_of(chains::find_chain_edge(db(), c, b.id, a.id, std::nullopt)), kNoRows);
  EXPECT_EQ(error_of(chains::find_chain_edge(db(), c, a.id, b.id, std::string("merge"))), kNoRows);
  EXPECT_OK(chains::remove_chain_edge(db(), e->id));
  EXPECT_OK(chains::remove_chain_edge(db(), "nope"));
  EXPECT_EQ(edges_of(c), 1);
}

TEST_F(ChainsTest, InsertNodeBetween) {
  std::string c = chain(), other = chain();
  ChainNode a = add(c, "a"), b = add(c, "b"), x = add(c, "x");
  ChainNode foreign = add(other, "f");
  // The edge is of a type other than the default and has a label, so the test can see what the two
  // new edges inherit.
  auto dep = chains::add_chain_edge(db(), c, a.id, b.id, std::string("dependency"), std::string("x"));
  ASSERT_OK(dep);
  auto n = chains::insert_node_between(db(), c, a.id, b.id, std::nullopt);
  ASSERT_OK(n);
  EXPECT_EQ(n->status, "empty");
  EXPECT_EQ(n->role, "step");
  EXPECT_FALSE(n->block_id);
  // The position is the number of nodes before the call, here a, b and x. It does not place the
  // new node between its neighbours, so the order along the path comes from the edges.
  EXPECT_EQ(n->sort_order, 3.0);
  EXPECT_TRUE(has_edge(a.id, n->id, "dependency"));
  EXPECT_TRUE(has_edge(n->id, b.id, "dependency"));
  EXPECT_FALSE(has_edge(a.id, b.id, "dependency"));
  // The type passes to both halves but the label is dropped, so no labelled edge is left in the
  // table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_edges WHERE label <> ''"), 0);

  edge(c, x.id, a.id);
  // After the split, a and b are joined only through the new node, so a second split finds no
  // direct edge. The edge from x to a serves the reversed case and the one with a wrong role.
  struct Case {
    const char* name;
    std::string from, to;
    std::optional<std::string> role;
    std::string want;
  } cases[] = {
      {"no direct edge", a.id, b.id, std::nullopt, "Invalid parameter name: 两节点间无直接边"},
      {"reverse edge does not count", a.id, x.id, std::nullopt, "Invalid parameter name: 两节点间无直接边"},
      {"invalid role", x.id, a.id, "chief", "Invalid parameter name: Invalid role: chief"},
      {"from of another chain", foreign.id, a.id, std::nullopt,
       "Invalid parameter name: from_node does not belong to this chain"},
      {"to of another chain", a.id, foreign.id, std::nullopt,
       "Invalid parameter name: to_node does not belong to this chain"},
      {"unknown node", "nope", a.id, std::nullopt, kNoRows},
  };
  const int64_t nodes = count("SELECT COUNT(*) FROM chain_nodes"), edges = edges_of(c);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error_of(chains::insert_node_between(db(), c, cs.from, cs.to, cs.role)), cs.want);
  }
  // A split inserts a node, adds two edges and removes one. A refusal has to leave the number of
  // nodes and edges as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_nodes"), nodes);
  EXPECT_EQ(edges_of(c), edges);
}

TEST_F(ChainsTest, DeleteNodeReconnect) {
  // Nodes are written as single letters from a to d, which stand for the ids created for the row.
  struct Edge {
    char from, to;
    const char* type;
  };
  // Each predecessor is joined to each successor, with the type of the edge that led into the
  // successor. A join is left out if it exists already, would link a node to itself or would close
  // a cycle. In the last row a to c is dropped because c leads back to a through d.
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    char removed;
    std::vector<Edge> want;  // the chain's edges afterwards
  } cases[] = {
      {"next chain", {{'a', 'b', "next"}, {'b', 'c', "next"}}, 'b', {{'a', 'c', "next"}}},
      {"type of the edge into the successor", {{'a', 'b', "next"}, {'b', 'c', "merge"}}, 'b', {{'a', 'c', "merge"}}},
      {"existing edge not doubled",
       {{'a', 'b', "next"}, {'b', 'c', "next"}, {'a', 'c', "next"}},
       'b',
       {{'a', 'c', "next"}}},
      {"no predecessors", {{'b', 'c', "next"}}, 'b', {}},
      {"no successors", {{'a', 'b', "next"}}, 'b', {}},
      {"no edge to itself", {{'a', 'b', "next"}, {'b', 'a', "dependency"}}, 'b', {}},
      {"two predecessors",
       {{'a', 'b', "next"}, {'c', 'b', "next"}, {'b', 'd', "dependency"}},
       'b',
       {{'a', 'd', "dependency"}, {'c', 'd', "dependency"}}},
      {"a join that would close a cycle is skipped",
       {{'a', 'b', "next"}, {'b', 'c', "next"}, {'c', 'a', "dependency"}, {'c', 'd', "next"}, {'d', 'a', "branch"}},
       'b',
       {{'c', 'a', "dependency"}, {'c', 'd', "next"}, {'d', 'a', "branch"}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string c = chain();
    std::map<char, std::string> ids;
    // The four nodes are created for each row even when it uses fewer. The spare ones have no
    // edges and so do not affect the count.
    for (char n : std::string("abcd")) ids[n] = add(c, std::string(1, n)).id;
    for (const Edge& e : cs.edges) {
      // Inserted without the graph checks, so a row can set up whatever edges it needs.
      ASSERT_OK(chains::insert_chain_edge(db(), c, ids[e.from], ids[e.to], e.type));
    }
    ASSERT_OK(chains::delete_node_reconnect(db(), ids[cs.removed]));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chain_nodes WHERE id = '" + ids[cs.removed] + "'"), 0);
    // The right number together with the presence of each expected edge means that there are no
    // extra ones.
    EXPECT_EQ(edges_of(c), static_cast<int64_t>(cs.want.size()));
    for (const Edge& e : cs.want) EXPECT_TRUE(has_edge(ids[e.from], ids[e.to], e.type)) << e.from << e.to << e.type;
  }
  EXPECT_EQ(error_of(chains::delete_node_reconnect(db(), "nope")), kNoRows);
}

// Deleting with reconnection finds a new current node when the old one goes, unlike plain removal,
// which leaves none. It prefers a root without incoming edges, then takes the first node by
// position, and ends with none in an empty chain.
TEST_F(ChainsTest, DeleteNodeReconnectMovesTheCurrentNode) {
  std::string c = chain();
  ChainNode root = add(c, "root"), b = add(c, "b"), d = add(c, "d");
  edge(c, root.id, b.id);
  edge(c, b.id, d.id);
  // Not current: the chain's current node and updated_at stay.
  sql("UPDATE chains SET updated_at = 'before' WHERE id = '" + c + "'");
  // The deletion joins root to d, which leaves root without incoming edges. That is what lets it
  // be chosen when the current node e is deleted next.
  ASSERT_OK(chains::delete_node_reconnect(db(), b.id));
  EXPECT_EQ(current_of(c), root.id);
  EXPECT_EQ(text("SELECT updated_at FROM chains WHERE id = '" + c + "'"), "before");
  // Current, with a root left that has no incoming edge: that root.
  ChainNode e = add(c, "e");
  ASSERT_OK(chains::set_chain_current_node(db(), c, e.id).status());
  ASSERT_OK(chains::delete_node_reconnect(db(), e.id));
  EXPECT_EQ(current_of(c), root.id);
  // Without such a root: the first node by sort order; then none.
  ASSERT_OK(chains::delete_node_reconnect(db(), root.id));
  EXPECT_EQ(current_of(c), d.id);
  ASSERT_OK(chains::delete_node_reconnect(db(), d.id));
  EXPECT_EQ(current_of(c), "");
}

TEST_F(ChainsTest, CycleCheckPerClass) {
  std::string c = chain();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add(c, "n" + std::to_string(i)).id);
  for (int i = 0; i + 1 < 6; ++i) ASSERT_OK(chains::insert_chain_edge(db(), c, ids[i], ids[i + 1], "next"));
  // The dependency edge closes the ring from the last node back to the first, but in another
  // class. A search that mixed the classes would find a way around it.
  ASSERT_OK(chains::insert_chain_edge(db(), c, ids[5], ids[0], "dependency"));
  struct Case {
    const char* name;
    // The question is whether the target can be reached from the start along edges of the class. A
    // yes means that an edge from the target back to the start would close a loop. A node reaches
    // itself without needing an edge, hence true for 3 and 3.
    int start, target;
    // The class chooses which edges are followed. From 5 to 0 the flow has no path while the
    // dependency class has a direct edge, and the unchecked class finds nothing even from 0 to 5.
    chains::EdgeClass cls;
    bool want;
  } cases[] = {
      {"along the flow", 0, 5, chains::EdgeClass::kFlow, true},
      {"against the flow", 5, 0, chains::EdgeClass::kFlow, false},
      {"start is target", 3, 3, chains::EdgeClass::kFlow, true},
      {"dependency edge alone", 5, 0, chains::EdgeClass::kDependency, true},
      {"dependency class ignores flow", 0, 5, chains::EdgeClass::kDependency, false},
      {"unchecked", 0, 5, chains::EdgeClass::kUnchecked, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = chains::would_create_cycle(db(), c, ids[cs.start], ids[cs.target], cs.cls);
    ASSERT_OK(r);
    EXPECT_EQ(*r, cs.want);
  }
}

}  // namespace
}  // namespace tavrin::chains_test
