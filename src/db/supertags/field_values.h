// Field values of tagged blocks: the stored values with their plain and
// batch writers, relation values kept on both sides, workflow states with
// their log, and the computed values (rollups, query relations) read beside
// the stored ones, per block, for many blocks, or as the aggregation bundle
// of a table view.
//
// Field definitions and their configuration rules are in
// db/supertags/fields.h; JSON forms in db/supertags/field_values_json.h.
//
// Every operation runs on the connection its caller holds and locks nothing
// itself. Errors:
//  - functions marked "database error" return refusals of their own as
//    "Invalid parameter name: " + message, an unknown id as db::no_rows()
//    ("Query returned no rows"), and SQLite's text for everything else;
//  - functions marked "plain" return their messages as they are quoted
//    here (no prefix), and a database failure as its display text.
//
// Writers that touch several rows run in one db::Transaction, IMMEDIATE at
// the top level and a savepoint inside a caller's transaction, so they
// compose under an automation run or a journalled call; any failure leaves
// nothing of the request behind.
//
// Computed values are never stored. Reads of many blocks resolve each
// supertag's effective fields once per call and evaluate each computed
// field for all blocks together with a fixed number of statements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/sql_text.h"
#include "db/supertags/supertags.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::supertags {

// Registers the field value, relation, workflow and computed value commands.
void register_field_value_commands(commands::CommandRegistry& r);

// ---- Records ----

// One stored value of a field on a block, or a computed value in the same
// form. The value of a relation field is the compact JSON array of its
// target ids, of a workflow field the current state's id.
struct FieldValue {
  std::string id;
  std::string block_id;
  std::string field_def_id;
  std::string value;

  bool operator==(const FieldValue&) const = default;
};

// One logged move of a workflow field.
struct WorkflowTransitionEvent {
  std::string id;
  std::string block_id;
  std::string field_def_id;
  std::optional<std::string> from_state_id;  // none when the block had no stored state
  std::string to_state_id;
  std::string actor;
  std::string note;
  std::string created_at;

  bool operator==(const WorkflowTransitionEvent&) const = default;
};

struct AggregationBundlePage {
  std::string page_id;
  std::string page_title;

  bool operator==(const AggregationBundlePage&) const = default;
};

// The blocks of a set of supertags with their pages and all their values.
struct AggregationBundle {
  std::vector<blocks::Block> blocks;         // ascending block id, supertag ids and stored values loaded
  std::vector<AggregationBundlePage> pages;  // one per page of those blocks, ascending page id
  // Block id -> its stored values (ids "<block>:<field>") followed by its
  // computed ones; blocks without either are absent.
  std::map<std::string, std::vector<FieldValue>> field_values;
  bool truncated = false;  // the block limit stopped the collection

  bool operator==(const AggregationBundle&) const = default;
};

// One update of set_field_values_batch.
struct FieldUpdate {
  std::string field_def_id;
  std::string value;
};

// The most updates one set_field_values_batch takes: a board's drag or a
// form moves a few, and a batch holds the connection lock for all of them
// (a workflow update costs about half a millisecond on a busy machine).
inline constexpr size_t kMaxFieldUpdates = 1000;
inline constexpr std::string_view kTooManyFieldUpdates = "Too many field updates: at most 1000 per batch";

inline constexpr db::SqlText kFieldValueColumns = "id, block_id, field_def_id, value";
inline constexpr db::SqlText kWorkflowEventColumns =
    "id, block_id, field_def_id, from_state_id, to_state_id, actor, note, created_at";

inline constexpr size_t kAggregationBlockLimit = 10000;
// The note of every move made by set_field_values_batch (the board's drag).
inline constexpr std::string_view kBatchWorkflowNote =  // "四象限拖拽"
    "\xE5\x9B\x9B\xE8\xB1\xA1\xE9\x99\x90\xE6\x8B\x96\xE6\x8B\xBD";
// The title of a page that cannot be read and whose id has no prefix
// ("未知页面").
inline constexpr std::string_view kUnknownPageTitle = "\xE6\x9C\xAA\xE7\x9F\xA5\xE9\xA1\xB5\xE9\x9D\xA2";

