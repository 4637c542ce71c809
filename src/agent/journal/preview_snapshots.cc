// Update and delete previews from entity snapshots: workbench items and
// notes, automation rules, semantic relations and their types, dashboard
// views; and the block deletion, block-reference promotion, hook run and
// template field previews. Before is the entity's JSON form; after
// overlays the call's listed arguments on a copy of it.
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/journal/preview_builders.h"
#include "agent/workspace/tool_args.h"
#include "common/json_reader.h"
#include "db/blocks/blocks.h"
#include "db/chains/hooks.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/supertags/field_values.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "services/automation/engine.h"

namespace tavrin::agent {

namespace {


// Returns a new value and leaves before untouched, so the caller can still move before into the
// same record. Keys absent from source keep their stored values, and an explicit null replaces
// them.
json overlaid(const json& before, const json& source, std::string_view keys) {
  json after = before;
  copy_listed_keys(after, source, keys);
  return after;
}

// The view named by "viewId", or by "id" only when "viewId" is absent; an
// empty text is an id (that names no view).
Result<std::string> dashboard_view_id(const json& a) {
  // find_member returns a pointer even for a JSON null. A "viewId" of null or of another type is
  // therefore an error and does not fall back to "id".
  const json* id = find_member(a, "viewId");
  if (!id) id = find_member(a, "id");
  if (!id || !id->is_string()) return Status::invalid_argument("Missing required string: viewId or id");
  return id->get<std::string>();
}

// Shared by the three rule previews. They take the id from the loaded rule and not from the
// arguments when they build their records.
Result<automation::AutomationRule> rule_of(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "id"));
  return automation::get_automation_rule(db, std::string(id));
}

Result<semantic_relations::SemanticRelation> relation_of(db::Database& db, std::string_view id) {
  // There are two ways to fail here: the lookup itself may return an error, or it may succeed with
  // no relation. The second is turned into not_found, so callers can use the result without
  // testing it.
  TAVRIN_ASSIGN_OR_RETURN(auto relation, semantic_relations::get_semantic_relation_by_id(db, id));
  if (!relation) return Status::not_found("Semantic relation not found: " + std::string(id));
  return std::move(*relation);
}

Result<semantic_relations::SemanticRelationType> relation_type_of(db::Database& db, std::string_view id) {
  // Same two-step check as relation_of, for relation types.
  TAVRIN_ASSIGN_OR_RETURN(auto type, semantic_relations::get_semantic_relation_type_by_id(db, id));
  if (!type) return Status::not_found("Semantic relation type not found: " + std::string(id));
  return std::move(*type);
}

}  // namespace

Result<json> preview_remove_workbench_item(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "itemId"));
  TAVRIN_ASSIGN_OR_RETURN(auto item, workbenches::get_workbench_item(db, id));
  // The item's own title is nested under its target and serves as the record's name. The full item
  // goes into before.
  return single_action(delete_change_record("workbench_item", id, item.target.title, json(item)));
}

Result<json> preview_update_workbench_item(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "itemId"));
  TAVRIN_ASSIGN_OR_RETURN(auto item, workbenches::get_workbench_item(db, id));
  json before = item;
  // Arguments outside this list, including itemId itself, never reach after.
  json after = overlaid(before, a, "role,state,lane,scope,note,position,pinned");
  return single_action(update_change_record("workbench_item", id, item.target.title, std::move(before), std::move(after)));
}

Result<json> preview_update_workbench_note(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "noteId"));
  TAVRIN_ASSIGN_OR_RETURN(auto note, workbenches::get_workbench_note(db, id));
  json before = note;
  json after = overlaid(before, a, "content,status");
  // Notes are shown without a name, so the record is identified by its id.
  return single_action(update_change_record("workbench_note", id, nullptr, std::move(before), std::move(after)));
}

Result<json> preview_delete_automation_rule(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto rule, rule_of(db, a));
  return single_action(delete_change_record("automation_rule", rule.id, rule.name, json(rule)));
}

