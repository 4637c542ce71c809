// What the packet import and conflict settlement share: rows found by their
// identity, the one way a row is put in its table or kept aside, the
// removal of a row with everything it takes, the rows kept aside and their
// return, and the foreign-key check. Included only by the sync store's own
// files.
//
// The rows a database holds are a function of the changes it holds: for
// each identity the change of greatest version decides (sync_versions). An
// identity whose deciding change is live is present when every parent it
// needs (a value of a CASCADE, RESTRICT or NO ACTION reference into a
// synced table) is present; such a row is in its table, with each SET NULL
// reference whose parent is not present emptied. A live row missing a
// parent is kept aside (sync_kept_aside, kind "absent") with its payload and
// version (one an open conflict holds a change back for: its local side,
// under the version held) and comes back by itself when its parents do; a
// row with emptied
// references keeps its whole payload aside too (kind "nulled"), so the
// references come back with their parents. An entry whose version is no
// longer its identity's stored one is stale and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/database.h"
#include "db/sync/sync_records.h"
#include "db/sync/tables.h"

namespace tavrin::db::sync::internal {

// The key of an entity in the import's maps and sets: type, NUL, id.
std::string entity_key_of(std::string_view type, std::string_view id);

// SELECT `what` from the row of `t` with `key`, bound and not yet stepped.
Stmt keyed_select(Database& db, const TableInfo& t, std::string_view what, const std::vector<SqlValue>& key);

// One row as a deletion or a conflict lists it.
struct RemovedRow {
  std::string entity_type;
  std::string entity_id;
  json row;
};

inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kNulled = "nulled";

// A version as a kept-aside entry or a row without one carries it: all
// members empty for a row this database holds no change of.
SyncVersion no_version(std::string entity_type, std::string identity);
bool is_no_version(const SyncVersion& v);

// Rows and their identities on one connection, for one operation (borrows
// the connection and the catalog; not thread safe). Requires: change
// capture suppressed, except where a method says otherwise.
class Rows {
 public:
  Rows(Database& db, TableCatalog& catalog) : db_(db), catalog_(catalog) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  TableCatalog& catalog() { return catalog_; }

  // A reference out of a synced table into another synced one.
  struct Reference {
    std::string column;
    const TableInfo* parent = nullptr;
    std::string to;  // the parent's referenced column
    bool hard = true;  // false: SET NULL
  };
  // A reference into a table that a removal follows itself (SQLite refuses
  // to remove a RESTRICT parent, and leaves NO ACTION children dangling).
  struct Referrer {
    const TableInfo* child = nullptr;
    std::string column;
    std::string to;
    bool restrict_first = false;
  };
  Result<const std::vector<Reference>*> references(const TableInfo& t);
  Result<const std::vector<Referrer>*> referrers(const TableInfo& t);

  // The identity of a row of `t` (its entity id, or its natural key).
  Result<std::string> identity_of(const TableInfo& t, std::string_view entity_id, const json& row);
  // The key of the row that holds `identity` here (for a natural-key table
  // the row holding the natural key of `row`); none when it is not here.
  Result<std::optional<std::vector<SqlValue>>> present_key(const TableInfo& t, std::string_view entity_id,
                                                           const json& row);
  // The row with `key` as an object of every column; none when missing.
  Result<std::optional<json>> read_row(const TableInfo& t, const std::vector<SqlValue>& key);
  // The entity id of `row` (its key values in key order).
  static std::string entity_id_of(const TableInfo& t, const json& row);

  // The hard references of `row` whose parents are not here, as
  // (reference, value).
  struct Missing {
    const Reference* ref;
    json value;
  };
  Result<std::vector<Missing>> missing_parents(const TableInfo& t, const json& row, bool hard);

  // How `place` left a row.
  enum class Placed { kInTable, kKeptAside };
  // Puts `row`, the deciding payload of its identity with version `v`, where
  // the rule above says: kept aside when a parent it needs is missing (a row
  // of the identity that is here goes, with what it takes), else written
  // into its table with missing SET NULL parents emptied. A natural-key row
  // whose id another identity's row holds here keeps it only with the
  // greater version; the other is kept aside. With `v` none the write is
  // recorded (capture on: a settlement), and the version the capture
  // stamped is the one entries take.
  Result<Placed> place(const TableInfo& t, const std::string& identity, const json& row, const SyncVersion* v);
  // Puts into the logged change `change_id` the values `row` holds for the
  // references a recorded write emptied (`emptied`): the change holds the
  // row as it stands wherever those parents are.
  Status widen_logged(const std::string& change_id, const json& row, const std::vector<Missing>& emptied);

