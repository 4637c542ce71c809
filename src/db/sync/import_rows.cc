// Rows by identity: the references a row needs, its placement in its table
// or aside, its removal with what it takes, and the return of rows kept
// aside.
#include "db/sync/import_internal.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "db/statement_records.h"
#include "db/sync/apply.h"
#include "db/sync/import.h"
#include "db/sync/versions.h"

namespace tavrin::db::sync::internal {

namespace {

// The first call inserts the switch row and later calls overwrite its value, so the caller need
// not know whether the row exists yet.
constexpr std::string_view kCollectRemoved =
    "INSERT INTO sync_runtime(key,value) VALUES('collect_removed',?1) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
// There is no ORDER BY, so the listing promises no order: remove() finds its own row by type and
// id rather than taking the first one.
constexpr std::string_view kRemovedRows = "SELECT entity_type, entity_id, payload_json FROM sync_removed_rows";
constexpr std::string_view kClearRemoved = "DELETE FROM sync_removed_rows";
constexpr std::string_view kNulledRows = "SELECT entity_type, entity_id, payload_json FROM sync_nulled_rows";
constexpr std::string_view kClearNulled = "DELETE FROM sync_nulled_rows";

constexpr std::string_view kAnyKeptAside = "SELECT EXISTS(SELECT 1 FROM sync_kept_aside)";
// The last three columns are the version the payload belongs to. kEntryHolds compares them with
// the stored version to tell whether the entry still counts.
constexpr std::string_view kKeepAside =
    "INSERT OR REPLACE INTO sync_kept_aside(entity_type,identity,kind,payload_json,created_at,device_id,change_id) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kDropKeptAside = "DELETE FROM sync_kept_aside WHERE entity_type=?1 AND identity=?2";
// An entry holds while its version is its identity's stored one (a live
// one), or, for a row without a version, while none is stored.
constexpr SqlText kEntryHolds =
    "(EXISTS(SELECT 1 FROM sync_versions v WHERE v.entity_type=k.entity_type AND v.identity=k.identity AND "
    "v.created_at=k.created_at AND v.device_id=k.device_id AND v.change_id=k.change_id AND v.deleted=0) OR "
    "(k.change_id='' AND NOT EXISTS(SELECT 1 FROM sync_versions v WHERE v.entity_type=k.entity_type AND "
    "v.identity=k.identity)))";
constexpr std::string_view kValidKeptAside =
    sql<"SELECT k.entity_type, k.identity, k.kind, k.payload_json, k.created_at, k.device_id, k.change_id FROM "
        "sync_kept_aside k WHERE k.entity_type=?1 AND k.identity=?2 AND ",
        kEntryHolds>;
// An entry goes when its version was overtaken, when its stored version is a deletion, or, for an
// entry without a version, when one has been stored since. The alias k is needed because
// kEntryHolds names the table by it.
constexpr std::string_view kDropStale = sql<"DELETE FROM sync_kept_aside AS k WHERE NOT ", kEntryHolds>;
// Lists entries without testing them: settle() deletes the stale ones just before reading this,
// and looks each one up again through kValidKeptAside before acting on it.
constexpr std::string_view kAllKeptAside =
    "SELECT entity_type, identity, kind, payload_json, created_at, device_id, change_id FROM sync_kept_aside";

// The tables with a RESTRICT or NO ACTION reference.
constexpr std::string_view kTablesReferringFirstOrAfter =
    "SELECT DISTINCT m.name FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type='table' AND "
    "f.on_delete IN ('RESTRICT','NO ACTION') ORDER BY m.name";

// By the time a write is refused, place() may already have removed a row or moved another aside;
// rolling back to this savepoint undoes that as well. ROLLBACK TO leaves the savepoint open, so a
// RELEASE has to follow it.
constexpr std::string_view kSettleSavepoint = "SAVEPOINT sync_settle_row";
constexpr std::string_view kSettleRelease = "RELEASE sync_settle_row";
constexpr std::string_view kSettleRollback = "ROLLBACK TO sync_settle_row";
constexpr std::string_view kCycleSavepoint = "SAVEPOINT sync_settle_cycle";
constexpr std::string_view kCycleRelease = "RELEASE sync_settle_cycle";
constexpr std::string_view kCycleRollback = "ROLLBACK TO sync_settle_cycle";
// Rows that refer to each other go in one at a time: the references are
// checked at the commit. Only for such rows, since the switch makes every
// prepared statement of the connection compile anew.
constexpr std::string_view kDeferForeignKeys = "PRAGMA defer_foreign_keys=ON";

// ?2 is a JSON path of the form "$.column". The json_valid test passes over a payload that is not
// JSON, on which json_set would raise an error.
constexpr std::string_view kWidenLogged =
    "UPDATE sync_changes SET payload_json=json_set(payload_json, ?2, ?3) WHERE change_id=?1 AND "
    "json_valid(payload_json)";

// More passes than any chain of parents this workspace could hold: a pass
// that moves nothing ends the settling long before.
constexpr int kMaxSettlePasses = 10000;

// Reads a capture list into memory and then empties it, so a listing is handed out once. The
// select sits in a block of its own so that it is finished before the delete touches the same
// table.
Result<std::vector<RemovedRow>> take_listed(Database& db, std::string_view select, std::string_view clear) {
  std::vector<RemovedRow> out;
  {
    Stmt s = db.statement(select);
    TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
      RemovedRow r;
      TAVRIN_RETURN_IF_ERROR(s.read(0, r.entity_type));
      TAVRIN_RETURN_IF_ERROR(s.read(1, r.entity_id));
      // Text that does not parse gives a discarded value instead of an exception. That and every
      // other non-object become {}, so callers can look up columns without testing the type first.
      r.row = json::parse(s.text(2), nullptr, /*allow_exceptions=*/false);
      if (!r.row.is_object()) r.row = json::object();
      out.push_back(std::move(r));
      return Status();
    }));
  }
  // An empty list costs one read and no write.
  if (!out.empty()) TAVRIN_RETURN_IF_ERROR(db::run(db, clear));
  return out;
}

