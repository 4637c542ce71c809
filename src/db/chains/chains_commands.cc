// Chain commands: those of the operations the area declares (chains_ops.h)
// and one declared here: settling a branch decision, whose list is read
// first and refused in the tool's words.
#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/chains/branches.h"
#include "db/chains/chains_json.h"
#include "db/chains/chains_ops.h"

namespace tavrin::chains {

namespace {

struct BranchDecisionArgs {
  std::vector<std::string> edge_ids;
  std::string decision_id;
  std::optional<std::string> reason;
};

const jsonr::RecordShape<BranchDecisionArgs>& branch_decision_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<BranchDecisionArgs>("struct ResolveChainBranchDecisionArgs");
    s->field<&BranchDecisionArgs::edge_ids>("edgeIds", Presence::kRequired)
        .tool_list_words()
        .field<&BranchDecisionArgs::decision_id>("decisionId", Presence::kRequired)
        .field<&BranchDecisionArgs::reason>("reason", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<ChainDetails> branch_decision_body(db::Database& db, const BranchDecisionArgs& a) {
  return resolve_chain_branch_decision(db, a.decision_id, a.edge_ids, a.reason.value_or("user selected"));
}

constexpr ops::OperationEntry kChainCommandOperations[] = {
    ops::declare<&branch_decision_shape, &branch_decision_body>({
        .name = "resolve_chain_branch_decision",
        .summary = "Settle a pending branch decision by following the selected edges.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kChainCommandOperations);
}

}  // namespace tavrin::chains
