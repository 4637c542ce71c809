// Shared by the installer's step files: the probes, quoting helpers, the
// sync trigger-text builders and the declaration of every step function.
//
// Every step takes the open connection in autocommit mode and returns the
// first error it does not swallow; install_schema runs them in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/table_classes.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::schema {

// ---- Quoting and probes (probes.cc) ----

// "name" with inner double quotes doubled.
std::string quote_ident(std::string_view name);
// 'text' with inner single quotes doubled.
std::string quote_literal(std::string_view text);

// Number of tables named `table` (0 or 1); an error when the probe fails.
Result<int64_t> table_exists(Database& db, std::string_view table);
// True when `table` has a column named exactly `column`.
Result<bool> column_exists(Database& db, std::string_view table, std::string_view column);
// Column names of `table` in file order (empty for a missing table).
Result<std::vector<std::string>> table_columns(Database& db, std::string_view table);
// Adds `column` with `definition` unless a column of that exact name exists.
Status add_column_if_missing(Database& db, std::string_view table, std::string_view column,
                             std::string_view definition);
// The stored CREATE text of a table, index or trigger; none when the query
// fails, the row is missing or its sql is null.
std::optional<std::string> stored_sql(Database& db, std::string_view kind, std::string_view name);
// True when a table probe found the table (a failed probe counts as missing).
bool table_present(Database& db, std::string_view table);

// Copies the rows of `from` into `to` through the columns both tables share,
// named on both sides, so a rebuild never depends on column positions.
// With `or_ignore`, rows that clash with a key already copied are dropped.
Status copy_shared_columns(Database& db, std::string_view from, std::string_view to, bool or_ignore = false);

// ---- Sync trigger texts (triggers.cc) ----

// One column's value inside a captured payload: a REAL as JSON with 17
// significant digits (an infinite one as null), any other value as it is.
std::string captured_column_value(std::string_view alias, std::string_view column);
// new."id", or json_array(new."a",new."b") for any other number of keys.
std::string sync_entity_id_expression(std::string_view alias, const std::vector<std::string>& key_columns);
// json_object('id', <value of new."id">,'title', <value of new."title">),
// each value by captured_column_value, except the value of a column in
// `text_columns` (of TEXT affinity, so never a REAL), taken as it is, and
// the value of an app_settings row, which is logged with its API keys
// emptied.
std::string sync_payload_expression(std::string_view alias, std::string_view table,
                                    const std::vector<std::string>& columns,
                                    const std::vector<std::string>& text_columns = {});
// The identity a change of the row names, the same value whether taken from
// the row here or from the change's payload: the entity id, or for a natural-key table
// json_array(new."a",new."b") of its natural key (when every natural-key
// column is of TEXT affinity; else read from the payload those columns
// make).
std::string sync_identity_expression(std::string_view alias, std::string_view table,
                                     const std::vector<std::string>& key_columns,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::string>& text_columns);

// ---- The table catalogue's rows, one function per file of DDL ----

std::span<const TableClass> core_table_classes();         // core_tables.cc
std::span<const TableClass> fts_removal_table_classes();  // fts_bulk_removal.cc
std::span<const TableClass> query_index_table_classes();  // query_indexes.cc
std::span<const TableClass> statistics_table_classes();   // statistics.cc
std::span<const TableClass> automation_table_classes();   // automation_tables.cc
std::span<const TableClass> board_table_classes();        // board_tables.cc
std::span<const TableClass> chain_table_classes();        // chain_tables.cc
std::span<const TableClass> layout_table_classes();       // layout_tables.cc
std::span<const TableClass> reading_table_classes();      // reading_tables.cc
std::span<const TableClass> semantic_table_classes();     // semantic_tables.cc
std::span<const TableClass> sync_table_classes();         // sync_tables.cc
std::span<const TableClass> tag_table_classes();          // tag_tables.cc
std::span<const TableClass> workbench_table_classes();    // workbench_tables.cc
// All of the above in name order, for install_table_catalogue (table_catalogue.cc).
std::span<const TableClass> table_catalogue_rows();

// ---- Steps, in installer order ----

