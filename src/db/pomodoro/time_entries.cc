// Manual time entries: spans of time a user logs by hand, checked and
// listed as text.
#include "common/json_reader.h"
#include "db/database.h"
#include "db/pomodoro/pomodoro.h"
#include "db/pomodoro/pomodoro_json.h"
#include "db/pomodoro/time_entry_list.h"
#include "db/statement_records.h"

namespace tavrin::pomodoro {

namespace {

// Selects the shared column list so that the columns arrive as the record's shape expects them.
constexpr std::string_view kGetEntry = db::sql<"SELECT ", kTimeEntryColumns, " FROM manual_time_entries WHERE id = ?1">;

// Called after an update. In SQL an UPDATE that matches no row is not an error, so an unknown id
// shows up here, as an empty optional.
Result<std::optional<ManualTimeEntry>> read_back(db::Database& db, std::string_view id) {
  return db::read_optional<ManualTimeEntry>(db, kGetEntry, id);
}

}  // namespace

// The order is that of the text, which agrees with time when both values are written in the same
// form. Equal values are refused, so an entry has some length, and an empty end is refused
// whatever the start.
Status check_time_range(std::string_view start, std::string_view end) {
  // string_view compares bytes as unsigned chars, a proper prefix first.
  if (end <= start) return Status::invalid_argument("end_at must be after start_at");
  return Status();
}

// The placeholders are filled by position: the order of kTimeEntryColumns must match the arguments
// create_manual_time_entry passes, from id to updated_at.
constexpr std::string_view kInsertEntry =
    db::sql<"INSERT INTO manual_time_entries (", kTimeEntryColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)">;

// The range is checked first, so a refused entry writes nothing. The id and both timestamps come
// from the caller.
Status create_manual_time_entry(db::Database& db, const ManualTimeEntry& e) {
  TAVRIN_RETURN_IF_ERROR(check_time_range(e.start_at, e.end_at));
  return db::run(db, kInsertEntry, e.id, e.title, e.start_at, e.end_at, e.block_id, e.page_id, e.created_at,
                 e.updated_at);
}

// Every column but id and created_at is overwritten, so an absent block_id or page_id replaces the
// stored one instead of keeping it.
constexpr std::string_view kUpdateEntry =
    "UPDATE manual_time_entries SET title = ?2, start_at = ?3, end_at = ?4, block_id = ?5, page_id = ?6, "
    "updated_at = ?7 WHERE id = ?1";

Result<std::optional<ManualTimeEntry>> update_manual_time_entry_command(
    db::Database& db, std::string_view id, std::string_view title, std::string_view start_at, std::string_view end_at,
    const std::optional<std::string>& block_id, const std::optional<std::string>& page_id,
    std::string_view updated_at) {
  TAVRIN_RETURN_IF_ERROR(check_time_range(start_at, end_at));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateEntry, id, title, start_at, end_at, block_id, page_id, updated_at));
  return read_back(db, id);
}

// Leaves the title, block and page as stored, so moving an entry needs none of them.
constexpr std::string_view kUpdateEntryTime =
    "UPDATE manual_time_entries SET start_at = ?2, end_at = ?3, updated_at = ?4 WHERE id = ?1";

Result<std::optional<ManualTimeEntry>> update_manual_time_entry_time_command(db::Database& db, std::string_view id,
                                                                             std::string_view start_at,
                                                                             std::string_view end_at,
                                                                             std::string_view updated_at) {
  TAVRIN_RETURN_IF_ERROR(check_time_range(start_at, end_at));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateEntryTime, id, start_at, end_at, updated_at));
  return read_back(db, id);
}

constexpr std::string_view kDeleteEntry = "DELETE FROM manual_time_entries WHERE id = ?1";

Status delete_manual_time_entry_command(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteEntry, id);
}

// Both comparisons are strict, so entries that merely touch the range are left out. For 10:00 to
// 11:00, an entry from 09:30 to 10:30 is listed, and one from 09:00 to 10:00 is not.
constexpr std::string_view kEntriesInRange =
    db::sql<"SELECT ", kTimeEntryColumns,
            " FROM manual_time_entries WHERE end_at > ?1 AND start_at < ?2 ORDER BY start_at ASC">;

Result<std::vector<ManualTimeEntry>> list_manual_time_entries_in_range(db::Database& db, std::string_view from,
                                                                       std::string_view to) {
  return db::read_all<ManualTimeEntry>(db, kEntriesInRange, from, to);
}

// Entries with equal start_at come in no fixed order.
constexpr std::string_view kAllEntries =
    db::sql<"SELECT ", kTimeEntryColumns, " FROM manual_time_entries ORDER BY start_at ASC">;

Result<std::vector<ManualTimeEntry>> list_manual_time_entries(db::Database& db) {
  return db::read_all<ManualTimeEntry>(db, kAllEntries);
}

}  // namespace tavrin::pomodoro
