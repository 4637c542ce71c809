// Branch conditions, the evaluation of a completed node's template edges,
// and the pending decisions it leaves.
#include "db/chains/branches.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "db/chains/chains_internal.h"
#include "db/chains/hooks.h"
#include "db/transaction.h"

namespace tavrin::chains {

using internal::run;

// ---- Conditions ----

namespace {

// Exact JSON equality: the same JSON type and value, where an integer and
// a number with a fraction or exponent never equal each other (1 vs 1.0).
bool json_equal(const json& a, const json& b) {
  // Numbers are settled before the type check at the end because the JSON library keeps integers
  // in two types, signed and unsigned. A parsed 5 is unsigned, while a 5 set from a C++ int is
  // signed, and comparing types first would call them different.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Compared in the unsigned type so that values above INT64_MAX keep their full range.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // One is negative (stored signed) or both fit: compare as signed when
      // the unsigned one fits, else they differ.
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      // Without this test the cast below would wrap: 18446744073709551615 would turn into -1 and
      // equal a stored -1.
      if (u.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      return static_cast<int64_t>(u.get<uint64_t>()) == s.get<int64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  // From here at least one side is not a number, so different types settle it: the text "1" never
  // equals the number 1, and null never equals false.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every key of a found in b means both hold the same keys, so one pass over a
    // is enough. Member order plays no part here, unlike in arrays, where position counts.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// The operators evaluate_leaf knows, for the reference.
constexpr std::string_view kOperatorNames[] = {"eq",  "equals", "ne",  "not_equals", "gt",
                                               "gte", "lt",     "lte", "contains",   "exists"};
// Describes the operators to readers only; evaluate_leaf compares against its own literals. An
// operator added there has to be added to kOperatorNames as well, and "never holds" restates its
// final return for unknown names.
constexpr jsonr::ValueSet kConditionOperators{"branch condition operator", kOperatorNames, "never holds"};

ConditionResult from_bool(bool v) {
  return v ? ConditionResult::kTrue : ConditionResult::kFalse;
}

// Judges a single comparison. Undecidable means that the parameter could not be found; once it is
// found the answer is true or false, even when the operator does not suit the values. The
// difference matters because an undecidable leaf hands the branch to the user, while a false one
// only rules out its edge.
ConditionResult evaluate_leaf(const json& c, const json& params) {
  const json* name = nullptr;
  // "param" wins by being present, whatever its type: {"param": 5, "path": "x"} is undecidable and
  // "path" is not tried.
  if (auto it = c.find("param"); it != c.end()) {
    name = &*it;
  } else if (auto path = c.find("path"); path != c.end()) {
    name = &*path;
  }
  if (name == nullptr || !name->is_string()) return ConditionResult::kUndecidable;
  // A view into the condition's own string, shortened below without copying: "params.params.size"
  // ends as "size".
  std::string_view key = name->get_ref<const std::string&>();
  while (key.starts_with("params.")) key.remove_prefix(7);
  if (!params.is_object()) return ConditionResult::kUndecidable;
  // The key is looked up whole among the top-level members. "a.b" means a member with exactly that
  // name, not b inside a.
  auto found = params.find(std::string(key));
  if (found == params.end()) return ConditionResult::kUndecidable;
  const json& param = *found;
  // Stands in for a missing "value", so {"param": "x"} holds only when x is stored as null, and
  // the same leaf with "ne" holds for everything else.
  static const json kNull;
  auto value_it = c.find("value");
  const json& value = value_it == c.end() ? kNull : *value_it;
  std::string op = "eq";
  auto op_it = c.find("op");
  // The longer spelling is read only when "op" is absent. An operator that is present but not text
  // leaves the default "eq" in place.
  if (op_it == c.end()) op_it = c.find("operator");
  if (op_it != c.end() && op_it->is_string()) op = op_it->get<std::string>();

  if (op == "eq" || op == "equals") return from_bool(json_equal(param, value));
  if (op == "ne" || op == "not_equals") return from_bool(!json_equal(param, value));
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!param.is_number() || !value.is_number()) return ConditionResult::kFalse;
    // Both sides become doubles, so integers and fractions mix here: 1 is gte 1.0, although eq
    // tells the two apart.
    const double a = param.get<double>(), b = value.get<double>();
    if (op == "gt") return from_bool(a > b);
    if (op == "gte") return from_bool(a >= b);
    if (op == "lt") return from_bool(a < b);
    return from_bool(a <= b);
  }
  if (op == "contains") {
    if (!param.is_string() || !value.is_string()) return ConditionResult::kFalse;
    // A case-sensitive substring search; an empty value is found in every text.
    return from_bool(param.get_ref<const std::string&>().find(value.get_ref<const std::string&>()) !=
                     std::string::npos);
  }
  // A parameter that is missing altogether has already returned undecidable above, so exists is
  // false only for one stored as null.
  if (op == "exists") return from_bool(!param.is_null());
  // An unknown operator is false rather than undecidable, which means that a "not" around it
  // holds.
  return ConditionResult::kFalse;
}

}  // namespace

// Written by hand, not derived from the evaluator: a key, alias or default changed in
// evaluate_chain_condition or evaluate_leaf must be changed here too.
jsonr::ArgDoc chain_condition_doc() {
  using jsonr::ArgDoc;
  ArgDoc list{.type = "array of objects", .repeats = true};
  list.origin = "branch condition";
  // The copies are taken after the shared fields are set; a later change to list would not reach
  // them.
  ArgDoc all = list, any = list, negated = list;
  all.key = "all";
  all.note = "every one holds ([] holds)";
  any.key = "any";
  any.note = "one holds ([] does not)";
  negated.key = "not";
  negated.type = "object";
  negated.note = "a condition that must not hold";
  return ArgDoc{.type = "object",
                .note =
                    "tested against the chain's parameter values; null or {} always holds; a condition that cannot be "
                    "decided leaves the branch to the user",
                .members = {all, any, negated,
                            ArgDoc{.key = "param",
                                   .alias = "path",
                                   .type = "string",
                                   .note = "the parameter's key (a leading `params.` is dropped)"},
                            ArgDoc{.key = "op",
                                   .alias = "operator",
                                   .type = "string",
                                   .fallback = "\"eq\"",
                                   .values = kConditionOperators},
                            ArgDoc{.key = "value",
                                   .type = "any JSON value",
                                   .note = "compared with the parameter: exactly for `eq` and `ne`, as numbers for "
                                           "`gt` to `lte`, as text for `contains`"}},
                .origin = "branch condition"};
}

// Walks the tree recursively and reads one form per object, in the order all, any, not, leaf;
// members of the other forms beside it are ignored. With both "all" and "any" as arrays, only
// "all" counts.
ConditionResult evaluate_chain_condition(const json& condition, const json& params) {
  if (condition.is_null()) return ConditionResult::kTrue;
  if (!condition.is_object()) return ConditionResult::kUndecidable;
  if (condition.empty()) return ConditionResult::kTrue;
  auto all = condition.find("all");
  auto any = condition.find("any");
  // An "all" that is not an array is passed over as if absent. {"all": 5} therefore reaches
  // evaluate_leaf, which finds no name and returns undecidable.
  const bool is_all = all != condition.end() && all->is_array();
  if (is_all || (any != condition.end() && any->is_array())) {
    // Every member is judged (a decided member never stops the walk), but
    // the first undecidable one decides the whole.
    bool every = true, some = false;
    for (const json& member : is_all ? *all : *any) {
      ConditionResult r = evaluate_chain_condition(member, params);
      // This holds even where the other members would settle the result: all over [false,
      // undecidable] and any over [true, undecidable] are both undecidable.
      if (r == ConditionResult::kUndecidable) return r;
      every = every && r == ConditionResult::kTrue;
      some = some || r == ConditionResult::kTrue;
    }
    return from_bool(is_all ? every : some);
  }
  // Any value under "not" is judged, so {"not": null} and {"not": {}} are false, as null and {}
  // hold.
  if (auto negated = condition.find("not"); negated != condition.end()) {
    ConditionResult r = evaluate_chain_condition(*negated, params);
    if (r == ConditionResult::kUndecidable) return r;
    return from_bool(r == ConditionResult::kFalse);
  }
  return evaluate_leaf(condition, params);
}

// ---- Evaluation ----

namespace {

// Parses without exceptions. Text that does not parse becomes {}: as a condition that holds, as
// parameters it has no members, so leaves naming one are undecidable. Valid JSON of another type
// is passed on unchanged for the evaluator to judge.
json parse_or_empty_object(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return json::object();
  return v;
}

// Gives the JSON array text in which decisions store edge ids; resolve_chain_branch_decision
// parses the candidates back from it.
std::string id_list_text(const std::vector<std::string>& ids) {
  return jsontext::compact(json(ids));
}

// Follows a branch into `target`: active (or empty), the chain's current
// node when `make_current`, enter hooks queued.
Status follow_target(db::Database& db, std::string_view chain_id, const std::string& target, bool make_current) {
  // A target that is done or archived keeps its status here but can still become the current node,
  // since set_current_node does not look at the status.
  TAVRIN_RETURN_IF_ERROR(internal::set_branch_target_status(db, target, /*follow=*/true));
  if (make_current) TAVRIN_RETURN_IF_ERROR(internal::set_current_node(db, chain_id, target));
  return queue_chain_hook_actions(db, target, ChainHook::kEnter);
}

}  // namespace

constexpr std::string_view kNodeChainParams =
    "SELECT cn.chain_id, c.parameter_values_json FROM chain_nodes cn JOIN chains c ON c.id = cn.chain_id "
    "WHERE cn.id = ?1";
constexpr std::string_view kEvaluatedEdges =
    "SELECT id, to_node_id, condition_json, is_default, priority FROM chain_edges WHERE from_node_id = ?1 "
    "AND origin = 'template' AND edge_type IN ('next', 'branch') ORDER BY priority DESC";
constexpr std::string_view kInsertDecision =
    "INSERT INTO chain_branch_decisions (id, chain_id, from_node_id, candidate_edge_ids_json, reason, status, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6)";

// Reads the chain's parameters and the edges, sorts the edges into matches and defaults, then
// either follows one edge or records a decision. Priority never picks a winner: two true edges
// with priorities 10 and 1 still leave a decision. It only sets the order in which edges are
// judged and listed as candidates.
Status evaluate_chain_branches(db::Database& db, std::string_view node_id) {
  std::string chain_id, params_text;
  {
    db::Stmt stmt = db.statement(kNodeChainParams);
    stmt.bind(1, node_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(chain_id, params_text));
  }
  const json params = parse_or_empty_object(params_text);
  struct Edge {
    std::string id, to;
    std::string condition;
    bool is_default = false;
  };
  std::vector<Edge> edges;
  {
    db::Stmt stmt = db.statement(kEvaluatedEdges);
    stmt.bind(1, node_id);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      Edge e;
      // priority is read only because the row has that column; the query has already applied it.
      int64_t is_default = 0, priority = 0;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(e.id, e.to, e.condition, is_default, priority));
      e.is_default = is_default != 0;
      edges.push_back(std::move(e));
      return Status();
    }));
  }
  // A node without template edges ends here, with no transaction opened and no decision recorded.
  if (edges.empty()) return Status();
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "evaluate_chain_branches");
  if (!txn.ok()) return txn.status();

  std::vector<size_t> matches, defaults;
  bool undecidable = false;
  for (size_t i = 0; i < edges.size(); ++i) {
    // Whatever condition a default edge carries is ignored, so it cannot make the result
    // undecidable either.
    if (edges[i].is_default) {
      defaults.push_back(i);
      continue;
    }
    ConditionResult r = evaluate_chain_condition(parse_or_empty_object(edges[i].condition), params);
    if (r == ConditionResult::kTrue) matches.push_back(i);
    if (r == ConditionResult::kUndecidable) undecidable = true;
  }
  // The default is promoted to a match so that the code below treats it like any other. With one
  // false edge and one default, matches becomes that default; with two defaults it stays empty and
  // a decision follows.
  if (matches.empty() && !undecidable && defaults.size() == 1) matches = defaults;

  // One true edge beside an undecidable one is not enough, since the second might hold as well
  // once its parameter is known.
  if (matches.size() == 1 && !undecidable) {
    const Edge& chosen = edges[matches.front()];
    for (const Edge& e : edges) {
      // Compared by address: chosen refers into edges, which must not be resized while this loop
      // runs.
      if (&e == &chosen) {
        TAVRIN_RETURN_IF_ERROR(follow_target(db, chain_id, e.to, /*make_current=*/true));
      } else if (e.to != chosen.to) {  // the chosen target is never blocked again
        TAVRIN_RETURN_IF_ERROR(internal::set_branch_target_status(db, e.to, /*follow=*/false));
      }
    }
    return txn->commit();
  }

  std::vector<std::string> candidates;
  // Every edge is offered, including false and default ones, so the user may pick a branch that
  // the conditions did not.
  for (const Edge& e : edges) candidates.push_back(e.id);
  // Undecidable outranks the others: two true edges and one undecidable are recorded as
  // kReasonUndecidable, not as kReasonSeveral.
  std::string_view reason = undecidable ? kReasonUndecidable : matches.empty() ? kReasonNoMatch : kReasonSeveral;
  TAVRIN_RETURN_IF_ERROR(run(db, kInsertDecision, new_uuid_v4(), chain_id, node_id, id_list_text(candidates), reason,
                             format_now_timestamp()));
  // The chain's current node stays where it is and no enter hooks are queued; both wait for
  // resolve_chain_branch_decision.
  for (const Edge& e : edges) {
    TAVRIN_RETURN_IF_ERROR(internal::set_branch_target_status(db, e.to, /*follow=*/false));
  }
  return txn->commit();
}

