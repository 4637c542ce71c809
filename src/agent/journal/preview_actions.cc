// Previews of execute_action by action id: records derived from the input,
// hand-overs to the entity builders, a generic record for every other id,
// and the batches (actions.batch and a pending automation run's actions).
// The catalogue is not consulted: an unknown id previews generically.
#include <nlohmann/json.hpp>

#include "agent/journal/preview_builders.h"
#include "agent/workspace/tool_args.h"
#include "common/json_reader.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/database.h"

namespace tavrin::agent {

namespace {


// The whole input becomes the record's after value, and the row's keys column is not read. So a
// row that uses this builder lists only an entity and the member that names it, and a member added
// to the action shows up in the preview without a change to the table.
Result<json> build_create_whole_input(db::Database&, const json& input, const PreviewRow& row) {
  return json::array({create_change_record(row.entity, string_member(input, row.key), input)});
}

// The record comes from the input alone: no parent is looked up, and prevBlockId is fixed at null,
// so the preview tells where the block hangs but not its place among its siblings.
Result<json> build_block_insert(db::Database&, const json& input, const PreviewRow&) {
  json parent = nullptr;
  // A parentId wins over a pageId, but only when it is a string. With parentId null and pageId
  // "p1" the parent is "p1"; with neither a string, it stays null.
  if (const json* p = find_member(input, "parentId"); p && p->is_string()) {
    parent = *p;
  } else if (const json* page = find_member(input, "pageId"); page && page->is_string()) {
    parent = *page;
  }
  // Content that is absent or not a string shows as empty text, so the record's content is a
  // string whatever the input holds.
  const json* content = find_member(input, "content");
  return json::array({{{"type", "insert"},
                       {"parentId", parent},
                       {"prevBlockId", nullptr},
                       {"content", content && content->is_string() ? *content : json("")}}});
}

// Only the block's id is required. The block itself is not read, so the record has no old parent
// to compare with, and subtreeFollows is a constant that tells the reader that the block's
// children move along.
Result<json> build_block_move(db::Database&, const json& input, const PreviewRow&) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(input, "id"));
  return json::array({{{"type", "move"},
                       {"blockId", id},
                       {"afterParentId", copied_member(input, "newParentId")},
                       {"afterPrevBlockId", nullptr},
                       {"subtreeFollows", true}}});
}

// A new content shows as a replacement alone; otherwise the block's
// heading, collapsed and meta changes as an update.
Result<json> build_block_update(db::Database& db, const json& input, const PreviewRow&) {
  // The id is checked before the block is read, and either failure ends the preview with its own
  // error. The stored block is needed here both to tell new content from unchanged content and to
  // fill the before value.
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(input, "id"));
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(db, id));
  // The type test must come before get_ref, which throws on a json value of another type; the
  // reference avoids copying the text just to compare it. Content equal to the stored text does
  // not return here: with "a" stored and an input of content "a" and collapsed true, the update
  // record below is built.
  if (const json* c = find_member(input, "content"); c && c->is_string() && c->get_ref<const std::string&>() != block.content) {
    return json::array(
        {{{"type", "replace"}, {"blockId", id}, {"originalContent", block.content}, {"newContent", *c}}});
  }
  // The after value starts as a full copy of before and then takes the listed keys from the input,
  // so whatever the call does not name is equal on both sides. The copy has to be made before the
  // return below moves from before.
  json before = blocks::serialize_block(block);
  json after = before;
  copy_listed_keys(after, input, "heading,collapsed,meta");
  return json::array({update_change_record("block", id, block.content, std::move(before), std::move(after))});
}

// Counterpart of build_add_block_to_chain for the add_block_to_chain tool. Both give the same link
// record, with "step" as the role when none is given, so a change to the default or the shape
// belongs in both.
Result<json> build_chain_add_block(db::Database&, const json& input, const PreviewRow&) {
  json role = string_member(input, "role");
  if (role.is_null()) role = "step";
  return json::array({{{"type", "link"},
                       {"entity", "chain_node"},
                       {"sourceId", string_member(input, "chainId")},
                       {"targetId", string_member(input, "blockId")},
                       {"after", {{"role", role}}}}});
}

// An update record without name or before.
Result<json> build_short_update(db::Database&, const json& input, const PreviewRow& row) {
  // The identifier is not required here: where string_member finds none, the record carries a null
  // id and no error is raised. The after value holds just the members named in the row's keys, so
  // an input member that should be visible to the user must be listed there.
  return json::array({{{"type", "update"},
                       {"entity", row.entity},
                       {"id", string_member(input, row.key)},
                       {"after", pick_json_fields(input, row.keys)}}});
}

