// Previews that follow from a tool call's arguments alone: creations,
// updates and deletions named by an identifier, and the few record shapes
// of their own (trait attachment, tagging, chain links, transitions).
// Only the chain template upgrade reads the database.
#include <nlohmann/json.hpp>

#include "agent/journal/preview_builders.h"
#include "agent/workspace/tool_args.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/upgrade.h"

namespace tavrin::agent {

namespace {

// The record's name is null, and the title is found in the after value instead.
Result<json> build_create_page(db::Database&, const json& a, const PreviewRow&) {
  return json::array({create_change_record("page", nullptr, preview_create_page_values(a))});
}

Result<json> build_create_trait(db::Database&, const json& a, const PreviewRow&) {
  // The presence test guards the lookup below: a is const, and operator[] on a const json object
  // must not be used with a missing key. No fields gives an empty array, while a fields member
  // that is present is shown as given.
  const bool has_fields = a.is_object() && a.contains("fields");
  return json::array(
      {create_change_record("trait", string_member(a, "name"), has_fields ? a["fields"] : json::array())});
}

// Neither the supertag nor the trait is looked up, so the record shows the ids as the call gave
// them, with the overrides copied unchanged.
Result<json> build_attach_trait(db::Database&, const json& a, const PreviewRow&) {
  return json::array({{{"type", "attach"},
                       {"entity", "trait"},
                       {"supertagId", string_member(a, "supertagId")},
                       {"traitId", string_member(a, "traitId")},
                       {"fieldOverrides", copied_member(a, "fieldOverrides")}}});
}

// The force value is part of the record, so a forced detach and an unforced one do not look the
// same to the user.
Result<json> build_detach_trait(db::Database&, const json& a, const PreviewRow&) {
  return json::array({{{"type", "detach"},
                       {"entity", "trait"},
                       {"supertagId", string_member(a, "supertagId")},
                       {"traitId", string_member(a, "traitId")},
                       {"force", copied_member(a, "force")}}});
}

// The new fields stand under "fields", not under "after" as in other updates, and there is no
// before value, since the trait is not read.
Result<json> build_update_trait(db::Database&, const json& a, const PreviewRow&) {
  return json::array({{{"type", "update"},
                       {"entity", "trait"},
                       {"id", string_member(a, "id")},
                       {"fields", copied_member(a, "fields")}}});
}

Result<json> build_delete_trait(db::Database&, const json& a, const PreviewRow&) {
  return json::array({{{"type", "delete"}, {"entity", "trait"}, {"id", string_member(a, "id")}}});
}

// The tool's version of the chains.addBlock action; build_chain_add_block holds the same default
// role.
Result<json> build_add_block_to_chain(db::Database&, const json& a, const PreviewRow&) {
  auto role = optional_string_arg(a, "role");
  return json::array({{{"type", "link"},
                       {"entity", "chain_node"},
                       {"sourceId", string_member(a, "chainId")},
                       {"targetId", string_member(a, "blockId")},
                       {"after", {{"role", role ? *role : std::string_view("step")}}}}});
}

// Names just the state to move to. The block's current state is not read, so the preview cannot
// show where the transition starts.
Result<json> build_transition_workflow(db::Database&, const json& a, const PreviewRow&) {
  return json::array({{{"type", "transition"},
                       {"entity", "workflow"},
                       {"blockId", string_member(a, "blockId")},
                       {"fieldDefId", string_member(a, "fieldDefId")},
                       {"toStateId", string_member(a, "toStateId")},
                       {"note", string_member(a, "note")}}});
}

// The after value is the list of related blocks itself, not an object that holds it.
Result<json> build_set_relation_field_value(db::Database&, const json& a, const PreviewRow&) {
  return json::array({{{"type", "update"},
                       {"entity", "relation_field"},
                       {"blockId", string_member(a, "blockId")},
                       {"fieldDefId", string_member(a, "fieldDefId")},
                       {"after", copied_member(a, "relatedBlockIds")}}});
}

// The review is always dismissed, whatever status the call names.
Result<json> build_cancel_workbench_review(db::Database&, const json& a, const PreviewRow& row) {
  // A built object takes the place of the arguments, with "status" as its key list, so from the
  // call itself just the id under the row's key, markerId, reaches the record.
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, row.key));
  return id_update_preview(row.entity, id, json{{"status", "dismissed"}}, "status");
}

// The queue is not read, so the record tells how many runs may be taken, not which ones. A call
// with limit 5 shows 5, and one without a limit shows 20.
Result<json> build_process_automation_queue(db::Database&, const json& a, const PreviewRow&) {
  const bool has_limit = a.is_object() && a.contains("limit");
  json after = {{"status", "will_run"}, {"limit", has_limit ? a["limit"] : json(20)}};
  return json::array({update_change_record("automation_queue", "queued", nullptr, {{"status", "queued"}}, after)});
}