// core_tables.cc
Status install_base_tables(Database& db);           // steps 1, 2
Status add_supertag_parent_column(Database& db);    // step 3
Status add_page_columns(Database& db);              // steps 4-6
Status migrate_blocks_fts_tokenizer(Database& db);  // step 29
Status repair_blocks_au_trigger(Database& db);      // step 30
Status install_supertag_pinned(Database& db);       // step 39

// tag_tables.cc
Status install_saved_views(Database& db);      // step 7
Status install_block_supertags(Database& db);  // step 8
Status install_relation_values(Database& db);  // step 9
Status install_workflow_events(Database& db);  // step 10
Status install_traits(Database& db);           // step 11

// reading_tables.cc
Status install_annotations(Database& db);             // step 12
Status install_reading_library(Database& db);         // step 27
Status install_ai_conversation_tables(Database& db);  // step 31
Status install_agent_mutations(Database& db);         // step 32
Status install_import_sessions(Database& db);         // step 41
// Indexes on the child columns of foreign keys to blocks and pages, once
// every upgrade has added its columns.
Status install_foreign_key_indexes(Database& db);

// chain_tables.cc, template_mapping.cc
Status install_chain_tables(Database& db);            // step 13
Status install_chain_templates(Database& db);         // step 14
Status add_chain_node_rule_columns(Database& db);     // step 15
Status install_chain_pages(Database& db);             // step 16
Status install_builtin_chain_template(Database& db);  // step 17
Status install_chain_template_columns(Database& db);  // step 18, ends with the mapping below
Status map_legacy_template_chains(Database& db);
Status rebuild_chain_edges_unique_key(Database& db);  // step 24

// board_tables.cc
Status install_dashboards(Database& db);       // step 19
Status install_mindmap_tables(Database& db);   // step 23
Status install_pomodoro_tables(Database& db);  // step 25
Status install_whiteboards(Database& db);      // step 26
Status install_assets(Database& db);           // step 28

// layout_tables.cc
Status install_markdown_projections(Database& db);           // step 20
Status install_page_editor_view_configs(Database& db);       // step 21
Status install_prose_layout_and_time_entries(Database& db);  // step 22

// workbench_tables.cc
Status install_workbench_tables(Database& db);  // step 33

// semantic_tables.cc
Status install_semantic_relation_tables(Database& db);  // step 34

// automation_tables.cc
Status install_automation_tables(Database& db);  // step 35
Status migrate_automation_schema(Database& db);  // step 36
// "page.x" -> "pages.x" for the singular resource prefixes; other text unchanged.
std::string pluralize_event_type_prefix(std::string_view event_type);
// Each comma-separated piece trimmed and pluralised; empty pieces kept.
std::string pluralize_event_type_list(std::string_view list);
// Rewrites "value" and "eventType" of every event_type_is object in the tree.
void pluralize_condition_event_types(json& value);

// sync_tables.cc
Status install_sync_schema(Database& db);  // step 37
// The capture triggers alone, for every captured table as it is now; run
// again after the steps that rebuild or widen tables later in the list.
Status install_capture_triggers(Database& db);

// sync_change_bases.cc
// The base columns of the change log and the seen column of the versions;
// right after step 37, before any captured write.
Status install_sync_change_bases(Database& db);

// sync_log_order_index.cc
// The change log's index in export order, (created_at, rowid).
Status install_sync_log_order_index(Database& db);

// sync_device_order_index.cc
// The devices in the order the capture triggers pick the oldest, created_at.
Status install_sync_device_order_index(Database& db);

// link_walk_index.cc
// The incoming links of a block, (target_block_id, source_block_id).
Status install_link_walk_index(Database& db);

// fts_bulk_removal.cc
// The list of rows whose index entries a bulk deletion removed itself, and
// the delete trigger that skips them; after step 38, which writes the
// trigger's older form when it rebuilds blocks.
Status install_fts_bulk_removal(Database& db);

// query_indexes.cc
// The query planner's local indexes of tag members and field values in
// answer order, with the triggers that keep them; built from the synced rows
// when missing or older.
Status install_query_indexes(Database& db);

// upgrades.cc
Status repair_legacy_supertag_tables(Database& db);  // step 38
Status run_named_migrations(Database& db);           // step 40
// In step 37, once, when sync_versions is new: the versions an older
// file's log and tombstones say it holds.
Status fill_sync_versions(Database& db);

}  // namespace tavrin::db::schema
