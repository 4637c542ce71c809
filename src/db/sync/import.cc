// The import pass: the changes taken, grouped by entity, the deciding change
// of each judged by its base or by order and taken in a savepoint of its
// own; and the import transaction around it.
#include "db/sync/import.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/large_pass.h"
#include "db/statement_records.h"
#include "db/sync/apply.h"
#include "db/sync/devices.h"
#include "db/sync/import_internal.h"
#include "db/sync/log.h"
#include "db/sync/secrets.h"
#include "db/sync/sync_internal.h"
#include "db/sync/tables.h"
#include "db/transaction.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kImportDeferForeignKeys = "PRAGMA defer_foreign_keys = ON;";
// The given ids that the log already holds, in one statement.
constexpr std::string_view kLoggedIds =
    "SELECT j.value FROM json_each(?1) j JOIN sync_changes c ON c.change_id = j.value";
constexpr std::string_view kTombstoned = "SELECT 1 FROM sync_tombstones WHERE entity_type=?1 AND entity_id=?2";
constexpr std::string_view kWriteConflict =
    "INSERT INTO sync_conflicts(id,entity_type,entity_id,local_change_id,remote_change_id,reason,local_payload_json,"
    "remote_payload_json,status,created_at) VALUES(?1,?2,?3,NULL,?4,?5,?6,?7,'open',?8)";
// A change of the entity that orders after (created_at ?3, device ?4): a
// later time, or the same time on a device whose id sorts after. Changes
// of one device at one time keep the order they came in.
constexpr SqlText kOrdersAfter =
    " AND change_id NOT LIKE 'snapshot:%' AND (created_at>?3 OR (created_at=?3 AND device_id>?4)) LIMIT 1";
constexpr std::string_view kLaterChangeOfEntity =
    sql<"SELECT 1 FROM sync_changes WHERE entity_type=?1 AND entity_id=?2", kOrdersAfter>;
constexpr std::string_view kSavepointChange = "SAVEPOINT sync_change";
constexpr std::string_view kReleaseChange = "RELEASE sync_change";
constexpr std::string_view kRollbackChange = "ROLLBACK TO sync_change";

constexpr std::string_view kRemoteBaseReason = "local-change-after-remote-base";
constexpr std::string_view kApplyFailedReason = "apply-failed: ";

std::string entity_key(const SyncChange& c) {
  return internal::entity_key_of(c.entity_type, c.entity_id);
}

// The local row as a JSON object of every column; {} when it is missing.
Result<json> local_row(Database& db, const TableInfo& t, const std::vector<SqlValue>& key) {
  std::string cols;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) cols += ",";
    cols += quote_sql_identifier(t.columns[i]);
  }
  Stmt s = internal::keyed_select(db, t, cols, key);
  json row = json::object();
  TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
  if (!found) return row;
  for (size_t i = 0; i < t.columns.size(); ++i) row[t.columns[i]] = sqlite_value_to_json(s, static_cast<int>(i));
  if (holds_secrets(t.name, row)) blank_secrets(row);
  return row;
}

Result<bool> tombstoned(Database& db, const SyncChange& c) {
  Stmt s = db.statement(kTombstoned);
  s.bind(1, c.entity_type).bind(2, c.entity_id);
  return s.step();
}

Status write_conflict(Database& db, const SyncChange& c, std::string_view reason, const json& local,
                      const std::string& now) {
  json remote = c.payload;
  if (holds_secrets(c.entity_type, remote)) blank_secrets(remote);
  return db::run(db, kWriteConflict, new_uuid_v4(), c.entity_type, c.entity_id, c.change_id, reason,
                 jsontext::compact(local), jsontext::compact(remote), now);
}

// How one deciding change is taken.
enum class Outcome { kApplied, kConflict };

class Importer {
 public:
  Importer(Database& db, const SyncPacket& packet, std::string local_device)
      : db_(db), packet_(packet), local_device_(std::move(local_device)), catalog_(db), now_(now_rfc3339()) {}