// The before value holds the id without a status, because the run is not read.
Result<json> build_cancel_automation_pending_run(db::Database&, const json& a, const PreviewRow&) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "id"));
  return json::array(
      {update_change_record("automation_run", id, nullptr, {{"id", id}}, {{"id", id}, {"status", "cancelled"}})});
}

// Both ids are checked before the database is used. The upgrade is worked out by
// preview_chain_template_upgrade, and its error becomes the preview's error.
Result<json> build_apply_chain_template_upgrade(db::Database& db, const json& a, const PreviewRow&) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view chain_id, required_string_arg(a, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string_view version_id, required_string_arg(a, "toVersionId"));
  TAVRIN_ASSIGN_OR_RETURN(auto upgrade, chain_templates::preview_chain_template_upgrade(db, chain_id, version_id));
  // The parentheses in json(upgrade) matter: with braces, nlohmann's json would take the value as
  // a one-element list and could wrap it in an array.
  return json::array({update_change_record("chain", chain_id, nullptr, {{"chainId", chain_id}}, json(upgrade))});
}

// Same columns as kActionRows, looked up by tool name. The supertag and generic row builders are
// shared with that table, so a change to one of them alters the previews of tools and actions
// together. resolve_chain_branch uses build_id_update_row where chains.resolveBranch uses
// build_short_update, so the two need not give equal records.
constexpr PreviewRow kArgumentRows[] = {
    {"create_page", build_create_page},
    {"create_trait", build_create_trait},
    {"update_trait", build_update_trait},
    {"delete_trait", build_delete_trait},
    {"attach_trait", build_attach_trait},
    {"detach_trait", build_detach_trait},
    {"create_saved_view", build_create_row, "saved_view", "name",
     "id,name,scope,scopeId,dsl,queryAst,layout,config,pinned"},
    {"create_whiteboard", build_create_row, "whiteboard", "whiteboardId", "pageId,whiteboardId"},
    {"apply_tag_to_block", build_supertag_assignment, "", "apply"},
    {"remove_tag_from_block", build_supertag_assignment, "", "remove"},
    {"add_block_to_chain", build_add_block_to_chain},
    {"transition_workflow", build_transition_workflow},
    {"resolve_chain_branch", build_id_update_row, "chain_branch_decision", "decisionId", "edgeIds,reason"},
    {"create_dashboard_view", build_create_row, "dashboard_view", "name", "dashboardId,name,config"},
    {"create_automation_rule", build_create_row, "automation_rule", "name",
     "name,description,enabled,triggerEvent,conditions,actions,scope,scopeId,runMode,requireConfirmation"},
    {"create_source_highlight", build_create_row, "source_highlight", "",
     "sourceId,textQuote,color,annotation,pageNumber,chapterHref,epubCfi,positionJson"},
    {"cancel_workbench_review", build_cancel_workbench_review, "workbench_review", "markerId"},
    {"set_relation_field_value", build_set_relation_field_value},
    {"process_automation_queue", build_process_automation_queue},
    {"schedule_workbench_review", build_create_row, "workbench_review", "reason",
     "profileId,remindAt,reason,reviewCondition"},
    {"apply_chain_template_upgrade", build_apply_chain_template_upgrade},
    {"cancel_automation_pending_run", build_cancel_automation_pending_run},
};

}  // namespace

// The table is a constant at namespace scope, so the span stays valid for the life of the program.
std::span<const PreviewRow> argument_preview_rows() { return kArgumentRows; }

json preview_create_page_values(const json& arguments) {
  json after = pick_json_fields(arguments, "title,isJournal,date,parentId,sortOrder");
  // The date is copied, not moved, so a page given just a date shows it under both keys. A title
  // that was picked is kept whatever its value, as the test is for the key's presence.
  if (!after.contains("title") && after.contains("date")) after["title"] = after["date"];
  return after;
}

// An id wins over a name: supertagId "t1" with supertagName "Task" gives the target "t1". The name
// alone is shown as given and not resolved to an id, so the same supertag named in two ways gives
// two different records. With neither, targetId is null.
Result<json> build_supertag_assignment(db::Database&, const json& arguments, const PreviewRow& row) {
  json target = string_member(arguments, "supertagId");
  if (target.is_null()) target = string_member(arguments, "supertagName");
  json change = {
      {"type", row.key}, {"entity", "supertag"}, {"blockId", string_member(arguments, "blockId")}, {"targetId", target}};
  return json::array({std::move(change)});
}

}  // namespace tavrin::agent
