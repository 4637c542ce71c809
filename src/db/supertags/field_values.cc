// Stored field values: the upsert every field writer shares, the plain
// setter with its type gate, the reader, the batch writer, the supertag
// test of a block and the reverse lookup of relation targets.
#include "db/supertags/field_values.h"

#include <map>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/statement_records.h"
#include "db/supertags/field_values_internal.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_internal.h"
#include "db/transaction.h"

namespace tavrin::supertags {

namespace internal {

constexpr std::string_view kStoredValue = "SELECT value FROM field_values WHERE block_id = ?1 AND field_def_id = ?2";

// Separates three outcomes: a failed step or read is an error, a missing row is an empty optional,
// and a row gives its text exactly as the value column holds it. Relation fields are not rebuilt
// from their target rows here, unlike in stored_values_for_blocks.
Result<std::optional<std::string>> stored_value(db::Database& db, std::string_view block_id,
                                                std::string_view field_id) {
  db::Stmt stmt = db.statement(kStoredValue);
  stmt.bind(1, block_id).bind(2, field_id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  std::string value;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, value));
  return std::optional<std::string>(std::move(value));
}

// Works as a deny list: a type not named here passes, so a new field type with a writer of its own
// must be added or plain writes will reach it. The batch writer handles workflow fields before
// calling this, so there the workflow refusal does not come into play.
Status refuse_plain_write(std::string_view field_type) {
  if (field_type == kFieldTemplate) {
    return db::invalid_parameter("Template fields must be changed through set_template_field_value");
  }
  if (field_type == kFieldRelation) {
    return db::invalid_parameter("Relation fields must be changed through set_relation_value");
  }
  if (field_type == kFieldWorkflow) {
    return db::invalid_parameter("Workflow fields must be changed through transition_workflow");
  }
  if (field_type == kFieldRollup || field_type == kFieldQueryRelation) {
    return db::invalid_parameter(std::string(field_type) + " fields are computed and read-only");
  }
  return Status();
}

// Trimming serves the blank test alone. "  " becomes "user", while " ann " is returned with its
// spaces.
std::string workflow_actor(std::string_view actor) {
  return trim_unicode(actor).empty() ? std::string("user") : std::string(actor);
}

// The ids travel as one JSON array in a single parameter, so the statement text stays the same for
// any number of ids.
constexpr std::string_view kExistingBlocks = "SELECT id FROM blocks WHERE id IN (SELECT value FROM json_each(?1))";

// Gives the subset of `ids` that has a block row. Repeats collapse and unknown ids are simply
// absent, so callers test membership; the set keeps no order.
Result<std::unordered_set<std::string>> existing_block_ids(db::Database& db, const std::vector<std::string>& ids) {
  std::unordered_set<std::string> out;
  if (ids.empty()) return out;
  db::Stmt stmt = db.statement(kExistingBlocks);
  stmt.bind(1, ids);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string id;
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, id));
    out.insert(std::move(id));
    return Status();
  }));
  return out;
}

std::string id_array_text(const std::vector<std::string>& ids) {
  std::string out;
  jsontext::append(out, ids);
  return out;
}

}  // namespace internal

// RETURNING hands back the row as stored, so an existing row's id comes
// back without a second read.
constexpr std::string_view kUpsertValue = db::sql<
    "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(block_id, field_def_id) DO UPDATE SET value = ?4 RETURNING ",
    kFieldValueColumns>;

// A fresh UUID is made on each call, but on conflict the update touches value alone, so the new id
// is dropped and the old one returned. The field's type is not looked at; that gate belongs to the
// callers.
Result<FieldValue> upsert_field_value(db::Database& db, std::string_view block_id, std::string_view field_id,
                                      std::string_view value) {
  return db::read_one<FieldValue>(db, kUpsertValue, new_uuid_v4(), block_id, field_id, value);
}

Result<std::optional<std::string>> get_stored_field_value(db::Database& db, std::string_view block_id,
                                                          std::string_view field_id) {
  return internal::stored_value(db, block_id, field_id);
}

