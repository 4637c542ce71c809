// What hangs off a block besides its text: the chains it is a node of, one
// chain's topology by id or name, its annotations, and the semantic
// relations around it.
#include <nlohmann/json.hpp>

#include "agent/read_tools/read_tools_internal.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/chains/chains.h"
#include "db/chains/chains_json.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"

namespace tavrin::agent::read_tools {
namespace {

// Parsed through a record shape, unlike the other tools here, which pick single members out of a
// loose JSON value.
struct GetChainDetailsArgs {
  std::string chain_name;
};

// Built once, on first use, and never deleted, so the reference stays valid until the process
// ends, even while other statics are being destroyed.
const jsonr::RecordShape<GetChainDetailsArgs>& chain_details_shape() {
  static const auto* s = &(new jsonr::RecordShape<GetChainDetailsArgs>("struct GetChainDetailsArgs"))
                              ->field<&GetChainDetailsArgs::chain_name>("chainName", jsonr::Presence::kRequired);
  return *s;
}

// Shared by the three tools that start from a block, so a missing id gives the same message in
// each.
Result<std::string> block_id_of(const json& args) {
  const std::string* id = string_member(args, "blockId");
  if (id == nullptr) return Status::invalid_argument("Missing blockId");
  return *id;
}

// A block can be several nodes of one chain, so the nodes are first reduced to distinct chains.
// Each chain then appears once, with the ids of all its nodes that hold this block.
Result<std::string> run_get_block_workchain(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, block_id_of(args));
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<chains::ChainNode> nodes, chains::get_chain_nodes_for_block(*db, id));
  std::vector<std::string> chain_ids;
  for (const chains::ChainNode& n : nodes) {
    // The linear search keeps the chains in the order in which they first appear: nodes of chains
    // A, B, A give A, B, and A later lists two matching nodes.
    if (std::find(chain_ids.begin(), chain_ids.end(), n.chain_id) == chain_ids.end()) chain_ids.push_back(n.chain_id);
  }
  const size_t limit = env.context.related_item_limit;
  std::string out = R"({"blockId":)";
  jsontext::append(out, id);
  out += R"(,"chains":[)";
  // The limit counts chains, not nodes, and details are loaded just for the chains that are shown.
  // If one of those loads fails, the whole call fails and the partly built text is dropped.
  for (size_t i = 0; i < chain_ids.size() && i < limit; ++i) {
    std::vector<std::string> matching;
    for (const chains::ChainNode& n : nodes) {
      if (n.chain_id == chain_ids[i]) matching.push_back(n.id);
    }
    TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails detail, chains::get_chain(*db, chain_ids[i]));
    out += i > 0 ? R"(,{"matchingNodeIds":)" : R"({"matchingNodeIds":)";
    jsontext::append(out, matching);
    // The detail is already JSON text, so it is inserted as it is; passing it through
    // jsontext::append would turn it into a quoted string.
    out += R"(,"detail":)" + chains::chain_details_text(detail, /*sorted=*/false) + "}";
  }
  out += R"(],"truncatedByLimit":)";
  // Compares the number of distinct chains, so having exactly as many as the limit is not a
  // truncation. The literal also closes the outer object.
  out += chain_ids.size() > limit ? "true}" : "false}";
  return out;
}

Result<std::string> run_get_chain_details(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(GetChainDetailsArgs args, jsonr::parse_record_text(chain_details_shape(), env.arguments));
  const std::string name = trim_unicode(args.chain_name);
  // Tested after trimming, so a name made up of blanks is refused as well and cannot be compared
  // with stored names.
  if (name.empty()) return Status::invalid_argument("chainName cannot be empty");
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<chains::ChainSummary> all, chains::list_chains(*db));
  // The match is exact and case-sensitive, on id or name. If several chains match, the first in
  // the order of list_chains is taken.
  auto found = std::find_if(all.begin(), all.end(),
                            [&](const chains::ChainSummary& c) { return c.id == name || c.name == name; });
  if (found == all.end()) return Status::not_found("No chain found for exact id/name: " + name);
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails detail, chains::get_chain(*db, found->id));
  return chains::chain_details_text(detail, /*sorted=*/false);
}

