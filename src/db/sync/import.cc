// The import pass: the changes taken, grouped by row identity, the greatest
// version of each judged against the version held here and taken in a
// savepoint of its own; and the import transaction around it.
#include "db/sync/import.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/large_pass.h"
#include "db/statement_records.h"
#include "db/sync/apply.h"
#include "db/sync/devices.h"
#include "db/sync/import_internal.h"
#include "db/sync/log.h"
#include "db/sync/secrets.h"
#include "db/sync/sync_internal.h"
#include "db/sync/tables.h"
#include "db/sync/versions.h"
#include "db/transaction.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kImportDeferForeignKeys = "PRAGMA defer_foreign_keys = ON;";
// The given ids that the log already holds, in one statement: each id
// looked up by the log's key. The join's order is fixed: with statistics
// taken while the log was small (a server samples them as it starts, and a
// pull grows the log a thousandfold) the planner would read the whole log
// and walk the id list for every row of it, for each slice of a pull.
constexpr std::string_view kLoggedIds =
    "SELECT j.value FROM json_each(?1) AS j CROSS JOIN sync_changes AS c ON c.change_id = j.value";
constexpr std::string_view kWriteConflict =
    "INSERT INTO sync_conflicts(id,entity_type,entity_id,local_change_id,remote_change_id,reason,local_payload_json,"
    "remote_payload_json,status,created_at) VALUES(?1,?2,?3,NULL,?4,?5,?6,?7,'open',?8)";
constexpr std::string_view kLoggedPayload = "SELECT payload_json FROM sync_changes WHERE change_id=?1";
constexpr std::string_view kSavepointChange = "SAVEPOINT sync_change";
constexpr std::string_view kReleaseChange = "RELEASE sync_change";
constexpr std::string_view kRollbackChange = "ROLLBACK TO sync_change";