// The new values travel under "input"; top-level members are not read.
Result<json> preview_update_automation_rule(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto rule, rule_of(db, a));
  json before = rule;
  // A missing "input" becomes null, from which nothing is copied. After then equals before, and
  // the preview shows an update without changes instead of an error.
  const json* input = find_member(a, "input");
  json after = overlaid(before, input ? *input : json(nullptr),
                        "name,description,enabled,triggerEvent,conditions,actions,scope,scopeId,runMode,"
                        "requireConfirmation");
  return single_action(update_change_record("automation_rule", rule.id, rule.name, std::move(before), std::move(after)));
}

Result<json> preview_set_automation_rule_enabled(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto rule, rule_of(db, a));
  // Only the switch is compared, so the reader is not given the whole rule for a single flag. A
  // missing "enabled" is shown as null.
  return single_action(update_change_record("automation_rule", rule.id, rule.name, {{"enabled", rule.enabled}},
                                  {{"enabled", copied_member(a, "enabled")}}));
}

Result<json> preview_delete_semantic_relation(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "relationId"));
  TAVRIN_ASSIGN_OR_RETURN(auto relation, relation_of(db, id));
  // A relation has no name of its own here, so its forward label stands in for one.
  return single_action(delete_change_record("semantic_relation", id, relation.forward_label, json(relation)));
}

Result<json> preview_update_semantic_relation(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "relationId"));
  TAVRIN_ASSIGN_OR_RETURN(auto relation, relation_of(db, id));
  json before = relation;
  // The overlay changes relationTypeId but not the labels loaded with the relation. The record is
  // therefore still named by the present forward label, even when the call switches to another
  // type.
  json after = overlaid(before, a, "relationTypeId,description,confidence");
  return single_action(
      update_change_record("semantic_relation", id, relation.forward_label, std::move(before), std::move(after)));
}

Result<json> preview_delete_semantic_relation_type(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "relationTypeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type, relation_type_of(db, id));
  // Only the type itself is captured; relations that use it are neither read nor counted.
  return single_action(delete_change_record("semantic_relation_type", id, type.name, json(type)));
}

Result<json> preview_update_semantic_relation_type(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "relationTypeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type, relation_type_of(db, id));
  json before = type;
  // The record keeps the stored name of the type, and a new name appears only in after.
  json after = overlaid(before, a, "name,forwardLabel,inverseLabel,color,icon,isSymmetric");
  return single_action(update_change_record("semantic_relation_type", id, type.name, std::move(before), std::move(after)));
}

Result<json> preview_delete_dashboard_view(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, dashboard_view_id(a));
  TAVRIN_ASSIGN_OR_RETURN(json before, load_dashboard_view_record(db, id));
  // The name must be copied out before before is moved into the record. If the record had no
  // "name", this non-const lookup would add one with null, and the name would be null as well.
  json name = before["name"].is_string() ? before["name"] : json(nullptr);
  return single_action(delete_change_record("dashboard_view", id, std::move(name), std::move(before)));
}

Result<json> preview_update_dashboard_view(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, dashboard_view_id(a));
  TAVRIN_ASSIGN_OR_RETURN(json before, load_dashboard_view_record(db, id));
  json name = before["name"].is_string() ? before["name"] : json(nullptr);
  // load_dashboard_view_record has already parsed the stored config. The "config" argument
  // replaces it as a whole: old {"x":1,"y":2} and new {"x":3} give {"x":3}, with no merging of
  // inner keys.
  json after = overlaid(before, a, "config,name");
  return single_action(update_change_record("dashboard_view", id, std::move(name), std::move(before), std::move(after)));
}

Result<json> preview_delete_block(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "id"));
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(db, id));
  // Blocks use a record of their own, with type "delete" and the current content, instead of
  // delete_change_record. Child blocks are not looked up here.
  return single_action({{"type", "delete"}, {"blockId", id}, {"content", block.content}});
}

