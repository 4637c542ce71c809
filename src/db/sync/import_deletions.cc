// The work a deletion takes or keeps aside, recorded as a "deleted-remotely"
// conflict: each row under its own id, with the missing parents it needs,
// so that keeping the local side can put them back parents first.
#include "db/sync/import_internal.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/secrets.h"
#include "db/sync/versions.h"

namespace tavrin::db::sync::internal {

namespace {

constexpr std::string_view kWriteDeletionConflict =
    "INSERT INTO sync_conflicts(id,entity_type,entity_id,local_change_id,remote_change_id,reason,local_payload_json,"
    "remote_payload_json,status,created_at) VALUES(?1,?2,?3,NULL,?4,'deleted-remotely',?5,?6,'open',?7)";
constexpr std::string_view kLoggedPayload = "SELECT payload_json FROM sync_changes WHERE change_id=?1";

// The last row of an identity that a deletion decides: the payload of that
// deletion in the log ({} once compaction took it).
Result<json> deleted_row(Database& db, const std::string& change_id) {
  Stmt s = db.statement(kLoggedPayload);
  s.bind(1, change_id);
  TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
  if (!found) return json::object();
  json row = json::parse(s.text(0), nullptr, /*allow_exceptions=*/false);
  return row.is_object() ? row : json::object();
}

// A missing ancestor met on the walk: its row, and the version deciding it
// when that is a deletion.
struct Ancestor {
  RemovedRow row;
  std::optional<SyncVersion> deleted;
};

// The missing parents `rows` need, and theirs in turn, each once (`seen`
// holds the entity keys already listed): a row kept aside stands with its
// own payload, a deleted one with its deletion's.
Result<std::vector<Ancestor>> missing_ancestors(Database& db, Rows& rows, const std::vector<RemovedRow>& from,
                                               std::unordered_set<std::string>& seen) {
  std::vector<Ancestor> out;
  std::vector<RemovedRow> frontier = from;
  while (!frontier.empty()) {
    RemovedRow r = std::move(frontier.back());
    frontier.pop_back();
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, rows.catalog().synced(r.entity_type));
    if (t == nullptr) continue;
    TAVRIN_ASSIGN_OR_RETURN(std::vector<Rows::Missing> missing, rows.missing_parents(*t, r.row, /*hard=*/true));
    for (const Rows::Missing& m : missing) {
      const TableInfo& parent = *m.ref->parent;
      const std::string id = m.value.is_string() ? m.value.get<std::string>() : jsontext::compact(m.value);
      if (!seen.insert(entity_key_of(parent.name, id)).second) continue;
      Ancestor a;
      a.row.entity_type = parent.name;
      a.row.entity_id = id;
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> held, rows.valid_kept_aside(parent.name, id));
      if (held) {
        a.row.row = held->payload;
      } else {
        TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> v, read_sync_version(db, parent.name, id));
        if (!v || !v->deleted) continue;  // never held here: nothing to name
        TAVRIN_ASSIGN_OR_RETURN(a.row.row, deleted_row(db, v->change_id));
        a.deleted = std::move(v);
      }
      if (a.row.row.empty()) continue;
      frontier.push_back(a.row);
      out.push_back(std::move(a));
    }
  }
  return out;
}

json rows_json(const std::vector<RemovedRow>& rows) {
  json out = json::array();
  for (const RemovedRow& r : rows) {
    json row = r.row;
    if (holds_secrets(r.entity_type, row)) blank_secrets(row);
    out.push_back(json{{"entityType", r.entity_type}, {"entityId", r.entity_id}, {"row", std::move(row)}});
  }
  return out;
}

}  // namespace

Result<std::optional<TakenWork>> deletion_that_keeps_aside(Database& db, Rows& rows, const RemovedRow& row,
                                                          const SyncVersion& v) {
  std::unordered_set<std::string> seen{entity_key_of(row.entity_type, row.entity_id)};
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Ancestor> above, missing_ancestors(db, rows, {row}, seen));
  for (const Ancestor& a : above) {
    if (!a.deleted || !version_before(*a.deleted, v)) continue;
    TakenWork w{a.row.entity_type, a.row.entity_id, a.deleted->change_id, {row}, a.row.row};
    for (const Ancestor& other : above) w.rows.push_back(other.row);
    return std::optional<TakenWork>(std::move(w));
  }
  return std::optional<TakenWork>();
}

Status write_deletion_conflict(Database& db, Rows& rows, TakenWork& w, const std::string& now) {
  std::unordered_set<std::string> seen;
  for (const RemovedRow& r : w.rows) seen.insert(entity_key_of(r.entity_type, r.entity_id));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Ancestor> above, missing_ancestors(db, rows, w.rows, seen));
  for (Ancestor& a : above) w.rows.push_back(std::move(a.row));
  // Parents first: by table, and within one the ancestors met last (the
  // farthest) before the rows they hold.
  std::reverse(w.rows.begin(), w.rows.end());
  std::stable_sort(w.rows.begin(), w.rows.end(), [](const RemovedRow& a, const RemovedRow& b) {
    return sync_table_priority(a.entity_type) < sync_table_priority(b.entity_type);
  });
  json remote = w.remote;
  if (holds_secrets(w.entity_type, remote)) blank_secrets(remote);
  return db::run(db, kWriteDeletionConflict, new_uuid_v4(), w.entity_type, w.entity_id, w.change_id,
                 jsontext::compact(rows_json(w.rows)), jsontext::compact(remote), now);
}

}  // namespace tavrin::db::sync::internal