constexpr std::string_view kRemoteBaseReason = "local-change-after-remote-base";
constexpr std::string_view kApplyFailedReason = "apply-failed: ";
constexpr std::string_view kStatsTable = "automation_rule_stats";
// Changes looked at between two pauses while the import is planned.
constexpr size_t kPlanBatch = 2000;
// How long a step on the shared connection may go on taking changes: with
// the commit after it, well within the quarter second a write beside an
// import may wait.
constexpr std::chrono::milliseconds kSharedStepTime{40};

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
  // The changes of one identity the packet brings, in version order once
  // planned; the greatest places the group in the change order.
  struct Group {
    std::string identity;
    std::vector<size_t> members;
    size_t best = 0;
    SyncVersion version;
  };

  Importer(Database& db, const SyncPacket& packet, std::string local_device, const ImportSteps& steps)
      : db_(db),
        packet_(packet),
        steps_(steps),
        local_device_(std::move(local_device)),
        catalog_(db),
        now_(now_rfc3339()) {}

  // Groups the packet's changes: which are taken, which identity each
  // decides, in which order. Reads only.
  Status plan(SyncImportResult& out) {
    TAVRIN_RETURN_IF_ERROR(check_entity_keys());
    TAVRIN_ASSIGN_OR_RETURN(std::vector<size_t> taken, select_changes(out));
    // Identities in the order of their first change, each group placed by
    // its greatest version. A dependency row is a copy of a row, no change:
    // it is entered in the log (so it is relayed and known) and decides
    // nothing.
    std::unordered_map<std::string, size_t> group_of;
    for (size_t n = 0; n < taken.size(); ++n) {
      if (n > 0 && n % kPlanBatch == 0) TAVRIN_RETURN_IF_ERROR(pause());
      const size_t i = taken[n];
      const SyncChange& c = packet_.changes[i];
      if (c.change_id.starts_with(kSnapshotPrefix)) {
        copies_.push_back(i);
        continue;
      }
      TAVRIN_ASSIGN_OR_RETURN(std::string identity, change_identity(db_, c));
      auto [it, added] = group_of.emplace(internal::entity_key_of(c.entity_type, identity), groups_.size());
      SyncVersion v = version_of(c, identity);
      if (added) {
        groups_.push_back(Group{std::move(identity), {i}, i, std::move(v)});
        continue;
      }
      Group& g = groups_[it->second];
      g.members.push_back(i);
      if (version_before(g.version, v)) {
        g.best = i;
        g.version = std::move(v);
      }
    }
    TAVRIN_RETURN_IF_ERROR(pause());
    // Each identity's changes meet the test one by one in version order.
    for (Group& g : groups_) {
      if (g.members.size() < 2) continue;
      std::sort(g.members.begin(), g.members.end(), [&](size_t a, size_t b) {
        const SyncChange &x = packet_.changes[a], &y = packet_.changes[b];
        return std::tie(x.created_at, x.device_id, x.change_id) < std::tie(y.created_at, y.device_id, y.change_id);
      });
    }
    std::vector<const SyncChange*> best;
    best.reserve(groups_.size());
    for (const auto& g : groups_) best.push_back(&packet_.changes[g.best]);
    order_ = change_order(best);
    return pause();
  }

  bool done() const { return next_ == order_.size() && copies_.empty() && covered_.empty(); }

  // Where the next step starts, to take a step again from there.
  struct Mark {
    size_t next = 0;
    std::vector<size_t> copies, covered;
    SyncImportResult out;
  };
  Mark mark(const SyncImportResult& out) const { return Mark{next_, copies_, covered_, out}; }
  void rewind(Mark m, SyncImportResult& out) {
    next_ = m.next;
    copies_ = std::move(m.copies);
    covered_ = std::move(m.covered);
    out = std::move(m.out);
    taken_work_.clear();
    taken_of_.clear();
  }
  // With keys checked statement by statement (not deferred), a reference
  // that fails is no refusal of the change: the step fails, to be taken
  // again with the keys checked at its commit.
  void defer_keys(bool deferred) { keys_deferred_ = deferred; }

  // Between two reads or steps: the caller's turn (another writer may go).
  Status pause() { return steps_.between ? steps_.between() : Status(); }

  // One step, inside a transaction of its own: the groups next in the
  // change order up to about `max_changes` changes, then the rows kept aside
  // whose parents came back and the deletion conflicts of the step. A step
  // leaves the tables as the changes it took decide them, so an import cut
  // between steps and taken again ends where an uncut one does.
  Status step(SyncImportResult& out, size_t max_changes) {
    const auto started = std::chrono::steady_clock::now();
    auto in_time = [&]() { return !steps_.step_time || std::chrono::steady_clock::now() - started < *steps_.step_time; };
    internal::Rows& rows = rows_.emplace(db_, catalog_);
    rows.set_key_failures_fail(!keys_deferred_);
    // Local writes (or another import) since the last step may have made
    // entries stale.
    TAVRIN_RETURN_IF_ERROR(rows.settle());
    size_t changes = 0;
    for (size_t i : copies_) {
      TAVRIN_RETURN_IF_ERROR(record_remote_sync_change(db_, packet_.changes[i], now_));
      ++out.imported_changes;
      ++changes;
    }
    copies_.clear();
    for (size_t i : covered_) {
      TAVRIN_RETURN_IF_ERROR(record_remote_sync_change(db_, packet_.changes[i], now_));
      ++changes;
    }
    covered_.clear();
    while (next_ < order_.size() && changes < max_changes && (changes == 0 || in_time())) {
      const Group& g = groups_[order_[next_++]];
      TAVRIN_ASSIGN_OR_RETURN(size_t held_back, take_group(g));
      for (size_t i : g.members) {
        TAVRIN_RETURN_IF_ERROR(record_remote_sync_change(db_, packet_.changes[i], now_));
      }
      changes += g.members.size();
      out.conflicts += held_back;
      out.imported_changes += g.members.size() - held_back;
    }
    TAVRIN_RETURN_IF_ERROR(rows.settle());
    for (internal::TakenWork& w : taken_work_) {
      TAVRIN_RETURN_IF_ERROR(internal::write_deletion_conflict(db_, rows, w, now_));
    }
    taken_work_.clear();
    taken_of_.clear();
    return Status();
  }

 private:
  // A change that cannot name its row refuses the whole packet, before
  // anything of it is applied or logged: it could be applied nowhere, and a
  // log that held it would pass it on to peers that refuse it for good.
  Status check_entity_keys() {
    for (size_t i = 0; i < packet_.changes.size(); ++i) {
      if (i > 0 && i % kPlanBatch == 0) TAVRIN_RETURN_IF_ERROR(pause());
      const SyncChange& c = packet_.changes[i];
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(c.entity_type));
      if (t != nullptr) TAVRIN_RETURN_IF_ERROR(check_entity_key(*t, c.entity_id));
    }
    return Status();
  }

  // The changes that are neither this device's own nor held already (logged,
  // repeated in the packet, or covered by their device's horizon and no
  // newer than their identity's version), in packet order. A dependency row is no change of its device: a horizon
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
    for (size_t from = 0; from < ids.size(); from += kPlanBatch) {
      if (from > 0) TAVRIN_RETURN_IF_ERROR(pause());
      const size_t to = std::min(ids.size(), from + kPlanBatch);
      Stmt s = db_.statement(kLoggedIds);
      s.bind(1, std::vector<std::string>(ids.begin() + from, ids.begin() + to));
      TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
        logged.insert(s.text(0));
        return Status();
      }));
    }
    std::vector<size_t> taken;
    for (size_t i = 0; i < packet_.changes.size(); ++i) {
      if (i > 0 && i % kPlanBatch == 0) TAVRIN_RETURN_IF_ERROR(pause());
      const SyncChange& c = packet_.changes[i];
      bool skip = c.device_id == local_device_ || !logged.insert(c.change_id).second;
      if (!skip && covered(c)) {
        TAVRIN_ASSIGN_OR_RETURN(bool held, held_here(c));
        if (held) {
          // Skipped, but entered: a device's changes of different rows
          // follow no one clock (each is stamped after its row's version),
          // so a later one may lie before an earlier one's horizon, and
          // this log must hold it to pass it on.
          covered_.push_back(i);
          ++out.skipped_changes;
          continue;
        }
      }
      if (skip) {
        ++out.skipped_changes;
      } else {
        taken.push_back(i);
      }
    }
    return taken;
  }

  // A change a horizon covers is held here when its identity's version is
  // not older: a device's changes of one moment reach a server in any
  // order (in pieces, by other servers), so the horizon alone may cover
  // one that never came.
  Result<bool> held_here(const SyncChange& c) {
    TAVRIN_ASSIGN_OR_RETURN(std::string identity, change_identity(db_, c));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> held, read_sync_version(db_, c.entity_type, identity));
    return held && !version_before(*held, version_of(c, std::move(identity)));
  }

  // How one identity stands while its changes are taken: the version held
  // and what its row holds (versions.h), read once for the group and kept
  // up to date here; stored with every write of the group.
  struct Held {
    std::optional<SyncVersion> version;
    SeenVersions row;
    SyncVersion stored(const SyncVersion& v) const {
      SyncVersion out = v;
      out.seen = row;
      return out;
    }
  };
  // An upsert taken but not yet written, and what the row held before it.
  struct Pending {
    size_t change = 0;
    SeenVersions before;
  };

  // The changes of one identity, one by one in version order, so that each
  // meets the row the ones before it left, however packets group them: one
  // that does not order after the version held is entered only; one of a
  // table with updated_at whose writer had not seen every change the row
  // here holds is held back as a conflict "local-change-after-remote-base"
  // (not when both rows hold the same values), its version held; every
  // other is applied. Of upserts that follow one another only the last is
  // written: an earlier one's row is needed only by a conflict or a delete
  // after it, which write it first. Returns how many were held back
  // (conflicts of any reason).
  Result<size_t> take_group(const Group& g) {
    const SyncChange& first = packet_.changes[g.members.front()];
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(first.entity_type));
    if (t == nullptr) return size_t{0};
    size_t held_back = 0;
    // Statistics merge (counts by maximum, times by the latest), whatever
    // order their changes come in.
    if (t->name == kStatsTable) {
      for (size_t i : g.members) {
        const SyncChange& c = packet_.changes[i];
        TAVRIN_ASSIGN_OR_RETURN(Outcome o, in_savepoint(*t, c, g.identity, std::nullopt, [&]() -> Result<Outcome> {
          TAVRIN_RETURN_IF_ERROR(apply_sync_change(db_, catalog_, c));
          return Outcome::kApplied;
        }));
        if (o == Outcome::kConflict) ++held_back;
      }
      return held_back;
    }
    Held held;
    TAVRIN_ASSIGN_OR_RETURN(held.version, read_sync_version(db_, t->name, g.identity));
    if (held.version) held.row = row_seen(*held.version);
    std::optional<Pending> pending;
    // Writes the pending upsert: the rows a conflict shows or a delete takes.
    auto flush = [&]() -> Status {
      if (!pending) return Status();
      const SyncChange& c = packet_.changes[pending->change];
      const SyncVersion v = held.stored(version_of(c, g.identity));
      TAVRIN_ASSIGN_OR_RETURN(Outcome o, in_savepoint(*t, c, g.identity, pending->before, [&]() {
        return take_upsert(*t, c, g.identity, v);
      }));
      if (o == Outcome::kConflict) ++held_back;
      if (refused_) held.row = refused_row(pending->before, c);
      pending.reset();
      return Status();
    };
    for (size_t i : g.members) {
      const SyncChange& c = packet_.changes[i];
      const SyncVersion v = version_of(c, g.identity);
      if (held.version && !version_before(*held.version, v)) continue;  // entered, not applied
      const std::optional<SeenVersions> seen = writer_seen(c);
      Met met = Met::kSeen;
      if (c.op != "delete" && t->has_updated_at) {
        TAVRIN_RETURN_IF_ERROR(flush_if_unseen(*t, c, seen, held, flush));
        TAVRIN_ASSIGN_OR_RETURN(met, meets_row(g, *t, c, seen, held));
        if (met == Met::kUnseenWork) {
          TAVRIN_ASSIGN_OR_RETURN(json local, local_row(*t, c, g.identity));
          TAVRIN_RETURN_IF_ERROR(write_conflict(db_, c, kRemoteBaseReason, local, now_));
          // Held in a record, the change counts as dealt with here: a
          // settlement, or any later write here, has it as its base.
          held.version = v;
          add_change(held.row, c);
          TAVRIN_RETURN_IF_ERROR(hold_version(*t, held.stored(v)));
          ++held_back;
          continue;
        }
      }
      if (c.op == "delete") TAVRIN_RETURN_IF_ERROR(flush());
      // The row is now the change's: it holds what the change's writer had
      // seen, and where both rows held the same values what it held too.
      SeenVersions before = held.row;
      held.version = v;
      if (met != Met::kSameValues) held.row.clear();
      add_change(held.row, c);
      if (c.op != "delete") {
        pending = Pending{i, std::move(before)};
        continue;
      }
      // The row here holds work the deleter had not seen: kept in a
      // conflict (the deletion stands).
      const bool unseen = t->has_updated_at && seen && !saw_all(*seen, before);
      const SyncVersion stored = held.stored(v);
      bool kept_row = false;
      TAVRIN_ASSIGN_OR_RETURN(Outcome o, in_savepoint(*t, c, g.identity, before, [&]() {
        return take_delete(*t, c, g.identity, stored, unseen, kept_row);
      }));
      if (o == Outcome::kConflict) ++held_back;
      if (refused_) held.row = refused_row(before, c);
      if (kept_row) {
        // The row is in the deletion's conflict: dealt with here, so a
        // restore of it has seen it.
        add_seen(held.row, before);
        TAVRIN_RETURN_IF_ERROR(store_sync_version(db_, held.stored(v)));
      }
    }
    TAVRIN_RETURN_IF_ERROR(flush());
    return held_back;
  }

  // Before the conflict test reads the row here, the pending upsert goes
  // in, when the test may need the row (its writer had not seen all the row
  // holds, or it comes from an older peer and names a base time).
  template <class Flush>
  Status flush_if_unseen(const TableInfo& t, const SyncChange& c, const std::optional<SeenVersions>& seen,
                         const Held& held, Flush& flush) {
    const bool may_hold_back = seen ? !saw_all(*seen, held.row) : c.base_updated_at.has_value();
    return may_hold_back ? flush() : Status();
  }

  // How a remote change meets the row here.
  enum class Met {
    kSeen,        // its writer had seen all the row holds (or no row)
    kSameValues,  // not all, but nothing the row holds is lost by it
    kUnseenWork,  // the row holds a change its writer had not seen
  };
  // The conflict test. Where the row holds changes the writer had not seen,
  // nothing is lost when the row holds the values the change replaced (a
  // settlement that took back a row the writer had, one edit made twice) or
  // the change's own. A change of an older peer, which names no base
  // version, is judged by its base time against the row's updated_at, the
  // one test its members allow. The row is the one here or the one kept
  // aside for it; neither, no conflict.
  Result<Met> meets_row(const Group& g, const TableInfo& t, const SyncChange& c,
                        const std::optional<SeenVersions>& seen, const Held& held) {
    if (seen ? saw_all(*seen, held.row) : !c.base_updated_at) return Met::kSeen;
    TAVRIN_ASSIGN_OR_RETURN(json local, local_row(t, c, g.identity));
    if (local.empty()) return Met::kSeen;
    if (!seen && !changed_after_base(local, *c.base_updated_at)) return Met::kSeen;
    if (same_values(local, c.payload)) return Met::kSameValues;
    TAVRIN_ASSIGN_OR_RETURN(bool replaced, holds_replaced_values(g, c, local));
    return replaced ? Met::kSameValues : Met::kUnseenWork;
  }

  // The row here (`local`) holds the values of the row `c` replaced, as its
  // base change logged them here; false when that change is not in the log.
  // The group's changes before it are not logged yet: looked for there
  // first.
  Result<bool> holds_replaced_values(const Group& g, const SyncChange& c, const json& local) {
    if (!c.base_version) return false;
    json replaced;
    for (size_t i : g.members) {
      const SyncChange& earlier = packet_.changes[i];
      if (&earlier == &c) break;
      if (earlier.change_id == c.base_version->change_id) replaced = earlier.payload;
    }
    if (replaced.is_null()) {
      TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> payload,
                              query_texts(db_, kLoggedPayload, c.base_version->change_id));
      if (payload.empty()) return false;
      replaced = json::parse(payload.front(), nullptr, /*allow_exceptions=*/false);
    }
    if (holds_secrets(c.entity_type, replaced)) blank_secrets(replaced);
    return same_values(local, replaced);
  }

  // `fn` in a savepoint of its own: a change the table's constraints refuse
  // keeps nothing of itself and is held back as a conflict "apply-failed:
  // <error>", its version held with what the row holds (`row`, unchanged);
  // refused_ tells the caller. Other failures are returned.
  template <class Fn>
  Result<Outcome> in_savepoint(const TableInfo& t, const SyncChange& c, const std::string& identity,
                               const std::optional<SeenVersions>& row, Fn fn) {
    refused_ = false;
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kSavepointChange));
    Result<Outcome> r = fn();
    if (r.ok()) {
      TAVRIN_RETURN_IF_ERROR(db::run(db_, kReleaseChange));
      return r;
    }
    const bool refused = refused_by_constraint(db_) && (keys_deferred_ || !internal::failed_on_foreign_key(db_));
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kRollbackChange));
    TAVRIN_RETURN_IF_ERROR(db::run(db_, kReleaseChange));
    if (!refused) return r.status();
    refused_ = true;
    TAVRIN_ASSIGN_OR_RETURN(json local, local_row(t, c, identity));
    TAVRIN_RETURN_IF_ERROR(
        write_conflict(db_, c, std::string(kApplyFailedReason) + r.status().message(), local, now_));
    if (t.name != kStatsTable) {
      SyncVersion v = version_of(c, identity);
      v.seen = refused_row(row.value_or(SeenVersions{}), c);
      TAVRIN_RETURN_IF_ERROR(hold_version(t, v));
    }
    return Outcome::kConflict;
  }

  // The version of a change held back becomes its identity's; the row here
  // stays the local side, and what this database keeps aside of it (the
  // references it emptied, a parent missing, or the whole row) stays aside
  // under the new version: to come back with its parents and go with a
  // settlement that keeps the local side.
  Status hold_version(const TableInfo& t, const SyncVersion& v) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> aside, rows_->valid_kept_aside(t.name, v.identity));
    TAVRIN_RETURN_IF_ERROR(store_sync_version(db_, v));
    if (!aside) return Status();
    aside->created_at = v.created_at;
    aside->device_id = v.device_id;
    aside->change_id = v.change_id;
    return rows_->keep_aside(*aside);
  }

  // What the row holds once `c` is refused: what it held (`row`), and `c`,
  // whose row its conflict keeps.
  static SeenVersions refused_row(SeenVersions row, const SyncChange& c) {
    add_change(row, c);
    return row;
  }

  // An upsert: its row (version `v`) in its table, or aside while a parent
  // it needs is missing.
  Result<Outcome> take_upsert(const TableInfo& t, const SyncChange& c, const std::string& identity,
                              const SyncVersion& v) {
    TAVRIN_RETURN_IF_ERROR(store_sync_version(db_, v));
    TAVRIN_ASSIGN_OR_RETURN(auto key, rows_->present_key(t, c.entity_id, c.payload));
    TAVRIN_ASSIGN_OR_RETURN(json row, whole_row(t, c, identity, key));
    TAVRIN_ASSIGN_OR_RETURN(internal::Rows::Placed placed, rows_->place(t, identity, row, &v));
    if (placed == internal::Rows::Placed::kInTable) return Outcome::kApplied;
    // Kept aside under a parent a deletion took: recorded when the row
    // came after that deletion.
    internal::RemovedRow self{t.name, internal::Rows::entity_id_of(t, row), row};
    TAVRIN_ASSIGN_OR_RETURN(std::optional<internal::TakenWork> w,
                            internal::deletion_that_keeps_aside(db_, *rows_, self, v));
    if (!w) return Outcome::kApplied;
    add_taken_work(std::move(*w));
    return Outcome::kConflict;
  }

  // A delete removes the row of its identity with what that takes; the rows
  // it took that changed here after it was made, and the row itself (here
  // or kept aside) when it holds work the deleter had not seen (`unseen`),
  // are kept in a conflict.
  Result<Outcome> take_delete(const TableInfo& t, const SyncChange& c, const std::string& identity,
                              const SyncVersion& v, bool unseen, bool& kept_row) {
    std::optional<SyncKeptAside> aside;
    if (unseen) {
      TAVRIN_ASSIGN_OR_RETURN(aside, rows_->valid_kept_aside(t.name, identity));
    }
    TAVRIN_RETURN_IF_ERROR(store_sync_version(db_, v));
    TAVRIN_ASSIGN_OR_RETURN(auto key, rows_->present_key(t, c.entity_id, c.payload));
    TAVRIN_RETURN_IF_ERROR(rows_->drop_kept_aside(t.name, identity));
    TAVRIN_RETURN_IF_ERROR(write_sync_tombstone(db_, c));
    internal::TakenWork w{c.entity_type, c.entity_id, c.change_id, {}, c.payload};
    if (!key) {
      if (!aside || !aside->payload.is_object()) return Outcome::kApplied;
      w.rows.push_back(internal::RemovedRow{t.name, internal::Rows::entity_id_of(t, aside->payload), aside->payload});
      add_taken_work(std::move(w));
      kept_row = true;
      return Outcome::kConflict;
    }
    TAVRIN_ASSIGN_OR_RETURN(std::vector<internal::Rows::Removed> went, rows_->remove(t, *key));
    const bool lost_work =
        (unseen && !went.empty()) ||
        std::any_of(went.begin() + (went.empty() ? 0 : 1), went.end(), [&](const auto& r) {
          return !internal::is_no_version(r.version) && version_before(v, r.version);
        });
    if (!lost_work) return Outcome::kApplied;
    for (auto& r : went) w.rows.push_back(std::move(r.row));
    add_taken_work(std::move(w));
    kept_row = true;
    return Outcome::kConflict;
  }

  // The row a change leaves: its payload, over the row here (or kept aside)
  // for the columns an older peer's payload does not name. So an identity's
  // row is the payload of its latest applied change, for a natural-key
  // identity its id included (the id the change carries, whatever id the
  // row had here).
  Result<json> whole_row(const TableInfo& t, const SyncChange& c, const std::string& identity,
                         const std::optional<std::vector<SqlValue>>& key) {
    if (!c.payload.is_object()) return c.payload;
    const bool whole = std::all_of(t.columns.begin(), t.columns.end(),
                                   [&](const std::string& col) { return c.payload.contains(col); });
    if (whole) return c.payload;
    std::optional<json> base;
    if (key) {
      TAVRIN_ASSIGN_OR_RETURN(base, rows_->read_row(t, *key));
    } else {
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> held, rows_->valid_kept_aside(t.name, identity));
      if (held && held->payload.is_object()) base = held->payload;
    }
    if (!base) return c.payload;
    for (const auto& [column, value] : c.payload.items()) (*base)[column] = value;
    return std::move(*base);
  }

  // Work of one deletion joins the conflict that deletion already has here.
  void add_taken_work(internal::TakenWork w) {
    auto [it, added] = taken_of_.emplace(w.change_id, taken_work_.size());
    if (added) {
      taken_work_.push_back(std::move(w));
      return;
    }
    internal::TakenWork& into = taken_work_[it->second];
    for (internal::RemovedRow& r : w.rows) {
      const bool listed = std::any_of(into.rows.begin(), into.rows.end(), [&](const internal::RemovedRow& x) {
        return x.entity_type == r.entity_type && x.entity_id == r.entity_id;
      });
      if (!listed) into.rows.push_back(std::move(r));
    }
  }

  // The local row of the change's identity, secrets blanked: the row here,
  // or the one kept aside for it (live, a parent it needs missing); {} when
  // neither.
  Result<json> local_row(const TableInfo& t, const SyncChange& c, const std::string& identity) {
    TAVRIN_ASSIGN_OR_RETURN(auto key, rows_->present_key(t, c.entity_id, c.payload));
    json row = json::object();
    if (key) {
      TAVRIN_ASSIGN_OR_RETURN(std::optional<json> found, rows_->read_row(t, *key));
      if (found) row = std::move(*found);
    } else {
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> aside, rows_->valid_kept_aside(t.name, identity));
      if (aside && aside->kind == internal::kAbsent && aside->payload.is_object()) row = aside->payload;
    }
    if (holds_secrets(t.name, row)) blank_secrets(row);
    return row;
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
  // Texts compare byte by byte; a NULL updated_at is no conflict.
  static bool changed_after_base(const json& local, const std::string& base) {
    auto it = local.find("updated_at");
    if (it == local.end() || it->is_null()) return false;
    return (it->is_string() ? it->get<std::string>() : it->dump()) > base;
  }

  Database& db_;
  const SyncPacket& packet_;
  const ImportSteps& steps_;
  const std::string local_device_;
  TableCatalog catalog_;
  const std::string now_;
  std::vector<Group> groups_;
  std::vector<size_t> order_;   // groups in change order
  size_t next_ = 0;             // into order_: the first group not taken yet
  std::vector<size_t> copies_;  // dependency rows not entered yet
  std::vector<size_t> covered_;  // changes a horizon covers, held here, not entered yet
  std::optional<internal::Rows> rows_;  // the step's
  std::vector<internal::TakenWork> taken_work_;
  std::unordered_map<std::string, size_t> taken_of_;  // by deleting change
  bool keys_deferred_ = true;
  bool refused_ = false;  // the last in_savepoint was refused by a constraint
};

}  // namespace

