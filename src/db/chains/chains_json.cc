// The chain records (members, keys, columns) and their JSON forms.
#include "db/chains/chains_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::chains {

namespace {

using jsonr::Presence;
using jsonr::WhenNone;

// Stored JSON that does not parse reads as `fallback`; it never fails a read.
Status read_json_column(const RowReader& row, int i, json& out, const json& fallback) {
  std::string text;
  // A failed column read leaves here with its own status. Only text that was read but does not
  // parse is forgiven below.
  TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  // With exceptions turned off the parser hands back a discarded value for bad text instead of
  // throwing through the row reader.
  out = json::parse(text, nullptr, false);
  // The fallback replaces only text that is not JSON. Stored text "[1]" parses, so it is kept as a
  // list even where the fallback is {}; code that needs an object or a list must still check the
  // kind.
  if (out.is_discarded()) out = fallback;
  return Status();
}

// A flag stored as an integer: any non-zero 32-bit value is true.
Status read_flag(const RowReader& row, int i, bool& out) {
  int32_t v = 0;
  TAVRIN_RETURN_IF_ERROR(row.read(i, v));
  // Comparing with zero, not with one, makes a stored 2 or -1 read as true.
  out = v != 0;
  return Status();
}

// allowed_supertags: a JSON list of strings, else empty.
Status read_supertag_list(const RowReader& row, int i, std::vector<std::string>& out) {
  std::string text;
  TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  // Cleared before any early return, because the same record can be filled again for the next row:
  // without this the tags of the last row would stay, and push_back would add to them.
  out.clear();
  // The empty list is answered without running the parser; the result is the same as the long way
  // round.
  if (text == "[]") return Status();
  json v = json::parse(text, nullptr, false);
  // One test covers two cases: a discarded value from bad text is not an array either, so it also
  // ends as an empty list.
  if (!v.is_array()) return Status();
  for (const json& item : v) {
    // One wrong item voids the whole list: ["a", 1] reads as empty, not as "a" alone. The clear
    // drops the items already pushed.
    if (!item.is_string()) {
      out.clear();
      return Status();
    }
    out.push_back(item.get<std::string>());
  }
  return Status();
}

}  // namespace

// The pointer has no name and is never read; its type alone picks the overload. The shape is built
// on the first call, which C++ runs once even when threads race for it, and it is never freed, so
// the returned reference holds until the process ends.
const jsonr::RecordShape<Chain>& record_shape(const Chain*) {
  static const auto* shape = [] {
    // Fields stand in record order, which is the member order of unsorted JSON, while columns()
    // gives the order of the SELECT. The two differ: templateVersionId is the fifth field but
    // template_version_id the ninth column. A new member needs a field here and a name in
    // kChainColumns. column() and column_reader() apply to the field just before them, so they
    // must stay directly under it.
    auto* s = new jsonr::RecordShape<Chain>("struct Chain");
    s->field<&Chain::id>("id", Presence::kRequired)
        .field<&Chain::name>("name", Presence::kRequired)
        .field<&Chain::description>("description", Presence::kRequired)
        .field<&Chain::template_id>("templateId", Presence::kOptional)
        .field<&Chain::template_version_id>("templateVersionId", Presence::kOptional)
        .field<&Chain::parameter_values>("parameterValues", Presence::kRequired)
        .column("parameter_values_json")
        .column_reader([](const RowReader& row, int i, Chain& c) {
          return read_json_column(row, i, c.parameter_values, json::object());
        })
        .field<&Chain::template_mapping_status>("templateMappingStatus", Presence::kRequired)
        .field<&Chain::current_node_id>("currentNodeId", Presence::kOptional)
        .field<&Chain::sort_order>("sortOrder", Presence::kRequired)
        .field<&Chain::created_at>("createdAt", Presence::kRequired)
        .field<&Chain::updated_at>("updatedAt", Presence::kRequired)
        .columns(kChainColumns.view());
    return s;
  }();
  return *shape;
}

