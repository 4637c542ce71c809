// Change capture by temporary triggers, and the journal form of the
// captured changes.
#include "agent/journal/change_capture.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/table_classes.h"

namespace tavrin::agent {

namespace {

// The capture objects stay on the connection between calls, recording only
// while the state row says a capture is active: creating some three hundred
// triggers on every call would cost tens of milliseconds and expire every
// prepared statement of the connection. They are rebuilt whenever the main
// schema changed since they were made, so they always match the tables.
// The sequence needs no AUTOINCREMENT: the table is emptied at every start,
// so the rowids count from 1 again without a sequence row to keep.
constexpr std::string_view kCreateCaptureTables =
    "DROP TABLE IF EXISTS temp.agent_change_capture;"
    "DROP TABLE IF EXISTS temp.agent_capture_state;"
    "CREATE TEMP TABLE agent_change_capture ("
    "sequence INTEGER PRIMARY KEY, "
    "table_name TEXT NOT NULL, "
    "operation TEXT NOT NULL, "
    "primary_key_json TEXT NOT NULL, "
    "before_json TEXT, "
    "after_json TEXT);"
    "CREATE TEMP TABLE agent_capture_state (schema_version INTEGER NOT NULL, active INTEGER NOT NULL);";

constexpr std::string_view kInsertState = "INSERT INTO temp.agent_capture_state VALUES (?1, 0)";
constexpr std::string_view kSchemaVersion = "PRAGMA main.schema_version";
// A lookup by name, where a search of the temporary schema's table would
// read past every capture trigger.
constexpr std::string_view kStateExists = "SELECT COUNT(*) FROM pragma_table_info('agent_capture_state', 'temp')";
constexpr std::string_view kStateVersion = "SELECT schema_version, active FROM temp.agent_capture_state";
constexpr std::string_view kCaptureTriggers =
    "SELECT name FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE 'agent\\_capture\\_%' ESCAPE '\\' "
    "ORDER BY rowid";
// Starting and stopping are single statements, so each stays prepared on
// the connection instead of being parsed on every call.
constexpr std::string_view kClearCapture = "DELETE FROM temp.agent_change_capture";
constexpr std::string_view kSetActive = "UPDATE temp.agent_capture_state SET active = ?1";

// Every table with its columns in one pass (name order, then column
// order); the catalogue says which the journal captures.
constexpr std::string_view kCapturedColumns =
    "SELECT m.name, p.name, p.pk FROM sqlite_master AS m, pragma_table_info(m.name) AS p "
    "WHERE m.type = 'table' ORDER BY m.name, p.cid";

constexpr std::string_view kTableColumns = "SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid";

// The bytes the journal text of the capture takes, less its fixed member
// names, without reading the texts (a BLOB's length is its size).
constexpr std::string_view kCaptureBytes =
    "SELECT COUNT(*), TOTAL(length(CAST(table_name AS BLOB)) + length(CAST(operation AS BLOB)) + "
    "length(CAST(primary_key_json AS BLOB)) + ifnull(length(CAST(before_json AS BLOB)), 4) + "
    "ifnull(length(CAST(after_json AS BLOB)), 4)) FROM temp.agent_change_capture";

constexpr std::string_view kReadCapture =
    "SELECT sequence, table_name, operation, primary_key_json, before_json, after_json "
    "FROM temp.agent_change_capture WHERE sequence > ?1 ORDER BY sequence ASC";

// A column inside json_object: a REAL goes through the function below
// (json_object alone keeps 15 digits, so 0.1+0.2 would read back as 0.3),
// and an infinite one becomes null rather than the token Inf.
std::string column_value(std::string_view prefix, const std::string& column) {
  const std::string c = std::string(prefix) + "." + quote_sql_identifier(column);
  return "CASE WHEN typeof(" + c + ")='real' THEN json(agent_capture_real(" + c + ")) ELSE " + c + " END";
}

// A REAL as the JSON writer prints it: the shortest digits that read back
// as the same double, so the triggers write the very text a parse and
// rewrite of the image would give; NULL for an infinity.
void capture_real(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const double d = sqlite3_value_double(argv[0]);
  if (!std::isfinite(d)) return sqlite3_result_null(ctx);
  std::string text;
  jsontext::append(text, d);
  sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

constexpr std::string_view kHasRealFunction =
    "SELECT COUNT(*) FROM pragma_function_list WHERE name = 'agent_capture_real'";

// Registered once per connection: replacing a function would expire the
// connection's statements.
Status register_capture_real(db::Database& db) {
  {
    db::Stmt stmt = db.statement(kHasRealFunction);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (row && stmt.int64(0) > 0) return Status();
  }
  const int rc = sqlite3_create_function_v2(db.raw(), "agent_capture_real", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            capture_real, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Status::internal(sqlite3_errmsg(db.raw()));
  return Status();
}

// The members in name order, as the JSON writer orders an object's keys,
// so an image needs no rewriting on the way into the journal.
std::string row_object(std::string_view prefix, const std::vector<TableColumn>& columns, bool keys_only) {
  std::vector<const TableColumn*> members;
  for (const TableColumn& col : columns) {
    if (!keys_only || col.key_position > 0) members.push_back(&col);
  }
  std::sort(members.begin(), members.end(),
            [](const TableColumn* a, const TableColumn* b) { return a->name < b->name; });
  std::string out = "json_object(";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_sql_literal(members[i]->name) + ", " + column_value(prefix, members[i]->name);
  }
  return out + ")";
}

struct TableShape {
  std::string name;
  std::vector<TableColumn> columns;
};

Result<std::vector<TableShape>> captured_tables(db::Database& db) {
  std::vector<TableShape> out;
  db::Stmt stmt = db.statement(kCapturedColumns);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string table = stmt.text(0);
    if (!db::table_class(table).journal_captured()) return Status();
    if (out.empty() || out.back().name != table) out.push_back({std::move(table), {}});
    out.back().columns.push_back({stmt.text(1), stmt.int64(2)});
    return Status();
  }));
  return out;
}