bool refused_by_constraint(Database& db) {
  const int rc = sqlite3_extended_errcode(db.raw()) & 0xff;
  return rc == SQLITE_CONSTRAINT || rc == SQLITE_MISMATCH;
}

namespace {

// One step in a transaction of its own. `may_retry` is set while a failure
// leaves nothing of the step behind and may be retried with keys deferred.
Status take_step(Database& db, const SyncPacket& packet, Importer& importer, SyncImportResult& out,
                 size_t step_changes, const std::vector<std::string>& dangling_before, bool defer_keys,
                 bool& may_retry) {
  may_retry = false;
  // IMMEDIATE: other connections write to the file too, and the step
  // writes for sure; waiting for the lock up front beats failing halfway.
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "import_sync_packet"));
  may_retry = !defer_keys;
  importer.defer_keys(defer_keys);
  if (defer_keys) TAVRIN_RETURN_IF_ERROR(db.exec(kImportDeferForeignKeys));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
  TAVRIN_RETURN_IF_ERROR(set_full_text_deferred(db, true));
  TAVRIN_RETURN_IF_ERROR(importer.step(out, step_changes));
  // The sender's position is taken only with the last step: a cut import
  // is sent again whole, and the steps already taken are skipped then.
  if (importer.done()) {
    TAVRIN_RETURN_IF_ERROR(set_sync_cursor(db, kLastImportedAtCursor, now_rfc3339()));
    if (packet.watermark) {
      TAVRIN_RETURN_IF_ERROR(store_received_watermark(db, out.source_device_id, *packet.watermark));
    }
  }
  // Rows missing a parent stand aside: a reference still dangling here is
  // a fault, named rather than kept. A step's own broken key makes SQLite
  // refuse its COMMIT; the tables that held a dangling reference before
  // the import are looked at again with the last step.
  if (importer.done() && !dangling_before.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> dangling, internal::foreign_key_failure(db, dangling_before));
    if (dangling) return Status::conflict(*dangling);
  }
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, false));
  TAVRIN_RETURN_IF_ERROR(write_deferred_full_text(db));
  may_retry = false;
  Status committed = txn.commit_or_keep();
  if (!committed.ok()) {
    if (db.autocommit()) return committed;
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> dangling, internal::foreign_key_failure(db));
    return dangling ? Status::conflict(*dangling) : committed;
  }
  return Status();
}

}  // namespace

