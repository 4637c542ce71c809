// Chains in motion: status checks, releasing and blocking dependants,
// branch conditions and decisions, node hook runs, the template parameter
// filling and the automation seam.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "db/automation/events.h"
#include "db/chains/branches.h"
#include "db/chains/chains_json.h"
#include "db/chains/hooks.h"
#include "db/chains/render.h"
#include "db/chains_fixture.h"

namespace tavrin::chains_test {
namespace {

// Drives chain nodes through status changes and checks what a change sets off: released or blocked
// dependants, followed branches, stored decisions and queued hook runs. A test builds nodes and
// edges, patches by SQL what it needs preset, completes a node and reads statuses, the current
// node, decisions or runs back. Conditions and placeholders are evaluated on JSON values alone, so
// those tests need no database. DecisionTest and HookTest keep shared ids in members, which
// make_decision() or SetUp() has to fill first. refusal() adds the prefix that parameter errors
// carry, so expectations hold just the message.
std::string refusal(const std::string& message) {
  return "Invalid parameter name: " + message;
}

// ---- Status changes ----

TEST_F(ChainsTest, StatusChecks) {
  // The whole table runs on one chain, and accepted rows write to it, so the row order matters.
  // The node without a block is refused six times before a later row archives it, and the gated
  // node goes to blocked and then to pending at the end.
  std::string c = chain();
  ChainNode root = add(c, "root");
  ChainNode empty = empty_node(c);
  ChainNode required = empty_node(c);
  // The flags are written straight into the row. A required node without a block has its own
  // message for done, while active gives the same message as for an ordinary empty node.
  sql("UPDATE chain_nodes SET required = 1 WHERE id = '" + required.id + "'");
  ChainNode required_skippable = empty_node(c);
  sql("UPDATE chain_nodes SET required = 1, skippable = 1 WHERE id = '" + required_skippable.id + "'");
  ChainNode bound = add(c, "bound");
  ChainNode gated = add(c, "gated");
  ChainNode skipped_pred = add(c, "pred");
  sql("UPDATE chain_nodes SET skippable = 1 WHERE id = '" + skipped_pred.id + "'");
  // The skip needs skippable = 1, set just before, or it would be refused like the "not skippable"
  // row. It also has to happen before the table runs, because the gated node is judged by this
  // predecessor's status.
  ASSERT_OK(chains::set_chain_node_status(db(), skipped_pred.id, "skipped").status());
  // A skipped predecessor still holds its dependant back: the gated node is refused active and
  // done, which need finished predecessors, but it may be set to blocked or pending.
  edge(c, skipped_pred.id, gated.id, "dependency");

  struct Case {
    const char* name;
    // An empty want means that the change is accepted. Otherwise it is the full error text, so the
    // table also fixes which check speaks first when several would refuse.
    std::string node, status, want;
  } cases[] = {
      {"unknown status first", empty.id, "finished", refusal("Invalid status: finished")},
      {"status in another case", bound.id, "Done", refusal("Invalid status: Done")},
      {"pending needs a block", empty.id, "pending", refusal("此节点尚未填入块")},
      {"blocked needs a block", empty.id, "blocked", refusal("此节点尚未填入块")},
      {"active needs a block", empty.id, "active", refusal("此节点尚未填入块")},
      {"done needs a block", empty.id, "done", refusal("此节点尚未填入块")},
      {"required node cannot be done", required.id, "done", refusal("必填节点未填入块")},
      {"required node cannot be active", required.id, "active", refusal("此节点尚未填入块")},
      {"not skippable", bound.id, "skipped", refusal("此节点不支持跳过")},
      {"empty node not skippable", empty.id, "skipped", refusal("此节点不支持跳过")},
      {"skipped is not finished: enter", gated.id, "active", refusal("请先完成前置依赖")},
      {"skipped is not finished: complete", gated.id, "done", refusal("请先完成前置依赖")},
      {"unknown node", "nope", "done", kNoRows},
      {"archived without block", empty.id, "archived", ""},
      {"merged without block", required.id, "merged", ""},
      {"required skippable node skipped", required_skippable.id, "skipped", ""},
      {"blocked despite open predecessor", gated.id, "blocked", ""},
      {"pending despite open predecessor", gated.id, "pending", ""},
      {"same status changes nothing", root.id, "active", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The unknown node has no row whose status could be read. Its empty string also turns off the
    // comparison after the call.
    const std::string before = cs.node == "nope" ? "" : status_of(cs.node);
    auto r = chains::set_chain_node_status(db(), cs.node, cs.status);
    EXPECT_EQ(error_of(r), cs.want);
    if (cs.want.empty()) {
      EXPECT_EQ(r->status, cs.status);
    } else if (!before.empty()) {
      // A refused change must leave the stored status as it was, not merely return an error.
      EXPECT_EQ(status_of(cs.node), before);
    }
    // SQLite leaves autocommit mode between BEGIN and the commit or rollback. This therefore
    // catches a transaction left open, on the refused path as well as on the accepted one.
    EXPECT_TRUE(db().autocommit());
  }
}

// Finishing a node rechecks its successors, and the edge type decides how far they move. A
// dependency successor gets from blocked to pending, a merge successor goes on to active once its
// predecessors are done, and a node without a block stays empty.
TEST_F(ChainsTest, CompletingReleasesDependants) {
  std::string c = chain();
  ChainNode a = add(c, "a"), dep = add(c, "dep"), p1 = add(c, "p1"), p2 = add(c, "p2"), merge = add(c, "merge");
  // This node has the same two merge predecessors as the merge node but starts as pending instead
  // of blocked, so one completion of p2 covers both starting states.
  ChainNode waiting = add(c, "waiting"), blockless = empty_node(c);
  edge(c, a.id, dep.id, "dependency");
  edge(c, p1.id, merge.id, "merge");
  edge(c, p2.id, merge.id, "merge");
  edge(c, p1.id, waiting.id, "merge");
  edge(c, p2.id, waiting.id, "merge");
  edge(c, a.id, blockless.id, "dependency");
  // Set by SQL so that no release or cascade runs before the first done(). Without it dep would
  // already be pending, and the check after a is completed would prove nothing.
  set_status_sql(dep.id, "blocked");
  set_status_sql(merge.id, "blocked");

  ASSERT_OK(done(a.id));
  EXPECT_EQ(status_of(dep.id), "pending");  // a dependency alone never activates
  EXPECT_EQ(status_of(blockless.id), "empty");

  ASSERT_OK(done(p1.id));
  EXPECT_EQ(status_of(merge.id), "blocked");    // p2 still open
  EXPECT_EQ(status_of(waiting.id), "pending");  // pending stays while a merge predecessor is open
  ASSERT_OK(done(p2.id));
  EXPECT_EQ(status_of(merge.id), "active");  // blocked -> pending -> active in one call
  EXPECT_EQ(status_of(waiting.id), "active");
  EXPECT_EQ(current_of(c), a.id);  // releases leave the current node alone
}

// Setting a finished node back to active blocks the successors it gates and carries on from those
// that were blocked. Here that runs from a to b by dependency, b to d by merge and d to f by
// dependency.
TEST_F(ChainsTest, ReopeningBlocksDependantsOnwards) {
  std::string c = chain();
  ChainNode a = add(c, "a"), b = add(c, "b"), d = add(c, "d"), f = add(c, "f");
  ChainNode hollow = empty_node(c), beyond = add(c, "beyond"), side = add(c, "side");
  edge(c, a.id, b.id, "dependency");
  edge(c, b.id, d.id, "merge");
  edge(c, a.id, hollow.id, "dependency");
  // This node depends on one that is not done, yet it starts as pending, since adding the edge
  // blocks nothing by itself. If the cascade passed through the empty node, it would end as
  // blocked.
  edge(c, hollow.id, beyond.id, "dependency");
  edge(c, a.id, side.id, "next");
  edge(c, d.id, f.id, "dependency");
  // Completing d later releases f from blocked to pending. The blocked status found at the end
  // therefore comes from the cascade and is not left over from this line.
  set_status_sql(f.id, "blocked");
  // The nodes are finished in edge order because done is refused while a gating predecessor is
  // open: b needs a, and d needs b.
  ASSERT_OK(done(a.id));
  ASSERT_OK(done(b.id));
  ASSERT_OK(done(d.id));
  ASSERT_OK(chains::set_chain_node_status(db(), a.id, "active").status());
  EXPECT_EQ(status_of(b.id), "blocked");
  EXPECT_EQ(status_of(d.id), "blocked");  // done successors too, onwards
  EXPECT_EQ(status_of(f.id), "blocked");
  EXPECT_EQ(status_of(hollow.id), "empty");  // empty stays, and the cascade stops there
  EXPECT_EQ(status_of(beyond.id), "pending");
  EXPECT_EQ(status_of(side.id), "pending");  // next edges do not gate
}

// Many successors hang on one node, and a single status change has to release the whole set
// without stopping early.
TEST_F(ChainsTest, HundredDependantsReleasedInOneChange) {
  std::string c = chain();
  ChainNode hub = add(c, "hub");
  std::vector<std::string> deps;
  for (int i = 0; i < 100; ++i) {
    ChainNode d = add(c, "d" + std::to_string(i));
    ASSERT_OK(chains::insert_chain_edge(db(), c, hub.id, d.id, "dependency"));
    deps.push_back(d.id);
  }
  // New dependants start as pending, so without this update the final count of 100 would hold even
  // if nothing were released. The hub is left out because it is the node to be completed.
  sql("UPDATE chain_nodes SET status = 'blocked' WHERE id <> '" + hub.id + "'");
  ASSERT_OK(done(hub.id));
  // The count needs no chain filter: the test has one chain, its hub is done, and the 100 others
  // are what remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_nodes WHERE status = 'pending'"), 100);
}

// ---- Conditions ----

TEST(ChainConditionTest, ThreeValuedEvaluation) {
  using chains::ConditionResult;
  // Undecidable is kept apart from false because branches treat them differently: an edge with a
  // false condition drops out, while an undecidable one makes the chain store a decision even when
  // another edge matches.
  const ConditionResult T = ConditionResult::kTrue, F = ConditionResult::kFalse, U = ConditionResult::kUndecidable;
  // The values are chosen in near pairs: 3 and "3", 1.0 and 1, and a member literally named "a.b"
  // beside an object holding "a". They show that kinds of numbers are told apart and that dots do
  // not descend into objects.
  const json params = json::parse(R"({"n": 3, "s": "3", "f": 1.0, "i": 1, "text": "hello world", "none": null,
    "list": [1, 2], "obj": {"a": [1, {"b": 2.5}]}, "a.b": true, "zero": 0, "blank": ""})");
  // Leaf rules: "params." is stripped repeatedly, so params.params.n finds n. A "param" that is
  // not text gives undecidable even with a usable "path" beside it. An operator that is not text
  // counts as eq, while an unknown operator text gives false. An absent value compares as null.
  struct Case {
    const char* name;
    const char* condition;
    // In combinations an undecidable member outweighs the rest, whatever came before it. With n =
    // 3, an "all" of n == 4 and the unknown x is false and then undecidable, so the result is
    // undecidable. An empty "all" is true and an empty "any" is false.
    ConditionResult want;
  } cases[] = {
      {"null", "null", T},
      {"empty object", "{}", T},
      {"all empty", R"({"all": []})", T},
      {"any empty", R"({"any": []})", F},
      {"not of empty", R"({"not": {}})", F},
      {"not of null", R"({"not": null})", F},
      {"bare boolean", "true", U},
      {"bare text", R"("n")", U},
      {"bare array", "[]", U},
      {"gte with prefix", R"({"param": "params.n", "op": "gte", "value": 2})", T},
      {"gte on text", R"({"param": "params.s", "op": "gte", "value": 2})", F},
      {"repeated prefix", R"({"param": "params.params.n", "value": 3})", T},
      {"path and operator", R"({"path": "n", "operator": "lt", "value": 3.5})", T},
      {"param before path", R"({"param": 7, "path": "n", "value": 3})", U},
      {"no name", R"({"op": "eq", "value": 3})", U},
      {"missing parameter", R"({"param": "missing", "op": "exists"})", U},
      {"exists on null", R"({"param": "none", "op": "exists"})", F},
      {"exists on zero", R"({"param": "zero", "op": "exists"})", T},
      {"exists on empty text", R"({"param": "blank", "op": "exists"})", T},
      {"operator in upper case", R"({"param": "n", "op": "EQ", "value": 3})", F},
      {"unknown operator", R"({"param": "n", "op": "between", "value": 3})", F},
      {"op not a text means eq", R"({"param": "n", "op": 5, "value": 3})", T},
      {"1.0 is not 1", R"({"param": "f", "value": 1})", F},
      {"1 is not 1.0", R"({"param": "i", "value": 1.0})", F},
      {"text 3 is not number 3", R"({"param": "s", "value": 3})", F},
      {"ne", R"({"param": "s", "op": "not_equals", "value": 3})", T},
      {"equals arrays", R"({"param": "list", "op": "equals", "value": [1, 2]})", T},
      {"arrays in order", R"({"param": "list", "value": [2, 1]})", F},
      {"nested objects", R"({"param": "obj", "value": {"a": [1, {"b": 2.5}]}})", T},
      {"missing value is null", R"({"param": "none"})", T},
      {"contains", R"({"param": "text", "op": "contains", "value": "lo wo"})", T},
      {"contains empty text", R"({"param": "text", "op": "contains", "value": ""})", T},
      {"contains on a list", R"({"param": "list", "op": "contains", "value": ""})", F},
      {"dotted name is one member", R"({"param": "params.a.b", "value": true})", T},
      {"no dotted paths", R"({"param": "obj.a"})", U},
      {"all with a false member", R"({"all": [{}, {"param": "n", "value": 4}]})", F},
      {"all: undecidable after false", R"({"all": [{"param": "n", "value": 4}, {"param": "x"}]})", U},
      {"any: undecidable after true", R"({"any": [{}, {"param": "x"}]})", U},
      {"any true", R"({"any": [{"param": "n", "value": 4}, {"param": "n", "value": 3}]})", T},
      {"not of undecidable", R"({"not": {"param": "x"}})", U},
      {"not of false", R"({"not": {"param": "n", "value": 4}})", T},
      {"all that is no array falls to a leaf", R"({"all": {}, "param": "n", "value": 3})", T},
      {"all before any", R"({"all": [], "any": []})", T},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Comparison with == in nlohmann::json treats 1 and 1.0 as equal, so the rows that tell them
    // apart need a stricter comparison inside the evaluator.
    EXPECT_EQ(chains::evaluate_chain_condition(json::parse(cs.condition), params), cs.want);
  }
  // Parameters that are not an object hold no names, so a leaf is undecidable here just as with a
  // missing parameter, and no exception is thrown.
  EXPECT_EQ(chains::evaluate_chain_condition(json::parse(R"({"param": "n"})"), json::array()), U);
}

// ---- Branch evaluation ----

TEST_F(ChainsTest, BranchEvaluation) {
  // Describes one edge out of the root. The target is an index into the three nodes built for the
  // case, and two edges may share a target, as the row with a next and a branch edge to target 0
  // does.
  struct Out {
    int target;
    // Stored as raw text, which is why a row can hold something that is not JSON. As the single
    // edge, such a text counts as a match.
    const char* condition;
    int priority = 0;
    bool is_default = false;
    const char* type = "next";
  };
  // The chain's values hold n = 3, so comparing with 99 gives false, whereas the parameter in the
  // next condition does not exist and makes it undecidable.
  const char* kFalse = R"({"param": "n", "value": 99})";
  const char* kMissing = R"({"param": "missing"})";
  // A single match makes its target active and current and blocks the other targets. Without a
  // match, exactly one default is followed. Two matches, two defaults without a match, or an
  // undecidable condition block the targets and store a decision instead. A target without a block
  // stays empty in either case, yet can still become current.
  struct Case {
    const char* name;
    std::vector<Out> edges;
    std::vector<std::string> want;  // statuses of the targets 0, 1 and 2 (2 has no block)
    std::string reason;             // "" when no decision
    // The root stays current when a decision is needed or no edge counts, so -1 goes with the rows
    // that follow no branch.
    int current;                    // target index, -1 for the root
  } cases[] = {
      {"single {}", {{0, "{}"}}, {"active", "pending", "empty"}, "", 0},
      {"single null", {{0, "null"}}, {"active", "pending", "empty"}, "", 0},
      {"single invalid text matches", {{0, "not json"}}, {"active", "pending", "empty"}, "", 0},
      {"target without block", {{2, "{}"}}, {"pending", "pending", "empty"}, "", 2},
      {"two without conditions", {{0, "{}"}, {1, "{}"}}, {"blocked", "blocked", "empty"}, "多个分支同时满足", -1},
      {"false and one default", {{0, kFalse}, {1, "{}", 0, true}}, {"blocked", "active", "empty"}, "", 1},
      {"false and two defaults",
       {{0, kFalse}, {1, "{}", 0, true}, {2, "{}", 0, true}},
       {"blocked", "blocked", "empty"},
       "没有分支满足条件",
       -1},
      {"one true and one undecidable", {{0, "{}"}, {1, kMissing}}, {"blocked", "blocked", "empty"}, "条件信息不足", -1},
      {"true beats the default", {{0, "{}"}, {1, "{}", 5, true}}, {"active", "blocked", "empty"}, "", 0},
      {"the chosen target is not blocked again",
       {{0, "{}", 1}, {0, kFalse, 0, false, "branch"}},
       {"active", "pending", "empty"},
       "",
       0},
      {"only next and branch edges count",
       {{0, "{}", 0, false, "dependency"}},
       {"pending", "pending", "empty"},
       "",
       -1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A fresh chain for each row keeps statuses and decisions of earlier rows out of the checks.
    std::string c = chain();
    ChainNode root = add(c, "root");
    std::vector<std::string> targets = {add(c, "t0").id, add(c, "t1").id, empty_node(c).id};
    sql("UPDATE chains SET parameter_values_json = '{\"n\": 3}' WHERE id = '" + c + "'");
    for (const Out& o : cs.edges) {
      auto e = chains::insert_chain_edge(db(), c, root.id, targets[o.target], o.type);
      ASSERT_OK(e);
      // The inserted edge becomes a template edge with its condition, priority and default flag.
      // It has to happen before the root is completed, since that is when branches are evaluated
      // and edges that are not from a template are passed over.
      template_edge(e->id, o.condition, o.priority, o.is_default);
    }
    ASSERT_OK(done(root.id));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(targets[i]), cs.want[i]) << "target " << i;
    // For "target without block" this is target 2 although its status stays empty: choosing a
    // branch moves the current node even where nothing can be activated.
    EXPECT_EQ(current_of(c), cs.current < 0 ? root.id : targets[cs.current]);
    auto decisions = chains::list_chain_branch_decisions(db(), c);
    ASSERT_OK(decisions);
    if (cs.reason.empty()) {
      EXPECT_TRUE(decisions->empty());
    } else {
      ASSERT_EQ(decisions->size(), 1u);
      EXPECT_EQ((*decisions)[0].reason, cs.reason);
      EXPECT_EQ((*decisions)[0].status, "pending");
      // The candidates are the full set of edges, including those whose condition was false. With
      // one false edge and two defaults that makes three.
      EXPECT_EQ((*decisions)[0].candidate_edge_ids.size(), cs.edges.size());
      EXPECT_FALSE((*decisions)[0].resolved_at);
    }
  }
}

// An ignored edge leaves its target alone altogether. Had the manual edge taken part, t would have
// become active as a match or blocked as a branch not taken, so pending shows that it was left
// out.
TEST_F(ChainsTest, ManualEdgesAndDoneTargets) {
  std::string c = chain();
  ChainNode root = add(c, "root"), t = add(c, "t"), finished = add(c, "finished");
  edge(c, root.id, t.id);  // manual: never followed
  auto e = chains::insert_chain_edge(db(), c, root.id, finished.id, "branch");
  ASSERT_OK(e);
  template_edge(e->id, "{}");
  // Preset by SQL so that the followed branch meets a finished target. Following it must not
  // reopen the node.
  set_status_sql(finished.id, "done");
  ASSERT_OK(done(root.id));
  EXPECT_EQ(status_of(t.id), "pending");
  EXPECT_EQ(status_of(finished.id), "done");  // keeps its status, still becomes current
  EXPECT_EQ(current_of(c), finished.id);
}

// ---- Decisions ----

class DecisionTest : public ChainsTest {
 protected:
  // A decision from the root over `n` template edges with priorities n..1,
  // so the candidate order is the edge order.
  void make_decision(int n) {
    c_ = chain();
    root_ = add(c_, "root").id;
    for (int i = 0; i < n; ++i) {
      targets_.push_back(add(c_, "t" + std::to_string(i)).id);
      auto e = chains::insert_chain_edge(db(), c_, root_, targets_.back(), "next");
      ASSERT_OK(e);
      // For n = 3 the priorities are 3, 2 and 1, and higher ones come first. The condition {}
      // matches on each edge, so completing the root finds several matches and stores a decision.
      // This needs n of at least 2, because a single match would be followed at once.
      template_edge(e->id, "{}", n - i);
      edges_.push_back(e->id);
    }
    ASSERT_OK(done(root_));
    auto list = chains::list_chain_branch_decisions(db(), c_);
    ASSERT_OK(list);
    // The ASSERT macros can only be used in functions returning void, so the helper hands its
    // results over in members instead of returning them.
    ASSERT_EQ(list->size(), 1u);
    decision_ = (*list)[0].id;
    EXPECT_EQ((*list)[0].candidate_edge_ids, json(edges_));
  }
  std::string c_, root_, decision_;
  // The two lists run in step: edges_[i] leads from the root to targets_[i], which lets a test
  // pick an edge and check the node behind it.
  std::vector<std::string> targets_, edges_;
};

TEST_F(DecisionTest, RefusalsChangeNothing) {
  make_decision(3);
  const std::string bad = refusal("Selected edge must contain unique branch candidates");
  // A real edge of the same chain that does not start at the root. It shows that a selection is
  // checked against the candidate list and not just for existence.
  std::string foreign_edge = edge(c_, targets_[0], targets_[1]).id;
  struct Case {
    const char* name;
    std::string decision;
    // The ids must be present, distinct and among the candidates. One wrong id refuses the whole
    // selection, so the valid first edge in "one good, one unknown" must not activate its target.
    std::vector<std::string> selection;
    std::string want;
  } cases[] = {
      {"empty selection", decision_, {}, bad},
      {"repeated id", decision_, {edges_[0], edges_[0]}, bad},
      {"not a candidate", decision_, {foreign_edge}, bad},
      {"one good, one unknown", decision_, {edges_[0], "nope"}, bad},
      {"unknown decision", "nope", {edges_[0]}, kNoRows},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(error_of(chains::resolve_chain_branch_decision(db(), cs.decision, cs.selection, "why")), cs.want);
    // The stored decision is read through decision_ and not through the row's id, so the row with
    // an unknown id also shows that the existing decision stays open.
    EXPECT_EQ(text("SELECT status FROM chain_branch_decisions WHERE id = '" + decision_ + "'"), "pending");
    for (const auto& t : targets_) EXPECT_EQ(status_of(t), "blocked");
  }
}

// Several edges can be chosen at once. Their targets become active, the rest stay blocked, and the
// given reason replaces the one stored when the decision was made.
TEST_F(DecisionTest, ResolvingFollowsTheSelection) {
  make_decision(3);
  // Named in the other order: the current node still follows the candidates.
  auto details = chains::resolve_chain_branch_decision(db(), decision_, {edges_[2], edges_[0]}, "both");
  ASSERT_OK(details);
  EXPECT_EQ(status_of(targets_[0]), "active");
  EXPECT_EQ(status_of(targets_[1]), "blocked");
  EXPECT_EQ(status_of(targets_[2]), "active");
  EXPECT_EQ(details->chain.current_node_id, targets_[0]);
  auto list = chains::list_chain_branch_decisions(db(), c_);
  ASSERT_OK(list);
  const auto& d = (*list)[0];
  EXPECT_EQ(d.status, "resolved");
  EXPECT_EQ(d.reason, "both");
  // The selection keeps the order in which it was given, unlike the current node. A braced list of
  // two strings builds a JSON array here, since an object would need inner pairs.
  EXPECT_EQ(d.selected_edge_ids, json({edges_[2], edges_[0]}));
  EXPECT_TRUE(d.resolved_at);
  EXPECT_EQ(text("SELECT selected_edge_ids_json FROM chain_branch_decisions WHERE id = '" + decision_ + "'"),
            json({edges_[2], edges_[0]}).dump());
  EXPECT_EQ(error_of(chains::resolve_chain_branch_decision(db(), decision_, {edges_[1]}, "again")),
            refusal("Branch decision already resolved"));
  // A status other than pending closes a decision, so a dismissed one is refused with the same
  // message as a resolved one.
  sql("UPDATE chain_branch_decisions SET status = 'dismissed' WHERE id = '" + decision_ + "'");
  EXPECT_EQ(error_of(chains::resolve_chain_branch_decision(db(), decision_, {edges_[1]}, "again")),
            refusal("Branch decision already resolved"));
}

TEST_F(DecisionTest, RemovedCandidatesAreLeftOut) {
  make_decision(3);
  // The edge goes after the decision was stored with it as a candidate. Selecting it is then
  // refused like an id that was not among the candidates, and the decision stays open for another
  // choice.
  ASSERT_OK(chains::remove_chain_edge(db(), edges_[2]));
  EXPECT_EQ(error_of(chains::resolve_chain_branch_decision(db(), decision_, {edges_[2]}, "gone")),
            refusal("Selected edge must contain unique branch candidates"));
  EXPECT_EQ(status_of(targets_[0]), "blocked");
  auto details = chains::resolve_chain_branch_decision(db(), decision_, {edges_[1]}, "second");
  ASSERT_OK(details);
  EXPECT_EQ(status_of(targets_[1]), "active");
  EXPECT_EQ(status_of(targets_[0]), "blocked");
  EXPECT_EQ(status_of(targets_[2]), "blocked");  // its edge is gone: left as it was
  EXPECT_EQ(details->chain.current_node_id, targets_[1]);
}

TEST_F(ChainsTest, DecisionsListNewestFirst) {
  // An unknown chain gives an empty list and not an error.
  EXPECT_TRUE(chains::list_chain_branch_decisions(db(), "nope")->empty());
  std::string c = chain();
  ChainNode root = add(c, "root");
  for (int i = 0; i < 2; ++i) {
    auto e = chains::insert_chain_edge(db(), c, root.id, add(c, "t").id, "next");
    ASSERT_OK(e);
    template_edge(e->id, "{}");
  }
  ASSERT_OK(done(root.id));
  // Going back to active lets the root be completed a second time. Its two conditions match again,
  // and the earlier decision, still open, is kept beside the new one.
  ASSERT_OK(chains::set_chain_node_status(db(), root.id, "active").status());
  // Ageing the first decision makes the order testable, as two rows written moments apart could
  // carry the same time.
  sql("UPDATE chain_branch_decisions SET created_at = '2000-01-01 00:00:00'");
  ASSERT_OK(done(root.id));  // evaluated again: a further decision
  auto list = chains::list_chain_branch_decisions(db(), c);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_NE((*list)[0].created_at, "2000-01-01 00:00:00");
  json v = (*list)[0];
  // The exact size catches members added or dropped by accident. The chain's id is left out of the
  // JSON form.
  EXPECT_EQ(v.size(), 8u);
  EXPECT_FALSE(v.contains("chainId"));
  EXPECT_TRUE(v["resolvedAt"].is_null());
}

// ---- Hook runs ----

class HookTest : public ChainsTest {
 protected:
  void SetUp() override {
    ChainsTest::SetUp();
    // The third entry has the key "tn-root", which is the first entry's id, so a lookup mixing
    // keys and ids would have two candidates. Its actions are an object instead of a list. The two
    // root actions spell their id member differently, and both get queued.
    const char* config = R"({"version": 1, "nodes": [
      {"id": "tn-root", "key": "root", "onCompleteActions": [
        {"actionId": "blocks.create", "input": {"content": "For {{params.who}}", "count": "{{params.n}}"}},
        {"action_id": "pages.create"}]},
      {"id": "tn-next", "key": "next", "onEnterActions": [{"actionId": "workbenches.note"}]},
      {"id": "tn-odd", "key": "tn-root", "onCompleteActions": {"actionId": "not a list"}}]})";
    sql("INSERT INTO chain_templates (id, name, config, created_at, updated_at) VALUES ('t', 'T', '{}', 'x', 'x')");
    // The configuration is bound as a parameter and not pasted into the statement, so the JSON
    // needs no SQL quoting.
    db::Stmt s = db().prepare_uncached(
        "INSERT INTO chain_template_versions (id, template_id, version, config_json, created_at) VALUES "
        "('v', 't', 1, ?1, 'x')");
    s.bind(1, std::string(config));
    ASSERT_TRUE(s.run().ok());
    c_ = chain();
    sql("UPDATE chains SET template_id = 't', template_version_id = 'v', parameter_values_json = "
        "'{\"who\": \"Ann\", \"n\": 3}' WHERE id = '" +
        c_ + "'");
    root_ = add(c_, "root").id;
    next_ = add(c_, "next").id;
    // This id ties a node to its entry in the version's configuration. Without it, completing the
    // node queues no hook run.
    sql("UPDATE chain_nodes SET template_node_id = 'tn-root', origin = 'template' WHERE id = '" + root_ + "'");
    sql("UPDATE chain_nodes SET template_node_id = 'tn-next', origin = 'template' WHERE id = '" + next_ + "'");
  }
  int64_t runs() { return count("SELECT COUNT(*) FROM chain_node_action_runs"); }
  std::string c_, root_, next_;
};

