// The preview frame: the builder table by tool name, the guard over the
// call's targets, the fingerprint, and the previews made of other previews
// or of the journal (batch_mutate, undo_agent_mutation, propose_edits).
#include "agent/journal/mutation_preview.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/journal/preview_builders.h"
#include "agent/journal/proposed_edits.h"
#include "agent/operation_tables.h"
#include "agent/workspace/tool_args.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/database.h"

namespace tavrin::agent {

namespace {


// Callers increment before they pass the number, so the first operation is "#1" in error texts.
std::string batch_label(size_t n) { return "batch_mutate operation #" + std::to_string(n); }

// The operation's tool, or "<label> is missing tool: <error>".
Result<std::string> batch_operation_tool(const json& operation, const std::string& label) {
  auto tool = required_string_arg(operation, "tool");
  if (!tool.ok()) return Status::invalid_argument(label + " is missing tool: " + tool.status().message());
  return std::string(*tool);
}

// Joins the previews of all operations into one flat list of actions: two operations with one and
// three actions give four entries. No operation is run in between, so each is previewed against
// the data as it stood before the batch. The first operation that fails ends the whole preview,
// with its number in the message.
Result<json> preview_batch_mutate(db::Database& db, const json& a) {
  const json* operations = find_member(a, "operations");
  if (!operations || !operations->is_array()) return Status::invalid_argument("operations must be an array");
  json out = json::array();
  size_t n = 0;
  for (const json& operation : *operations) {
    const std::string label = batch_label(++n);
    TAVRIN_ASSIGN_OR_RETURN(std::string tool, batch_operation_tool(operation, label));
    // Refusing a batch inside a batch also bounds the recursion, because the call below goes back
    // into preview_tool_mutation, which would lead here again.
    if (tool == "undo_agent_mutation" || tool == "batch_mutate") {
      return Status::invalid_argument(label + " uses " + tool + ", which cannot be nested in batch_mutate");
    }
    const json* args = find_member(operation, "args");
    if (!args) return Status::invalid_argument(label + " (" + tool + ") is missing args");
    // The arguments are turned back into text because preview_tool_mutation takes text and parses
    // it itself.
    auto preview = preview_tool_mutation(db, tool, jsontext::compact(*args));
    if (!preview.ok()) {
      return Status::invalid_argument(label + " (" + tool + ") preview failed: " + preview.status().message());
    }
    // Only the actions are kept. The operation's own fingerprint is dropped, since the outer
    // preview hashes the joined list.
    if (const json* actions = find_member(*preview, "actions"); actions && actions->is_array()) {
      for (const json& action : *actions) out.push_back(action);
    }
  }
  return out;
}

constexpr std::string_view kReadUndoMutationRow =
    "SELECT tool_name, receipt_json, undone_at FROM agent_mutations WHERE id = ?1";

// Describes the undo as one update of the journal row, from "committed" to "undone". It does not
// list the rows that the undo would restore.
Result<json> preview_undo_agent_mutation(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "mutationId"));
  db::Stmt stmt = db.statement(kReadUndoMutationRow);
  stmt.bind(1, id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  std::string tool_name;
  std::string receipt_text;
  std::optional<std::string> undone_at;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, tool_name));
  TAVRIN_RETURN_IF_ERROR(stmt.read(1, receipt_text));
  TAVRIN_RETURN_IF_ERROR(stmt.read(2, undone_at));
  // This check is what allows the record below to state "committed" as a constant: a row with a
  // time in undone_at never gets that far.
  if (undone_at) return Status::conflict("Mutation " + std::string(id) + " has already been undone");
  // A receipt that cannot be parsed is shown as null rather than failing the preview, so the undo
  // can still be previewed.
  auto receipt = jsonr::parse_json_text(receipt_text, kPreviewJsonDepth);
  json before = {{"status", "committed"}, {"receipt", receipt.ok() ? std::move(*receipt) : json(nullptr)}};
  return json::array({update_change_record("agent_mutation", id, tool_name, std::move(before),
                                           {{"status", "undone"}})});
}

