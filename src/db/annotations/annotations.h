// Annotations on blocks (table `annotations`): comments, optionally
// replies to another annotation, and suggestions that propose an edit of
// the block's text (replace, insert or delete) and can be accepted.
//
// States: a comment starts "open", a suggestion "pending"; accepting moves
// a pending suggestion to "accepted"; any other status text can be set
// without a check of the current one. `outdated` only ever goes from 0 to
// 1: whenever a block's content changes through the note store's content
// update, every annotation of the block with a range becomes outdated.
//
// Every operation runs on a connection its caller has locked. Unknown ids
// in the single reads and updates fail with "Query returned no rows";
// constraint failures (kind, edit type, range order, unknown block or
// parent) come back with SQLite's own text. Writes of several rows
// (accepting, the bulk changes) run in one transaction: a failure keeps
// nothing they wrote. Lists of ids are bound as one JSON array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::annotations {

// Registers the annotation commands.
void register_commands(commands::CommandRegistry& r);

struct Annotation {
  std::string id;
  std::string kind;    // "comment" or "suggestion"
  std::string status;  // "open", "pending", "accepted", "rejected" or any text
  std::string block_id;
  std::optional<std::string> parent_id;  // the annotation this one replies to
  std::string content;
  std::optional<std::string> edit_type;  // "replace", "insert" or "delete"
  std::optional<std::string> original;
  std::optional<std::string> suggested;
  std::optional<int32_t> range_start;  // as the client gives them; not used to place edits
  std::optional<int32_t> range_end;
  std::string author = "me";
  std::optional<std::string> batch_id;
  bool outdated = false;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Annotation&) const = default;
};

// One row of the workspace-wide list: the annotation with its block's
// state. An orphan's block row does not exist: its preview, page and page
// name are none and its supertag list is empty.
struct AnnotationListItem : Annotation {
  bool is_orphan = false;
  std::optional<std::string> block_content_preview;  // the first 200 characters
  std::optional<std::string> page_id;
  std::optional<std::string> page_name;
  std::vector<std::string> block_supertag_ids;
};

struct AnnotationListPage {
  std::vector<AnnotationListItem> items;
  uint32_t total = 0;         // matches of the filter, ignoring paging
  uint32_t orphan_count = 0;  // orphans among the chosen kinds and statuses
};

struct AnnotationCounts {
  std::string block_id;
  int32_t comment_count = 0;     // open comments
  int32_t suggestion_count = 0;  // pending suggestions
  int32_t unresolved_count = 0;  // both
};

// The list filter; an empty list sets no condition.
struct AnnotationFilter {
  std::vector<std::string> statuses;
  std::vector<std::string> kinds;
  bool include_outdated = false;
  bool include_orphans = false;
  bool only_orphans = false;  // wins over include_orphans
  std::vector<std::string> block_ids;
  std::vector<std::string> page_ids;
  uint32_t limit = 500;
  uint32_t offset = 0;
};

struct NewAnnotation {
  std::string kind;
  std::string block_id;
  std::optional<std::string> parent_id;
  std::string content;
  std::optional<std::string> edit_type;
  std::optional<std::string> original;
  std::optional<std::string> suggested;
  std::optional<int32_t> range_start;
  std::optional<int32_t> range_end;
  std::string author = "me";
  std::optional<std::string> batch_id;
};

struct AcceptedSuggestion {
  Annotation annotation;
  blocks::Block block;
};

// The sixteen columns in table order (the Annotation record reads a row in
// this order).
inline constexpr db::SqlText kAnnotationColumns =
    "id, kind, status, block_id, parent_id, content, edit_type, original, suggested, range_start, range_end, "
    "author, batch_id, outdated, created_at, updated_at";

// Status "pending" for a suggestion, "open" for anything else; outdated 0
// and both times equal.
Result<Annotation> create_annotation(db::Database& db, const NewAnnotation& annotation);
Result<Annotation> get_annotation_by_id(db::Database& db, std::string_view id);
// All of the block's annotations (replies and outdated ones included),
// oldest first.
Result<std::vector<Annotation>> get_annotations_for_block(db::Database& db, std::string_view block_id);
// Block id -> what get_annotations_for_block gives, for each listed block
// that has annotations; one statement whatever the number of blocks.
Result<std::unordered_map<std::string, std::vector<Annotation>>> get_annotations_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids);
Result<Annotation> update_annotation_content(db::Database& db, std::string_view id, std::string_view content);
// Any status text; the current status is not checked.
Result<Annotation> update_annotation_status(db::Database& db, std::string_view id, std::string_view status);
// Deletes the annotation and its replies; an unknown id is no error.
Status delete_annotation(db::Database& db, std::string_view id);

// The block text a suggestion gives, from the block's current `content`:
// "delete" removes every occurrence of the original text, "insert" appends
// the suggested text, "replace" replaces every occurrence of the original
// text by the suggested text (left to right, without overlap), and any
// other or no edit type takes the suggested text when there is one.
// Absent texts count as empty. A "replace" without original text is
// refused with "Suggestion has no text to replace".
Result<std::string> apply_suggestion(std::string_view content, const Annotation& suggestion);

// Accepts a pending suggestion, in one transaction: writes the new text
// through the note store's content update (which marks the block's ranged
// annotations outdated and re-indexes its links), indexes the links again
// creating the pages they name, sets the status "accepted", and marks the
// block's other annotations that have a range start outdated with a new
// update time. Refusals, before anything is written: "annotation is not a
// suggestion", "suggestion is not pending", apply_suggestion's; a missing
// annotation or block fails with "Query returned no rows".
Result<AcceptedSuggestion> accept_annotation(db::Database& db, std::string_view id);

// The ids, in list order, whose row was deleted (an id given twice is
// listed once).
Result<std::vector<std::string>> bulk_delete_annotations(db::Database& db, const std::vector<std::string>& ids);
// Without a status nothing changes and the list is empty; otherwise the
// ids, in list order, whose row changed (an id given twice is listed twice).
Result<std::vector<std::string>> bulk_update_annotations(db::Database& db, const std::vector<std::string>& ids,
                                                         const std::optional<std::string>& status);
// Deletes the annotations whose block does not exist; their number.
Result<uint32_t> delete_orphan_annotations(db::Database& db);

// One entry per listed block that has annotations, in the database's order.
Result<std::vector<AnnotationCounts>> get_annotation_counts(db::Database& db,
                                                            const std::vector<std::string>& block_ids);
// One page of the annotations that match, newest first, with the total
// and the orphan count.
Result<AnnotationListPage> list_all_annotations(db::Database& db, const AnnotationFilter& filter);

}  // namespace tavrin::annotations