// Completing a node stores one run for each action of its template entry, filled with the chain's
// values at that moment. Nothing is executed yet: a run waits for confirmation.
TEST_F(HookTest, CompletingQueuesRenderedRunsOnce) {
  ASSERT_OK(done(root_));
  auto list = chains::list_chain_node_action_runs(db(), c_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  const auto& first = (*list)[0];
  EXPECT_EQ(first.action_index, 0);
  EXPECT_EQ(first.hook, "complete");
  EXPECT_EQ(first.status, "pending_confirmation");
  EXPECT_EQ(first.node_id, root_);
  EXPECT_EQ(first.action["input"]["content"], "For Ann");
  EXPECT_EQ(first.action["input"]["count"], 3);  // a whole placeholder keeps the value's type
  EXPECT_EQ((*list)[1].action, json::parse(R"({"action_id": "pages.create"})"));
  json listed = first;
  EXPECT_FALSE(listed.contains("chainId"));
  EXPECT_EQ(listed["result"], json::object());
  EXPECT_TRUE(listed["errorMessage"].is_null());

  // Later parameter changes leave queued runs alone; cancelled runs are
  // never queued again.
  sql("UPDATE chains SET parameter_values_json = '{\"who\": \"Bob\"}' WHERE id = '" + c_ + "'");
  ASSERT_OK(chains::cancel_chain_node_action_run(db(), first.id).status());
  // The root has to leave done first, so that completing it again is a real change. The hook then
  // comes round a second time and must find its runs already there, the cancelled one included.
  ASSERT_OK(chains::set_chain_node_status(db(), root_, "active").status());
  ASSERT_OK(done(root_));
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(text("SELECT action_json FROM chain_node_action_runs WHERE action_index = 0"),
            R"({"actionId":"blocks.create","input":{"content":"For Ann","count":3}})");
}

TEST_F(HookTest, WhatQueuesNothing) {
  // No template node; a template node found only by key; a list that is no
  // list; a chain without template version.
  ChainNode plain = add(c_, "plain");
  ChainNode by_key = add(c_, "by key");
  sql("UPDATE chain_nodes SET template_node_id = 'root' WHERE id = '" + by_key.id + "'");
  ChainNode odd = add(c_, "odd");
  sql("UPDATE chain_nodes SET template_node_id = 'tn-odd' WHERE id = '" + odd.id + "'");
  // The second node is included although it has a proper template entry: that entry has enter
  // actions alone, so asking for its complete hook finds nothing to queue.
  for (const auto& id : {plain.id, by_key.id, odd.id, next_}) {
    SCOPED_TRACE(id);
    EXPECT_OK(chains::queue_chain_hook_actions(db(), id, chains::ChainHook::kComplete));
  }
  EXPECT_EQ(runs(), 0);
  // The root would have queued two runs, as completing it does elsewhere. Taking away the template
  // version is what makes the same call do nothing.
  sql("UPDATE chains SET template_version_id = NULL WHERE id = '" + c_ + "'");
  EXPECT_OK(chains::queue_chain_hook_actions(db(), root_, chains::ChainHook::kComplete));
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(error_of(chains::queue_chain_hook_actions(db(), "nope", chains::ChainHook::kEnter)), kNoRows);
}

// The condition has no operator, so it tests equality, and "Ann" matches. The branch activates the
// next node, which must run its enter hook just as a direct change would. The query filters by
// node and hook because completing the root queues two runs of its own.
TEST_F(HookTest, FollowingABranchQueuesEnterHooks) {
  auto e = chains::insert_chain_edge(db(), c_, root_, next_, "next");
  ASSERT_OK(e);
  template_edge(e->id, R"({"param": "who", "value": "Ann"})");
  ASSERT_OK(done(root_));
  EXPECT_EQ(status_of(next_), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_node_action_runs WHERE node_id = '" + next_ + "' AND hook = 'enter'"), 1);
}

TEST_F(HookTest, RunsListedNewestFirstAndCancelled) {
  ASSERT_OK(chains::queue_chain_hook_actions(db(), next_, chains::ChainHook::kEnter));
  // The enter run is aged so that the root's two runs sort before it. Those two share one
  // completion and come in the order of their actions, 0 and then 1.
  sql("UPDATE chain_node_action_runs SET created_at = '2000-01-01 00:00:00'");
  ASSERT_OK(done(root_));
  auto list = chains::list_chain_node_action_runs(db(), c_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].node_id, root_);
  EXPECT_EQ((*list)[1].action_index, 1);
  EXPECT_EQ((*list)[2].node_id, next_);

  const std::string pending = (*list)[0].id, failed = (*list)[1].id, completed = (*list)[2].id;
  // The end states are written directly, because queueing leaves runs waiting for confirmation and
  // nothing in this test executes them.
  sql("UPDATE chain_node_action_runs SET status = 'failed', error_message = 'boom' WHERE id = '" + failed + "'");
  sql("UPDATE chain_node_action_runs SET status = 'completed' WHERE id = '" + completed + "'");
  auto cancelled = chains::cancel_chain_node_action_run(db(), pending);
  ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_TRUE(cancelled->finished_at);
  EXPECT_EQ(cancelled->chain_id, c_);
  json single = *cancelled;
  EXPECT_EQ(single["chainId"], c_);
  // A single run names its chain, unlike a run in a list, which makes eleven members.
  EXPECT_EQ(single.size(), 11u);
  EXPECT_OK(chains::cancel_chain_node_action_run(db(), failed));
  // A run can be cancelled while it waits or after it failed. The first id was cancelled just
  // above, so a second attempt is refused. An unknown id gives the same message here, while
  // reading it reports a missing row.
  for (const std::string& id : {pending, completed, std::string("nope")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(chains::cancel_chain_node_action_run(db(), id)), "Action run is not pending");
  }
  EXPECT_EQ(error_of(chains::get_chain_node_action_run(db(), "nope")), kNoRows);
}

// ---- Template parameters ----

TEST(TemplateParamsTest, Rendering) {
  // A text that is nothing but a placeholder becomes the value itself, with its type, and is not
  // rendered again. Inside longer text, strings go in as they are and other values as compact
  // JSON, so [1, 2] becomes "[1,2]". Unknown names stay as written.
  struct Case {
    const char* name;
    const char* value;
    // Names are filled one after another in sorted order, since nlohmann::json sorts its keys.
    // With a = "{{params.b}}" and b = "x", "see {{params.a}}" turns into "see {{params.b}}" and
    // then "see x". The other way round, a was already done when b brings it in, so it stays.
    const char* params;
    const char* want;
  } cases[] = {
      {"whole text", R"("{{params.title}}")", R"({"title": "Q3 report"})", R"("Q3 report")"},
      {"whole number keeps its type", R"("{{params.count}}")", R"({"count": 3})", "3"},
      {"inside text", R"("Count: {{params.count}}")", R"({"count": 3})", R"("Count: 3")"},
      {"array whole and inside", R"(["{{params.ids}}", "Ids: {{params.ids}}"])", R"({"ids": [1, 2]})",
       R"([[1, 2], "Ids: [1,2]"])"},
      {"null", R"(["{{params.x}}", "x={{params.x}}"])", R"({"x": null})", R"([null, "x=null"])"},
      {"real number text", R"("r={{params.r}}")", R"({"r": 3.0})", R"("r=3.0")"},
      {"missing key stays", R"("{{params.missing}}")", R"({"title": "t"})", R"("{{params.missing}}")"},
      {"no spaces inside braces", R"("{{ params.title }}")", R"({"title": "t"})", R"("{{ params.title }}")"},
      {"two placeholders", R"("{{params.a}} and {{params.b}}")", R"({"a": 1, "b": "two"})", R"("1 and two")"},
      {"empty key", R"("{{params.}}")", R"({"": "e"})", R"("e")"},
      {"whole copy is not rendered again", R"("{{params.a}}")", R"({"a": "{{params.b}}", "b": "x"})",
       R"("{{params.b}}")"},
      {"later keys fill earlier values", R"("see {{params.a}}")", R"({"a": "{{params.b}}", "b": "x"})", R"("see x")"},
      {"earlier keys do not", R"("see {{params.b}}")", R"({"b": "{{params.a}}", "a": "x"})", R"("see {{params.a}}")"},
      {"no escaping", R"("q={{params.q}}")", R"({"q": "a\"b\\c"})", R"("q=a\"b\\c")"},
      {"member names untouched", R"({"{{params.k}}": "{{params.k}}"})", R"({"k": "v"})", R"({"{{params.k}}": "v"})"},
      {"nested", R"({"input": {"items": ["{{params.n}}", "n is {{params.n}}"]}})", R"({"n": 2})",
       R"({"input": {"items": [2, "n is 2"]}})"},
      {"values not an object", R"("{{params.n}}")", R"([1])", R"("{{params.n}}")"},
      {"values null", R"("{{params.n}}")", "null", R"("{{params.n}}")"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Comparing parsed JSON ignores spacing and member order, but also treats 3 and 3.0 as equal.
    // How a real number is written is therefore tested inside text, as "r=3.0".
    EXPECT_EQ(chains::render_template_params(json::parse(cs.value), json::parse(cs.params)), json::parse(cs.want));
  }
}

// ---- The automation seam ----

TEST_F(ChainsTest, EventsWithoutAutomationRunNoRule) {
  automation::AutomationEventInput event{"chains.node.completed", "chain_nodes", "n", "user", "chain_runtime", {}};
  // Depth 5 still passes and depth 6 is the first to be stopped. The limit is reported in the
  // summary's errors while the call itself succeeds, so a caller has to look at both.
  struct Case {
    uint32_t depth;
    std::vector<std::string> errors;
  } cases[] = {{0, {}},
               {5, {}},
               {6, {"Automation recursion depth limit reached."}},
               {40, {"Automation recursion depth limit reached."}}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.depth);
    auto s = automation::emit_automation_event(db(), event, cs.depth);
    ASSERT_OK(s);
    EXPECT_TRUE(is_uuid(s->event_id));
    EXPECT_EQ(s->rules_evaluated, 0u);
    EXPECT_EQ(s->rules_matched, 0u);
    EXPECT_EQ(s->actions_executed, 0u);
    EXPECT_EQ(s->errors, cs.errors);
  }
  // The summaries carry an event id although no event row is written, so the id cannot be looked
  // up afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM automation_events"), 0);
}

}  // namespace
}  // namespace tavrin::chains_test