  Status run(SyncImportResult& out) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<size_t> taken, select_changes(out));
    // Entities in the order of their first change; the last change decides.
    std::unordered_map<std::string, size_t> group_of;
    std::vector<std::vector<size_t>> groups;
    for (size_t i : taken) {
      auto [it, added] = group_of.emplace(entity_key(packet_.changes[i]), groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    std::vector<size_t> deciding;  // index into groups
    deciding.reserve(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) deciding.push_back(g);
    // The last change by (createdAt, deviceId), one device's changes of
    // one time in packet order. A dependency row is a copy of a row, not
    // its change: it decides only a group of copies alone.
    std::vector<size_t> last(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      std::optional<size_t> best;
      for (size_t i : groups[g]) {
        const SyncChange& c = packet_.changes[i];
        if (c.change_id.starts_with(kSnapshotPrefix)) continue;
        if (!best) {
          best = i;
          continue;
        }
        if (ordered_after(c, packet_.changes[*best])) best = i;
      }
      // An update of a row the group deletes before it finds the row gone:
      // the delete stands unless the group makes the row again after it.
      if (best && packet_.changes[*best].op == "update") {
        std::optional<size_t> deleted;
        for (size_t i : groups[g]) {
          const SyncChange& c = packet_.changes[i];
          if (c.op == "delete" && (!deleted || ordered_after(c, packet_.changes[*deleted]))) deleted = i;
        }
        const bool made_again =
            deleted && std::any_of(groups[g].begin(), groups[g].end(), [&](size_t i) {
              const SyncChange& c = packet_.changes[i];
              return c.op == "insert" && !c.change_id.starts_with(kSnapshotPrefix) &&
                     ordered_after(c, packet_.changes[*deleted]);
            });
        if (deleted && !made_again) best = deleted;
      }
      last[g] = best.value_or(groups[g].back());
    }
    std::stable_sort(deciding.begin(), deciding.end(), [&](size_t a, size_t b) {
      return precedes_in_change_order(packet_.changes[last[a]], packet_.changes[last[b]]);
    });
    for (size_t g : deciding) {
      TAVRIN_ASSIGN_OR_RETURN(Outcome outcome, take(packet_.changes[last[g]], groups[g]));
      for (size_t i : groups[g]) TAVRIN_RETURN_IF_ERROR(record_remote_sync_change(db_, packet_.changes[i], now_));
      if (outcome == Outcome::kConflict) {
        ++out.conflicts;
        out.imported_changes += groups[g].size() - 1;
      } else {
        out.imported_changes += groups[g].size();
      }
    }
    for (internal::TakenWork& w : taken_work_) {
      TAVRIN_RETURN_IF_ERROR(internal::write_deletion_conflict(db_, catalog_, w, now_));
    }
    return Status();
  }

 private:
  // The changes that are neither this device's own nor held already (logged,
  // repeated in the packet, or covered by their device's horizon), in
  // packet order. A dependency row is no change of its device: a horizon
  // does not cover it.
  Result<std::vector<size_t>> select_changes(SyncImportResult& out) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<SyncHorizon> stored, read_sync_horizons(db_));
    std::unordered_map<std::string, SyncHorizon> horizons;
    for (SyncHorizon& h : stored) horizons.emplace(h.device_id, std::move(h));
    auto covered = [&](const SyncChange& c) {
      if (c.change_id.starts_with(kSnapshotPrefix)) return false;
      auto it = horizons.find(c.device_id);
      return it != horizons.end() && covered_by_horizon(it->second, c);
    };
    std::vector<std::string> ids;
    for (const SyncChange& c : packet_.changes) {
      if (c.device_id != local_device_) ids.push_back(c.change_id);
    }
    std::unordered_set<std::string> logged;
    if (!ids.empty()) {
      Stmt s = db_.statement(kLoggedIds);
      s.bind(1, ids);
      TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
        logged.insert(s.text(0));
        return Status();
      }));
    }
    std::vector<size_t> taken;
    for (size_t i = 0; i < packet_.changes.size(); ++i) {
      const SyncChange& c = packet_.changes[i];
      if (c.device_id == local_device_ || covered(c) || !logged.insert(c.change_id).second) {
        ++out.skipped_changes;
      } else {
        taken.push_back(i);
      }
    }
    return taken;
  }

  // Each change in a savepoint of its own: one the table's constraints
  // refuse keeps nothing of itself (its natural-key merge included) and is
  // held back as a conflict.
  Result<Outcome> take(const SyncChange& c, const std::vector<size_t>& group) {
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kSavepointChange));
    Result<Outcome> r = take_in_savepoint(c, group);
    if (r.ok()) {
      TAVRIN_RETURN_IF_ERROR(db::run(db_, kReleaseChange));
      return r;
    }
    const bool refused = refused_by_constraint(db_);
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kRollbackChange));
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kReleaseChange));
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(c.entity_type));
    if (t == nullptr || !refused) return r.status();
    json local = json::object();
    if (auto key = decode_entity_key(c.entity_id, t->keys.size()); key.ok()) {
      TAVRIN_ASSIGN_OR_RETURN(local, local_row(db_, *t, *key));
    }
    TAVRIN_RETURN_IF_ERROR(
        write_conflict(db_, c, std::string(kApplyFailedReason) + r.status().message(), local, now_));
    return Outcome::kConflict;
  }

  Result<Outcome> take_in_savepoint(const SyncChange& c, const std::vector<size_t>& group) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(c.entity_type));
    if (t == nullptr) return Outcome::kApplied;
    const bool dependency = c.change_id.starts_with(kSnapshotPrefix);
    if (c.op != "delete") {
      // The key is decoded only where a test needs it; the upsert takes its
      // key from the payload.
      std::optional<std::vector<SqlValue>> key;
      auto key_of = [&]() -> Result<const std::vector<SqlValue>*> {
        if (!key) {
          TAVRIN_ASSIGN_OR_RETURN(key, decode_entity_key(c.entity_id, t->keys.size()));
        }
        return &*key;
      };
      if (c.base_updated_at && t->has_updated_at) {
        TAVRIN_ASSIGN_OR_RETURN(const std::vector<SqlValue>* k, key_of());
        TAVRIN_ASSIGN_OR_RETURN(bool conflict, changed_after_base(*t, *c.base_updated_at, *k));
        if (conflict) {
          TAVRIN_ASSIGN_OR_RETURN(json local, local_row(db_, *t, *k));
          // Both sides hold the same row: nothing to settle.
          if (same_values(local, c.payload)) return Outcome::kApplied;
          TAVRIN_RETURN_IF_ERROR(write_conflict(db_, c, kRemoteBaseReason, local, now_));
          return Outcome::kConflict;
        }
      }
      TAVRIN_ASSIGN_OR_RETURN(bool skip, superseded_here(*t, c, key_of, group));
      if (skip) return Outcome::kApplied;
    }
    if (!dependency && judged_by_order(*t, c)) {
      TAVRIN_ASSIGN_OR_RETURN(bool later_here, later_change_here(*t, c));
      if (later_here) {
        TAVRIN_RETURN_IF_ERROR(converge_natural_key_id(db_, catalog_, c));
        return Outcome::kApplied;
      }
    }
    if (c.op != "delete") {
      TAVRIN_RETURN_IF_ERROR(apply_sync_change(db_, catalog_, c));
      return Outcome::kApplied;
    }
    // A delete stands; the rows it took that changed here after it was made
    // are kept in a conflict.
    TAVRIN_RETURN_IF_ERROR(internal::collect_removed_rows(db_, true));
    TAVRIN_RETURN_IF_ERROR(apply_sync_change(db_, catalog_, c));
    TAVRIN_RETURN_IF_ERROR(internal::collect_removed_rows(db_, false));
    TAVRIN_ASSIGN_OR_RETURN(std::vector<internal::RemovedRow> went, internal::take_removed_rows(db_));
    if (went.empty()) return Outcome::kApplied;
    TAVRIN_RETURN_IF_ERROR(internal::tombstone_removed_rows(db_, went, c.change_id, c.created_at));
    TAVRIN_ASSIGN_OR_RETURN(bool lost_work, internal::changed_after(db_, went, c.created_at));
    if (!lost_work) return Outcome::kApplied;
    taken_work_.push_back(internal::TakenWork{c.entity_type, c.entity_id, c.change_id, std::move(went), c.payload});
    return Outcome::kConflict;
  }

  // `a` (later in the packet) at or after `b` by (createdAt, deviceId).
  static bool ordered_after(const SyncChange& a, const SyncChange& b) {
    return a.created_at > b.created_at || (a.created_at == b.created_at && a.device_id >= b.device_id);
  }

  // Tables where no updated_at can tell a concurrent change, the
  // natural-key tables, whose rows two servers may make under two ids, and
  // every change without a base: an insert has none to test, and two
  // servers may make (or put back) one row under one id with different
  // values; a conflict's settlement carries none, so that settlements made
  // apart meet on the later one. The later change wins on every server
  // alike. Statistics merge instead.
  static bool judged_by_order(const TableInfo& t, const SyncChange& c) {
    if (t.name == "automation_rule_stats") return false;
    return c.op == "insert" || !c.base_updated_at || !t.has_updated_at || !natural_key_columns(t.name).empty();
  }

  // A change of the entity (for a natural-key table: of its natural key,
  // under any id) entered here that orders after `c`.
  Result<bool> later_change_here(const TableInfo& t, const SyncChange& c) {
    {
      Stmt s = db_.statement(kLaterChangeOfEntity);
      s.bind(1, c.entity_type).bind(2, c.entity_id).bind(3, c.created_at).bind(4, c.device_id);
      TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
      if (found) return true;
    }
    const std::vector<std::string>& natural = natural_key_columns(t.name);
    if (natural.empty() || !c.payload.is_object()) return false;
    for (const std::string& col : natural) {
      if (!c.payload.contains(col)) return false;
    }
    static const std::string* const kLaterOfNaturalKey = new std::string(
        "SELECT 1 FROM sync_changes WHERE entity_type IN " + std::string(natural_key_tables_sql()) +
        " AND entity_type=?1 AND " + natural_key_sql("entity_type", "payload_json") + "=" +
        natural_key_sql("?1", "?2") + std::string(kOrdersAfter.view()));
    Stmt s = db_.statement(*kLaterOfNaturalKey);
    s.bind(1, c.entity_type).bind(2, jsontext::compact(c.payload)).bind(3, c.created_at).bind(4, c.device_id);
    return s.step();
  }

  // The remote row's members all hold the local row's values.
  static bool same_values(const json& local, const json& remote) {
    if (!remote.is_object() || local.empty()) return false;
    for (const auto& [column, value] : remote.items()) {
      auto it = local.find(column);
      if (it != local.end() && !(*it == value)) return false;
    }
    return true;
  }

  // The local row was edited after the state the remote edit started from.
  // Texts compare byte by byte; a missing row or a NULL updated_at is no
  // conflict.
  Result<bool> changed_after_base(const TableInfo& t, const std::string& base, const std::vector<SqlValue>& key) {
    Stmt s = internal::keyed_select(db_, t, "updated_at", key);
    TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
    if (!found || s.is_null(0)) return false;
    return s.text(0) > base;
  }

  // A delete here wins over an update of the row, unless the group brings
  // the row back; a parent row sent along is only filled in where missing.
  template <class KeyOf>
  Result<bool> superseded_here(const TableInfo& t, const SyncChange& c, KeyOf& key_of,
                               const std::vector<size_t>& group) {
    const bool dependency = c.change_id.starts_with(kSnapshotPrefix);
    if (!dependency && c.op != "update") return false;
    if (!dependency) {
      const bool reinserted = std::any_of(group.begin(), group.end(), [&](size_t i) {
        const SyncChange& other = packet_.changes[i];
        return other.op == "insert" && !other.change_id.starts_with(kSnapshotPrefix);
      });
      if (reinserted) return false;
    }
    TAVRIN_ASSIGN_OR_RETURN(bool gone, tombstoned(db_, c));
    if (gone && dependency) return true;
    if (!gone && !dependency) return false;
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<SqlValue>* key, key_of());
    TAVRIN_ASSIGN_OR_RETURN(bool present, internal::row_exists(db_, t, *key));
    return dependency ? present : !present;
  }

  Database& db_;
  const SyncPacket& packet_;
  const std::string local_device_;
  TableCatalog catalog_;
  const std::string now_;
  std::vector<internal::TakenWork> taken_work_;
};

}  // namespace

