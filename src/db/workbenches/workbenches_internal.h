// Helpers shared by the workbench operation files; not for other areas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/status.h"
#include "db/database.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"

namespace tavrin::workbenches::internal {

// The actor as the tables store it: "user", "ai" and "system" as they are,
// any other text as "system".
std::string_view stored_actor(std::string_view actor);

// Every row of a statement that selects T's column list.
template <class T>
Result<std::vector<T>> read_all(db::Stmt& stmt) {
  std::vector<T> out;
  const auto& shape = record_shape(static_cast<const T*>(nullptr));
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(T row, shape.read_row(stmt));
    out.push_back(std::move(row));
    return Status();
  }));
  return out;
}

// One row of T's column list; "Query returned no rows" when there is none.
template <class T>
Result<T> read_one(db::Stmt& stmt) {
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return record_shape(static_cast<const T*>(nullptr)).read_row(stmt);
}

// Compact JSON text with sorted keys, as payloads and details are stored;
// text that is not valid UTF-8 gets U+FFFD rather than failing.
std::string compact_text(const json& value);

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
