// Change capture: records every row one agent mutation inserts, updates or
// deletes, so the mutation can be journalled with its exact row changes and
// undone later.
//
// The capture lives in the connection's temporary schema (a table, a state
// row and three triggers per captured table), so it sees only that
// connection's changes. The objects are made on first use and kept on the
// connection, remade whenever the main schema changed; the triggers record
// only while a capture is active. States of one capture: idle ->
// active (install_change_capture: every change of a captured table appends
// a row) -> idle (read_captured_changes hands the rows over and clears
// them). A rollback of the enclosing transaction returns to idle as well.
// At most one capture is active on a connection at a time.
//
// Captured set: every table of the main schema with a primary key, except
// SQLite's own tables, the full-text index, the journal itself, the import
// bookkeeping and every sync_ table (the sync log has its own triggers, and
// undo must never write it). REAL values are written with the shortest
// digits that read back as the same double, so a stored double is restored
// bit for bit.
//
// Thread safety: none; the caller holds the connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// One captured row change, as handed to callers and kept in the journal.
struct CapturedChange {
  int64_t sequence = 0;        // order within the capture, ascending
  std::string table;           // the changed table
  std::string operation;       // "insert", "update" or "delete"
  json primary_key;            // {key column: value}; null when unreadable
  std::optional<json> before;  // the whole row before; none for an insert
  std::optional<json> after;   // the whole row after; none for a delete
};

// Reads and writes the journal form: members in the order sequence, table,
// operation, primaryKey, before, after; before and after written as null
// when absent.
const jsonr::RecordShape<CapturedChange>& record_shape(const CapturedChange*);

struct TableColumn {
  std::string name;
  int64_t key_position = 0;  // 0 outside the primary key, else 1, 2, ...
};

// The table's columns in table order, or the database error.
Result<std::vector<TableColumn>> read_table_columns(db::Database& db, std::string_view table);

// The tables a capture covers, by name, in name order.
Result<std::vector<std::string>> captured_table_names(db::Database& db);

// Starts recording (making the capture objects when missing or stale).
// Requires: an open transaction on `db`, which the caller rolls back on
// failure.
Status install_change_capture(db::Database& db);

// The changes recorded since install, in sequence order (from 1), and
// stops recording. Requires: the same connection and transaction as the
// install.
Result<std::vector<CapturedChange>> read_captured_changes(db::Database& db);

// The same changes as the journal's changes_json text (what
// captured_changes_text writes for them), with their number, read in one
// pass, and stops recording. Requires: the same connection and transaction
// as the install.
struct CapturedText {
  size_t count = 0;
  std::string text;
};
Result<CapturedText> read_captured_changes_text(db::Database& db);

// The changes captured so far after `after_sequence`, the capture staying
// active; nothing when no capture is active.
Result<std::optional<std::vector<CapturedChange>>> peek_captured_changes(db::Database& db, int64_t after_sequence);

// The journal's changes_json text, and its reader (the reader's own message
// for a malformed text: "missing field `primaryKey`", ...).
std::string captured_changes_text(const std::vector<CapturedChange>& changes);
Result<std::vector<CapturedChange>> parse_captured_changes(std::string_view text);

// SQL quoting for the generated statements: an identifier in double quotes,
// a text literal in single quotes, inner quotes doubled.
using db::quote_sql_identifier;
std::string quote_sql_literal(std::string_view text);

}  // namespace tavrin::agent
