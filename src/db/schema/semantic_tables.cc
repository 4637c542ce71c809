// Semantic relation types (six built in) and the typed relations between
// blocks.
#include "common/time.h"
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"

namespace tavrin::db::schema {

namespace {

// A block cannot relate to itself, and a source, target and type occur together once; direction
// counts, so A to B and B to A are two rows even for a symmetric type. With foreign keys enforced,
// deleting a block removes its relations, while deleting a type still in use is refused. IF NOT
// EXISTS leaves an existing table as it is, so a column added here does not reach older files.
constexpr std::string_view kSemanticTables = R"sql(
CREATE TABLE IF NOT EXISTS semantic_relation_types (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  forward_label TEXT NOT NULL,
  inverse_label TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT 'var(--accent)',
  icon TEXT NOT NULL DEFAULT '',
  is_symmetric INTEGER NOT NULL DEFAULT 0,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS semantic_relations (
  id TEXT PRIMARY KEY,
  source_block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  target_block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  relation_type_id TEXT NOT NULL REFERENCES semantic_relation_types(id) ON DELETE RESTRICT,
  description TEXT NOT NULL DEFAULT '',
  confidence REAL,
  origin TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK(source_block_id <> target_block_id),
  CHECK(confidence IS NULL OR (confidence >= 0 AND confidence <= 1)),
  UNIQUE(source_block_id, target_block_id, relation_type_id)
);
CREATE INDEX IF NOT EXISTS idx_semantic_rel_source ON semantic_relations(source_block_id);
CREATE INDEX IF NOT EXISTS idx_semantic_rel_target ON semantic_relations(target_block_id);
CREATE INDEX IF NOT EXISTS idx_semantic_rel_type ON semantic_relations(relation_type_id);
)sql";

// ?1 fills both id and name, ?7 both timestamps. OR IGNORE skips a type whose id or name is
// already taken, so stored labels and colours survive a rerun, and a later edit to kBuiltinTypes
// changes no existing row.
constexpr std::string_view kInsertType =
    "INSERT OR IGNORE INTO semantic_relation_types (id, name, forward_label, inverse_label, color, icon, "
    "is_symmetric, is_builtin, created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7)";

struct BuiltinType {
  std::string_view id, forward, inverse, color, icon;
  int symmetric;
};
constexpr BuiltinType kBuiltinTypes[] = {
    {"supports", "支持", "被支持", "#22c55e", "\u2713", 0},
    {"contradicts", "反驳", "被反驳", "#ef4444", "\u21AF", 0},
    {"evidence_for", "作为证据支持", "有证据", "#3b82f6", "\u2301", 0},
    {"derived_from", "推导自", "导出", "#8b5cf6", "\u2192", 0},
    {"supplements", "补充", "被补充", "#f59e0b", "+", 0},
    {"related_to", "相关", "相关", "#64748b", "\u2194", 1},
};

}  // namespace

// The tables must exist before the inserts. Both parts can be repeated, so a rerun after an error
// adds just what is missing, including a built-in type deleted since.
Status install_semantic_relation_tables(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kSemanticTables));
  std::string now = now_rfc3339();
  for (const BuiltinType& t : kBuiltinTypes) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertType, t.id, t.forward, t.inverse, t.color, t.icon, t.symmetric, now));
  }
  return Status();
}

std::span<const TableClass> semantic_table_classes() {
  // Static, because the returned span points into this array.
  static constexpr TableClass kRows[] = {
      {"semantic_relation_types", kTableSyncedRecorded},
      {"semantic_relations", kTableSyncedChild},
  };
  return kRows;
}

}  // namespace tavrin::db::schema