std::optional<json> parse_image(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Result<std::vector<CapturedChange>> read_capture_rows(db::Database& db, int64_t after_sequence) {
  std::vector<CapturedChange> out;
  db::Stmt stmt = db.statement(kReadCapture);
  stmt.bind(1, after_sequence);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    CapturedChange c;
    std::string key;
    std::optional<std::string> before, after;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(c.sequence, c.table, c.operation, key, before, after));
    c.primary_key = json::parse(key, nullptr, false);
    if (c.primary_key.is_discarded()) c.primary_key = nullptr;
    c.before = parse_image(before);
    c.after = parse_image(after);
    out.push_back(std::move(c));
    return Status();
  }));
  return out;
}

}  // namespace

const jsonr::RecordShape<CapturedChange>& record_shape(const CapturedChange*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<CapturedChange>("struct CapturedChange");
    s->field<&CapturedChange::sequence>("sequence", Presence::kRequired)
        .field<&CapturedChange::table>("table", Presence::kRequired)
        .field<&CapturedChange::operation>("operation", Presence::kRequired)
        .field<&CapturedChange::primary_key>("primaryKey", Presence::kRequired)
        .field<&CapturedChange::before>("before", Presence::kDefault)
        .field<&CapturedChange::after>("after", Presence::kDefault);
    return s;
  }();
  return *shape;
}

std::string quote_sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

Result<std::vector<TableColumn>> read_table_columns(db::Database& db, std::string_view table) {
  std::vector<TableColumn> out;
  db::Stmt stmt = db.statement(kTableColumns);
  stmt.bind(1, table);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    out.push_back({stmt.text(0), stmt.int64(1)});
    return Status();
  }));
  return out;
}