// Keeps the order of `columns`; readers of the result rely on it to match position i with name i.
std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) out += (i > 0 ? "," : "") + quote_sql_identifier(columns[i]);
  return out;
}

// Asks that each column is named, not that it holds a value: a null member passes. An empty column
// list passes for any object, so callers test for an empty natural key first.
bool names_all(const json& row, const std::vector<std::string>& columns) {
  return row.is_object() &&
         std::all_of(columns.begin(), columns.end(), [&](const std::string& c) { return row.contains(c); });
}

// Copies the version field by field, which is what later lets kEntryHolds match entry and stored
// version. The deleted flag has no place in an entry.
SyncKeptAside entry_of(const SyncVersion& v, std::string_view kind, json payload) {
  return SyncKeptAside{v.entity_type, v.identity, std::string(kind), std::move(payload),
                       v.created_at,  v.device_id, v.change_id};
}

// The reverse of entry_of. An entry stands for a live row, so deleted is false; an entry without a
// version gives back the empty members of no_version.
SyncVersion version_of_entry(const SyncKeptAside& e) {
  return SyncVersion{e.entity_type, e.identity, e.created_at, e.device_id, e.change_id, false};
}

}  // namespace

// The NUL keeps the two parts apart: without it, type "ab" with id "c" and type "a" with id "bc"
// would both give "abc".
std::string entity_key_of(std::string_view type, std::string_view id) {
  std::string k(type);
  k.push_back('\0');
  k += id;
  return k;
}

// `key` must hold one value for each key column, in the order of t.keys; parameters count from 1,
// hence i + 1. `what` goes into the statement unchanged, so it must be ready SQL: a quoted column
// list or a literal such as 1.
Stmt keyed_select(Database& db, const TableInfo& t, std::string_view what, const std::vector<SqlValue>& key) {
  Stmt s = db.statement(std::string("SELECT ") + std::string(what) + " FROM " + t.quoted + " WHERE " +
                        key_where_clause(t.keys));
  for (size_t i = 0; i < key.size(); ++i) bind_sql_value(s, static_cast<int>(i + 1), key[i]);
  return s;
}

SyncVersion no_version(std::string entity_type, std::string identity) {
  return SyncVersion{std::move(entity_type), std::move(identity), "", "", "", false};
}

// Type and identity are not looked at, since no_version fills them in.
bool is_no_version(const SyncVersion& v) {
  return v.change_id.empty() && v.created_at.empty() && v.device_id.empty();
}

Status collect_removed_rows(Database& db, bool on) {
  return db::run(db, kCollectRemoved, on ? "1" : "0");
}

// Empties its own list only: rows the same delete rewrote stay listed until take_nulled_rows is
// called.
Result<std::vector<RemovedRow>> take_removed_rows(Database& db) {
  return take_listed(db, kRemovedRows, kClearRemoved);
}

Result<std::vector<RemovedRow>> take_nulled_rows(Database& db) {
  return take_listed(db, kNulledRows, kClearNulled);
}

// ---- References ----

Result<const std::vector<Rows::Reference>*> Rows::references(const TableInfo& t) {
  // Worked out once for a table and kept as long as this object. Pointers into the map stay good
  // while other tables are added, because std::map does not move its elements; Missing::ref
  // depends on that.
  auto it = references_.find(t.name);
  if (it != references_.end()) return &it->second;
  std::vector<Reference> out;
  TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, catalog_.foreign_keys(t.name));
  for (const ForeignKey& fk : *fks) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog_.synced(fk.table));
    if (parent == nullptr) continue;  // a local table's rows are no part of sync
    std::string to = fk.to;
    // An empty target means the schema names only the parent table, which refers to its primary
    // key. That gives one column only when the key has one; otherwise the reference is left out of
    // the list.
    if (to.empty()) {
      if (parent->keys.size() != 1) continue;
      to = parent->keys[0];
    }
    // The test is for SET NULL alone, so a reference with any other action is one the row cannot
    // be placed without.
    out.push_back(Reference{fk.from, parent, std::move(to), fk.on_delete != "SET NULL"});
  }
  return &references_.emplace(t.name, std::move(out)).first->second;
}

