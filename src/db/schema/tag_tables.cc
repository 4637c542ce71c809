// Tag, field and view tables: saved views, supertag assignments, resolved
// relation targets, workflow transitions and the trait tables with the
// built-in traits.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/time.h"
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kSavedViewsDslProbe =
    "SELECT COUNT(*) FROM pragma_table_info('saved_views') WHERE name = 'dsl'";
constexpr std::string_view kDropOldSavedViews = "DROP TABLE IF EXISTS saved_views;";
constexpr std::string_view kSavedViews = R"sql(
CREATE TABLE IF NOT EXISTS saved_views (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'global',
  scope_id TEXT,
  query_ast TEXT NOT NULL,
  layout TEXT NOT NULL DEFAULT 'list',
  config TEXT NOT NULL DEFAULT '{}',
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_saved_views_scope ON saved_views(scope, scope_id);
)sql";

// The last statement seeds the table from blocks.supertag_id, so blocks must exist already. It is
// a plain INSERT: over a table that already holds those pairs it would fail on the primary key,
// which is why install_block_supertags runs this script only when the table is absent.
constexpr std::string_view kBlockSupertags = R"sql(
CREATE TABLE IF NOT EXISTS block_supertags (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  PRIMARY KEY (block_id, supertag_id)
);
CREATE INDEX IF NOT EXISTS idx_block_supertags_block ON block_supertags(block_id);
CREATE INDEX IF NOT EXISTS idx_block_supertags_supertag ON block_supertags(supertag_id);
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, supertag_id FROM blocks WHERE supertag_id IS NOT NULL;
)sql";

// With the target in the primary key, a field of a block can point at the same target only once.
// position keeps the order the targets have in the field value, and the source index ends with it
// so that they can be read back in that order.
constexpr std::string_view kRelationValues = R"sql(
CREATE TABLE IF NOT EXISTS relation_values (
  source_block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  field_def_id TEXT NOT NULL REFERENCES field_definitions(id) ON DELETE CASCADE,
  target_block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (source_block_id, field_def_id, target_block_id)
);
CREATE INDEX IF NOT EXISTS idx_relation_values_target ON relation_values(target_block_id, field_def_id);
CREATE INDEX IF NOT EXISTS idx_relation_values_source ON relation_values(source_block_id, field_def_id, position);
)sql";

constexpr std::string_view kRelationFieldValues =
    "SELECT fv.block_id, fv.field_def_id, fv.value FROM field_values fv JOIN field_definitions fd ON fd.id = "
    "fv.field_def_id WHERE fd.field_type = 'relation'";
constexpr std::string_view kBlockExists = "SELECT 1 FROM blocks WHERE id = ?1";
constexpr std::string_view kRelationRowExists =
    "SELECT 1 FROM relation_values WHERE source_block_id = ?1 AND field_def_id = ?2 AND target_block_id = ?3";
// OR IGNORE passes over a row whose key is already stored and keeps that row's position. It does
// not cover foreign keys, so the target must be an existing block.
constexpr std::string_view kInsertRelationValue =
    "INSERT OR IGNORE INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES (?1, "
    "?2, ?3, ?4)";

// from_state_id may be null, to_state_id may not. The index covers reading the events of one field
// of one block in time order.
constexpr std::string_view kWorkflowEvents = R"sql(
CREATE TABLE IF NOT EXISTS workflow_transition_events (
  id TEXT PRIMARY KEY,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  field_def_id TEXT NOT NULL REFERENCES field_definitions(id) ON DELETE CASCADE,
  from_state_id TEXT,
  to_state_id TEXT NOT NULL,
  actor TEXT NOT NULL DEFAULT 'user',
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workflow_events_block ON workflow_transition_events(block_id, field_def_id, created_at);
)sql";