Result<std::string> run_get_block_annotations(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, block_id_of(args));
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(auto annotations, annotations::get_annotations_for_block(*db, id));
  const size_t limit = env.context.related_item_limit;
  // Must be worked out before the resize, which would otherwise hide that anything was cut. With a
  // limit of 20, 21 annotations give true and 20 give false.
  const bool truncated = annotations.size() > limit;
  if (truncated) annotations.resize(limit);
  std::string out = R"({"blockId":)";
  jsontext::append(out, id);
  out += R"(,"annotations":)" + records_text(annotations) + R"(,"truncatedByLimit":)" + (truncated ? "true" : "false") +
         "}";
  return out;
}

Result<std::string> run_get_semantic_relations(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, block_id_of(args));
  // A depth that is absent or unreadable as a count becomes 1. A depth of 0 is let through and
  // takes the direct read below, just as 1 does.
  const uint64_t depth = count_member(args, "depth").value_or(1);
  const ToolContext& c = env.context;
  LockedDb db(env.db);
  std::vector<semantic_relations::SemanticRelation> rows;
  if (depth <= 1) {
    // An absent filter is passed on as nullopt, which leaves the choice of a default to the query.
    // The two filters are used for direct reads; the graph read below takes neither.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const std::string* v = string_member(args, key);
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    TAVRIN_ASSIGN_OR_RETURN(rows, semantic_relations::get_semantic_relations(*db, id, text("direction"),
                                                                             text("relationTypeId"),
                                                                             c.related_item_limit));
  } else {
    // The minimum is taken in 64 bits before narrowing, so a huge depth ends at the configured
    // maximum instead of wrapping round: with a maximum of 3, 2^32 + 1 gives 3 and not 1. The
    // graph read is bounded by node_cap, not by the related-item limit.
    const uint32_t graph_depth = static_cast<uint32_t>(std::min<uint64_t>(depth, c.expand_max_depth));
    TAVRIN_ASSIGN_OR_RETURN(rows, semantic_relations::get_semantic_relation_graph(*db, id, graph_depth, c.node_cap));
  }
  // The flag compares with the row limit of a direct read for both paths,
  // so the model reads one meaning of it.
  const bool truncated = rows.size() >= c.related_item_limit;
  // The rows are moved into the answer here, so the truncated flag has to be computed before this
  // statement. Exactly as many rows as the limit already count as truncated, since a full result
  // does not show whether more exist.
  return jsontext::compact(
      json{{"depth", depth}, {"relations", std::move(rows)}, {"rootBlockId", id}, {"truncated", truncated}});
}

}  // namespace

// The depth range and the direction values in these schemas inform the model; the handlers do
// their own clamping and do not rely on the schema having been obeyed.
std::vector<ToolEntry> chain_tool_entries() {
  std::vector<ToolEntry> out;
  out.push_back(tool_entry("get_semantic_relations",
                           "Read the semantic knowledge graph around a block. Returns typed, directed edges with both "
                           "endpoint contents, forward/inverse labels, explanation, confidence, and origin. depth=1 "
                           "reads direct relations; depth>1 traverses connected semantic relations.",
                           R"({"type":"object","properties":{
                             "blockId":{"type":"string"},
                             "direction":{"type":"string","enum":["both","incoming","outgoing"],"default":"both"},
                             "relationTypeId":{"type":"string","description":"Optional built-in or custom relation type ID."},
                             "depth":{"type":"integer","minimum":1,"maximum":5,"default":1}},
                             "required":["blockId"]})",
                           false, run_get_semantic_relations));
  out.push_back(tool_entry("get_block_annotations", "Returns comment and suggestion annotations for a block.",
                           kBlockIdSchema, false, run_get_block_annotations));
  out.push_back(tool_entry("get_block_workchain",
                           "Returns the work chain memberships of a block, including chain nodes and edges.",
                           kBlockIdSchema, false, run_get_block_workchain));
  out.push_back(tool_entry("get_chain_details", "Returns complete chain topology by exact chain ID or exact chain name.",
                           R"({"type":"object","properties":{"chainName":{"type":"string"}},"required":["chainName"]})",
                           false, run_get_chain_details));
  return out;
}

}  // namespace tavrin::agent::read_tools