// propose_edits reads its own argument text, so it is not a table builder.
Result<json> preview_propose_edits(db::Database& db, std::string_view arguments_json) {
  // The text is first checked and rewritten in canonical form, then parsed again to take out the
  // actions. The actions shown are therefore those of the canonical form, not of the raw input; if
  // it has none, the list is empty.
  TAVRIN_ASSIGN_OR_RETURN(std::string canonical, parse_propose_edits_args(db, arguments_json));
  TAVRIN_ASSIGN_OR_RETURN(json value, jsonr::parse_json_text(canonical, kPreviewJsonDepth));
  const json* actions = find_member(value, "actions");
  return actions ? *actions : json::array();
}

// One builder for both run tools, which differ only in the status the run would end in. The status
// is a template argument because the table holds plain function pointers, which cannot carry a
// captured value.
template <const char* kStatus>
Result<json> hook_run_build(db::Database& db, const json& a, const PreviewRow&) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view run_id, required_string_arg(a, "runId"));
  return preview_chain_node_action_run(db, run_id, kStatus);
}
// These are named arrays because a string literal cannot be a template argument of pointer type.
constexpr char kCompleted[] = "completed";
constexpr char kCancelled[] = "cancelled";

// The builders of their own, besides the argument-derived ones (and
// propose_edits, handled by the frame itself): a tool declared as an
// operation names its builder on its row, the others are found by their
// tool name.
constexpr PreviewRow kToolRows[] = {
    {"batch_mutate", plain_build<preview_batch_mutate>},
    {"undo_agent_mutation", plain_build<preview_undo_agent_mutation>},
    {"execute_action", plain_build<preview_action_mutation>},
    {"run_automation_pending_run", plain_build<preview_run_automation_pending_run>},
    {"update_supertag_fields", plain_build<preview_update_supertag_fields>},
    {"update_source_progress", plain_build<preview_update_source_progress>},
    {"create_block_from_source_highlight", plain_build<preview_create_block_from_source_highlight>},
    {"update_page", plain_build<preview_update_page>},
    {"delete_page", plain_build<preview_delete_page>},
    {"update_saved_view", plain_build<preview_update_saved_view>},
    {"update_workbench", plain_build<preview_update_workbench>},
    {"set_workbench_focus", plain_build<preview_set_workbench_focus>},
    {"set_block_field_values", plain_build<preview_set_block_field_values>},
    {"delete_asset", plain_build<preview_delete_asset>},
    {"rebuild_asset_refs", plain_build<preview_rebuild_asset_refs>},
    {"delete_dashboard", plain_build<preview_delete_dashboard>},
    {"update_whiteboard_scene", plain_build<preview_update_whiteboard_scene>},
    {"delete_whiteboard", plain_build<preview_delete_whiteboard>},
    {"accept_suggestion", plain_build<preview_accept_suggestion>},
    {"delete_annotation", plain_build<preview_delete_annotation>},
    {"update_annotation_status", plain_build<preview_update_annotation_status>},
    {"remove_chain_node", plain_build<preview_remove_chain_node>},
    {"set_chain_node_status", plain_build<preview_set_chain_node_status>},
    {"update_dashboard_view", plain_build<preview_update_dashboard_view>},
    {"delete_dashboard_view", plain_build<preview_delete_dashboard_view>},
    {"update_workbench_item", plain_build<preview_update_workbench_item>},
    {"remove_workbench_item", plain_build<preview_remove_workbench_item>},
    {"update_workbench_note", plain_build<preview_update_workbench_note>},
    {"update_automation_rule", plain_build<preview_update_automation_rule>},
    {"delete_automation_rule", plain_build<preview_delete_automation_rule>},
    {"set_automation_rule_enabled", plain_build<preview_set_automation_rule_enabled>},
    {"promote_block_reference", plain_build<preview_promote_block_reference>},
    {"set_template_field_value", plain_build<preview_set_template_field_value>},
    {"update_semantic_relation", plain_build<preview_update_semantic_relation>},
    {"delete_semantic_relation", plain_build<preview_delete_semantic_relation>},
    {"update_semantic_relation_type", plain_build<preview_update_semantic_relation_type>},
    {"delete_semantic_relation_type", plain_build<preview_delete_semantic_relation_type>},
    {"execute_chain_node_action_run", hook_run_build<kCompleted>},
    {"cancel_chain_node_action_run", hook_run_build<kCancelled>},
};