Result<const std::vector<Rows::Referrer>*> Rows::referrers(const TableInfo& t) {
  // The schema lists references by child, so the first call goes through the children once and
  // fills the map for every parent; later calls are a lookup.
  if (!referrers_read_) {
    // One read of the schema finds the few tables with such references.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tables, query_texts(db_, kTablesReferringFirstOrAfter));
    for (const std::string& name : tables) {
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* child, catalog_.synced(name));
      if (child == nullptr) continue;
      TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, catalog_.foreign_keys(name));
      for (const ForeignKey& fk : *fks) {
        const bool restrict_first = fk.on_delete == "RESTRICT";
        // CASCADE and SET NULL are passed over because SQLite carries them out itself during the
        // delete, and the capture lists the rows it touched.
        if (!restrict_first && fk.on_delete != "NO ACTION") continue;
        TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog_.synced(fk.table));
        if (parent == nullptr) continue;
        std::string to = fk.to;
        if (to.empty()) {
          if (parent->keys.size() != 1) continue;
          to = parent->keys[0];
        }
        referrers_[parent->name].push_back(Referrer{child, fk.from, std::move(to), restrict_first});
      }
    }
    referrers_read_ = true;
  }
  // A table without such referrers gets a shared empty list, so callers can loop without testing
  // for null.
  static const std::vector<Referrer> kNone;
  auto it = referrers_.find(t.name);
  return it == referrers_.end() ? &kNone : &it->second;
}

// The value is written as JSON, so the number 1 and the text "1" name different parents. The NULs
// keep table, column and value from running together.
std::string Rows::parent_key(std::string_view table, std::string_view column, const json& value) {
  std::string out(table);
  out += '\0';
  out += column;
  out += '\0';
  out += value.dump();
  return out;
}

Result<bool> Rows::parent_present(const Reference& ref, const json& value) {
  // While a group of rows goes back together, its members count as present before they are
  // written. At other times the set is empty and the table alone decides.
  if (!assumed_present_.empty() && assumed_present_.count(parent_key(ref.parent->name, ref.to, value))) return true;
  Stmt s = db_.statement("SELECT 1 FROM " + ref.parent->quoted + " WHERE " + quote_sql_identifier(ref.to) +
                         "=?1 LIMIT 1");
  bind_sql_value(s, 1, json_to_sql_value(value));
  return s.step();
}

// One call looks at one kind of reference: `hard` true finds the parents without which the row
// stays out of its table, false those whose columns can be emptied instead. A column that is null
// or not named needs no parent, and a row that is not an object gives an empty list.
Result<std::vector<Rows::Missing>> Rows::missing_parents(const TableInfo& t, const json& row, bool hard) {
  std::vector<Missing> out;
  if (!row.is_object()) return out;
  TAVRIN_ASSIGN_OR_RETURN(const std::vector<Reference>* refs, references(t));
  for (const Reference& ref : *refs) {
    if (ref.hard != hard) continue;
    auto v = row.find(ref.column);
    if (v == row.end() || v->is_null()) continue;
    TAVRIN_ASSIGN_OR_RETURN(bool present, parent_present(ref, *v));
    if (!present) out.push_back(Missing{&ref, *v});
  }
  return out;
}

// ---- Rows by identity ----

Result<std::string> Rows::identity_of(const TableInfo& t, std::string_view entity_id, const json& row) {
  return row_identity(db_, t.name, entity_id, row);
}

// A key column the row lacks is passed as a null pointer, so the list keeps one slot for each key
// column and the others stay in place.
std::string Rows::entity_id_of(const TableInfo& t, const json& row) {
  std::vector<const json*> key;
  for (const std::string& k : t.keys) {
    auto m = row.is_object() ? row.find(k) : row.end();
    key.push_back(row.is_object() && m != row.end() ? &*m : nullptr);
  }
  return entity_id_from_values(key);
}

// With a natural key the lookup goes by those columns, so the key returned can differ from
// `entity_id`: a payload with id 7 whose natural key sits here under id 3 gives 3. That path needs
// a one-column primary key and a payload naming every natural column; otherwise `entity_id` is
// decoded and looked up.
Result<std::optional<std::vector<SqlValue>>> Rows::present_key(const TableInfo& t, std::string_view entity_id,
                                                               const json& row) {
  using Key = std::optional<std::vector<SqlValue>>;
  const std::vector<std::string>& natural = natural_key_columns(t.name);
  if (!natural.empty() && t.keys.size() == 1 && names_all(row, natural)) {
    std::string where;
    // IS rather than =, so that a null in a natural column matches a null in the table.
    for (size_t i = 0; i < natural.size(); ++i) {
      where += (i > 0 ? " AND " : "") + quote_sql_identifier(natural[i]) + " IS ?" + std::to_string(i + 1);
    }
    const std::string id = quote_sql_identifier(t.keys[0]);
    // Should several rows share the natural key, the lowest id is chosen, so repeated calls agree.
    Stmt s = db_.statement("SELECT " + id + " FROM " + t.quoted + " WHERE " + where + " ORDER BY " + id + " LIMIT 1");
    for (size_t i = 0; i < natural.size(); ++i) bind_sql_value(s, static_cast<int>(i + 1), json_to_sql_value(row[natural[i]]));
    TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
    if (!found) return Key();
    return Key(std::vector<SqlValue>{json_to_sql_value(sqlite_value_to_json(s, 0))});
  }
  auto key = decode_entity_key(entity_id, t.keys.size());
  // An id that does not decode into this table's key columns cannot name a row here, so the answer
  // is "not here" and not an error.
  if (!key.ok()) return Key();
  Stmt s = keyed_select(db_, t, "1", *key);
  TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
  if (!found) return Key();
  return Key(std::move(*key));
}

