// Identities, the stored versions and their derivation from a log.
#include "db/sync/versions.h"

#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/tables.h"

namespace tavrin::db::sync {

namespace {

// Keeps one version per row identity: the change that last wrote the row, whether it was a
// deletion, and a map from device to the newest timestamp the row's content takes in. Local writes
// go through generated SQL that stamps a change, records what it was based on and replaces the
// stored version. Other code reads and stores versions directly, and compares such maps to learn
// whether a writer had seen everything a row holds. The whole table can also be derived from the
// change log, then from tombstones whose change has left the log. Versions are ordered by
// timestamp, device id and change id, in SQL and in C++ alike.
constexpr std::string_view kReadVersion =
    "SELECT entity_type, identity, created_at, device_id, change_id, deleted, seen_json FROM sync_versions WHERE "
    "entity_type=?1 AND identity=?2";
// Replaces whatever is stored, even by an older version, unlike kRaiseTail. A caller that wants
// the newest to stand must compare first.
constexpr std::string_view kStoreVersion =
    "INSERT INTO sync_versions(entity_type,identity,created_at,device_id,change_id,deleted,seen_json) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(entity_type,identity) DO UPDATE SET created_at=excluded.created_at, "
    "device_id=excluded.device_id, change_id=excluded.change_id, deleted=excluded.deleted, "
    "seen_json=excluded.seen_json";
constexpr std::string_view kAllVersions =
    "SELECT entity_type, identity, created_at, device_id, change_id, deleted, seen_json FROM sync_versions";

// A stored version is raised only: the one given must order after it.
constexpr std::string_view kRaiseTail =
    " ON CONFLICT(entity_type,identity) DO UPDATE SET created_at=excluded.created_at, device_id=excluded.device_id, "
    "change_id=excluded.change_id, deleted=excluded.deleted WHERE excluded.created_at>sync_versions.created_at OR "
    "(excluded.created_at=sync_versions.created_at AND (excluded.device_id>sync_versions.device_id OR "
    "(excluded.device_id=sync_versions.device_id AND excluded.change_id>sync_versions.change_id)))";

const std::string& identity_sql() {
  static const std::string* const sql = new std::string("SELECT " + change_identity_sql("?1", "?2", "?3"));
  return *sql;
}

// The greatest logged change of each identity, dependency rows left out.
const std::string& versions_from_log_sql() {
  // ROW_NUMBER restarts for each identity and counts from the greatest (created_at, device_id,
  // change_id), so n=1 is the winning change. The ordering must agree with kRaiseTail and
  // version_before. The WHERE before the appended ON CONFLICT also matters to SQLite's parser,
  // which could otherwise read ON as part of a join.
  static const std::string* const sql = new std::string(
      "INSERT INTO sync_versions(entity_type,identity,created_at,device_id,change_id,deleted) "
      "SELECT entity_type, identity, created_at, device_id, change_id, op='delete' FROM (SELECT entity_type, "
      "identity, created_at, device_id, change_id, op, ROW_NUMBER() OVER (PARTITION BY entity_type, identity ORDER BY "
      "created_at DESC, device_id DESC, change_id DESC) AS n FROM (SELECT entity_type, " +
      change_identity_sql("entity_type", "entity_id", "payload_json") +
      " AS identity, created_at, device_id, change_id, op FROM sync_changes WHERE change_id NOT LIKE 'snapshot:%')) "
      "WHERE n=1" +
      std::string(kRaiseTail));
  return *sql;
}

// Deletions the log no longer holds, their tombstones all that is left.
const std::string& versions_from_tombstones_sql() {
  // The four natural-key tables are left out because a tombstone holds only an entity id, not the
  // natural key their identity is made of. The empty device id sorts lowest, so at an equal
  // timestamp a version from the log with a real device stands.
  static const std::string* const sql = new std::string(
      "INSERT INTO sync_versions(entity_type,identity,created_at,device_id,change_id,deleted) "
      "SELECT t.entity_type, t.entity_id, t.deleted_at, '', t.change_id, 1 FROM sync_tombstones t WHERE "
      "t.entity_type NOT IN ('field_values','links','asset_refs','semantic_relations') AND NOT EXISTS (SELECT 1 "
      "FROM sync_changes c WHERE c.change_id=t.change_id)" +
      std::string(kRaiseTail));
  return *sql;
}

}  // namespace

// Gives a timestamp that sorts after the stored version even when the clock is behind. If the
// stored one is 10:00:00.500 and now is 10:00:00.200, the result is 10:00:00.501. Appending 'Z' to
// the stored text covers values strftime cannot read, since a longer text sorts after its own
// prefix. IFNULL is needed because MAX with several arguments returns NULL if one is NULL. With no
// stored version the outer COALESCE gives plain now.
std::string stamp_sql(std::string_view type_expr, std::string_view identity_expr, std::string_view now_expr) {
  const std::string now(now_expr);
  return "COALESCE((SELECT MAX(" + now + ", IFNULL(strftime('%Y-%m-%dT%H:%M:%fZ', v.created_at, '+0.001 seconds'), "
         "''), v.created_at || 'Z') FROM sync_versions v WHERE v.entity_type=" + std::string(type_expr) +
         " AND v.identity=" + std::string(identity_expr) + "), " + now + ")";
}

// Run these in order, right after the insert into sync_changes on the same connection, because
// they find the change through last_insert_rowid(). The first must read the old version before the
// second deletes it; the third inserts a row itself and so may move that rowid. Example: a row
// seen as {"A":"t1"} and written by device B at t2 gets base_seen {"A":"t1"} and a new seen_json
// of {"A":"t1","B":"t2"}.
std::vector<std::string> record_version_statements(std::string_view type_expr, std::string_view identity_expr,
                                                   std::string_view deleted_expr) {
  const std::string type(type_expr), identity(identity_expr), deleted(deleted_expr);
  const std::string stored = "sync_versions v ON v.entity_type=" + type + " AND v.identity=" + identity;
  // The version stored (none for a new row) and what its row holds: the
  // stored map, or that version's own change where none was kept.
  return {
      "UPDATE sync_changes SET (base_version, base_seen) = (SELECT CASE WHEN v.change_id IS NULL THEN NULL ELSE "
      "json_array(v.created_at, v.device_id, v.change_id) END, COALESCE(v.seen_json, CASE WHEN v.change_id IS NULL "
      "OR v.device_id='' THEN '{}' ELSE json_object(v.device_id, v.created_at) END) FROM (SELECT 1) LEFT JOIN " +
          stored + ") WHERE rowid=last_insert_rowid()",
      "DELETE FROM sync_versions WHERE entity_type=" + type + " AND identity=" + identity,
      "INSERT INTO sync_versions(entity_type,identity,created_at,device_id,change_id,deleted,seen_json) SELECT " +
          type + ", " + identity + ", created_at, device_id, change_id, " + deleted +
          ", json_patch(base_seen, json_object(device_id, created_at)) FROM sync_changes WHERE "
          "rowid=last_insert_rowid()",
  };
}

std::string record_version_sql(std::string_view type_expr, std::string_view identity_expr,
                               std::string_view deleted_expr) {
  std::string out;
  for (const std::string& statement : record_version_statements(type_expr, identity_expr, deleted_expr)) {
    out += statement + "; ";
  }
  // Drops the last space, so the text ends with the semicolon a trigger body needs.
  out.pop_back();
  return out;
}

// Without a stored map the row counts as holding its own change alone. A version with an empty
// device id, as derived from a tombstone, gives an empty map.
SeenVersions row_seen(const SyncVersion& v) {
  if (v.seen) return *v.seen;
  SeenVersions out;
  if (!v.device_id.empty()) out.emplace(v.device_id, v.created_at);
  return out;
}

// No value means the change does not say what its writer saw, which differs from an empty map,
// meaning the writer saw nothing.
std::optional<SeenVersions> writer_seen(const SyncChange& c) {
  if (c.base_seen) return c.base_seen;
  if (!c.base_version) return std::nullopt;
  return SeenVersions{{c.base_version->device_id, c.base_version->created_at}};
}

// True when seen reaches at least the row's timestamp for each device in the row. For a row {A:5,
// B:3}, seen {A:6} fails for want of B, while {A:6, B:3, C:1} passes. An empty row always passes.
bool saw_all(const SeenVersions& seen, const SeenVersions& row) {
  for (const auto& [device, at] : row) {
    auto it = seen.find(device);
    if (it == seen.end() || it->second < at) return false;
  }
  return true;
}

// Entries only ever rise, so merging in any order, or twice, gives the same map.
void add_seen(SeenVersions& into, const std::string& device_id, const std::string& created_at) {
  auto [it, added] = into.emplace(device_id, created_at);
  if (!added && it->second < created_at) it->second = created_at;
}

void add_seen(SeenVersions& into, const SeenVersions& more) {
  for (const auto& [device, at] : more) add_seen(into, device, at);
}

// Takes in what the change was based on as well as the change itself, with the full map preferred
// to the single base version.
void add_change(SeenVersions& into, const SyncChange& c) {
  if (c.base_seen) {
    add_seen(into, *c.base_seen);
  } else if (c.base_version) {
    add_seen(into, c.base_version->device_id, c.base_version->created_at);
  }
  add_seen(into, c.device_id, c.created_at);
}

std::string seen_text(const SeenVersions& seen) {
  std::string out;
  jsontext::append(out, seen);
  return out;
}

// Members stand in the same order as in the json_array of record_version_statements, so both write
// base_version alike.
std::string base_version_text(const SyncVersionRef& v) {
  return jsontext::compact(json::array({v.created_at, v.device_id, v.change_id}));
}

bool version_before(const SyncVersion& a, const SyncVersion& b) {
  return std::tie(a.created_at, a.device_id, a.change_id) < std::tie(b.created_at, b.device_id, b.change_id);
}

// The seen map is left unset, so row_seen counts only this change's own device until one is filled
// in.
SyncVersion version_of(const SyncChange& c, std::string identity) {
  return SyncVersion{c.entity_type, std::move(identity), c.created_at, c.device_id, c.change_id, c.op == "delete"};
}

Result<std::string> change_identity(Database& db, const SyncChange& c) {
  return row_identity(db, c.entity_type, c.entity_id, c.payload);
}

Result<std::string> row_identity(Database& db, std::string_view entity_type, std::string_view entity_id,
                                 const json& payload) {
  // Most tables are settled here without a query; only natural-key tables with an object payload
  // need the SQL.
  if (natural_key_columns(entity_type).empty() || !payload.is_object()) return std::string(entity_id);
  Stmt s = db.statement(identity_sql());
  s.bind(1, entity_type).bind(2, entity_id).bind(3, jsontext::compact(payload));
  // A SELECT without FROM yields exactly one row, so there is always a text to read.
  TAVRIN_RETURN_IF_ERROR(s.step_row());
  return s.text(0);
}

Result<std::optional<SyncVersion>> read_sync_version(Database& db, std::string_view entity_type,
                                                     std::string_view identity) {
  return read_optional<SyncVersion>(db, kReadVersion, entity_type, identity);
}

Status store_sync_version(Database& db, const SyncVersion& v) {
  return db::run(db, kStoreVersion, v.entity_type, v.identity, v.created_at, v.device_id, v.change_id, v.deleted,
                 v.seen ? std::optional<std::string>(seen_text(*v.seen)) : std::nullopt);
}

Result<std::vector<SyncVersion>> read_sync_versions(Database& db) {
  return read_all<SyncVersion>(db, kAllVersions);
}

// Reuses one statement for the whole list. No transaction is opened here, so after an error the
// versions already written stay unless the caller holds one.
Status store_sync_versions(Database& db, const std::vector<SyncVersion>& versions) {
  Stmt s = db.statement(kStoreVersion);
  for (const SyncVersion& v : versions) {
    s.bind(1, v.entity_type)
        .bind(2, v.identity)
        .bind(3, v.created_at)
        .bind(4, v.device_id)
        .bind(5, v.change_id)
        .bind(6, v.deleted)
        .bind(7, v.seen ? std::optional<std::string>(seen_text(*v.seen)) : std::nullopt);
    TAVRIN_RETURN_IF_ERROR(s.run());
    s.reset();
  }
  return Status();
}

// Adds and raises versions but removes none. Both steps share kRaiseTail, so running this again
// over the same log changes nothing.
Status derive_sync_versions(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(versions_from_log_sql()));
  return db.exec(versions_from_tombstones_sql());
}

}  // namespace tavrin::db::sync
