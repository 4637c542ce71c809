// The dependency walk of an export: the current rows of the parents that
// the selected changes refer to, and theirs in turn, each added once as a
// dependency row unless the packet holds it already.
#include "db/sync/export_internal.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "db/database.h"
#include "db/sync/export.h"
#include "db/sync/secrets.h"
#include "db/sync/sync_internal.h"

namespace tavrin::db::sync {

namespace {

// The text of a JSON value as an id: a string's content, else its JSON.
std::string value_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : jsontext::compact(v);
}

// Adds the parent row that `value`, a member of a change captured on
// `device_id` at `created_at`, refers to through `fk`, unless the packet
// holds that row already.
Status add_parent(internal::ParentWalk& w, const ForeignKey& fk, const json& value, const std::string& device_id,
                  const std::string& created_at) {
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, w.catalog.synced(fk.table));
  if (parent == nullptr) return Status();
  const std::string to = fk.to.empty() && parent->keys.size() == 1 ? parent->keys[0] : fk.to;
  std::string parent_id;
  std::optional<json> row;
  if (parent->keys.size() == 1 && parent->keys[0] == to) {
    parent_id = value_text(value);
  } else {
    TAVRIN_ASSIGN_OR_RETURN(row, read_referenced_row(w.db, w.catalog, parent->name, to, value));
    if (!row) {
      parent_id = value_text(value);
    } else {
      std::vector<const json*> key;
      for (const std::string& k : parent->keys) {
        auto m = row->find(k);
        key.push_back(m == row->end() ? nullptr : &*m);
      }
      parent_id = entity_id_from_values(key);
    }
  }
  if (!w.seen.insert(internal::seen_key(parent->name, parent_id)).second) return Status();
  if (!row) {
    TAVRIN_ASSIGN_OR_RETURN(row, read_referenced_row(w.db, w.catalog, parent->name, to, value));
    if (!row) return Status();
  }
  if (holds_secrets(parent->name, *row)) blank_secrets(*row);
  SyncChange dep;
  dep.change_id = std::string(kSnapshotPrefix) + parent->name + ":" + parent_id;
  dep.device_id = device_id;
  dep.entity_type = parent->name;
  dep.entity_id = std::move(parent_id);
  dep.op = "insert";
  dep.payload = std::move(*row);
  dep.created_at = created_at;
  w.parents.push_back(std::move(dep));
  return Status();
}

}  // namespace

namespace internal {

std::string seen_key(std::string_view table, std::string_view id) {
  std::string k(table);
  k.push_back('\0');
  k.append(id);
  return k;
}

Status walk_parents(ParentWalk& w, const std::vector<PendingRef>& refs,
                    const std::vector<std::pair<std::string, std::string>>& origins) {
  for (const PendingRef& r : refs) {
    TAVRIN_RETURN_IF_ERROR(add_parent(w, *r.fk, r.value, origins[r.origin].first, origins[r.origin].second));
  }
  for (size_t i = 0; i < w.parents.size(); ++i) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, w.catalog.synced(w.parents[i].entity_type));
    if (table == nullptr || !w.parents[i].payload.is_object()) continue;
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, w.catalog.foreign_keys(table->name));
    for (const ForeignKey& fk : *fks) {
      // `parents` grows below: take what is needed of the walked row now.
      const json& payload = w.parents[i].payload;
      auto v = payload.find(fk.from);
      if (v == payload.end() || v->is_null()) continue;
      const json value = *v;
      const std::string device_id = w.parents[i].device_id;
      const std::string created_at = w.parents[i].created_at;
      TAVRIN_RETURN_IF_ERROR(add_parent(w, fk, value, device_id, created_at));
    }
  }
  return Status();
}

}  // namespace internal

Result<std::optional<json>> read_referenced_row(Database& db, TableCatalog& catalog, std::string_view table,
                                                std::string_view column, const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* info, catalog.synced(table));
  if (info == nullptr || !info->has_column(column)) return std::optional<json>();
  std::string sql = "SELECT ";
  for (size_t i = 0; i < info->columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += quote_sql_identifier(info->columns[i]);
  }
  sql += " FROM " + info->quoted + " WHERE " + quote_sql_identifier(column) + "=?1 LIMIT 1";
  Stmt s = db.statement(sql);
  bind_sql_value(s, 1, json_to_sql_value(value));
  TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
  if (!found) return std::optional<json>();
  json row = json::object();
  for (size_t i = 0; i < info->columns.size(); ++i) row[info->columns[i]] = sqlite_value_to_json(s, static_cast<int>(i));
  return std::optional<json>(std::move(row));
}

}  // namespace tavrin::db::sync