Result<std::optional<json>> Rows::read_row(const TableInfo& t, const std::vector<SqlValue>& key) {
  Stmt s = keyed_select(db_, t, column_list(t.columns), key);
  TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
  if (!found) return std::optional<json>();
  json row = json::object();
  for (size_t i = 0; i < t.columns.size(); ++i) row[t.columns[i]] = sqlite_value_to_json(s, static_cast<int>(i));
  return std::optional<json>(std::move(row));
}

Result<std::optional<SyncVersion>> Rows::stored_or_none(std::string_view type, std::string_view identity) {
  return read_sync_version(db_, type, identity);
}

// ---- Kept-aside entries ----

Status Rows::keep_aside(const SyncKeptAside& e) {
  // Set before the write: a needless true costs a query, while a wrong false would make the
  // methods below skip a real entry.
  any_kept_aside_ = true;
  return db::run(db_, kKeepAside, e.entity_type, e.identity, e.kind, jsontext::compact(e.payload), e.created_at,
                 e.device_id, e.change_id);
}

Status Rows::drop_kept_aside(std::string_view entity_type, std::string_view identity) {
  // Only a known false skips the statement. While the flag is unknown the comparison is not true
  // either, and the delete runs.
  if (any_kept_aside_ == false) return Status();
  return db::run(db_, kDropKeptAside, entity_type, identity);
}

Result<std::optional<SyncKeptAside>> Rows::valid_kept_aside(std::string_view entity_type, std::string_view identity) {
  if (any_kept_aside_ == false) return std::optional<SyncKeptAside>();
  return read_optional<SyncKeptAside>(db_, kValidKeptAside, entity_type, identity);
}

// ---- Placement ----

Status Rows::write_row(const TableInfo& t, const json& row) {
  // The id is worked out from the row itself, so id and payload cannot disagree. Placement hands
  // every row over as an insert, whether or not its identity is already here.
  SyncChange c;
  c.entity_type = t.name;
  c.entity_id = entity_id_of(t, row);
  c.op = "insert";
  c.payload = row;
  return apply_sync_change(db_, catalog_, c);
}

// The order counts: hard parents first, then the contest for the id, then the write, and the
// kept-aside entry last, because a recorded write has a version only once it is made.
Result<Rows::Placed> Rows::place(const TableInfo& t, const std::string& identity, const json& row,
                                 const SyncVersion* v) {
  const std::string entity_id = entity_id_of(t, row);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Missing> missing, missing_parents(t, row, /*hard=*/true));
  if (!missing.empty()) {
    // A recorded write cannot stand aside: nothing is written.
    if (v == nullptr) return Placed::kKeptAside;
    TAVRIN_ASSIGN_OR_RETURN(auto key, present_key(t, entity_id, row));
    // remove() keeps aside what the row took with it but not the row itself; the statement after
    // this stores that one, with the new payload.
    if (key) TAVRIN_RETURN_IF_ERROR(remove(t, *key).status());
    TAVRIN_RETURN_IF_ERROR(keep_aside(entry_of(*v, kAbsent, row)));
    return Placed::kKeptAside;
  }
  // A natural-key row whose id another natural key's row holds: the greater
  // version keeps the id, the other row stands aside.
  const std::vector<std::string>& natural = natural_key_columns(t.name);
  // For example, the payload of natural key A says id 5 while id 5 here belongs to natural key B.
  // One id cannot serve both, so the versions decide. A payload lacking a natural column or its id
  // skips this contest.
  if (!natural.empty() && t.keys.size() == 1 && names_all(row, natural) && row.contains(t.keys[0])) {
    const std::vector<SqlValue> id_key{json_to_sql_value(row[t.keys[0]])};
    TAVRIN_ASSIGN_OR_RETURN(std::optional<json> other, read_row(t, id_key));
    if (other) {
      TAVRIN_ASSIGN_OR_RETURN(std::string other_identity, identity_of(t, entity_id, *other));
      if (other_identity != identity) {
        TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> theirs, stored_or_none(t.name, other_identity));
        const SyncVersion their_version = theirs ? *theirs : no_version(t.name, other_identity);
        // The incoming row yields only to a stored version that is greater. A recorded write, or a
        // holder without a stored version, leads to the holder's removal below.
        if (v != nullptr && theirs && version_before(*v, *theirs)) {
          TAVRIN_RETURN_IF_ERROR(keep_aside(entry_of(*v, kAbsent, row)));
          return Placed::kKeptAside;
        }
        TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> their_entry, valid_kept_aside(t.name, other_identity));
        // An entry of the holder can carry more than its row does, such as references that were
        // emptied; keeping the row as it stands would lose them.
        json their_row = their_entry ? their_entry->payload : *other;
        // Standing aside is no deletion: a recorded write records only its
        // own row.
        if (v == nullptr) TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db_, true));
        TAVRIN_RETURN_IF_ERROR(remove(t, id_key).status());
        if (v == nullptr) TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db_, false));
        // A holder whose stored version is a deletion is not kept aside: its entry would count as
        // stale at once.
        if (!their_version.deleted) TAVRIN_RETURN_IF_ERROR(keep_aside(entry_of(their_version, kAbsent, their_row)));
      }
    }
  }
  // Asked only after the contest above, since removing the other row may have taken a parent this
  // row refers to.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Missing> soft, missing_parents(t, row, /*hard=*/false));
  if (soft.empty()) {
    TAVRIN_RETURN_IF_ERROR(write_row(t, row));
  } else {
    json written = row;
    // Only the written copy loses these values. `row` keeps them for the entry stored below, from
    // which restore_references puts them back.
    for (const Missing& m : soft) written[m.ref->column] = nullptr;
    TAVRIN_RETURN_IF_ERROR(write_row(t, written));
  }
  std::optional<SyncVersion> now;
  // Without `v` the version is known only after write_row, so it is read back here. `now` is then
  // set in every case, with no_version as the fallback, and the dereference below relies on that.
  if (v == nullptr) {
    TAVRIN_ASSIGN_OR_RETURN(now, stored_or_none(t.name, identity));
    if (!now) now = no_version(t.name, identity);
  }
  const SyncVersion& version = v != nullptr ? *v : *now;
  if (soft.empty()) {
    TAVRIN_RETURN_IF_ERROR(drop_kept_aside(t.name, identity));
  } else {
    if (v == nullptr) TAVRIN_RETURN_IF_ERROR(widen_logged(version.change_id, row, soft));
    TAVRIN_RETURN_IF_ERROR(keep_aside(entry_of(version, kNulled, row)));
  }
  return Placed::kInTable;
}