// Three members cannot be taken straight from their columns: the two flags are stored as integers
// and the tags as JSON text. Each has a reader that names its own member, so a copied line must
// change both the field and the member inside the reader.
const jsonr::RecordShape<ChainNode>& record_shape(const ChainNode*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainNode>("struct ChainNode");
    s->field<&ChainNode::id>("id", Presence::kRequired)
        .field<&ChainNode::chain_id>("chainId", Presence::kRequired)
        .field<&ChainNode::block_id>("blockId", Presence::kOptional)
        .field<&ChainNode::role>("role", Presence::kRequired)
        .field<&ChainNode::status>("status", Presence::kRequired)
        .field<&ChainNode::required>("required", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, ChainNode& n) { return read_flag(row, i, n.required); })
        .field<&ChainNode::skippable>("skippable", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, ChainNode& n) { return read_flag(row, i, n.skippable); })
        .field<&ChainNode::allowed_supertags>("allowedSupertags", Presence::kRequired)
        .column_reader(
            [](const RowReader& row, int i, ChainNode& n) { return read_supertag_list(row, i, n.allowed_supertags); })
        .field<&ChainNode::sort_order>("sortOrder", Presence::kRequired)
        .field<&ChainNode::created_at>("createdAt", Presence::kRequired)
        .field<&ChainNode::updated_at>("updatedAt", Presence::kRequired)
        .columns(kChainNodeColumns.view());
    return s;
  }();
  return *shape;
}

// Every member is plain text under its column's own name, so no reader is needed, and fields and
// columns run in the same order.
const jsonr::RecordShape<ChainEdge>& record_shape(const ChainEdge*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainEdge>("struct ChainEdge");
    s->field<&ChainEdge::id>("id", Presence::kRequired)
        .field<&ChainEdge::chain_id>("chainId", Presence::kRequired)
        .field<&ChainEdge::from_node_id>("fromNodeId", Presence::kRequired)
        .field<&ChainEdge::to_node_id>("toNodeId", Presence::kRequired)
        .field<&ChainEdge::edge_type>("edgeType", Presence::kRequired)
        .field<&ChainEdge::label>("label", Presence::kRequired)
        .field<&ChainEdge::created_at>("createdAt", Presence::kRequired)
        .columns(kChainEdgeColumns.view());
    return s;
  }();
  return *shape;
}

