// Shared by the installer's step files: the probes, quoting helpers, the
// sync trigger-text builders and the declaration of every step function.
//
// Every step takes the open connection in autocommit mode and returns the
// first error it does not swallow; install_schema runs them in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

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
Status copy_shared_columns(Database& db, std::string_view from, std::string_view to);

// ---- Sync trigger texts (triggers.cc) ----

// new."id", or json_array(new."a",new."b") for any other number of keys.
std::string sync_entity_id_expression(std::string_view alias, const std::vector<std::string>& key_columns);
// json_object('id', new."id",'title', new."title")
std::string sync_payload_expression(std::string_view alias, const std::vector<std::string>& columns);

// ---- Steps, in installer order ----

// core_tables.cc
Status install_base_tables(Database& db);               // steps 1, 2
Status add_supertag_parent_column(Database& db);        // step 3
Status add_page_columns(Database& db);                  // steps 4-6
Status migrate_blocks_fts_tokenizer(Database& db);      // step 29
Status repair_blocks_au_trigger(Database& db);          // step 30
Status install_supertag_pinned(Database& db);           // step 39

// tag_tables.cc
Status install_saved_views(Database& db);               // step 7
Status install_block_supertags(Database& db);           // step 8
Status install_relation_values(Database& db);           // step 9
Status install_workflow_events(Database& db);           // step 10
Status install_traits(Database& db);                    // step 11

// Sync store (sync_tables.cc)
Status install_sync_schema(Database& db);               // step 37

}  // namespace tavrin::db::schema