// Fits preview_action_batch to the signature of a row's builder. It also closes a recursion: a
// batch element may itself be actions.batch, which comes back here through
// preview_action_mutation, and its records end up flat in the outer list.
Result<json> build_batch(db::Database& db, const json& input, const PreviewRow&) {
  return preview_action_batch(db, input);
}

// A row stores a plain function pointer, which cannot carry a captured value, so the builder to
// call is a template argument and each page action gets its own instantiation. F sees the input as
// alias_id_as_page_id returns it, not the original, which lets one page builder serve both the
// action and the tool.
template <Result<json> (*F)(db::Database&, const json&)>
Result<json> aliased_page_build(db::Database& db, const json& input, const PreviewRow&) {
  return F(db, alias_id_as_page_id(input));
}

// The columns are action id, builder, entity, key and keys; what the last three mean is up to the
// builder. In most rows key names an input member, but for build_supertag_assignment it is the
// record's type, and the hand-overs leave all three out. In chains.setCurrentNode the key is
// chainId, since the chain is what changes, and nodeId is the new value. A misspelt action id here
// raises no error: calls with the right id just fall through to the generic record.
constexpr PreviewRow kActionRows[] = {
    // Creations from the input.
    {"pages.create", build_create_row, "page", "title", "title,parentId"},
    {"supertags.create", build_create_row, "supertag", "name", "name,color,icon,parentId,pinned"},
    {"relations.create", build_create_row, "semantic_relation", "relationTypeId",
     "sourceBlockId,targetBlockId,relationTypeId,description,confidence,createdBy"},
    {"relationTypes.create", build_create_row, "semantic_relation_type", "name",
     "name,forwardLabel,inverseLabel,color,icon,isSymmetric"},
    {"chains.create", build_create_row, "chain", "name", "name,description"},
    {"chains.createFromTemplate", build_create_row, "chain", "chainName",
     "templateId,chainName,parameters,initialBlockId"},
    {"chains.addEdge", build_create_row, "chain_edge", "label", "chainId,fromNodeId,toNodeId,edgeType,label"},
    {"chains.createNode", build_create_row, "chain_node", "role", "chainId,role"},
    {"chains.appendNode", build_create_whole_input, "chain_node", "role"},
    {"chains.insertNodeBetween", build_create_whole_input, "chain_node", "role"},
    {"chains.createNodeBlock", build_create_row, "block", "content", "nodeId,content"},
    {"chains.createTemplate", build_create_row, "chain_template", "name", "name,description,config"},
    {"chains.saveAsTemplate", build_create_row, "chain_template", "templateName", "chainId,templateName"},
    {"chains.publishTemplateVersion", build_create_row, "chain_template_version", "changeNote",
     "templateId,config,changeNote"},
    {"annotations.create", build_create_row, "annotation", "",
     "annotationType,blockId,parentId,content,editType,original,suggested,anchorStart,anchorEnd,createdBy,batchId"},
    {"sources.createHighlight", build_create_row, "source_highlight", "",
     "sourceId,textQuote,color,annotation,pageNumber,chapterHref,epubCfi,positionJson"},
    {"timeEntries.createManual", build_create_row, "manual_time_entry", "title", "title,startAt,endAt,blockId,pageId"},
    {"dashboards.create", build_create_row, "dashboard", "title", "title"},
    {"dashboards.createView", build_create_row, "dashboard_view", "name", "dashboardId,name,config"},
    {"workbenches.create", build_create_row, "workbench", "title", "title,goal,isTemporary"},
    {"workbenches.addItem", build_create_row, "workbench_item", "targetId",
     "workbenchId,targetType,targetId,role,lane,scope,note"},
    {"workbenches.createNote", build_create_row, "workbench_note", "", "workbenchId,itemId,noteType,content"},
    {"mindmaps.createSnapshot", build_create_row, "mindmap_snapshot", "name", "pageId,name,stateJson"},
    // Updates by identifier.
    {"supertags.update", build_id_update_row, "supertag", "id", "name,color,icon,parent_id,parentId,pinned"},
    {"relations.update", build_id_update_row, "semantic_relation", "id", "relationTypeId,description,confidence"},
    {"relationTypes.update", build_id_update_row, "semantic_relation_type", "id",
     "name,forwardLabel,inverseLabel,color,icon,isSymmetric"},
    {"chains.update", build_id_update_row, "chain", "id", "name,description"},
    {"chains.setCurrentNode", build_id_update_row, "chain", "chainId", "nodeId"},
    {"chains.setNodeRole", build_id_update_row, "chain_node", "nodeId", "role"},
    {"chains.setNodeBlock", build_id_update_row, "chain_node", "nodeId", "blockId"},
    {"chains.updateTemplate", build_id_update_row, "chain_template", "id", "name,description,config"},
    {"annotations.updateContent", build_id_update_row, "annotation", "id", "content"},
    {"sources.updateHighlightAnnotation", build_id_update_row, "source_highlight", "highlightId", "annotation"},
    {"sources.updateHighlightStatus", build_id_update_row, "source_highlight", "highlightId", "status"},
    {"sources.updateMetadata", build_id_update_row, "source", "sourceId",
     "title,author,year,metadataJson,readingStatus"},
    {"timeEntries.updateManual", build_id_update_row, "manual_time_entry", "id", "title,startAt,endAt,blockId,pageId"},
    {"timeEntries.updateManualTime", build_id_update_row, "manual_time_entry", "id",
     "title,startAt,endAt,blockId,pageId"},
    {"prompts.update", build_id_update_row, "prompt_override", "key", "content"},
    {"pageViews.setEditorMode", build_id_update_row, "page_editor_view_config", "pageId", "mode"},
    {"mindmaps.saveViewport", build_id_update_row, "mindmap_viewport", "pageId", "zoom,panX,panY,focusBlockId"},
    {"mindmaps.saveVisual", build_id_update_row, "mindmap_visual", "blockId", "pageId,styleJson,locked"},
    {"mindmaps.saveSettings", build_id_update_row, "mindmap_settings", "pageId", "settingsJson"},
    // Deletions by identifier.
    {"supertags.delete", build_id_delete_row, "supertag", "id"},
    {"relations.delete", build_id_delete_row, "semantic_relation", "id"},
    {"relationTypes.delete", build_id_delete_row, "semantic_relation_type", "id"},
    {"chains.delete", build_id_delete_row, "chain", "id"},
    {"chains.removeEdge", build_id_delete_row, "chain_edge", "edgeId"},
    {"chains.removeNode", build_id_delete_row, "chain_node", "nodeId"},
    {"chains.deleteNodeReconnect", build_id_delete_row, "chain_node", "nodeId"},
    {"chains.deleteTemplate", build_id_delete_row, "chain_template", "id"},
    {"sources.deleteHighlight", build_id_delete_row, "source_highlight", "highlightId"},
    {"timeEntries.deleteManual", build_id_delete_row, "manual_time_entry", "id"},
    {"workbenches.delete", build_id_delete_row, "workbench", "workbenchId"},
    {"workbenches.deleteNote", build_id_delete_row, "workbench_note", "noteId"},
    {"prompts.reset", build_id_delete_row, "prompt_override", "key"},
    {"mindmaps.deleteSnapshot", build_id_delete_row, "mindmap_snapshot", "id"},
    // Hand-overs to the builders that read the entity.
    {"pages.update", aliased_page_build<preview_update_page>},
    {"pages.delete", aliased_page_build<preview_delete_page>},
    {"workbenches.update", plain_build<preview_update_workbench>},
    {"workbenches.setFocus", plain_build<preview_set_workbench_focus>},
    {"fields.setValue", plain_build<preview_set_field_value_action>},
    {"sources.updateProgress", plain_build<preview_update_source_progress>},
    {"dashboards.delete", plain_build<preview_delete_dashboard>},
    {"whiteboards.delete", plain_build<preview_delete_whiteboard>},
    {"whiteboards.saveScene", plain_build<preview_update_whiteboard_scene>},
    {"annotations.delete", plain_build<preview_delete_annotation>},
    {"annotations.updateStatus", plain_build<preview_update_annotation_status>},
    {"chains.setNodeStatus", plain_build<preview_set_chain_node_status>},
    {"blocks.delete", plain_build<preview_delete_block>},
    {"fields.setTemplateValue", plain_build<preview_set_template_field_value>},
    {"dashboards.updateView", plain_build<preview_update_dashboard_view>},
    {"dashboards.deleteView", plain_build<preview_delete_dashboard_view>},
    {"workbenches.updateItem", plain_build<preview_update_workbench_item>},
    {"workbenches.removeItem", plain_build<preview_remove_workbench_item>},
    {"workbenches.updateNote", plain_build<preview_update_workbench_note>},
    // Records of their own.
    {"blocks.create", build_block_insert},
    {"blocks.move", build_block_move},
    {"blocks.update", build_block_update},
    {"blocks.updateContent", build_block_update},
    {"chains.addBlock", build_chain_add_block},
    {"chains.resolveBranch", build_short_update, "chain_branch_decision", "decisionId", "decisionId,edgeIds,reason"},
    {"chains.applyTemplateUpgrade", build_short_update, "chain_template_upgrade", "chainId", "chainId,toVersionId"},
    {"supertags.applyToBlock", build_supertag_assignment, "", "apply"},
    {"supertags.removeFromBlock", build_supertag_assignment, "", "remove"},
    {"actions.batch", build_batch},
};

