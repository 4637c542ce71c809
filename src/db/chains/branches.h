// Branching: when a node is completed, the conditions that chain templates
// put on its outgoing edges choose the edge to follow, or leave a pending
// decision that a person or the assistant resolves later.
//
// Evaluated edges: the completed node's outgoing edges of origin
// "template" and type "next" or "branch", by priority, highest first.
// Default edges are set aside unevaluated; every other edge's condition is
// judged against the chain's parameter values as true, false or
// undecidable. Exactly one true edge and nothing undecidable, or no true
// edge, nothing undecidable and exactly one default edge: that edge's
// target becomes "active" (or "empty" without a block) and the chain's
// current node, and its enter hooks are queued; every other target becomes
// "blocked" (or "empty"). Otherwise a pending decision lists every
// evaluated edge and all their targets are blocked. A target that is
// "done" or "archived" keeps its status, and a target chosen by the
// evaluation (or by a resolution) is never blocked again by another edge
// that leads to it.
//
// Decision lifecycle: pending -> resolved (by resolve_chain_branch_decision)
// or pending -> dismissed (by a template upgrade); settled decisions never
// change again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/chains/chains.h"
#include "db/sql_text.h"

namespace tavrin::chains {

enum class ConditionResult { kFalse, kTrue, kUndecidable };

// Judges a condition tree against the parameter values (their object's own
// members; any other JSON value has none):
//   null or {}                      true
//   {"all": [...]}                  every member true ([] is true)
//   {"any": [...]}                  some member true ([] is false)
//   {"not": c}                      the negation (undecidable stays)
//   {"param"|"path": name, "op"|"operator": op, "value": v}   a leaf
// In all and any the first undecidable member makes the whole undecidable.
// A leaf whose name is not a text, or names no parameter (after every
// leading "params." is removed), is undecidable. Operators: eq/equals and
// ne/not_equals (exact JSON equality: 1 and 1.0 differ), gt/gte/lt/lte
// (numbers only, else false), contains (texts only, else false), exists
// (not null); "eq" when none is given; any other text is false. Any other
// JSON value as a condition is undecidable.
ConditionResult evaluate_chain_condition(const json& condition, const json& params);
// What evaluate_chain_condition reads, for the reference.
jsonr::ArgDoc chain_condition_doc();

// Reasons written when a decision is recorded.
inline constexpr std::string_view kReasonUndecidable = "条件信息不足";
inline constexpr std::string_view kReasonNoMatch = "没有分支满足条件";
inline constexpr std::string_view kReasonSeveral = "多个分支同时满足";

// Evaluates the branches of `node_id`, which has just been stored as
// "done" (see the header comment). All of it or nothing (a savepoint inside
// a caller's transaction); an unknown node is "Query returned no rows".
// Emits no automation event.
Status evaluate_chain_branches(db::Database& db, std::string_view node_id);

struct ChainBranchDecision {
  std::string id;
  std::string from_node_id;
  json candidate_edge_ids;  // stored JSON; [] when it does not parse
  json selected_edge_ids;   // stored JSON; [] when it does not parse
  std::string reason;
  std::string status;  // pending, resolved, dismissed
  std::string created_at;
  std::optional<std::string> resolved_at;
};

inline constexpr db::SqlText kBranchDecisionColumns =
    "id, from_node_id, candidate_edge_ids_json, selected_edge_ids_json, reason, status, created_at, resolved_at";

// The chain's decisions, newest first; an unknown chain gives none.
Result<std::vector<ChainBranchDecision>> list_chain_branch_decisions(db::Database& db, std::string_view chain_id);

// Settles a pending decision by following the selected edges: their
// targets become "active" (or "empty") and get their enter hooks queued,
// the target of the first selected edge in candidate order becomes the
// chain's current node, and the other candidates' targets are blocked.
// Candidates whose edge was removed since the decision was recorded are
// left out. Refused: a decision that is no longer pending ("Branch
// decision already resolved"); a selection that is empty, repeats an id or
// names an edge that is not a remaining candidate ("Selected edge must
// contain unique branch candidates"). Stores the selection in the given
// order, `reason` and the time, and returns the chain as get_chain reads
// it. An unknown decision: "Query returned no rows".
Result<ChainDetails> resolve_chain_branch_decision(db::Database& db, std::string_view decision_id,
                                                   const std::vector<std::string>& edge_ids, std::string_view reason);

}  // namespace tavrin::chains