// Deleting a trait removes its field definitions but is refused while a supertag still uses the
// trait; deleting a supertag just drops its own links. A namespace is unique within its trait, not
// across traits.
constexpr std::string_view kTraitTables = R"sql(
CREATE TABLE IF NOT EXISTS traits (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  config TEXT NOT NULL DEFAULT '{}',
  built_in INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trait_field_definitions (
  id TEXT PRIMARY KEY,
  trait_id TEXT NOT NULL REFERENCES traits(id) ON DELETE CASCADE,
  namespace TEXT NOT NULL,
  name TEXT NOT NULL,
  field_type TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  position INTEGER NOT NULL DEFAULT 0,
  UNIQUE(trait_id, namespace)
);
CREATE TABLE IF NOT EXISTS supertag_traits (
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  trait_id TEXT NOT NULL REFERENCES traits(id) ON DELETE RESTRICT,
  trait_version INTEGER NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (supertag_id, trait_id)
);
)sql";

// ?5 is bound once and fills both created_at and updated_at. Because of OR IGNORE, editing a
// built-in trait in the table below does not change a file that already has its row.
constexpr std::string_view kInsertTrait =
    "INSERT OR IGNORE INTO traits (id,name,description,version,config,built_in,created_at,updated_at) VALUES "
    "(?1,?2,?3,1,?4,1,?5,?5)";
constexpr std::string_view kInsertTraitField =
    "INSERT OR IGNORE INTO trait_field_definitions (id,trait_id,namespace,name,field_type,config,position) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7)";

struct BuiltinTrait {
  std::string_view id, name, description, config;
};
constexpr BuiltinTrait kBuiltinTraits[] = {
    {"builtin:completable", "Completable", "可完成",
     R"({"layoutSlots":[{"type":"actions","actionIds":["complete"]}]})"},
    {"builtin:schedulable", "Schedulable", "可排期", "{}"},
    {"builtin:assignable", "Assignable", "可分派", "{}"},
};

struct BuiltinTraitField {
  std::string_view id, trait_id, ns, name, field_type, config;
  int position;
};
// Each trait_id must equal an id in kBuiltinTraits, or the foreign key has no parent row.
// Positions run on across the traits (0, then 1 and 2, then 3) instead of restarting at 0. Inside
// the workflow config, initialStateId and the transitions name states by id, so a renamed state id
// must change in all three places.
constexpr BuiltinTraitField kBuiltinTraitFields[] = {
    {"builtin:completable:state", "builtin:completable", "completable.state", "完成状态", "workflow",
     R"({"initialStateId":"open","states":[{"id":"open","name":"未完成"},{"id":"done","name":"已完成"}],"transitions":[{"from":"open","to":"done"},{"from":"done","to":"open"}]})",
     0},
    {"builtin:schedulable:start", "builtin:schedulable", "schedulable.start", "开始时间", "date", "{}", 1},
    {"builtin:schedulable:due", "builtin:schedulable", "schedulable.due", "截止时间", "date", "{}", 2},
    {"builtin:assignable:assignee", "builtin:assignable", "assignable.assignee", "负责人", "text", "{}", 3},
};