// ---- Decisions ----

constexpr std::string_view kListDecisions =
    db::sql<"SELECT ", kBranchDecisionColumns,
            " FROM chain_branch_decisions WHERE chain_id = ?1 ORDER BY created_at DESC">;

Result<std::vector<ChainBranchDecision>> list_chain_branch_decisions(db::Database& db, std::string_view chain_id) {
  return internal::read_all<ChainBranchDecision>(db, kListDecisions, chain_id);
}

constexpr std::string_view kDecision =
    "SELECT chain_id, from_node_id, status, candidate_edge_ids_json FROM chain_branch_decisions WHERE id = ?1";
constexpr std::string_view kCandidateTargets =
    "SELECT id, to_node_id FROM chain_edges WHERE from_node_id = ?1 AND id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kResolveDecision =
    "UPDATE chain_branch_decisions SET selected_edge_ids_json = ?2, reason = ?3, status = 'resolved', "
    "resolved_at = ?4 WHERE id = ?1";

// Checks everything before the first write. The pending test and the writes share one transaction,
// so no other resolution can settle the decision in between.
Result<ChainDetails> resolve_chain_branch_decision(db::Database& db, std::string_view decision_id,
                                                   const std::vector<std::string>& edge_ids, std::string_view reason) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "resolve_chain_branch_decision");
  if (!txn.ok()) return txn.status();
  std::string chain_id, from_node_id, status, candidates_text;
  {
    db::Stmt stmt = db.statement(kDecision);
    stmt.bind(1, decision_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(chain_id, from_node_id, status, candidates_text));
  }
  if (status != "pending") return db::invalid_parameter("Branch decision already resolved");
  std::vector<std::string> stored;
  json parsed = json::parse(candidates_text, nullptr, false);
  // One member that is not text discards the whole list. With no candidates left, target_of stays
  // empty and every selection is refused below.
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const json& v) { return v.is_string(); })) {
    for (const json& v : parsed) stored.push_back(v.get<std::string>());
  }
  // Candidates whose edge was removed since the decision are left out.
  std::unordered_map<std::string, std::string> target_of;
  {
    db::Stmt stmt = db.statement(kCandidateTargets);
    stmt.bind(1, from_node_id).bind(2, stored);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string id, to;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, to));
      target_of.emplace(std::move(id), std::move(to));
      return Status();
    }));
  }
  std::unordered_set<std::string> selected(edge_ids.begin(), edge_ids.end());
  // The set drops repeats, so ["e1", "e1"] gives 1 against 2 and is refused.
  bool valid = !edge_ids.empty() && selected.size() == edge_ids.size();
  for (const std::string& id : edge_ids) valid = valid && target_of.count(id) > 0;
  if (!valid) return db::invalid_parameter("Selected edge must contain unique branch candidates");

  // Gathered before the loop so that an unselected edge leading to a followed target cannot block
  // it. With e1 and e2 both leading to A and only e1 selected, e2 is skipped.
  std::unordered_set<std::string> followed;
  for (const std::string& id : edge_ids) followed.insert(target_of[id]);
  bool current_moved = false;
  // Walks the candidates in stored order, not in the caller's. For candidates [e1, e2, e3] and
  // selection [e3, e1], the target of e1 becomes the current node, while the selection is stored
  // as [e3, e1].
  for (const std::string& id : stored) {
    auto target = target_of.find(id);
    if (target == target_of.end()) continue;
    if (selected.count(id) > 0) {
      TAVRIN_RETURN_IF_ERROR(follow_target(db, chain_id, target->second, /*make_current=*/!current_moved));
      current_moved = true;
    } else if (followed.count(target->second) == 0) {
      TAVRIN_RETURN_IF_ERROR(internal::set_branch_target_status(db, target->second, /*follow=*/false));
    }
  }
  // The caller's reason replaces the one written when the decision was recorded.
  TAVRIN_RETURN_IF_ERROR(
      run(db, kResolveDecision, decision_id, id_list_text(edge_ids), reason, format_now_timestamp()));
  // Read before the commit: the result already shows the writes above, and a failed read returns
  // without committing them.
  TAVRIN_ASSIGN_OR_RETURN(ChainDetails details, get_chain(db, chain_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return details;
}

}  // namespace tavrin::chains
