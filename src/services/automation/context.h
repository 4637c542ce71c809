// The event context that placeholders in rule actions read, and rendering
// "{{path}}" placeholders against it. The context holds the event's own
// fields, its payload, the time and every workspace row the event names
// (block with its page and parent, page, tags, fields, sources, chains,
// thoughts, ...), read fresh on each build. Reads only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "services/automation/conditions.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::automation {

// Builds the context of `event`; a database error ends the build with its text.
Result<json> automation_entity_context(db::Database& db, const AutomationEvent& event);

// The block object of `id` (id, pageId, parentId, leftPos, content,
// collapsed, heading, meta, createdAt, updatedAt), none without a row.
Result<std::optional<json>> read_context_block(db::Database& db, const std::string& id);

// A copy of `value` whose strings have every placeholder replaced by the
// text of the context value at its path ("now": the current time; a path
// that finds nothing: ""). Never fails; other values are copied as they are.
json render_template_value(const json& value, const json& context);

// Appends the path of every placeholder in the value's strings (arrays in
// order, object member values in key order), duplicates kept.
void collect_template_paths(const json& value, std::vector<std::string>& out);

}  // namespace tavrin::automation
