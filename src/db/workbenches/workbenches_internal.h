// Helpers shared by the workbench operation files; not for other areas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/status.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"

namespace tavrin::workbenches::internal {

// The actor as the tables store it: "user", "ai" and "system" as they are,
// any other text as "system".
std::string_view stored_actor(std::string_view actor);

using db::read_all;
using db::read_one;
using db::RowVisitor;
using db::visit_rows;

// The lists of the details bundle as statements, bound and not yet stepped:
// the list_ functions read them whole (read_all), the bundle's text writes
// them row by row (visit_rows).
db::Stmt workbench_memory_entries_statement(db::Database& db, std::string_view workbench_id);
db::Stmt workbench_notes_statement(db::Database& db, std::string_view workbench_id);
db::Stmt workbench_thought_profiles_statement(db::Database& db, std::string_view workbench_id);
db::Stmt workbench_thought_markers_statement(db::Database& db, std::string_view workbench_id);
db::Stmt workbench_thought_relations_statement(db::Database& db, std::string_view workbench_id);

// The text, or JSON null for none (payload members that may be absent).
json text_or_null(const std::optional<std::string>& v);

// Sets the workbench's updated_at.
Status touch_workbench(db::Database& db, std::string_view workbench_id, std::string_view now);

// The title of the item's target preview, for the events of thought
// profiles; none for a note's profile (no item) or an item that is gone.
Result<std::optional<std::string>> item_target_title(db::Database& db, const std::optional<std::string>& item_id);

// The thought profile every new item has: inserted unless one with its id
// exists already.
Status create_item_thought_profile(db::Database& db, std::string_view item_id, std::string_view workbench_id,
                                   std::string_view now);

}  // namespace tavrin::workbenches::internal