// ---- Stored values ----

// Writes the value of (block, field), keeping the row's id when one exists
// (a new row gets a UUID), and returns the stored row. Opens no
// transaction. An unknown block or field fails with "FOREIGN KEY constraint
// failed". Database error.
Result<FieldValue> upsert_field_value(db::Database& db, std::string_view block_id, std::string_view field_id,
                                      std::string_view value);

// The stored value text of (block, field); none when there is no row.
// Database error.
Result<std::optional<std::string>> get_stored_field_value(db::Database& db, std::string_view block_id,
                                                          std::string_view field_id);

// The plain-field setter: refuses the fields that have writers of their
// own, "Template fields must be changed through set_template_field_value",
// "Relation fields must be changed through set_relation_value", "Workflow
// fields must be changed through transition_workflow", "<type> fields are
// computed and read-only" (rollup, query_relation), then upserts. The text
// is not checked against the type, nor the block against the field's
// supertag. An unknown field is db::no_rows(). Database error.
Result<FieldValue> set_field_value(db::Database& db, std::string_view block_id, std::string_view field_id,
                                   std::string_view value);

// The block's stored values, a relation field's value rebuilt from its
// target rows (position order) as a compact JSON array. An unknown block
// gives an empty list. Database error.
Result<std::vector<FieldValue>> get_field_values(db::Database& db, std::string_view block_id);

// All updates or none, in order: a workflow field's value must be one of
// its states ("Unknown workflow state: <value>"; the configuration must
// pass validate_workflow_config) and each such update logs an event with
// the previous value (none when there was none), the actor ("user" when
// blank) and the note kBatchWorkflowNote, without checking transitions or
// whether the field applies to the block; every other field goes through
// set_field_value. An empty list fails with "At least one field update is
// required". Every update is checked before the first write. Plain.
Status set_field_values_batch(db::Database& db, std::string_view block_id, const std::vector<FieldUpdate>& updates,
                              std::string_view actor);

// Whether the block carries the supertag, or with `include_descendants`
// one below it in the hierarchy (a cyclic parent chain ends the walk). An
// unknown block carries none. A tag or ancestor id that names no supertag
// fails with "Query returned no rows". Plain.
Result<bool> block_has_supertag(db::Database& db, std::string_view block_id, std::string_view supertag_id,
                                bool include_descendants);

// The distinct blocks whose relation fields point at the target. Database
// error.
Result<std::vector<std::string>> list_blocks_referencing_target(db::Database& db, std::string_view target_block_id);

// ---- Relations ----

// A stored relation text as its target list: "" gives none; text starting
// with "[" must be exactly a JSON array of strings (else none); any other
// text is one id, taken whole.
std::vector<std::string> parse_relation_targets(std::string_view text);

// Replaces the relation's targets by `target_ids` (repeats dropped, first
// kept), stored as the field's value text and as ordered target rows, and
// keeps the inverse field (`inverseFieldId`) of every removed and added
// target in step. Checked in this order, the first failure deciding:
// "Source block does not exist: <id>"; the field (db::no_rows() text);
// "Field is not a relation: <id>"; "Block <id> does not have relation field
// <id>" (none of the source's supertags has it among its effective fields);
// "Relation config missing targetSupertagId"; "This relation accepts only
// one target" (cardinality "one"); then per target "This relation does not
// allow linking a block to itself" (unless allowSelf is true), "Relation
// target block does not exist: <id>", "Relation target block <id> does not
// have required supertag <id>" (descendants accepted unless
// includeDescendants is false); from the inverse side "Inverse relation
// field does not exist: <id>", "Inverse field is not a relation: <id>",
// "Inverse relation <id> accepts only one target". Ids of deleted blocks
// found in stored lists are skipped by the inverse upkeep. Returns the
// source's stored value. Plain.
Result<FieldValue> set_relation_value(db::Database& db, std::string_view source_block_id, std::string_view field_id,
                                      const std::vector<std::string>& target_ids);

// ---- Workflows ----

