// The ordered list of installer steps. Each step is safe to repeat: it uses
// IF NOT EXISTS, probes the file first, or swallows the one error a repeat
// produces; so the same list runs on every open and a failed open is simply
// run again by the next one.
//
// The steps run in three groups: steps 1 to 37 in one transaction, the
// legacy supertag repair on its own (its rebuilds switch foreign keys off,
// which only works outside a transaction), then the rest in a second
// transaction. A new file thus costs three commits instead of hundreds, and
// a failing group leaves the file as the group found it.
#include "db/schema/installer.h"

#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

using StepFn = Status (*)(Database&);

Status stamp_version(Database& db) {
  return db.exec("PRAGMA user_version = 3");
}

// In installer order; a step's position is part of the format, since later
// steps rely on what earlier ones created.
constexpr StepFn kFirstGroup[] = {
    install_base_tables,                    // 1-2: core tables, full-text index and its triggers
    add_supertag_parent_column,             // 3, then the supertag name indexes
    add_page_columns,                       // 4-6
    install_saved_views,                    // 7
    install_block_supertags,                // 8
    install_relation_values,                // 9
    install_workflow_events,                // 10
    install_traits,                         // 11
    install_annotations,                    // 12
    install_chain_tables,                   // 13
    install_chain_templates,                // 14
    add_chain_node_rule_columns,            // 15
    install_chain_pages,                    // 16
    install_builtin_chain_template,         // 17
    install_chain_template_columns,         // 18
    install_dashboards,                     // 19
    install_markdown_projections,           // 20
    install_page_editor_view_configs,       // 21
    install_prose_layout_and_time_entries,  // 22
    install_mindmap_tables,                 // 23
    rebuild_chain_edges_unique_key,         // 24
    install_pomodoro_tables,                // 25
    install_whiteboards,                    // 26
    install_reading_library,                // 27
    install_assets,                         // 28
    migrate_blocks_fts_tokenizer,           // 29
    repair_blocks_au_trigger,               // 30
    install_ai_conversation_tables,         // 31
    install_agent_mutations,                // 32
    install_workbench_tables,               // 33
    install_semantic_relation_tables,       // 34
    install_automation_tables,              // 35
    migrate_automation_schema,              // 36
    install_sync_schema,                    // 37
    install_sync_change_bases,              // 37, the bases its triggers write
};

constexpr StepFn kLastGroup[] = {
    install_supertag_pinned,  // 39
    run_named_migrations,     // 40
    install_import_sessions,  // 41
    install_foreign_key_indexes,
    install_sync_log_order_index,
    install_sync_device_order_index,
    install_link_walk_index,
    install_fts_bulk_removal,
    install_query_indexes,
    // Tables rebuilt by step 38 or widened by step 39 lost or lack their
    // capture triggers; they get them back in this same open. On a
    // current file every trigger already matches and nothing is written.
    install_capture_triggers,
    stamp_version,  // 42
};

template <size_t N>
Status run_group(Database& db, const StepFn (&steps)[N], std::string_view name) {
  auto txn = Transaction::begin(db, TxnMode::kImmediate, name);
  if (!txn.ok()) return txn.status();
  for (StepFn step : steps) TAVRIN_RETURN_IF_ERROR(step(db));
  return txn->commit();
}

}  // namespace

void install_table_classes() {
  db::install_table_catalogue(table_catalogue_rows());
}

Status install_schema(Database& db) {
  install_table_classes();
  TAVRIN_RETURN_IF_ERROR(run_group(db, kFirstGroup, "install_schema"));
  TAVRIN_RETURN_IF_ERROR(repair_legacy_supertag_tables(db));  // 38
  return run_group(db, kLastGroup, "install_schema_late");
}

}  // namespace tavrin::db::schema