namespace internal {

std::string entity_key_of(std::string_view type, std::string_view id) {
  std::string k(type);
  k.push_back('\0');
  k += id;
  return k;
}

Stmt keyed_select(Database& db, const TableInfo& t, std::string_view what, const std::vector<SqlValue>& key) {
  Stmt s = db.statement(std::string("SELECT ") + std::string(what) + " FROM " + t.quoted + " WHERE " +
                        key_where_clause(t.keys));
  for (size_t i = 0; i < key.size(); ++i) bind_sql_value(s, static_cast<int>(i + 1), key[i]);
  return s;
}

Result<bool> row_exists(Database& db, const TableInfo& t, const std::vector<SqlValue>& key) {
  Stmt s = keyed_select(db, t, "1", key);
  return s.step();
}

}  // namespace internal

bool refused_by_constraint(Database& db) {
  const int rc = sqlite3_extended_errcode(db.raw()) & 0xff;
  return rc == SQLITE_CONSTRAINT || rc == SQLITE_MISMATCH;
}

Result<SyncImportResult> import_sync_packet_data(Database& db, const SyncPacket& packet) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  // A large packet's transaction touches more pages than the usual cache
  // holds; without room for them it rereads its own writes from the disk.
  LargePass pass(db);
  // IMMEDIATE: other connections write to the file too, and the import
  // writes for sure; waiting for the lock up front beats failing halfway.
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "import_sync_packet"));
  TAVRIN_RETURN_IF_ERROR(db.exec(kImportDeferForeignKeys));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
  TAVRIN_RETURN_IF_ERROR(set_full_text_deferred(db, true));
  SyncImportResult out;
  out.source_device_id = packet.device.device_id;
  out.source_watermark = packet.watermark;
  Importer importer(db, packet, device.device_id);
  TAVRIN_RETURN_IF_ERROR(importer.run(out));
  TAVRIN_RETURN_IF_ERROR(set_sync_cursor(db, kLastImportedAtCursor, now_rfc3339()));
  if (packet.watermark) TAVRIN_RETURN_IF_ERROR(store_received_watermark(db, out.source_device_id, *packet.watermark));
  uint64_t pruned = 0;
  TAVRIN_ASSIGN_OR_RETURN(std::vector<internal::ForeignKeyViolation> left, internal::prune(db, pruned, now_rfc3339()));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, false));
  if (!left.empty()) return Status::conflict(internal::violation_message(left));
  TAVRIN_RETURN_IF_ERROR(write_deferred_full_text(db));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

Result<SyncImportResult> import_sync_packet(Database& db, const PacketPathRules& rules,
                                            const std::string& source_path) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, checked_packet_path(rules, source_path));
  TAVRIN_ASSIGN_OR_RETURN(std::string text, platform::read_whole_file(path, {.regular_only = true}));
  if (!is_valid_utf8(text)) return Status::invalid_argument("stream did not contain valid UTF-8");
  TAVRIN_ASSIGN_OR_RETURN(SyncPacket packet, parse_sync_packet_text(text));
  return import_sync_packet_data(db, packet);
}

}  // namespace tavrin::db::sync