Result<std::vector<std::string>> captured_table_names(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<TableShape> tables, captured_tables(db));
  std::vector<std::string> out;
  out.reserve(tables.size());
  for (TableShape& t : tables) {
    bool keyed = false;
    for (const TableColumn& c : t.columns) keyed = keyed || c.key_position > 0;
    if (keyed) out.push_back(std::move(t.name));
  }
  return out;
}

namespace {

struct CaptureState {
  bool exists = false;
  int64_t schema_version = 0;
  bool active = false;
};

Result<CaptureState> read_state(db::Database& db) {
  CaptureState out;
  {
    db::Stmt exists = db.statement(kStateExists);
    TAVRIN_ASSIGN_OR_RETURN(bool row, exists.step());
    if (!row || exists.int64(0) == 0) return out;
  }
  db::Stmt stmt = db.statement(kStateVersion);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return out;
  out.exists = true;
  out.schema_version = stmt.int64(0);
  out.active = stmt.int64(1) != 0;
  return out;
}

// Drops every capture object and makes them anew for the current tables.
Status build_capture(db::Database& db, int64_t schema_version) {
  TAVRIN_RETURN_IF_ERROR(register_capture_real(db));
  std::string sql;
  {
    db::Stmt old = db.statement(kCaptureTriggers);
    TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names, old.read_text_column());
    for (const std::string& name : names) sql += "DROP TRIGGER IF EXISTS temp." + quote_sql_identifier(name) + ";";
  }
  sql += kCreateCaptureTables;
  TAVRIN_RETURN_IF_ERROR(db.exec(sql));
  {
    db::Stmt state = db.statement(kInsertState);
    state.bind(1, schema_version);
    TAVRIN_RETURN_IF_ERROR(state.run());
  }
  TAVRIN_ASSIGN_OR_RETURN(std::vector<TableShape> tables, captured_tables(db));
  sql.clear();
  for (const TableShape& t : tables) {
    bool keyed = false;
    for (const TableColumn& c : t.columns) keyed = keyed || c.key_position > 0;
    if (!keyed) continue;  // a table without a key cannot be reverted, so it is not captured
    const std::string old_row = row_object("OLD", t.columns, false);
    const std::string new_row = row_object("NEW", t.columns, false);
    const std::string old_key = row_object("OLD", t.columns, true);
    const std::string new_key = row_object("NEW", t.columns, true);
    struct Trigger {
      const char* suffix;
      const char* timing;
      const char* operation;
      const std::string* key;
      const std::string* before;
      const std::string* after;
    };
    static const std::string kNull = "NULL";
    const Trigger kinds[] = {{"ai", "AFTER INSERT", "'insert'", &new_key, &kNull, &new_row},
                             {"au", "AFTER UPDATE", "'update'", &new_key, &old_row, &new_row},
                             {"ad", "AFTER DELETE", "'delete'", &old_key, &old_row, &kNull}};
    for (const Trigger& k : kinds) {
      const std::string name = "agent_capture_" + t.name + "_" + k.suffix;
      sql += "CREATE TEMP TRIGGER " + quote_sql_identifier(name) + " " + k.timing + " ON " +
             quote_sql_identifier(t.name) +
             " WHEN (SELECT active FROM temp.agent_capture_state) = 1"
             " BEGIN INSERT INTO agent_change_capture (table_name, operation, primary_key_json, before_json, "
             "after_json) VALUES (" +
             quote_sql_literal(t.name) + ", " + k.operation + ", " + *k.key + ", " + *k.before + ", " + *k.after +
             "); END;";
    }
  }
  return db.exec(sql);
}

// Stops recording and drops what was recorded.
Status stop_capture(db::Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetActive, int64_t{0}));
  return db::run(db, kClearCapture);
}

}  // namespace

