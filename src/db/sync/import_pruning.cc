// After an import: rows left referring to a missing parent are pruned (or
// their reference set to NULL) where that is safe, and any other dangling
// reference is named in the message that fails the import.
#include "db/sync/import_internal.h"

#include <map>

#include <nlohmann/json.hpp>

#include "common/time.h"
#include "db/database.h"
#include "db/table_classes.h"
#include "db/sync/import.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";
constexpr std::string_view kForeignKeyOf =
    "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1) WHERE id=?2 ORDER BY seq";
constexpr std::string_view kTombstoneOf =
    "SELECT change_id, deleted_at FROM sync_tombstones WHERE entity_type=?1 AND entity_id=?2";
constexpr std::string_view kForeignKeyMessage =
    "FOREIGN KEY constraint failed while importing sync packet. Missing referenced records: ";

// Rows of a child table hang off a parent and go with it: one whose parent
// is missing after an import is removed rather than failing it.
bool is_child_table(std::string_view table) {
  return db::table_class(table).child();
}

Result<std::vector<internal::ForeignKeyViolation>> foreign_key_violations(Database& db) {
  std::vector<internal::ForeignKeyViolation> out;
  Stmt s = db.statement(kForeignKeyCheck);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    internal::ForeignKeyViolation v;
    TAVRIN_RETURN_IF_ERROR(s.read(0, v.table));
    if (!s.is_null(1)) v.rowid = s.int64(1);
    TAVRIN_RETURN_IF_ERROR(s.read(2, v.parent));
    v.fkid = s.int64(3);
    out.push_back(std::move(v));
    return Status();
  }));
  return out;
}

// The deletion of a row's missing parent here: its tombstone.
struct ParentTombstone {
  std::string entity_type;
  std::string entity_id;
  std::string change_id;
  std::string deleted_at;
};

// What a violation's reference is: its columns, what the schema does on the
// parent's delete, and the parent's tombstone when the missing parent was
// deleted here (the row's reference columns, read as the parent's key,
// name a tombstone).
struct DanglingReference {
  std::vector<std::string> from;
  std::string on_delete;
  std::optional<ParentTombstone> tombstone;
};

Result<DanglingReference> dangling_reference(Database& db, TableCatalog& catalog,
                                            const internal::ForeignKeyViolation& v) {
  DanglingReference out;
  if (!v.rowid || !is_plain_sql_identifier(v.table)) return out;
  std::vector<std::string> to;
  {
    Stmt s = db.statement(kForeignKeyOf);
    s.bind(1, v.table).bind(2, v.fkid);
    TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
      out.from.push_back(s.text(1));
      to.push_back(s.is_null(2) ? std::string() : s.text(2));
      out.on_delete = s.text(3);
      return Status();
    }));
  }
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog.synced(v.parent));
  if (parent == nullptr || out.from.size() != parent->keys.size()) return out;
  for (size_t i = 0; i < to.size(); ++i) {
    if (!to[i].empty() && to[i] != parent->keys[i]) return out;
  }
  std::string cols;
  for (size_t i = 0; i < out.from.size(); ++i) cols += (i > 0 ? "," : "") + quote_sql_identifier(out.from[i]);
  Stmt row = db.statement("SELECT " + cols + " FROM " + quote_sql_identifier(v.table) + " WHERE rowid=?1");
  row.bind(1, *v.rowid);
  TAVRIN_ASSIGN_OR_RETURN(bool found, row.step());
  if (!found) return out;
  std::vector<json> values;
  for (size_t i = 0; i < out.from.size(); ++i) values.push_back(sqlite_value_to_json(row, static_cast<int>(i)));
  std::vector<const json*> refs;
  for (const json& value : values) refs.push_back(&value);
  row = Stmt();
  ParentTombstone t;
  t.entity_type = parent->name;
  t.entity_id = entity_id_from_values(refs);
  Stmt s = db.statement(kTombstoneOf);
  s.bind(1, t.entity_type).bind(2, t.entity_id);
  TAVRIN_ASSIGN_OR_RETURN(bool gone, s.step());
  if (!gone) return out;
  TAVRIN_RETURN_IF_ERROR(s.read_row(t.change_id, t.deleted_at));
  out.tombstone = std::move(t);
  return out;
}

}  // namespace

