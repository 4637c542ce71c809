// The rows a deletion takes with it during an import: captured as they go,
// given tombstones, and kept in a "deleted-remotely" conflict when they
// held work done here after the deletion.
#include "db/sync/import_internal.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/secrets.h"

namespace tavrin::db::sync::internal {

namespace {

constexpr std::string_view kWriteDeletionConflict =
    "INSERT INTO sync_conflicts(id,entity_type,entity_id,local_change_id,remote_change_id,reason,local_payload_json,"
    "remote_payload_json,status,created_at) VALUES(?1,?2,?3,NULL,?4,'deleted-remotely',?5,?6,'open',?7)";
constexpr std::string_view kCollectRemoved =
    "INSERT INTO sync_runtime(key,value) VALUES('collect_removed',?1) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr std::string_view kTombstoneRemoved =
    "INSERT OR REPLACE INTO sync_tombstones(entity_type,entity_id,change_id,deleted_at) VALUES(?1,?2,?3,?4)";
constexpr std::string_view kRemovedRows = "SELECT entity_type, entity_id, payload_json FROM sync_removed_rows";
constexpr std::string_view kClearRemoved = "DELETE FROM sync_removed_rows";
// A change of the entity entered here after `at` (dependency rows are
// copies, no change).
constexpr std::string_view kChangedAfter =
    "SELECT 1 FROM sync_changes WHERE entity_type=?1 AND entity_id=?2 AND created_at>?3 AND change_id NOT LIKE "
    "'snapshot:%' LIMIT 1";
constexpr std::string_view kDeletedRowOf =
    "SELECT c.payload_json FROM sync_tombstones t JOIN sync_changes c ON c.change_id=t.change_id WHERE "
    "t.entity_type=?1 AND t.entity_id=?2 AND c.op='delete'";

// The local side of a "deleted-remotely" conflict: the removed rows in the
// order they went.
json removed_rows_json(const std::vector<RemovedRow>& rows) {
  json out = json::array();
  for (const RemovedRow& r : rows) {
    out.push_back(json{{"entityType", r.entity_type}, {"entityId", r.entity_id}, {"row", r.row}});
  }
  return out;
}

// Adds to `rows` the missing parents they refer to whose deletion this log
// holds (the deleted row is the delete's payload), and theirs in turn, so
// that putting the rows back can start from their parents.
Status add_deleted_parents(Database& db, TableCatalog& catalog, std::vector<RemovedRow>& rows) {
  std::unordered_set<std::string> have;
  for (const RemovedRow& r : rows) have.insert(entity_key_of(r.entity_type, r.entity_id));
  for (size_t i = 0; i < rows.size(); ++i) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, catalog.synced(rows[i].entity_type));
    if (table == nullptr || !rows[i].row.is_object()) continue;
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, catalog.foreign_keys(table->name));
    for (const ForeignKey& fk : *fks) {
      auto v = rows[i].row.find(fk.from);
      if (v == rows[i].row.end() || v->is_null()) continue;
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog.synced(fk.table));
      if (parent == nullptr || parent->keys.size() != 1 || (!fk.to.empty() && fk.to != parent->keys[0])) continue;
      const std::string parent_id = v->is_string() ? v->get<std::string>() : jsontext::compact(*v);
      if (!have.insert(entity_key_of(parent->name, parent_id)).second) continue;
      TAVRIN_ASSIGN_OR_RETURN(bool present, row_exists(db, *parent, {SqlValue(parent_id)}));
      if (present) continue;
      Stmt s = db.statement(kDeletedRowOf);
      s.bind(1, parent->name).bind(2, parent_id);
      TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
      if (!found) continue;
      json row = json::parse(s.text(0), nullptr, /*allow_exceptions=*/false);
      if (!row.is_object()) continue;
      if (holds_secrets(parent->name, row)) blank_secrets(row);
      rows.push_back(RemovedRow{parent->name, parent_id, std::move(row)});
    }
  }
  return Status();
}

}  // namespace

Status collect_removed_rows(Database& db, bool on) {
  return db::run(db, kCollectRemoved, on ? "1" : "0");
}

Result<std::vector<RemovedRow>> take_removed_rows(Database& db) {
  std::vector<RemovedRow> out;
  {
    Stmt s = db.statement(kRemovedRows);
    TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
      RemovedRow r;
      TAVRIN_RETURN_IF_ERROR(s.read(0, r.entity_type));
      TAVRIN_RETURN_IF_ERROR(s.read(1, r.entity_id));
      r.row = json::parse(s.text(2), nullptr, /*allow_exceptions=*/false);
      if (r.row.is_discarded()) r.row = json::object();
      if (holds_secrets(r.entity_type, r.row)) blank_secrets(r.row);
      out.push_back(std::move(r));
      return Status();
    }));
  }
  if (!out.empty()) TAVRIN_RETURN_IF_ERROR(db.exec(kClearRemoved));
  return out;
}

Status tombstone_removed_rows(Database& db, const std::vector<RemovedRow>& rows, const std::string& change_id,
                              const std::string& at) {
  Stmt s = db.statement(kTombstoneRemoved);
  for (const RemovedRow& r : rows) {
    s.bind(1, r.entity_type).bind(2, r.entity_id).bind(3, change_id).bind(4, at);
    TAVRIN_RETURN_IF_ERROR(s.run());
    s.reset();
  }
  return Status();
}

Result<bool> changed_after(Database& db, const std::vector<RemovedRow>& rows, const std::string& at) {
  Stmt s = db.statement(kChangedAfter);
  for (const RemovedRow& r : rows) {
    s.bind(1, r.entity_type).bind(2, r.entity_id).bind(3, at);
    TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
    s.reset();
    if (found) return true;
  }
  return false;
}

Status write_deletion_conflict(Database& db, TableCatalog& catalog, TakenWork& w, const std::string& now) {
  TAVRIN_RETURN_IF_ERROR(add_deleted_parents(db, catalog, w.rows));
  return db::run(db, kWriteDeletionConflict, new_uuid_v4(), w.entity_type, w.entity_id, w.change_id,
                 jsontext::compact(removed_rows_json(w.rows)), jsontext::compact(w.remote), now);
}

}  // namespace tavrin::db::sync::internal