// The change just recorded holds the row as its table does, references to
// missing parents emptied; the change itself holds them as they are, so
// that they stand wherever those parents are.
Status Rows::widen_logged(const std::string& change_id, const json& row, const std::vector<Missing>& emptied) {
  Stmt s = db_.statement(kWidenLogged);
  for (const Missing& m : emptied) {
    s.bind(1, change_id).bind(2, "$." + m.ref->column);
    bind_sql_value(s, 3, json_to_sql_value(row[m.ref->column]));
    TAVRIN_RETURN_IF_ERROR(s.run());
    // The statement is used once for each emptied reference and has to be reset before it can be
    // bound again.
    s.reset();
  }
  return Status();
}

// ---- Removal ----

Status Rows::remove_into(const TableInfo& t, const std::vector<SqlValue>& key, std::vector<RemovedRow>& removed,
                         std::vector<RemovedRow>& nulled) {
  // Read before anything is deleted, because the row's values are needed to find its children. A
  // row that is already gone, for instance taken earlier in the same removal, ends the call
  // without an error.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<json> row, read_row(t, key));
  if (!row) return Status();
  TAVRIN_ASSIGN_OR_RETURN(const std::vector<Referrer>* into, referrers(t));
  // Rows a RESTRICT reference holds to this one go first, or the delete is
  // refused.
  auto children = [&](const Referrer& r, const json& parent_row) -> Result<std::vector<std::vector<SqlValue>>> {
    // The keys are collected in full before any child is removed, so no read is open on the child
    // table while its rows are being deleted.
    std::vector<std::vector<SqlValue>> keys;
    auto v = parent_row.find(r.to);
    // A null in the referenced column has no children, as SQL equality does not match null.
    if (v == parent_row.end() || v->is_null()) return keys;
    Stmt s = db_.statement("SELECT " + column_list(r.child->keys) + " FROM " + r.child->quoted + " WHERE " +
                           quote_sql_identifier(r.column) + "=?1");
    bind_sql_value(s, 1, json_to_sql_value(*v));
    TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
      std::vector<SqlValue> k;
      for (size_t i = 0; i < r.child->keys.size(); ++i) k.push_back(json_to_sql_value(sqlite_value_to_json(s, static_cast<int>(i))));
      keys.push_back(std::move(k));
      return Status();
    }));
    return keys;
  };
  for (const Referrer& r : *into) {
    if (!r.restrict_first) continue;
    TAVRIN_ASSIGN_OR_RETURN(auto keys, children(r, *row));
    for (const auto& k : keys) TAVRIN_RETURN_IF_ERROR(remove_into(*r.child, k, removed, nulled));
  }
  // On for this one delete only. The RESTRICT children above went through calls of their own,
  // which have already emptied the lists, so what is listed next belongs to this row.
  TAVRIN_RETURN_IF_ERROR(collect_removed_rows(db_, true));
  {
    Stmt del = db_.statement("DELETE FROM " + t.quoted + " WHERE " + key_where_clause(t.keys));
    for (size_t i = 0; i < key.size(); ++i) bind_sql_value(del, static_cast<int>(i + 1), key[i]);
    TAVRIN_RETURN_IF_ERROR(del.run());
  }
  TAVRIN_RETURN_IF_ERROR(collect_removed_rows(db_, false));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<RemovedRow> went, take_removed_rows(db_));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<RemovedRow> rewritten, take_nulled_rows(db_));
  for (RemovedRow& r : rewritten) nulled.push_back(std::move(r));
  // Rows from `first` up to `last` are those this delete took. The recursion below appends more to
  // `removed`, but each of those was already followed by the call that added it.
  const size_t first = removed.size();
  for (RemovedRow& r : went) removed.push_back(std::move(r));
  const size_t last = removed.size();
  // A NO ACTION reference is left dangling by the delete: its rows go now.
  for (size_t i = first; i < last; ++i) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* gone, catalog_.synced(removed[i].entity_type));
    if (gone == nullptr) continue;
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<Referrer>* refs, referrers(*gone));
    // Every row of the range is looked at, not just the one asked for: a row SQLite removed by
    // cascade can have NO ACTION children of its own.
    for (const Referrer& r : *refs) {
      if (r.restrict_first) continue;
      const json parent_row = removed[i].row;  // `removed` grows below
      TAVRIN_ASSIGN_OR_RETURN(auto keys, children(r, parent_row));
      for (const auto& k : keys) TAVRIN_RETURN_IF_ERROR(remove_into(*r.child, k, removed, nulled));
    }
  }
  return Status();
}