// The type is read first, so an unknown field or a refused type returns before any write.
Result<FieldValue> set_field_value(db::Database& db, std::string_view block_id, std::string_view field_id,
                                   std::string_view value) {
  TAVRIN_ASSIGN_OR_RETURN(std::string type, internal::read_field_type(db, field_id));
  TAVRIN_RETURN_IF_ERROR(internal::refuse_plain_write(type));
  return upsert_field_value(db, block_id, field_id, value);
}

namespace internal {

// The field type comes with each row; the targets of all relation values
// come in one read.
constexpr std::string_view kBlocksValues =
    db::sql<"SELECT ", db::qualified<"fv.", kFieldValueColumns>,
            ", fd.field_type FROM field_values fv LEFT JOIN field_definitions fd ON fd.id = fv.field_def_id "
            "WHERE fv.block_id IN (SELECT value FROM json_each(?1)) ORDER BY fv.block_id, fv.rowid">;
// Rows are appended to the lists as they arrive, so this order becomes the order of the JSON
// array; target_block_id settles equal positions.
constexpr std::string_view kBlocksTargets =
    "SELECT source_block_id, field_def_id, target_block_id FROM relation_values "
    "WHERE source_block_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY source_block_id, field_def_id, position, target_block_id";

// Works in two passes: the first collects the value rows and remembers which are relations, the
// second reads their targets and overwrites those values. The second statement is skipped when no
// relation was seen. Blocks without value rows have no entry in the result.
Result<std::unordered_map<std::string, std::vector<FieldValue>>> stored_values_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::vector<FieldValue>> out;
  if (block_ids.empty()) return out;
  // A relation value as (its block's list, its index there): the lists
  // stay in place while the map grows.
  std::vector<std::pair<std::vector<FieldValue>*, size_t>> relations;
  {
    const auto& shape = record_shape(static_cast<const FieldValue*>(nullptr));
    db::Stmt stmt = db.statement(kBlocksValues);
    stmt.bind(1, block_ids);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      TAVRIN_ASSIGN_OR_RETURN(FieldValue v, shape.read_row(stmt));
      std::vector<FieldValue>& list = out[v.block_id];
      std::optional<std::string> type;
      // Column 4 is the joined field_type, after the four value columns 0 to 3. The left join
      // gives NULL when the definition is missing, and such a row keeps its stored text. The size
      // is taken before the push, so a block's third value is noted as index 2; an index stays
      // right when push_back reallocates the list, where a pointer to the element would not.
      if (stmt.read(4, type).ok() && type == kFieldRelation) relations.emplace_back(&list, list.size());
      list.push_back(std::move(v));
      return Status();
    }));
  }
  if (relations.empty()) return out;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> targets;  // (block, field) -> ids
  {
    db::Stmt stmt = db.statement(kBlocksTargets);
    stmt.bind(1, block_ids);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string block, field, target;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(block, field, target));
      targets[{std::move(block), std::move(field)}].push_back(std::move(target));
      return Status();
    }));
  }
  static const std::vector<std::string> kNone;
  for (auto [list, i] : relations) {
    FieldValue& v = (*list)[i];
    auto it = targets.find({v.block_id, v.field_def_id});
    // The target rows win over the stored text: a relation value with no target rows becomes an
    // empty array whatever its column held.
    v.value = id_array_text(it == targets.end() ? kNone : it->second);
  }
  return out;
}

}  // namespace internal

// Goes through the many-block reader with a list of one, so both reads rebuild relation values the
// same way.
Result<std::vector<FieldValue>> get_field_values(db::Database& db, std::string_view block_id) {
  std::string id(block_id);
  TAVRIN_ASSIGN_OR_RETURN(auto by_block, internal::stored_values_for_blocks(db, {id}));
  auto it = by_block.find(id);
  return it == by_block.end() ? std::vector<FieldValue>() : std::move(it->second);
}

namespace {

// One update after its checks: the definition it writes.
struct CheckedUpdate {
  // Points into the caller's `updates`, which must stay unchanged while the checked list is in
  // use.
  const FieldUpdate* update;
  bool workflow;
};

}  // namespace