  // Removes the row of `t` with `key` and everything its removal takes
  // (cascades, RESTRICT and NO ACTION children first or after); every row
  // taken besides it that is live here is kept aside with its own version,
  // every row a SET NULL rewrote keeps its whole payload aside. Returns the
  // rows removed, the row itself first, each with the version stored for
  // it (none: no_version).
  struct Removed {
    RemovedRow row;
    SyncVersion version;
  };
  Result<std::vector<Removed>> remove(const TableInfo& t, const std::vector<SqlValue>& key);

  // Kept-aside entries.
  Status keep_aside(const SyncKeptAside& entry);
  Status drop_kept_aside(std::string_view entity_type, std::string_view identity);
  // The entry of an identity whose version is the stored one; none else.
  Result<std::optional<SyncKeptAside>> valid_kept_aside(std::string_view entity_type, std::string_view identity);

  // Drops stale entries and brings back every row whose parents are here
  // again, until nothing moves. One probe when nothing is kept aside.
  Status settle();

  // With keys checked statement by statement in a step that is taken
  // again with them deferred when one fails: a row a reference refuses is
  // not held back then, the failure ends the step.
  void set_key_failures_fail(bool fail) { key_failures_fail_ = fail; }

 private:
  Result<bool> parent_present(const Reference& ref, const json& value);
  // The name of a parent row of `table` by the value of its `column`.
  static std::string parent_key(std::string_view table, std::string_view column, const json& value);
  // Puts back together the rows kept aside that wait only on each other (a
  // cycle of parents, with rows under it); true when any went back.
  Result<bool> place_waiting_on_each_other();
  Result<std::optional<SyncVersion>> stored_or_none(std::string_view type, std::string_view identity);
  Status remove_into(const TableInfo& t, const std::vector<SqlValue>& key, std::vector<RemovedRow>& removed,
                     std::vector<RemovedRow>& nulled);
  Result<bool> restore_references(const TableInfo& t, const SyncKeptAside& entry);
  Status write_row(const TableInfo& t, const json& row);

  Database& db_;
  TableCatalog& catalog_;
  std::map<std::string, std::vector<Reference>, std::less<>> references_;
  std::map<std::string, std::vector<Referrer>, std::less<>> referrers_;
  bool referrers_read_ = false;
  std::optional<bool> any_kept_aside_;  // unknown until probed
  bool key_failures_fail_ = false;
  // Parents taken as here while rows that wait on each other go back.
  std::unordered_set<std::string> assumed_present_;
};

// The capture's switch (sync_runtime.collect_removed '1'/'0'): while on,
// every row a delete removes is listed in sync_removed_rows, and every row
// a SET NULL rewrites in sync_nulled_rows (what names it and its SET NULL
// columns as they were).
Status collect_removed_rows(Database& db, bool on);
// The rows listed since the lists were last emptied; empties them.
Result<std::vector<RemovedRow>> take_removed_rows(Database& db);
Result<std::vector<RemovedRow>> take_nulled_rows(Database& db);

// Work done here that a deletion took or keeps aside, kept until the import
// has entered every change: recorded as one "deleted-remotely" conflict of
// the deleting change.
struct TakenWork {
  std::string entity_type;
  std::string entity_id;
  std::string change_id;
  std::vector<RemovedRow> rows;
  json remote;
};

// Records `w` as a "deleted-remotely" conflict: its rows, with the parents
// they need that are not here (each under its own id: its kept-aside row,
// or the payload of its deletion in the log), are its local side, parents
// first.
Status write_deletion_conflict(Database& db, Rows& rows, TakenWork& w, const std::string& now);

// For a live row kept aside with version `v` because a parent is missing:
// the nearest missing ancestor whose deciding change is a deletion older
// than `v`, with the ancestors on the way, when there is one: the work is
// recorded against that deletion.
Result<std::optional<TakenWork>> deletion_that_keeps_aside(Database& db, Rows& rows, const RemovedRow& row,
                                                          const SyncVersion& v);

// The last statement failed on a foreign key.
bool failed_on_foreign_key(Database& db);

// The message that fails an import whose rows still refer to missing
// parents: "FOREIGN KEY constraint failed ... <table>(rowid=<n>) -> <parent>
// fk#<k>; ..."; none when every reference holds.
Result<std::optional<std::string>> foreign_key_failure(Database& db);
// The same for the references of `tables` only.
Result<std::optional<std::string>> foreign_key_failure(Database& db, const std::vector<std::string>& tables);

// The tables holding a reference to a missing parent, each looked at in a
// read of its own with `between` called before it: the whole file's check
// made without holding the write lock. A reference an import (or any
// writer with keys on) leaves dangling fails its statement or its commit,
// so only these tables can still hold one when the import ends.
Result<std::vector<std::string>> tables_with_dangling_references(Database& db, const std::function<Status()>& between);

}  // namespace tavrin::db::sync::internal