// remove_into deletes and lists; then rewritten rows that are still here are kept aside whole, and
// after them the rows that were taken. No row with `key` gives an empty list. The row asked for is
// not kept aside: what becomes of it is up to the caller.
Result<std::vector<Rows::Removed>> Rows::remove(const TableInfo& t, const std::vector<SqlValue>& key) {
  std::vector<Removed> out;
  TAVRIN_ASSIGN_OR_RETURN(std::optional<json> top, read_row(t, key));
  if (!top) return out;
  const std::string top_id = entity_id_of(t, *top);
  std::vector<RemovedRow> removed, nulled;
  TAVRIN_RETURN_IF_ERROR(remove_into(t, key, removed, nulled));
  std::unordered_set<std::string> gone;
  for (const RemovedRow& r : removed) gone.insert(entity_key_of(r.entity_type, r.entity_id));
  // A row whose reference a SET NULL emptied keeps its whole payload aside:
  // the row as it stands with its SET NULL columns as the first listing of
  // it holds them, before any was emptied.
  for (RemovedRow& r : nulled) {
    // One removal can both rewrite and take a row, when it loses a SET NULL parent first and a
    // CASCADE parent after. Such a row is handled below as a removed one.
    if (gone.count(entity_key_of(r.entity_type, r.entity_id)) != 0) continue;
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, catalog_.synced(r.entity_type));
    if (table == nullptr) continue;
    TAVRIN_ASSIGN_OR_RETURN(std::string identity, identity_of(*table, r.entity_id, r.row));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> held, valid_kept_aside(table->name, identity));
    // This is also what makes the first listing count: it stores an entry, and a second listing of
    // the same row finds that entry and is skipped.
    if (held) continue;
    TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> v, stored_or_none(table->name, identity));
    if (v && v->deleted) continue;
    auto row_key = decode_entity_key(r.entity_id, table->keys.size());
    if (!row_key.ok()) continue;
    TAVRIN_ASSIGN_OR_RETURN(std::optional<json> now, read_row(*table, *row_key));
    if (!now) continue;
    // Lays the listed columns over the row as it is now: if the listing has 4 for a reference that
    // is null by now, the entry gets 4, and columns not listed keep their present values.
    for (const auto& [column, value] : r.row.items()) (*now)[column] = value;
    TAVRIN_RETURN_IF_ERROR(keep_aside(entry_of(v ? *v : no_version(table->name, identity), kNulled, *now)));
  }
  // The row itself first; every other row it took was here, so live: it is
  // kept aside under its own version.
  auto top_at = std::find_if(removed.begin(), removed.end(), [&](const RemovedRow& r) {
    return r.entity_type == t.name && r.entity_id == top_id;
  });
  // Moves the row to the front and keeps the order of the rest: a, b, top, c becomes top, a, b, c.
  if (top_at != removed.end()) std::rotate(removed.begin(), top_at, top_at + 1);
  for (size_t i = 0; i < removed.size(); ++i) {
    RemovedRow& r = removed[i];
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, catalog_.synced(r.entity_type));
    if (table == nullptr) continue;
    TAVRIN_ASSIGN_OR_RETURN(std::string identity, identity_of(*table, r.entity_id, r.row));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> v, stored_or_none(table->name, identity));
    SyncVersion version = v ? *v : no_version(table->name, identity);
    // After the rotation the row asked for is at 0 and is passed over. If the listing did not name
    // it, position 0 holds a row like the others and is kept aside too.
    if (i > 0 || top_at == removed.end()) {
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> held, valid_kept_aside(table->name, identity));
      // The listed row may already have had references emptied, so the payload of a valid entry is
      // preferred, both for the new entry and for the result.
      if (held) r.row = held->payload;
      // Live, it stands aside as it stood here: for a row an open conflict
      // holds a change back for, its local side (the conflict shows it, and
      // a settlement finds it there).
      if (!version.deleted) TAVRIN_RETURN_IF_ERROR(keep_aside(entry_of(version, kAbsent, r.row)));
    }
    out.push_back(Removed{std::move(r), std::move(version)});
  }
  return out;
}

// ---- Settling ----