// Target ids of one stored relation value, duplicates dropped, in order:
// an empty value has none, a value starting with "[" must be exactly a JSON
// array of strings, anything else is one id taken whole.
std::vector<std::string> relation_targets(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  if (value.front() != '[') {
    out.push_back(value);
    return out;
  }
  // With exceptions off, text that does not parse gives a discarded value, which is not an array,
  // so a broken list ends as no targets.
  json parsed = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return out;
  // The whole array is checked before any id is taken: ["a",5] gives no targets, not just "a".
  for (const json& e : parsed) {
    if (!e.is_string()) return {};
  }
  for (const json& e : parsed) {
    const std::string& id = e.get_ref<const std::string&>();
    // The linear search keeps first-seen order: ["b","a","b"] gives b, a, which become positions 0
    // and 1.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

struct RelationRow {
  std::string source, field, target;
  int64_t position;
};

// A failed step reads as "not there". For install_relation_values that means the target is skipped
// in this run, not that the install fails.
bool row_exists(Database& db, std::string_view sql, const std::string& a) {
  Stmt s = db.statement(sql);
  s.bind(1, a);
  auto r = s.step();
  return r.ok() && *r;
}

}  // namespace

// Views in the old format are dropped, not converted: the file then gets an empty saved_views
// table. With the current format both steps leave the rows alone.
Status install_saved_views(Database& db) {
  Stmt probe = db.statement(kSavedViewsDslProbe);
  // The count is read only once a row has arrived. A failed probe counts as the current format, so
  // an error never leads to the drop.
  bool old_format = probe.step_row().ok() && probe.int64(0) > 0;
  // Lets go of the probe, which still stands on its row. SQLite refuses to drop a table while
  // another statement on the same connection is in the middle of a read.
  probe = Stmt();
  if (old_format) TAVRIN_RETURN_IF_ERROR(db.exec(kDropOldSavedViews));
  return db.exec(kSavedViews);
}

// An existing table ends the work at once, so an index added to kBlockSupertags would not reach a
// file that already has the table.
Status install_block_supertags(Database& db) {
  auto n = table_exists(db, "block_supertags");
  if (n.ok() && *n > 0) return Status();
  return db.exec(kBlockSupertags);
}

// Works in three passes: read all relation values, work out which rows are missing, then write
// those in one transaction. It only adds: a row whose target has since left the field value stays.
Status install_relation_values(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kRelationValues));

  struct FieldValue {
    std::string block_id, field_def_id, value;
  };
  // Copied out in full so that the reading statement is closed before the lookups and the write
  // transaction start.
  std::vector<FieldValue> values;
  {
    Stmt s = db.statement(kRelationFieldValues);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      values.push_back({s.text(0), s.text(1), s.text(2)});
    }
  }

  // Only rows that are missing are written, so a current file is only read:
  // each target costs two primary-key lookups.
  std::vector<RelationRow> missing;
  for (const FieldValue& fv : values) {
    std::vector<std::string> targets = relation_targets(fv.value);
    for (size_t pos = 0; pos < targets.size(); ++pos) {
      // A target without a block would break the foreign key. It is passed over without using up
      // its place: for ["a","gone","c"], a gets position 0 and c gets 2. If the block turns up
      // later, a later run adds the row.
      if (!row_exists(db, kBlockExists, targets[pos])) continue;
      Stmt have = db.statement(kRelationRowExists);
      have.bind(1, fv.block_id).bind(2, fv.field_def_id).bind(3, targets[pos]);
      auto r = have.step();
      // A stored row stays as it is, even if its position differs. If the check itself fails, the
      // row is queued anyway and OR IGNORE sorts it out.
      if (r.ok() && *r) continue;
      missing.push_back({fv.block_id, fv.field_def_id, targets[pos], static_cast<int64_t>(pos)});
    }
  }
  if (missing.empty()) return Status();

  auto txn = Transaction::begin(db, TxnMode::kImmediate, "relation_backfill");
  if (!txn.ok()) return txn.status();
  for (const RelationRow& r : missing) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertRelationValue, r.source, r.field, r.target, r.position));
  }
  return txn->commit();
}

Status install_workflow_events(Database& db) {
  return db.exec(kWorkflowEvents);
}

// Opens no transaction of its own. Tables and rows are both written only where absent, so a run
// that stopped halfway is completed by the next one. Traits go in before their fields, which refer
// to them.
Status install_traits(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kTraitTables));
  std::string now = now_rfc3339();
  for (const BuiltinTrait& t : kBuiltinTraits) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertTrait, t.id, t.name, t.description, t.config, now));
  }
  for (const BuiltinTraitField& f : kBuiltinTraitFields) {
    TAVRIN_RETURN_IF_ERROR(
        db::run(db, kInsertTraitField, f.id, f.trait_id, f.ns, f.name, f.field_type, f.config, f.position));
  }
  return Status();
}

// The five child tables each hang on another table through a cascading foreign key; saved_views
// and traits have no such parent. Order does not matter here, since table_catalogue_rows sorts by
// name. The array is static, so the span stays valid after the return.
std::span<const TableClass> tag_table_classes() {
  static constexpr TableClass kRows[] = {
      {"saved_views", kTableSyncedRecorded},
      {"block_supertags", kTableSyncedChild},
      {"relation_values", kTableSyncedChild},
      {"workflow_transition_events", kTableSyncedChild},
      {"traits", kTableSyncedRecorded},
      {"trait_field_definitions", kTableSyncedChild},
      {"supertag_traits", kTableSyncedChild},
  };
  return kRows;
}

}  // namespace tavrin::db::schema