// This tool has no row in the tables, so the guard, has_mutation_preview and preview_tool_mutation
// each test for its name first.
constexpr std::string_view kProposeEdits = "propose_edits";

// kToolRows is searched first, so a name found in both tables gets its own builder rather than the
// argument-derived one.
const PreviewRow* find_named_row(std::string_view name) {
  if (const PreviewRow* row = find_preview_row(kToolRows, name)) return row;
  return find_preview_row(argument_preview_rows(), name);
}

// The row of a declared tool's preview facts: a kind built from the facts
// alone, or the builder the kind names; none for an unknown kind.
std::optional<PreviewRow> declared_row(std::string_view tool, const ops::PreviewFacts& p) {
  // The three generic kinds are tested first, so a table row with one of those names could not be
  // reached through a declared kind.
  PreviewBuild build = nullptr;
  if (p.kind == "create") {
    build = build_create_row;
  } else if (p.kind == "id_update") {
    build = build_id_update_row;
  } else if (p.kind == "id_delete") {
    build = build_id_delete_row;
  } else if (const PreviewRow* named = find_named_row(p.kind)) {
    // Works on a copy, so the shared table row keeps its own name. The entity and the keys come
    // from the named row here; those in the declared facts are not used.
    PreviewRow row = *named;
    row.name = tool;
    return row;
  } else {
    return std::nullopt;
  }
  // The generic builders are shared by many tools and learn what to read from the entity and keys
  // carried in this row.
  return PreviewRow{tool, build, p.entity, p.key, p.keys};
}

// Declared rows come first, then the tables. A declared tool that got no row stops at null instead
// of falling through to a table row of the same name. The returned pointers stay valid because
// neither the map nor the tables change after they are built.
const PreviewRow* find_tool_row(std::string_view tool_name) {
  static const auto* declared = [] {
    auto* m = new std::unordered_map<std::string_view, PreviewRow>();
    for (const ops::OperationEntry* e : declared_tools()) {
      // A declared tool with no kind gets no row, nor does one whose kind is unknown. Neither is
      // reported here; it shows later, when preview_tool_mutation answers that the tool has no
      // adapter.
      if (e->facts.preview.kind.empty()) continue;
      if (auto row = declared_row(e->tool(), e->facts.preview)) m->emplace(e->tool(), *row);
    }
    return m;
  }();
  if (auto it = declared->find(tool_name); it != declared->end()) return &it->second;
  if (find_tool_operation(tool_name) != nullptr) return nullptr;  // a declared tool's preview is its row's
  return find_named_row(tool_name);
}

// The blocks that a proposal's actions name, as they stand now, sorted by
// id; unreadable blocks are left out.
json propose_edits_guard(db::Database& db, const json& a) {
  // A block named by several actions appears once for each of them. Actions without a blockId add
  // nothing.
  json out = json::array();
  const json* actions = find_member(a, "actions");
  if (!actions || !actions->is_array()) return out;
  for (const json& action : *actions) {
    auto id = optional_string_arg(action, "blockId");
    if (!id) continue;
    // A block that can no longer be read drops out of the list. If that happens after the diff was
    // shown, the guard differs and so does the fingerprint.
    auto block = blocks::get_block(db, *id);
    if (block.ok()) out.push_back(blocks::serialize_block(*block));
  }
  // The order must not depend on chance, since the list is hashed. The stable sort keeps entries
  // with equal ids in the order of the actions.
  std::stable_sort(out.begin(), out.end(), [](const json& x, const json& y) {
    const json* xi = find_member(x, "id");
    const json* yi = find_member(y, "id");
    const bool xs = xi && xi->is_string();
    const bool ys = yi && yi->is_string();
    // Entries without a string id sort before those with one: xs false and ys true gives true. Two
    // entries without an id compare as equal, which keeps the strict weak ordering that the sort
    // requires.
    if (!xs || !ys) return !xs && ys;
    return xi->get_ref<const std::string&>() < yi->get_ref<const std::string&>();
  });
  return out;
}

}  // namespace

