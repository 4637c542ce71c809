// The preview builders of the mutating tools and actions, grouped by the
// file that holds them. Every builder follows the contract of
// preview_records.h: it reads only and returns the actions array or an
// error text.
#pragma once

#include <span>
#include <string_view>

#include "agent/journal/preview_records.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// preview_arguments.cc: the tools whose preview follows from the arguments.
std::span<const PreviewRow> argument_preview_rows();
// The "after" value of create_page: the picked page keys, the date as the
// title of a page given a date and no title.
json preview_create_page_values(const json& arguments);
// The builder of a supertag assignment, for tools and actions alike: the
// apply or remove record (the row's key) of the block and supertag named.
Result<json> build_supertag_assignment(db::Database& db, const json& arguments, const PreviewRow& row);

// preview_actions.cc: execute_action by action id, its batches and the
// pending automation runs.
Result<json> preview_action_mutation(db::Database& db, const json& arguments);
Result<json> preview_action_batch(db::Database& db, const json& input);
Result<json> preview_run_automation_pending_run(db::Database& db, const json& arguments);

// preview_entities.cc: previews that read the entity's current state.
Result<json> preview_create_block_from_source_highlight(db::Database& db, const json& arguments);
Result<json> preview_update_source_progress(db::Database& db, const json& arguments);
Result<json> preview_update_supertag_fields(db::Database& db, const json& arguments);
Result<json> preview_set_field_value_action(db::Database& db, const json& arguments);
Result<json> preview_update_page(db::Database& db, const json& arguments);
Result<json> preview_delete_page(db::Database& db, const json& arguments);
Result<json> preview_update_saved_view(db::Database& db, const json& arguments);
Result<json> preview_update_workbench(db::Database& db, const json& arguments);
Result<json> preview_set_workbench_focus(db::Database& db, const json& arguments);
Result<json> preview_set_block_field_values(db::Database& db, const json& arguments);
Result<json> preview_delete_asset(db::Database& db, const json& arguments);
Result<json> preview_rebuild_asset_refs(db::Database& db, const json& arguments);
Result<json> preview_delete_dashboard(db::Database& db, const json& arguments);
Result<json> preview_update_whiteboard_scene(db::Database& db, const json& arguments);
Result<json> preview_delete_whiteboard(db::Database& db, const json& arguments);
Result<json> preview_accept_suggestion(db::Database& db, const json& arguments);
Result<json> preview_delete_annotation(db::Database& db, const json& arguments);
Result<json> preview_update_annotation_status(db::Database& db, const json& arguments);
Result<json> preview_remove_chain_node(db::Database& db, const json& arguments);
Result<json> preview_set_chain_node_status(db::Database& db, const json& arguments);
// The dashboard view record: config parsed (its text when it is not JSON).
Result<json> load_dashboard_view_record(db::Database& db, std::string_view id);

// preview_snapshots.cc: update and delete previews from entity snapshots.
Result<json> preview_remove_workbench_item(db::Database& db, const json& arguments);
Result<json> preview_update_workbench_item(db::Database& db, const json& arguments);
Result<json> preview_update_workbench_note(db::Database& db, const json& arguments);
Result<json> preview_delete_automation_rule(db::Database& db, const json& arguments);
Result<json> preview_update_automation_rule(db::Database& db, const json& arguments);
Result<json> preview_set_automation_rule_enabled(db::Database& db, const json& arguments);
Result<json> preview_delete_semantic_relation(db::Database& db, const json& arguments);
Result<json> preview_update_semantic_relation(db::Database& db, const json& arguments);
Result<json> preview_delete_semantic_relation_type(db::Database& db, const json& arguments);
Result<json> preview_update_semantic_relation_type(db::Database& db, const json& arguments);
Result<json> preview_delete_dashboard_view(db::Database& db, const json& arguments);
Result<json> preview_update_dashboard_view(db::Database& db, const json& arguments);
Result<json> preview_delete_block(db::Database& db, const json& arguments);
Result<json> preview_promote_block_reference(db::Database& db, const json& arguments);
Result<json> preview_set_template_field_value(db::Database& db, const json& arguments);
// The hook run going from its stored status to `target_status`.
Result<json> preview_chain_node_action_run(db::Database& db, std::string_view run_id, std::string_view target_status);

}  // namespace tavrin::agent