Result<bool> Rows::restore_references(const TableInfo& t, const SyncKeptAside& e) {
  // Puts back, column by column, the emptied references whose parents are here again, and returns
  // whether there were any. When the row itself is not here, the entry is left as it is.
  TAVRIN_ASSIGN_OR_RETURN(auto key, present_key(t, entity_id_of(t, e.payload), e.payload));
  if (!key) return false;
  TAVRIN_ASSIGN_OR_RETURN(std::optional<json> row, read_row(t, *key));
  if (!row) return false;
  TAVRIN_ASSIGN_OR_RETURN(const std::vector<Reference>* refs, references(t));
  bool restored = false, complete = true;
  for (const Reference& ref : *refs) {
    if (ref.hard) continue;
    auto want = e.payload.find(ref.column);
    if (want == e.payload.end() || want->is_null()) continue;
    // A column that holds a value by now is not overwritten, and it does not keep the entry alive
    // either, since `complete` is left alone.
    if (!(*row)[ref.column].is_null()) continue;
    TAVRIN_ASSIGN_OR_RETURN(bool present, parent_present(ref, *want));
    if (!present) {
      complete = false;
      continue;
    }
    // The key values take the first parameters, as key_where_clause expects, so the new value
    // comes right after them: ?3 for a key of two columns.
    Stmt s = db_.statement("UPDATE " + t.quoted + " SET " + quote_sql_identifier(ref.column) + "=?" +
                           std::to_string(key->size() + 1) + " WHERE " + key_where_clause(t.keys));
    for (size_t i = 0; i < key->size(); ++i) bind_sql_value(s, static_cast<int>(i + 1), (*key)[i]);
    bind_sql_value(s, static_cast<int>(key->size() + 1), json_to_sql_value(*want));
    TAVRIN_RETURN_IF_ERROR(s.run());
    restored = true;
  }
  // While one parent is still missing the whole entry stays. A later pass skips the references
  // already put back, because their columns are no longer null.
  if (complete) TAVRIN_RETURN_IF_ERROR(drop_kept_aside(e.entity_type, e.identity));
  return restored;
}

// A row placed in one pass can be the parent another waits for, so passes repeat until one moves
// nothing. Only then are rows that wait on each other tried, and if a group goes in the passes
// start again, as further rows may wait on it.
Status Rows::settle() {
  if (any_kept_aside_ == false) return Status();
  if (!any_kept_aside_.has_value()) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t any, query_int(db_, kAnyKeptAside));
    any_kept_aside_ = any != 0;
    if (!*any_kept_aside_) return Status();
  }
  for (int pass = 0; pass < kMaxSettlePasses; ++pass) {
    TAVRIN_RETURN_IF_ERROR(db_.exec(kDropStale));
    TAVRIN_ASSIGN_OR_RETURN(std::vector<SyncKeptAside> entries, read_all<SyncKeptAside>(db_, kAllKeptAside));
    if (entries.empty()) {
      // From here on calls return without a query, until keep_aside sets the flag again.
      any_kept_aside_ = false;
      return Status();
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SyncKeptAside& a, const SyncKeptAside& b) {
      return sync_table_priority(a.entity_type) < sync_table_priority(b.entity_type);
    });
    bool moved = false;
    for (const SyncKeptAside& listed : entries) {
      // An earlier row of this pass may have put this one back or aside.
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> e, valid_kept_aside(listed.entity_type, listed.identity));
      if (!e) continue;
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(e->entity_type));
      if (t == nullptr) {
        TAVRIN_RETURN_IF_ERROR(drop_kept_aside(e->entity_type, e->identity));
        continue;
      }
      if (e->kind == kNulled) {
        TAVRIN_ASSIGN_OR_RETURN(auto key, present_key(*t, entity_id_of(*t, e->payload), e->payload));
        if (key) {
          TAVRIN_ASSIGN_OR_RETURN(bool restored, restore_references(*t, *e));
          moved = moved || restored;
          continue;
        }
        // Its row is not here: it waits as any row kept aside does.
      }
      TAVRIN_ASSIGN_OR_RETURN(std::vector<Missing> missing, missing_parents(*t, e->payload, /*hard=*/true));
      // place() would come to the same answer but write the entry anew; testing first leaves it
      // untouched and needs no savepoint.
      if (!missing.empty()) continue;
      // A row its table refuses (a held-back change's) stays aside.
      const SyncVersion v = version_of_entry(*e);
      TAVRIN_RETURN_IF_ERROR(db::run(db_, kSettleSavepoint));
      Result<Placed> placed = place(*t, e->identity, e->payload, &v);
      if (!placed.ok()) {
        // Asked before the rollback, because both checks concern the statement that failed last. A
        // row refused by a constraint stays aside and the pass goes on; any other error ends the
        // settling, as does a foreign-key failure when key_failures_fail_ is set.
        const bool refused = refused_by_constraint(db_) && !(key_failures_fail_ && failed_on_foreign_key(db_));
        TAVRIN_RETURN_IF_ERROR(db::run(db_, kSettleRollback));
        TAVRIN_RETURN_IF_ERROR(db::run(db_, kSettleRelease));
        if (!refused) return placed.status();
        continue;
      }
      TAVRIN_RETURN_IF_ERROR(db::run(db_, kSettleRelease));
      // A row that place() put aside again is no progress; counting it could keep the passes going
      // for nothing.
      moved = moved || *placed == Placed::kInTable;
    }
    if (!moved) {
      TAVRIN_ASSIGN_OR_RETURN(moved, place_waiting_on_each_other());
      if (!moved) return Status();
    }
  }
  return Status();
}

