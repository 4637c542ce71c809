// The ordered list of installer steps. Each step is safe to repeat: it uses
// IF NOT EXISTS, probes the file first, or swallows the one error a repeat
// produces; so the same list runs on every open, in autocommit mode, and a
// failure leaves the earlier steps applied for the next open to build on.
#include "db/schema/installer.h"

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

using StepFn = Status (*)(Database&);

Status stamp_version(Database& db) { return db.exec("PRAGMA user_version = 3"); }

// In installer order; a step's position is part of the format, since later
// steps rely on what earlier ones created.
constexpr StepFn kSteps[] = {
    install_base_tables,         // 1-2: core tables, full-text index and its triggers
    add_supertag_parent_column,  // 3
    add_page_columns,            // 4-6
    install_saved_views,         // 7
    install_block_supertags,     // 8
    install_relation_values,     // 9
    install_workflow_events,     // 10
    install_traits,              // 11
    migrate_blocks_fts_tokenizer,  // 29
    repair_blocks_au_trigger,      // 30
    install_sync_schema,           // 37
    install_supertag_pinned,       // 39
    stamp_version,                 // 42
};

}  // namespace

Status install_schema(Database& db) {
  for (StepFn step : kSteps) TAVRIN_RETURN_IF_ERROR(step(db));
  return Status();
}

}  // namespace tavrin::db::schema