// Collects state that the actions may not show but the fingerprint should depend on. For most
// tools this is null, and their fingerprint rests on the actions alone. A batch gets one guard for
// each operation, built by calling this function again.
Result<json> build_mutation_guard(db::Database& db, std::string_view tool_name, const json& arguments) {
  if (tool_name == kProposeEdits) return propose_edits_guard(db, arguments);
  if (tool_name != "batch_mutate") return json(nullptr);
  json out = json::array();
  const json* operations = find_member(arguments, "operations");
  // A missing or malformed list gives an empty guard, not an error. Within preview_tool_mutation
  // that case is not reached, because preview_batch_mutate has already refused it.
  if (!operations || !operations->is_array()) return out;
  size_t n = 0;
  for (const json& operation : *operations) {
    const std::string label = batch_label(++n);
    TAVRIN_ASSIGN_OR_RETURN(std::string tool, batch_operation_tool(operation, label));
    const json* args = find_member(operation, "args");
    auto guard = build_mutation_guard(db, tool, args ? *args : json::object());
    if (!guard.ok()) {
      return Status::invalid_argument(label + " (" + tool + ") guard failed: " + guard.status().message());
    }
    // Null guards are kept as well, so the entry at index 0 belongs to operation #1, and so on.
    out.push_back(std::move(*guard));
  }
  return out;
}

// Tells whether a builder exists, not whether it will succeed: the preview of a particular call
// can still fail on its arguments or on the data.
bool has_mutation_preview(std::string_view tool_name) {
  return tool_name == kProposeEdits || find_tool_row(tool_name) != nullptr;
}

// Builds the actions, then the guard, then a hash over both. In a journaled call this happens
// inside the transaction that applies the change, and approval_refusal compares the hash with the
// approved one there.
Result<json> preview_tool_mutation(db::Database& db, std::string_view tool_name, std::string_view arguments_json) {
  TAVRIN_ASSIGN_OR_RETURN(json arguments, jsonr::parse_json_text(arguments_json, kPreviewJsonDepth));
  json actions;
  if (tool_name == kProposeEdits) {
    TAVRIN_ASSIGN_OR_RETURN(actions, preview_propose_edits(db, arguments_json));
  } else {
    const PreviewRow* row = find_tool_row(tool_name);
    if (!row) return Status::invalid_argument("No mutation diff adapter for tool: " + std::string(tool_name));
    // The row is handed to its own builder, because the generic ones serve several tools and take
    // the entity and keys from it.
    TAVRIN_ASSIGN_OR_RETURN(actions, row->build(db, arguments, *row));
  }
  TAVRIN_ASSIGN_OR_RETURN(json guard, build_mutation_guard(db, tool_name, arguments));
  // The actions are copied here because they are moved into the answer below. The guard is hashed
  // but not returned: when the actions stay the same and a guarded block differs, the caller sees
  // the same diff with another fingerprint.
  const json document = {{"actions", actions}, {"guard", std::move(guard)}};
  // The hash depends on the exact text, so a change in how blocks or actions are serialized makes
  // earlier approvals stale. The tool name is not part of it.
  std::string fingerprint = sha256_hex(jsontext::compact(document));
  return json{{"actions", std::move(actions)}, {"fingerprint", std::move(fingerprint)}, {"toolName", tool_name}};
}

// Runs the full preview and keeps only its hash, so it costs as much as the preview and fails with
// the same errors.
Result<std::string> compute_mutation_fingerprint(db::Database& db, std::string_view tool_name,
                                                 std::string_view arguments_json) {
  TAVRIN_ASSIGN_OR_RETURN(json preview, preview_tool_mutation(db, tool_name, arguments_json));
  auto it = preview.find("fingerprint");
  if (it == preview.end() || !it->is_string()) return Status::internal("Mutation preview did not produce a fingerprint");
  return it->get<std::string>();
}

}  // namespace tavrin::agent