// Moves the block's workflow field to `to_state_id` and logs the move.
// Refusals in order: the field (db::no_rows() text); "Field is not a
// workflow"; "Workflow field does not apply to this block" (the block
// carries neither the field's supertag nor one below it); the
// configuration ("Invalid parameter name: " + validate_workflow_config's
// message); "Unknown workflow state: <id>"; "Workflow transition is not
// allowed: <from> -> <to>". The current state is the stored value, else the
// initial state (initialStateId, else the first state); a move to the
// current state is always allowed. A blank actor is recorded as "user".
// Plain.
Result<WorkflowTransitionEvent> transition_workflow(db::Database& db, std::string_view block_id,
                                                    std::string_view field_id, std::string_view to_state_id,
                                                    std::string_view actor, std::string_view note);

// The moves of (block, field), newest first (creation time, then id, both
// descending); an unknown pair gives an empty list. Database error.
Result<std::vector<WorkflowTransitionEvent>> get_workflow_history(db::Database& db, std::string_view block_id,
                                                                  std::string_view field_id);

// ---- Rollups and query relations (these only read) ----

// A rollup's value for one block: the aggregate (default countAll) over the
// targetFieldId values of the blocks that sourceFieldId (a relation or a
// query relation) yields. Messages: "rollup config missing sourceFieldId",
// "Invalid parameter name: Unsupported rollup aggregate: <name>",
// "<aggregate> rollup requires targetFieldId", the source field's read
// failure, the source query relation's message, "Rollup target value is not
// a valid number: <value>". Plain.
Result<std::string> compute_rollup(db::Database& db, std::string_view block_id, const FieldDefinition& field);

// A query relation's value for one block: the blocks of targetSupertagId
// (and its descendants with includeDescendants true) whose relationFieldId
// points at the block, optionally filtered (filterFieldId, filterValue),
// sorted by a field's value or the content in byte order (sortDirection
// "desc" in any case: descending) and paged (offset, limit 1..500, default
// 100). Messages: "Field is not a query relation", "query relation config
// missing targetSupertagId", "query relation config missing
// relationFieldId", the database failure of the candidate read. Plain.
Result<std::vector<std::string>> compute_query_relation(db::Database& db, std::string_view block_id,
                                                        const FieldDefinition& field);

// The number text of sum, average, minimum and maximum: whole numbers
// (infinities included) as a saturated 64-bit integer ("-0" as "0"), others
// with two decimals rounded half to even from the exact value, NaN as
// "NaN".
std::string format_rollup_number(double value);

// A stored value as a rollup number: optional sign, then digits with an
// optional fraction and exponent, or inf, infinity or nan in any letter
// case. Nothing else (no blanks, separators or hexadecimal).
std::optional<double> parse_rollup_number(std::string_view text);

// ---- Computed values (these only read) ----

// The block's stored values (get_field_values) followed by the value of
// every rollup ("" when it fails) and query relation (a compact JSON array
// of ids, "[]" when it fails) among the effective fields of its supertags.
// A computed field that already has an entry gives that entry its value;
// otherwise it is appended as "computed-<block>-<field>". An unknown block
// gives an empty list. Plain.
Result<std::vector<FieldValue>> get_field_values_computed(db::Database& db, std::string_view block_id);

// Block id -> what get_field_values_computed gives, for each listed block
// with a value; a fixed number of statements for the stored values, and
// per computed field for the rest, whatever the number of blocks. Plain.
Result<std::unordered_map<std::string, std::vector<FieldValue>>> get_field_values_computed_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids);

// The blocks tagged with the supertags (with `include_descendants`, also
// their descendant supertags; an unknown id then fails with
// "Query returned no rows"), at most kAggregationBlockLimit, with their
// pages and stored and computed values. Plain.
Result<AggregationBundle> get_aggregation_bundle(db::Database& db, const std::vector<std::string>& supertag_ids,
                                                 bool include_descendants);

// Block id -> one value per rollup field of the supertag's effective fields
// ("rollup-<block>-<field>", "" when the rollup fails), for every given
// block (not checked). Fails only when the fields cannot be read. Plain.
Result<std::map<std::string, std::vector<FieldValue>>> batch_compute_rollups(db::Database& db,
                                                                             const std::vector<std::string>& block_ids,
                                                                             std::string_view supertag_id);

}  // namespace tavrin::supertags
