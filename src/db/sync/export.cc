// The selection of the log, the dependency walk, the packet and its file.
#include "db/sync/export.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/records.h"
#include "db/sync/devices.h"
#include "db/sync/log.h"
#include "db/sync/secrets.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

// Rows of equal created_at go in the order they entered the log. The first
// two read the log in that order through its (created_at, rowid) index, so
// nothing is sorted (named, since with sampled statistics the planner may
// take the (created_at, change_id) index and sort each run of equal times,
// reading the table in random order); the third starts at a rowid, which after a recent
// acknowledgement leaves few rows: it keeps to the rowid range and sorts
// those rather than walk the whole index for them.
constexpr std::string_view kSelectAll =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes INDEXED BY idx_sync_changes_log_order WHERE (?1 IS NULL OR device_id<>?1) "
        "ORDER BY created_at, rowid">;
constexpr std::string_view kSelectSince =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes INDEXED BY idx_sync_changes_log_order WHERE created_at>?1 "
        "AND (?2 IS NULL OR device_id<>?2) ORDER BY created_at, rowid">;
constexpr std::string_view kSelectFrom =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes NOT INDEXED WHERE rowid>=?1 AND device_id<>?2 ORDER BY created_at, rowid">;

constexpr std::string_view kAssetHashes =
    "SELECT DISTINCT sha256 FROM assets WHERE sha256 IS NOT NULL AND sha256 <> ''";

constexpr std::string_view kSnapshotPrefix = "snapshot:";

std::optional<SyncWatermark> stored_watermark(Database& db, const std::string& target) {
  auto value = get_sync_cursor(db, exported_watermark_key(target));
  if (!value.ok() || !*value) return std::nullopt;
  auto w = parse_sync_watermark_text(**value);
  if (!w.ok()) return std::nullopt;
  return std::move(*w);
}

// The text of a JSON value as an id: a string's content, else its JSON.
std::string value_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : jsontext::compact(v);
}

std::string seen_key(std::string_view table, std::string_view id) {
  std::string k(table);
  k.push_back('\0');
  k.append(id);
  return k;
}

// Appends the parents that the changes from `changes[0]` on refer to,
// walking the appended ones too.
Status add_dependency_changes(Database& db, std::vector<SyncChange>& changes) {
  TableCatalog catalog(db);
  std::unordered_set<std::string> seen;
  seen.reserve(changes.size() * 2);
  for (const SyncChange& c : changes) seen.insert(seen_key(c.entity_type, c.entity_id));
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].op == "delete") continue;
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, catalog.synced(changes[i].entity_type));
    if (table == nullptr || !changes[i].payload.is_object()) continue;
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, catalog.foreign_keys(table->name));
    for (const ForeignKey& fk : *fks) {
      // `changes` grows below: take what is needed of the walked change now.
      const json& payload = changes[i].payload;
      auto v = payload.find(fk.from);
      if (v == payload.end() || v->is_null()) continue;
      const json value = *v;
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog.synced(fk.table));
      if (parent == nullptr) continue;
      const std::string to = fk.to.empty() && parent->keys.size() == 1 ? parent->keys[0] : fk.to;
      std::string parent_id;
      std::optional<json> row;
      if (parent->keys.size() == 1 && parent->keys[0] == to) {
        parent_id = value_text(value);
      } else {
        TAVRIN_ASSIGN_OR_RETURN(row, read_referenced_row(db, catalog, parent->name, to, value));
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
      if (!seen.insert(seen_key(parent->name, parent_id)).second) continue;
      if (!row) {
        TAVRIN_ASSIGN_OR_RETURN(row, read_referenced_row(db, catalog, parent->name, to, value));
        if (!row) continue;
      }
      if (holds_secrets(parent->name, *row)) blank_secrets(*row);
      SyncChange dep;
      dep.change_id = std::string(kSnapshotPrefix) + parent->name + ":" + parent_id;
      dep.device_id = changes[i].device_id;
      dep.entity_type = parent->name;
      dep.entity_id = std::move(parent_id);
      dep.op = "insert";
      dep.payload = std::move(*row);
      dep.created_at = changes[i].created_at;
      changes.push_back(std::move(dep));
    }
  }
  return Status();
}

}  // namespace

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

Result<std::vector<std::string>> collect_asset_hashes(Database& db) {
  return query_texts(db, kAssetHashes);
}

Result<SyncPacket> export_sync_packet_data(Database& db, const std::optional<std::string>& since,
                                           const std::optional<std::string>& target_device_id) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  SyncPacket packet;
  packet.exported_at = now_rfc3339();
  packet.since = since;
  if (target_device_id) {
    std::string t = trim_unicode(*target_device_id);
    if (!t.empty()) packet.target_device_id = std::move(t);
  }
  const std::optional<std::string>& target = packet.target_device_id;
  if (!since && target) packet.since_watermark = stored_watermark(db, *target);

  LargeLogPass pass(db);
  Stmt s;
  if (since) {
    s = db.statement(kSelectSince);
    s.bind(1, *since).bind(2, target);
  } else if (packet.since_watermark) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t from, first_row_after(db, *packet.since_watermark));
    s = db.statement(kSelectFrom);
    s.bind(1, from).bind(2, *target);
  } else {
    s = db.statement(kSelectAll);
    s.bind(1, target);
  }
  const auto& shape = record_shape(static_cast<const SyncChange*>(nullptr));
  int64_t last_rowid = 0;
  std::optional<size_t> last;  // the change entered last
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(SyncChange c, shape.read_row(s, 1));
    if (holds_secrets(c.entity_type, c.payload)) blank_secrets(c.payload);
    const int64_t rowid = s.int64(0);
    if (!last || rowid > last_rowid) {
      last_rowid = rowid;
      last = packet.changes.size();
    }
    packet.changes.push_back(std::move(c));
    return Status();
  }));
  s = Stmt();
  if (last) {
    const SyncChange& c = packet.changes[*last];
    packet.watermark = SyncWatermark{c.created_at, c.change_id};
  }
  TAVRIN_RETURN_IF_ERROR(add_dependency_changes(db, packet.changes));

  auto hashes = collect_asset_hashes(db);
  if (hashes.ok()) packet.asset_hashes = std::move(*hashes);
  packet.packet_id = new_uuid_v4();
  packet.device = std::move(device);
  TAVRIN_RETURN_IF_ERROR(set_sync_cursor(db, kLastExportedAtCursor, packet.exported_at));
  return packet;
}

Result<SyncFileExportResult> export_sync_packet(Database& db, const PacketPathRules& rules,
                                                const std::string& output_path,
                                                const std::optional<std::string>& since,
                                                const std::optional<std::string>& target_device_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, checked_packet_path(rules, output_path));
  TAVRIN_ASSIGN_OR_RETURN(SyncPacket packet, export_sync_packet_data(db, since, target_device_id));
  if (path.has_parent_path()) TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(path.parent_path()));
  TAVRIN_RETURN_IF_ERROR(platform::replace_file_atomically(path, pretty_packet_text(packet),
                                                           {.temp_prefix = "", .what = "sync packet"}));
  return SyncFileExportResult{output_path, packet.changes.size(), packet.packet_id, packet.exported_at};
}

}  // namespace tavrin::db::sync