// This record has no column list because no single row holds it: the chain, its nodes and its
// edges come from separate statements. Record order is chain, nodes, edges; sorted output puts
// edges before nodes.
const jsonr::RecordShape<ChainDetails>& record_shape(const ChainDetails*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainDetails>("struct ChainDetails");
    s->field<&ChainDetails::chain>("chain", Presence::kRequired)
        .field<&ChainDetails::nodes>("nodes", Presence::kRequired)
        .field<&ChainDetails::edges>("edges", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The count is not one of the shared columns, so it is added to the end of the list here. A
// statement that fills this record must select the eight columns of kChainSummaryColumns and then
// node_count, though nodeCount is the seventh member in the JSON.
const jsonr::RecordShape<ChainSummary>& record_shape(const ChainSummary*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainSummary>("struct ChainSummary");
    s->field<&ChainSummary::id>("id", Presence::kRequired)
        .field<&ChainSummary::name>("name", Presence::kRequired)
        .field<&ChainSummary::description>("description", Presence::kRequired)
        .field<&ChainSummary::template_id>("templateId", Presence::kOptional)
        .field<&ChainSummary::current_node_id>("currentNodeId", Presence::kOptional)
        .field<&ChainSummary::sort_order>("sortOrder", Presence::kRequired)
        .field<&ChainSummary::node_count>("nodeCount", Presence::kRequired)
        .field<&ChainSummary::created_at>("createdAt", Presence::kRequired)
        .field<&ChainSummary::updated_at>("updatedAt", Presence::kRequired)
        .columns(db::sql<kChainSummaryColumns, ", node_count">);
    return s;
  }();
  return *shape;
}

// Like the details, this pair is put together from two statements and has no column list; each
// side is written with the ChainNode shape.
const jsonr::RecordShape<ChainNodeNeighbors>& record_shape(const ChainNodeNeighbors*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainNodeNeighbors>("struct ChainNodeNeighbors");
    s->field<&ChainNodeNeighbors::prev>("prev", Presence::kRequired)
        .field<&ChainNodeNeighbors::next>("next", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Both edge lists are stored as JSON text in columns that end in _json, so each names its column
// and falls back to an empty list, not to an object, when the text does not parse.
const jsonr::RecordShape<ChainBranchDecision>& record_shape(const ChainBranchDecision*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainBranchDecision>("struct ChainBranchDecision");
    s->field<&ChainBranchDecision::id>("id", Presence::kRequired)
        .field<&ChainBranchDecision::from_node_id>("fromNodeId", Presence::kRequired)
        .field<&ChainBranchDecision::candidate_edge_ids>("candidateEdgeIds", Presence::kRequired)
        .column("candidate_edge_ids_json")
        .column_reader([](const RowReader& row, int i, ChainBranchDecision& d) {
          return read_json_column(row, i, d.candidate_edge_ids, json::array());
        })
        .field<&ChainBranchDecision::selected_edge_ids>("selectedEdgeIds", Presence::kRequired)
        .column("selected_edge_ids_json")
        .column_reader([](const RowReader& row, int i, ChainBranchDecision& d) {
          return read_json_column(row, i, d.selected_edge_ids, json::array());
        })
        .field<&ChainBranchDecision::reason>("reason", Presence::kRequired)
        .field<&ChainBranchDecision::status>("status", Presence::kRequired)
        .field<&ChainBranchDecision::created_at>("createdAt", Presence::kRequired)
        .field<&ChainBranchDecision::resolved_at>("resolvedAt", Presence::kOptional)
        .columns(kBranchDecisionColumns.view());
    return s;
  }();
  return *shape;
}

// chainId is the one member left out of the JSON when it has no value; the optional ones beside
// it, errorMessage and finishedAt, appear as null. Code that reads a run must therefore allow for
// the key being missing. The action and the result are parsed from text and become {} when that
// fails.
const jsonr::RecordShape<ChainNodeActionRun>& record_shape(const ChainNodeActionRun*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainNodeActionRun>("struct ChainNodeActionRun");
    s->field<&ChainNodeActionRun::id>("id", Presence::kRequired)
        .field<&ChainNodeActionRun::chain_id>("chainId", Presence::kDefault, WhenNone::kOmit)
        .field<&ChainNodeActionRun::node_id>("nodeId", Presence::kRequired)
        .field<&ChainNodeActionRun::hook>("hook", Presence::kRequired)
        .field<&ChainNodeActionRun::action_index>("actionIndex", Presence::kRequired)
        .field<&ChainNodeActionRun::action>("action", Presence::kRequired)
        .column("action_json")
        .column_reader([](const RowReader& row, int i, ChainNodeActionRun& r) {
          return read_json_column(row, i, r.action, json::object());
        })
        .field<&ChainNodeActionRun::status>("status", Presence::kRequired)
        .field<&ChainNodeActionRun::result>("result", Presence::kRequired)
        .column("result_json")
        .column_reader([](const RowReader& row, int i, ChainNodeActionRun& r) {
          return read_json_column(row, i, r.result, json::object());
        })
        .field<&ChainNodeActionRun::error_message>("errorMessage", Presence::kOptional)
        .field<&ChainNodeActionRun::created_at>("createdAt", Presence::kRequired)
        .field<&ChainNodeActionRun::finished_at>("finishedAt", Presence::kOptional)
        .columns(kActionRunColumns.view());
    return s;
  }();
  return *shape;
}

// The configuration is kept as JSON text in config_json. A version whose text does not parse still
// loads, with {} as its config, so one bad row does not fail a list of versions.
const jsonr::RecordShape<ChainTemplateVersion>& record_shape(const ChainTemplateVersion*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainTemplateVersion>("struct ChainTemplateVersion");
    s->field<&ChainTemplateVersion::id>("id", Presence::kRequired)
        .field<&ChainTemplateVersion::template_id>("templateId", Presence::kRequired)
        .field<&ChainTemplateVersion::version>("version", Presence::kRequired)
        .field<&ChainTemplateVersion::config>("config", Presence::kRequired)
        .column("config_json")
        .column_reader([](const RowReader& row, int i, ChainTemplateVersion& v) {
          return read_json_column(row, i, v.config, json::object());
        })
        .field<&ChainTemplateVersion::change_note>("changeNote", Presence::kRequired)
        .field<&ChainTemplateVersion::created_by>("createdBy", Presence::kRequired)
        .field<&ChainTemplateVersion::created_at>("createdAt", Presence::kRequired)
        .columns(kVersionColumns.view());
    return s;
  }();
  return *shape;
}

std::string chain_details_text(const ChainDetails& details, bool sorted) {
  std::string out;
  // A size guess that saves regrowing the string, not a limit: ten nodes and ten edges reserve 512
  // + 3200 + 2400 = 6112 bytes, and longer text simply grows past it.
  out.reserve(512 + details.nodes.size() * 320 + details.edges.size() * 240);
  // The address only selects the ChainDetails overload; the text is written from the reference,
  // straight into the reserved string.
  record_shape(&details).append_text(details, out, sorted);
  return out;
}

}  // namespace tavrin::chains