// Reads the stored actions and nothing else of the run, so its status is not known to the code
// that uses this text.
constexpr std::string_view kReadRenderedActions = "SELECT rendered_actions_json FROM automation_rule_runs WHERE id=?1";

Result<std::string> read_rendered_actions_json(db::Database& db, std::string_view run_id) {
  db::Stmt stmt = db.statement(kReadRenderedActions);
  stmt.bind(1, run_id);
  // The id has to be bound before the step, and the column can be read only after a step that gave
  // a row; an error from either the step or the read is returned to the caller. Parameters count
  // from 1 and columns from 0, hence bind(1) and read(0).
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  std::string text;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, text));
  return text;
}

}  // namespace

// Dispatches one action: it settles the id, then the input, then the row. The builder gets its own
// row, so one function can serve many actions. preview_action_batch calls this for each of its
// elements.
Result<json> preview_action_mutation(db::Database& db, const json& arguments) {
  auto id = optional_string_arg(arguments, "actionId");
  // The camel-case spelling is tried first, so when both are given as strings actionId decides.
  if (!id) id = optional_string_arg(arguments, "action_id");
  if (!id) return Status::invalid_argument("Missing required parameter: action_id");
  const json* given = find_member(arguments, "input");
  // A missing input becomes an empty object, so that builders can look members up without a
  // special case. An input that is present is passed on as it is, even when it is null or not an
  // object.
  const json input = given ? *given : json::object();
  if (const PreviewRow* row = find_preview_row(kActionRows, *id)) return row->build(db, input, *row);
  // The generic record keeps the whole input next to the id, so two calls of the same unlisted
  // action with different inputs give different records.
  return json::array({create_change_record("action", *id, {{"actionId", *id}, {"input", input}})});
}