// Say A needs B and B needs A: settle() places neither, as each lacks the other, yet together they
// are complete. A row C that needs only A goes in with them, while a row D that needs an X found
// nowhere stays aside.
Result<bool> Rows::place_waiting_on_each_other() {
  struct Waiting {
    SyncKeptAside entry;
    const TableInfo* table;
    std::vector<Missing> missing;
    bool live = true;
  };
  TAVRIN_ASSIGN_OR_RETURN(std::vector<SyncKeptAside> entries, read_all<SyncKeptAside>(db_, kAllKeptAside));
  std::vector<Waiting> waiting;
  for (SyncKeptAside& e : entries) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(e.entity_type));
    if (t == nullptr || !e.payload.is_object()) continue;
    if (e.kind == kNulled) {
      TAVRIN_ASSIGN_OR_RETURN(auto key, present_key(*t, entity_id_of(*t, e.payload), e.payload));
      // The row is in its table and waits only for SET NULL parents, which settle() puts back
      // through restore_references.
      if (key) continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(std::vector<Missing> missing, missing_parents(*t, e.payload, /*hard=*/true));
    if (missing.empty()) continue;  // refused by its table, not waiting
    waiting.push_back(Waiting{std::move(e), t, std::move(missing)});
  }
  if (waiting.empty()) return false;
  // Each waiting row by every value it holds, as a parent would be named.
  std::unordered_map<std::string, std::vector<size_t>> providers;
  // Every column that is not null is indexed, because a reference may point at any column of its
  // parent and not just at the key.
  for (size_t i = 0; i < waiting.size(); ++i) {
    for (const auto& [column, value] : waiting[i].entry.payload.items()) {
      if (!value.is_null()) providers[parent_key(waiting[i].table->name, column, value)].push_back(i);
    }
  }
  // The greatest set whose missing parents are all in it: live by their own
  // changes, these rows are present together.
  for (bool dropped = true; dropped;) {
    dropped = false;
    // All rows start as live, and a row goes when no live row provides one of its missing parents.
    // That can leave another without its parent: if D needs an absent X and E needs D, D falls and
    // then E, so rounds repeat until one drops nothing.
    for (Waiting& w : waiting) {
      if (!w.live) continue;
      for (const Missing& m : w.missing) {
        auto p = providers.find(parent_key(m.ref->parent->name, m.ref->to, m.value));
        const bool found = p != providers.end() &&
                           std::any_of(p->second.begin(), p->second.end(), [&](size_t i) { return waiting[i].live; });
        if (!found) {
          w.live = false;
          dropped = true;
          break;
        }
      }
    }
  }
  std::vector<const Waiting*> placed;
  for (const Waiting& w : waiting) {
    if (w.live) placed.push_back(&w);
  }
  if (placed.empty()) return false;
  std::stable_sort(placed.begin(), placed.end(), [](const Waiting* a, const Waiting* b) {
    return sync_table_priority(a->entry.entity_type) < sync_table_priority(b->entry.entity_type);
  });
  // place() checks the parents again for each row. With the values of the whole group named as
  // present, the first row is not put aside merely because the second is not written yet.
  for (const Waiting* w : placed) {
    for (const auto& [column, value] : w->entry.payload.items()) {
      if (!value.is_null()) assumed_present_.insert(parent_key(w->table->name, column, value));
    }
  }
  // All of them or none: one refused leaves the others referring to it.
  TAVRIN_RETURN_IF_ERROR(db::run(db_, kCycleSavepoint));
  // The first row of a cycle refers to one not yet written, which an immediate check would refuse.
  TAVRIN_RETURN_IF_ERROR(db_.exec(kDeferForeignKeys));
  Status failed;
  bool all_in = true;
  for (const Waiting* w : placed) {
    const SyncVersion v = version_of_entry(w->entry);
    Result<Placed> r = place(*w->table, w->entry.identity, w->entry.payload, &v);
    if (!r.ok()) {
      // A constraint refusal only means that the group stays aside. Any other error is held in
      // `failed` and returned after the savepoint has been undone.
      if (!refused_by_constraint(db_)) failed = r.status();
      all_in = false;
      break;
    }
    // place() can still put a row aside here, when another row holds its id with a greater
    // version; the group is then not whole and is undone.
    if (*r != Placed::kInTable) {
      all_in = false;
      break;
    }
  }
  // Cleared on success and refusal alike: after a rollback these rows are not here, and a name
  // left behind would make parent_present report them as present.
  assumed_present_.clear();
  if (all_in) {
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kCycleRelease));
    return true;
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db_, kCycleRollback));
  TAVRIN_RETURN_IF_ERROR(db::run(db_, kCycleRelease));
  TAVRIN_RETURN_IF_ERROR(failed);
  return false;
}

}  // namespace tavrin::db::sync::internal