namespace internal {

std::string violation_message(const std::vector<ForeignKeyViolation>& rows) {
  std::string out(kForeignKeyMessage);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "; ";
    out += rows[i].table + "(rowid=" + (rows[i].rowid ? std::to_string(*rows[i].rowid) : "NULL") + ") -> " +
           rows[i].parent + " fk#" + std::to_string(rows[i].fkid);
  }
  return out;
}

// A reference whose schema sets it to NULL when its parent goes is set to
// NULL rather than its row removed, as the parent's delete did wherever it
// ran first.
Result<std::vector<ForeignKeyViolation>> prune(Database& db, uint64_t& deleted, const std::string& now) {
  TableCatalog catalog(db);
  struct Taken {
    ParentTombstone tombstone;
    std::vector<RemovedRow> rows;
  };
  std::map<std::string, Taken> taken;  // by parent entity
  TAVRIN_RETURN_IF_ERROR(collect_removed_rows(db, true));
  std::vector<ForeignKeyViolation> left;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<ForeignKeyViolation> rows, foreign_key_violations(db));
    left.clear();
    uint64_t deleted_now = 0;
    for (ForeignKeyViolation& v : rows) {
      if (!v.rowid) {
        left.push_back(std::move(v));
        continue;
      }
      TAVRIN_ASSIGN_OR_RETURN(DanglingReference ref, dangling_reference(db, catalog, v));
      bool remove = ref.tombstone.has_value();
      if (!remove && is_child_table(v.table)) {
        TAVRIN_ASSIGN_OR_RETURN(const TableInfo* child, catalog.synced(v.table));
        remove = child != nullptr;
      }
      if (!remove) {
        left.push_back(std::move(v));
        continue;
      }
      if (ref.on_delete == "SET NULL" && !ref.from.empty()) {
        std::string set;
        for (const std::string& c : ref.from) set += (set.empty() ? "" : ",") + quote_sql_identifier(c) + "=NULL";
        Stmt clear = db.statement("UPDATE " + quote_sql_identifier(v.table) + " SET " + set + " WHERE rowid=?1");
        clear.bind(1, *v.rowid);
        TAVRIN_RETURN_IF_ERROR(clear.run());
        deleted_now += static_cast<uint64_t>(db.changes());
        continue;
      }
      Stmt del = db.statement("DELETE FROM " + quote_sql_identifier(v.table) + " WHERE rowid=?1");
      del.bind(1, *v.rowid);
      TAVRIN_RETURN_IF_ERROR(del.run());
      const uint64_t removed = static_cast<uint64_t>(db.changes());
      deleted += removed;
      deleted_now += removed;
      TAVRIN_ASSIGN_OR_RETURN(std::vector<RemovedRow> went, take_removed_rows(db));
      if (ref.tombstone) {
        TAVRIN_RETURN_IF_ERROR(
            tombstone_removed_rows(db, went, ref.tombstone->change_id, ref.tombstone->deleted_at));
        Taken& t = taken[entity_key_of(ref.tombstone->entity_type, ref.tombstone->entity_id)];
        if (t.tombstone.entity_type.empty()) t.tombstone = *ref.tombstone;
        for (RemovedRow& r : went) t.rows.push_back(std::move(r));
      }
    }
    // A deleted row may have been the parent of another: check again.
    if (deleted_now == 0) break;
  }
  TAVRIN_RETURN_IF_ERROR(collect_removed_rows(db, false));
  TAVRIN_RETURN_IF_ERROR(take_removed_rows(db).status());
  for (auto& [entity, t] : taken) {
    TAVRIN_ASSIGN_OR_RETURN(bool lost_work, changed_after(db, t.rows, t.tombstone.deleted_at));
    if (!lost_work) continue;
    TakenWork w{t.tombstone.entity_type, t.tombstone.entity_id, t.tombstone.change_id, std::move(t.rows),
                json::object()};
    TAVRIN_RETURN_IF_ERROR(write_deletion_conflict(db, catalog, w, now));
  }
  return left;
}

}  // namespace internal

Result<uint64_t> prune_orphaned_child_rows(Database& db) {
  uint64_t deleted = 0;
  TAVRIN_ASSIGN_OR_RETURN(auto left, internal::prune(db, deleted, now_rfc3339()));
  (void)left;
  return deleted;
}

Result<std::optional<std::string>> check_foreign_keys_after_import(Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<internal::ForeignKeyViolation> rows, foreign_key_violations(db));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(internal::violation_message(rows));
}

}  // namespace tavrin::db::sync