// Previews each action against the database as it is now. Nothing is applied between elements, so
// a later action's record does not reflect an earlier one in the same batch. An empty list gives
// an empty array, and the first element that fails ends the whole batch with its error.
Result<json> preview_action_batch(db::Database& db, const json& input) {
  const json* list = find_member(input, "actions");
  if (!list || !list->is_array()) return Status::invalid_argument("actions.batch input.actions must be an array");
  json out = json::array();
  for (const json& element : *list) {
    // A present actionId wins even when it is not a string.
    const json* id = find_member(element, "actionId");
    if (!id) id = find_member(element, "action_id");
    const json* input_member = find_member(element, "input");
    // The arguments are rebuilt with actionId as the sole spelling, so the inner call cannot fall
    // back to action_id. With actionId 7 and action_id "pages.create" the 7 is passed on and the
    // other is dropped. An element with neither gets a null id.
    json args = {{"actionId", id ? *id : json(nullptr)}, {"input", input_member ? *input_member : json::object()}};
    TAVRIN_ASSIGN_OR_RETURN(json actions, preview_action_mutation(db, args));
    // Records are appended one by one, not as nested arrays: actions that give one and three
    // records add four entries to the list.
    for (json& a : actions) out.push_back(std::move(a));
  }
  return out;
}

// Shows a run as its own status change followed by the records of the actions stored with it. The
// steps depend on each other in order: id, stored text, parsed text, batch; a failure in one
// returns its error and no partial preview.
Result<json> preview_run_automation_pending_run(db::Database& db, const json& arguments) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(arguments, "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_rendered_actions_json(db, id));
  // The stored text is parsed under a depth limit, which also bounds how deeply batches can nest
  // in the recursion above.
  TAVRIN_ASSIGN_OR_RETURN(json rendered, jsonr::parse_json_text(text, kPreviewJsonDepth));
  // The parsed value is wrapped as a batch input, so the array check is left to
  // preview_action_batch: stored text that is valid JSON but not an array fails there.
  TAVRIN_ASSIGN_OR_RETURN(json batch, preview_action_batch(db, json{{"actions", std::move(rendered)}}));
  // Both statuses are constants, "pending" included; the stored status is not read. The record
  // comes first, so a run with two single-record actions gives three records with the run on top.
  json out = json::array(
      {update_change_record("automation_run", id, nullptr, {{"id", id}, {"status", "pending"}},
                            {{"id", id}, {"status", "will_run"}})});
  for (json& a : batch) out.push_back(std::move(a));
  return out;
}

}  // namespace tavrin::agent