Result<json> preview_promote_block_reference(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view source, required_string_arg(a, "sourceBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string_view target, required_string_arg(a, "targetBlockId"));
  // The reference must already link this source to this target. The check keeps the preview from
  // showing a promotion of something that is not there.
  TAVRIN_ASSIGN_OR_RETURN(bool exists, semantic_relations::block_reference_link_exists(db, source, target));
  if (!exists) {
    return Status::invalid_argument("Cannot promote: the specified ordinary block reference does not exist");
  }
  // The result is shown as a new semantic relation, built from the arguments alone. Its name is
  // the relationTypeId from the call, or null when that is missing or empty.
  return single_action(create_change_record(
      "semantic_relation", string_member(a, "relationTypeId"),
      pick_json_fields(a, "sourceBlockId,targetBlockId,relationTypeId,description,confidence")));
}

// Takes the run id and the resulting status directly instead of an arguments object, so the caller
// decides which status the run is shown to reach.
Result<json> preview_chain_node_action_run(db::Database& db, std::string_view run_id, std::string_view target_status) {
  TAVRIN_ASSIGN_OR_RETURN(auto run, chains::get_chain_node_action_run(db, run_id));
  // The name is the actionId inside the stored action, or null when there is none or it is not a
  // string.
  const json* action_id = find_member(run.action, "actionId");
  json name = action_id && action_id->is_string() ? *action_id : json(nullptr);
  // The action is the same on both sides, so status is the only difference.
  json before = {{"id", run_id}, {"status", run.status}, {"action", run.action}};
  json after = {{"id", run_id}, {"status", target_status}, {"action", run.action}};
  return single_action(update_change_record("chain_node_action_run", run_id, std::move(name), std::move(before),
                                  std::move(after)));
}

// Anything unreadable in the stored value counts as an empty selection:
// the preview never fails on it.
Result<json> preview_set_template_field_value(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view block_id, required_string_arg(a, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string_view field_id, required_string_arg(a, "fieldDefId"));
  // This empty selection stands in when nothing is stored, when the lookup fails or when the
  // stored text does not parse.
  json before = {{"version", 1}, {"selections", json::array()}};
  if (auto stored = supertags::get_stored_field_value(db, block_id, field_id); stored.ok() && *stored) {
    if (auto parsed = jsonr::parse_json_text(**stored, kPreviewJsonDepth); parsed.ok()) before = std::move(*parsed);
  }
  // The stored text may parse to something without "selections", such as a number or an array.
  // find_member then returns null and the previous selection counts as empty, although before
  // still shows the parsed value.
  const json* selections = find_member(before, "selections");
  const std::vector<std::string> previous = selection_template_block_ids(selections ? *selections : json(nullptr));
  const json* requested_member = find_member(a, "selectedTemplateBlockIds");
  // A missing or non-array argument is treated as an empty selection, which means that every
  // previously selected template is dropped.
  json requested = requested_member && requested_member->is_array() ? *requested_member : json::array();
  std::unordered_set<std::string> keep;
  for (const json& e : requested) {
    // Elements that are not strings cannot keep a template, but they still appear in after as they
    // were requested.
    if (e.is_string()) keep.insert(e.get<std::string>());
  }
  int64_t to_delete = 0;
  // Counts previous selections that the new list leaves out. With a, b and c stored and a and d
  // requested, b and c are dropped and the count is 2; d is new and does not matter here. An id
  // stored twice is counted twice.
  for (const std::string& id : previous) to_delete += keep.count(id) ? 0 : 1;
  const json* confirm = find_member(a, "confirmDeleteGenerated");
  // The preview reports that confirmation is needed and whether it was given, but does not refuse
  // when it is missing. Moving before here is fine because the previous ids were already copied
  // into their own strings.
  return single_action({{"type", "update"},
              {"entity", "template_field"},
              {"blockId", block_id},
              {"fieldDefId", field_id},
              {"before", std::move(before)},
              {"after", {{"selectedTemplateBlockIds", std::move(requested)}}},
              {"generatedTreesToDelete", to_delete},
              {"requiresDeleteConfirmation", to_delete > 0},
              {"confirmDeleteGenerated", confirm && confirm->is_boolean() && confirm->get<bool>()}});
}

}  // namespace tavrin::agent