Status install_change_capture(db::Database& db) {
  int64_t version = 0;
  {
    db::Stmt stmt = db.statement(kSchemaVersion);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (row) version = stmt.int64(0);
  }
  TAVRIN_ASSIGN_OR_RETURN(CaptureState state, read_state(db));
  if (!state.exists || state.schema_version != version) TAVRIN_RETURN_IF_ERROR(build_capture(db, version));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kClearCapture));
  return db::run(db, kSetActive, int64_t{1});
}

Result<std::vector<CapturedChange>> read_captured_changes(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<CapturedChange> changes, read_capture_rows(db, 0));
  TAVRIN_RETURN_IF_ERROR(stop_capture(db));
  return changes;
}

namespace {

// An image or key as the triggers wrote it goes into the journal text as it
// stands: json_object writes what the JSON writer would (members in name
// order, REALs in the writer's digits, the same escapes). Text that is not
// valid UTF-8, which the JSON reader refuses, takes the reading path.
void append_image(std::string& out, const std::optional<std::string>& text) {
  if (text && is_valid_utf8(*text)) {
    out += *text;
    return;
  }
  std::optional<json> parsed = parse_image(text);
  if (parsed) {
    jsontext::append(out, *parsed);
  } else {
    jsontext::append_null(out);
  }
}

}  // namespace

Result<CapturedText> read_captured_changes_text(db::Database& db) {
  CapturedText out;
  {
    // Sized once: growing a text of a thousand changes step by step costs
    // more in fresh memory than writing it.
    db::Stmt size = db.statement(kCaptureBytes);
    TAVRIN_ASSIGN_OR_RETURN(bool row, size.step());
    if (row) out.text.reserve(static_cast<size_t>(size.int64(0)) * 96 + static_cast<size_t>(size.real(1)) + 2);
  }
  {
    db::Stmt stmt = db.statement(kReadCapture);
    stmt.bind(1, int64_t{0});
    out.text.push_back('[');
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      int64_t sequence = 0;
      std::string table, operation;
      std::optional<std::string> key, before, after;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(sequence, table, operation, key, before, after));
      if (out.count++ > 0) out.text += ',';
      out.text += "{\"sequence\":";
      jsontext::append(out.text, sequence);
      out.text += ",\"table\":";
      jsontext::append(out.text, table);
      out.text += ",\"operation\":";
      jsontext::append(out.text, operation);
      out.text += ",\"primaryKey\":";
      append_image(out.text, key);
      out.text += ",\"before\":";
      append_image(out.text, before);
      out.text += ",\"after\":";
      append_image(out.text, after);
      out.text += '}';
      return Status();
    }));
    out.text += ']';
  }
  TAVRIN_RETURN_IF_ERROR(stop_capture(db));
  return out;
}

Result<std::optional<std::vector<CapturedChange>>> peek_captured_changes(db::Database& db, int64_t after_sequence) {
  TAVRIN_ASSIGN_OR_RETURN(CaptureState state, read_state(db));
  if (!state.active) return std::optional<std::vector<CapturedChange>>();
  TAVRIN_ASSIGN_OR_RETURN(std::vector<CapturedChange> changes, read_capture_rows(db, after_sequence));
  return std::optional<std::vector<CapturedChange>>(std::move(changes));
}

std::string captured_changes_text(const std::vector<CapturedChange>& changes) {
  const auto& shape = record_shape(static_cast<const CapturedChange*>(nullptr));
  std::string out = "[";
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) out += ',';
    shape.append_text(changes[i], out, false);
  }
  return out + "]";
}

Result<std::vector<CapturedChange>> parse_captured_changes(std::string_view text) {
  std::vector<CapturedChange> out;
  const auto& shape = record_shape(static_cast<const CapturedChange*>(nullptr));
  TAVRIN_RETURN_IF_ERROR(jsonr::read_text(text, [&](jsonr::Reader& r) { return r.read(shape, out); }));
  return out;
}

}  // namespace tavrin::agent