Status set_field_values_batch(db::Database& db, std::string_view block_id, const std::vector<FieldUpdate>& updates,
                              std::string_view actor) {
  if (updates.empty()) return Status::invalid_argument("At least one field update is required");
  // IMMEDIATE takes SQLite's write lock up front, so at the top level no other connection can
  // change the definitions between the checks and the writes.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "set_field_values_batch"));
  // Every update is checked before anything is written, each field read
  // once however often the batch names it.
  internal::ComputeCache definitions(db);
  std::vector<CheckedUpdate> checked;
  checked.reserve(updates.size());
  for (const FieldUpdate& u : updates) {
    // The reference into the cache is used within this turn alone; what outlives it is the
    // workflow flag.
    const Result<FieldDefinition>& def = definitions.field(u.field_def_id);
    if (!def.ok()) return def.status();
    if (def->field_type == kFieldWorkflow) {
      // The configuration is validated before its states are searched.
      TAVRIN_RETURN_IF_ERROR(validate_workflow_config(def->config));
      if (!internal::workflow_has_state(def->config, u.value)) {
        return Status::invalid_argument("Unknown workflow state: " + u.value);
      }
      checked.push_back({&u, true});
    } else {
      TAVRIN_RETURN_IF_ERROR(internal::refuse_plain_write(def->field_type));
      checked.push_back({&u, false});
    }
  }
  const std::string who = internal::workflow_actor(actor);
  for (const CheckedUpdate& c : checked) {
    const FieldUpdate& u = *c.update;
    if (!c.workflow) {
      auto stored = upsert_field_value(db, block_id, u.field_def_id, u.value);
      if (!stored.ok()) return stored.status();
      continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> previous, internal::stored_value(db, block_id, u.field_def_id));
    auto stored = upsert_field_value(db, block_id, u.field_def_id, u.value);
    if (!stored.ok()) return stored.status();
    WorkflowTransitionEvent event{
        new_uuid_v4(), std::string(block_id),           u.field_def_id, std::move(previous), u.value,
        who,           std::string(kBatchWorkflowNote), now_rfc3339()};
    TAVRIN_RETURN_IF_ERROR(internal::insert_workflow_event(db, event));
  }
  return txn.commit();
}

// Takes the block's tags one at a time, testing each directly and then climbing its parents. A
// broken chain above an earlier tag therefore fails the call before a later tag is tested.
Result<bool> block_has_supertag(db::Database& db, std::string_view block_id, std::string_view supertag_id,
                                bool include_descendants) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tags, blocks::get_block_supertag_ids(db, block_id));
  for (const std::string& tag : tags) {
    if (tag == supertag_id) return true;
    if (!include_descendants) continue;
    // The whole chain above the tag in one statement; a link to a missing
    // supertag is the no-row error its own lookup would give.
    TAVRIN_ASSIGN_OR_RETURN(internal::ParentLinks links, internal::read_ancestry(db, tag));
    // Ends a cyclic chain: with A under B and B under A, the second insert of A fails and the walk
    // moves on to the next tag.
    std::unordered_set<std::string> visited;
    std::string current = tag;
    while (visited.insert(current).second) {
      auto it = links.find(current);
      if (it == links.end() || !it->second.exists) return db::no_rows();
      if (!it->second.parent_id) break;
      // The match is made on the parent link, before that parent's own entry is looked up. For a
      // tag "task" under "work", asking for "work" succeeds on the first turn.
      if (*it->second.parent_id == supertag_id) return true;
      current = *it->second.parent_id;
    }
  }
  return false;
}

// DISTINCT matters because one block can point at the same target through several relation fields.
// Without an ORDER BY, callers cannot rely on the order.
constexpr std::string_view kReferencing =
    "SELECT DISTINCT source_block_id FROM relation_values WHERE target_block_id = ?1";

Result<std::vector<std::string>> list_blocks_referencing_target(db::Database& db, std::string_view target_block_id) {
  db::Stmt stmt = db.statement(kReferencing);
  stmt.bind(1, target_block_id);
  return stmt.read_text_column();
}

}  // namespace tavrin::supertags