Result<SyncImportResult> import_sync_packet_in_steps(Database& db, const SyncPacket& packet, const ImportSteps& steps) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  // A large packet's steps touch more pages than the usual cache holds;
  // without room for them each rereads its own writes from the disk.
  LargePass pass(db);
  SyncImportResult out;
  out.source_device_id = packet.device.device_id;
  out.source_watermark = packet.watermark;
  Importer importer(db, packet, device.device_id, steps);
  TAVRIN_RETURN_IF_ERROR(importer.plan(out));
  std::vector<std::string> dangling_before;
  if (steps.dangling_before) {
    dangling_before = *steps.dangling_before;
  } else {
    TAVRIN_ASSIGN_OR_RETURN(dangling_before,
                            internal::tables_with_dangling_references(db, [&]() { return importer.pause(); }));
  }
  const size_t step_changes = std::max<size_t>(steps.changes_per_step, 1);
  do {
    // Keys are checked statement by statement first: deferring them to the
    // commit makes every prepared statement of the connection compile anew.
    // A step that fails so (a parent removed before its NO ACTION children,
    // rows that refer to each other) is taken again, from the same rows,
    // with keys checked at its commit, as every step was once taken.
    Importer::Mark mark = importer.mark(out);
    bool again = false;
    Status st = take_step(db, packet, importer, out, step_changes, dangling_before, /*defer_keys=*/false, again);
    if (!st.ok() && again) {
      importer.rewind(std::move(mark), out);
      st = take_step(db, packet, importer, out, step_changes, dangling_before, /*defer_keys=*/true, again);
    }
    TAVRIN_RETURN_IF_ERROR(st);
    if (!importer.done()) TAVRIN_RETURN_IF_ERROR(importer.pause());
  } while (!importer.done());
  return out;
}

Result<SyncImportResult> import_sync_packet_data(Database& db, const SyncPacket& packet) {
  return import_sync_packet_in_steps(db, packet, ImportSteps{});
}

Result<SyncImportResult> import_sync_packet_data(DatabaseHandle& handle, const SyncPacket& packet) {
  ImportSteps steps;
  // Checking a table's references reads all of it (a third of a second
  // for 100,000 blocks on a busy machine): done on a read connection, no
  // writer waits for it. Writes meanwhile check their keys, so none can
  // leave a reference dangling between this read and the import.
  if (handle.readers().size() > 0) {
    if (Result<ReadPool::Lease> lease = handle.readers().acquire(); lease.ok()) {
      TAVRIN_ASSIGN_OR_RETURN(steps.dangling_before,
                              internal::tables_with_dangling_references(lease->db(), [] { return Status(); }));
    }
  }
  std::unique_lock<std::mutex> lock = handle.lock_connection();
  steps.step_time = kSharedStepTime;
  steps.between = [&]() {
    handle.yield_connection(lock);
    return Status();
  };
  return import_sync_packet_in_steps(handle.connection(), packet, steps);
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
