// Reverting captured changes, undo_agent_mutation and list_agent_mutations.
#include "agent/journal/revert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "agent/workspace/tool_args.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"

namespace tavrin::agent {

namespace {

// Undoes one journalled mutation inside the caller's transaction and lists the journal rows.
// undo_agent_mutation loads a row by id, parses its stored changes and hands them to
// revert_captured_changes, which walks them backwards and lets revert_one check and write each
// row. After each inverse statement the change capture is read again from a cursor, so a row
// touched beside the reverted one is noticed. Stored JSON supplies only values: table and column
// names in the SQL come from the schema through Table. Only when the whole revert has succeeded
// are the undone marks written.
constexpr std::string_view kLoadMutation =
    "SELECT tool_name, changes_json, undone_at, result_json FROM agent_mutations WHERE id = ?1";
constexpr std::string_view kMarkUndone = "UPDATE agent_mutations SET undone_at = ?1 WHERE id = ?2";
constexpr std::string_view kClearUndone = "UPDATE agent_mutations SET undone_at = NULL WHERE id = ?1";
constexpr std::string_view kListMutations =
    "SELECT id, tool_name, receipt_json, created_at, undone_at FROM agent_mutations ORDER BY created_at DESC LIMIT ?1";

constexpr std::string_view kNotObject = "Expected a JSON object row snapshot";

// Maps a JSON value to an SQLite binding by its type. Both the key predicates and the restored
// images go through here, so a value is bound the same way when it is looked up and when it is
// written back.
void bind_json(db::Stmt& stmt, int i, const json& v) {
  switch (v.type()) {
    case json::value_t::null: stmt.bind(i, nullptr); break;
    case json::value_t::boolean: stmt.bind(i, int64_t(v.get<bool>() ? 1 : 0)); break;
    case json::value_t::number_integer: stmt.bind(i, v.get<int64_t>()); break;
    case json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775807 still binds as an integer, while
      // 9223372036854775808 would turn negative in the cast and is bound as a double instead.
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) {
        stmt.bind(i, int64_t(u));
      } else {
        stmt.bind(i, double(u));
      }
      break;
    }
    case json::value_t::number_float: stmt.bind(i, v.get<double>()); break;
    case json::value_t::string: stmt.bind(i, v.get_ref<const std::string&>()); break;
    default: stmt.bind(i, jsontext::compact(v)); break;
  }
}

// Reads by the storage class of the value, not the declared type of the column, so an integer and
// a real held in the same column stay distinguishable for same_value.
json column_json(const db::Stmt& stmt, int i) {
  switch (stmt.column_type(i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return stmt.int64(i);
    case SQLITE_FLOAT: {
      const double d = stmt.real(i);
      // JSON has no infinity or NaN, so such a real reads as null.
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case SQLITE_TEXT: return utf8_lossy(stmt.text(i));
    default: {
      json bytes = json::array();
      for (unsigned char c : stmt.blob(i)) bytes.push_back(int(c));
      return bytes;
    }
  }
}

// JSON equality where an integer never equals a floating-point number and
// the sign class of integers counts, so a stored 1 and a stored 1.0 differ.
bool same_value(const json& a, const json& b) {
  // A non-negative integer parsed from stored JSON is unsigned in nlohmann, while column_json
  // yields a signed one, so comparing types alone would call 5 and 5 different. Once both are
  // known to be integers with the same sign class, they compare in the type that holds both:
  // int64_t for negatives, uint64_t for the rest.
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    const bool a_neg = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
    const bool b_neg = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
    if (a_neg != b_neg) return false;
    return a_neg ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every member of one found in the other means the same set of names. Member
    // order does not matter, but a column present in only one snapshot makes the rows differ.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string conflict(std::string_view table, const json& key, std::string_view what) {
  return "Undo conflict on " + std::string(table) + " " + jsontext::compact(key) + ": " + std::string(what);
}
constexpr std::string_view kRowChanged = "the row changed after the AI mutation";

// One table as the revert sees it: its columns and its key columns, all
// names taken from the schema, never from a stored change.
struct Table {
  std::string name;
  std::vector<TableColumn> columns;
  // Points into `columns`, so it may be filled only once `columns` is final. Moving a Table keeps
  // the pointers valid because the vector's buffer moves with it; a copy would still point into
  // the original.
  std::vector<const TableColumn*> keys;
};

Result<Table> load_table(db::Database& db, std::string_view name) {
  Table t{std::string(name), {}, {}};
  TAVRIN_ASSIGN_OR_RETURN(t.columns, read_table_columns(db, name));
  for (const TableColumn& c : t.columns) {
    if (c.key_position > 0) t.keys.push_back(&c);
  }
  return t;
}

// The key's values in key-column order; the key must name exactly the
// table's key columns.
Result<std::vector<const json*>> key_values(const Table& t, const json& key) {
  if (!key.is_object()) return Status::invalid_argument(std::string(kNotObject));
  std::vector<const json*> out;
  for (const TableColumn* c : t.keys) {
    auto it = key.find(c->name);
    if (it == key.end()) break;
    out.push_back(&*it);
  }
  if (out.size() != t.keys.size() || key.size() != t.keys.size() || t.keys.empty()) {
    return Status::invalid_argument("Captured key does not match the primary key of " + t.name);
  }
  return out;
}

// `"a" IS ?n AND "b" IS ?n+1`, numbers from `first`.
std::string key_predicate(const Table& t, int first) {
  std::string out;
  for (const TableColumn* c : t.keys) {
    if (!out.empty()) out += " AND ";
    // IS rather than =, because a comparison with = NULL never matches, so a key part holding NULL
    // would not be found.
    out += quote_sql_identifier(c->name) + " IS ?" + std::to_string(first++);
  }
  return out;
}

std::string column_list(const Table& t) {
  std::string out;
  for (const TableColumn& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += quote_sql_identifier(c.name);
  }
  return out;
}

// Fetches the row as it is now, in the shape same_value compares with a snapshot. An empty
// optional means that no row has the key, which is not an error.
Result<std::optional<json>> load_row(db::Database& db, const Table& t, const json& key) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<const json*> values, key_values(t, key));
  db::Stmt stmt = db.statement("SELECT " + column_list(t) + " FROM " + quote_sql_identifier(t.name) + " WHERE " +
                               key_predicate(t, 1) + " LIMIT 1");
  for (size_t i = 0; i < values.size(); ++i) bind_json(stmt, int(i + 1), *values[i]);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<json>();
  json out = json::object();
  // Result column i belongs to t.columns[i] only because column_list wrote the SELECT list in that
  // same order.
  for (size_t i = 0; i < t.columns.size(); ++i) out[t.columns[i].name] = column_json(stmt, int(i));
  return std::optional<json>(std::move(out));
}

Status check_unchanged(db::Database& db, const Table& t, const CapturedChange& change,
                       const std::optional<json>& expected) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<json> current, load_row(db, t, change.primary_key));
  // A row that is absent and was expected to be absent counts as unchanged.
  if (!current && !expected) return Status();
  if (current && expected && same_value(*current, *expected)) return Status();
  return Status::conflict(conflict(change.table, change.primary_key, kRowChanged));
}

// Binds, for every column, the image's member of that name (NULL when the
// image lacks it), from parameter `first` on.
void bind_image(db::Stmt& stmt, const Table& t, const json& image, int first) {
  for (const TableColumn& c : t.columns) {
    auto it = image.find(c.name);
    bind_json(stmt, first++, it == image.end() ? json(nullptr) : *it);
  }
}

// Applies the inverse of one change: an insert is deleted, a delete is inserted again, an update
// gets its earlier image back. Each branch compares the current row before it writes, so a
// conflict leaves this row untouched.
Status revert_one(db::Database& db, const Table& t, const CapturedChange& change) {
  if (change.operation == "insert") {
    TAVRIN_RETURN_IF_ERROR(check_unchanged(db, t, change, change.after));
    TAVRIN_ASSIGN_OR_RETURN(std::vector<const json*> values, key_values(t, change.primary_key));
    db::Stmt stmt = db.statement("DELETE FROM " + quote_sql_identifier(t.name) + " WHERE " + key_predicate(t, 1));
    for (size_t i = 0; i < values.size(); ++i) bind_json(stmt, int(i + 1), *values[i]);
    return stmt.run();
  }
  if (change.operation == "delete") {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<json> current, load_row(db, t, change.primary_key));
    // There is no after image to compare for a delete; the only condition is that the key is still
    // free. Without this test the INSERT would fail on the key constraint instead of reporting a
    // conflict.
    if (current) {
      return Status::conflict(conflict(change.table, change.primary_key, "the deleted key is in use"));
    }
    if (!change.before) return Status::invalid_argument("Deleted row snapshot is missing");
    if (!change.before->is_object()) return Status::invalid_argument(std::string(kNotObject));
    std::string placeholders;
    // Three columns give "?1, ?2, ?3", the numbers bind_image fills when it starts at 1.
    for (size_t i = 1; i <= t.columns.size(); ++i) placeholders += (i > 1 ? ", ?" : "?") + std::to_string(i);
    db::Stmt stmt = db.statement("INSERT INTO " + quote_sql_identifier(t.name) + " (" + column_list(t) +
                                 ") VALUES (" + placeholders + ")");
    bind_image(stmt, t, *change.before, 1);
    return stmt.run();
  }
  if (change.operation == "update") {
    TAVRIN_RETURN_IF_ERROR(check_unchanged(db, t, change, change.after));
    if (!change.before) return Status::invalid_argument("Updated row snapshot is missing");
    if (!change.before->is_object()) return Status::invalid_argument(std::string(kNotObject));
    // The captured key finds the row as the mutation left it, since the check above compared the
    // row under that key with the after image. The SET list covers the key columns too, so a
    // mutation that changed the key has its old key restored.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<const json*> values, key_values(t, change.primary_key));
    std::string set;
    int n = 0;
    for (const TableColumn& c : t.columns) {
      if (n > 0) set += ", ";
      // n counts the columns while numbering them. With three columns and one key column the SET
      // list uses ?1 to ?3, n ends at 3, and the WHERE clause takes ?4, which is where the key
      // value is bound below.
      set += quote_sql_identifier(c.name) + " = ?" + std::to_string(++n);
    }
    db::Stmt stmt = db.statement("UPDATE " + quote_sql_identifier(t.name) + " SET " + set + " WHERE " +
                                 key_predicate(t, n + 1));
    bind_image(stmt, t, *change.before, 1);
    for (size_t i = 0; i < values.size(); ++i) bind_json(stmt, n + 1 + int(i), *values[i]);
    return stmt.run();
  }
  return Status::invalid_argument("Unsupported captured operation: " + change.operation);
}

// The key object of `image` for the table's key columns.
json key_of(const Table& t, const json& image) {
  json key = json::object();
  for (const TableColumn* c : t.keys) key[c->name] = image.value(c->name, json(nullptr));
  return key;
}

// Whether `seen` is the direct effect of reverting `change`: the same row,
// with the inverse operation.
bool is_direct_effect(const Table& t, const CapturedChange& change, const CapturedChange& seen) {
  if (seen.table != change.table) return false;
  if (change.operation == "insert") {
    return seen.operation == "delete" && same_value(seen.primary_key, change.primary_key);
  }
  if (change.operation == "delete") {
    return seen.operation == "insert" && same_value(seen.primary_key, change.primary_key);
  }
  // An update may restore a different key, so the effect is expected under the key of the before
  // image, not the captured one. For an update that moved a row from key 1 to key 2, the revert
  // must show up under 1. revert_one has already rejected a before image that is no object, which
  // key_of relies on.
  return seen.operation == "update" && change.before && same_value(seen.primary_key, key_of(t, *change.before));
}

}  // namespace

Result<std::optional<json>> load_row_by_key(db::Database& db, std::string_view table, const json& key) {
  // Tested before the schema is read, so a key of the wrong shape gives this error whatever the
  // table name is.
  if (!key.is_object()) return Status::invalid_argument(std::string(kNotObject));
  TAVRIN_ASSIGN_OR_RETURN(Table t, load_table(db, table));
  return load_row(db, t, key);
}

Status revert_captured_changes(db::Database& db, const std::vector<CapturedChange>& changes) {
  // binary_search needs these names in ascending order. All tables are checked before the first
  // write, so one uncaptured table refuses the whole undo.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> captured, captured_table_names(db));
  for (const CapturedChange& c : changes) {
    if (!std::binary_search(captured.begin(), captured.end(), c.table)) {
      return Status::invalid_argument("Undo refused: " + c.table + " is not a table the journal captures");
    }
  }
  // Every row the inverse statements touch is seen through the change
  // capture; without the journal's own capture this revert installs one.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<CapturedChange>> probe, peek_captured_changes(db, 0));
  int64_t cursor = 0;
  if (!probe) {
    TAVRIN_RETURN_IF_ERROR(install_change_capture(db));
  } else if (!probe->empty()) {
    // Starts after what the journal has already captured. If its last record has sequence 4, only
    // records after 4 are judged as effects of this revert.
    cursor = probe->back().sequence;
  }
  std::vector<Table> tables;
  // Backwards, because each check expects the row as its own change left it. If change 1 inserted
  // a row and change 2 updated it, reverting 2 first brings back the image that the check for 1
  // compares with.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    auto known = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.name == it->table; });
    if (known == tables.end()) {
      TAVRIN_ASSIGN_OR_RETURN(Table t, load_table(db, it->table));
      tables.push_back(std::move(t));
      // push_back may reallocate the vector and invalidate iterators, so `known` is taken again.
      known = tables.end() - 1;
    }
    TAVRIN_RETURN_IF_ERROR(revert_one(db, *known, *it));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<CapturedChange>> seen, peek_captured_changes(db, cursor));
    for (const CapturedChange& s : seen.value_or(std::vector<CapturedChange>{})) {
      // Advances past each record as it is judged, so the next round does not measure it against a
      // different change.
      cursor = s.sequence;
      if (!is_direct_effect(*known, *it, s)) {
        return Status::conflict(conflict(s.table, s.primary_key, kRowChanged));
      }
    }
  }
  // Reads out only a capture installed above. One that was already running keeps its records, the
  // inverse statements among them.
  if (!probe) TAVRIN_RETURN_IF_ERROR(read_captured_changes(db).status());
  return Status();
}

// Runs in a fixed order: refuse a mutation already undone, revert its rows, then set the marks. A
// failing revert returns before either mark is touched.
Result<json> undo_agent_mutation(db::Database& db, const json& arguments) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(arguments, "mutationId"));
  std::string tool_name, changes_json, result_json;
  std::optional<std::string> undone_at;
  {
    db::Stmt stmt = db.statement(kLoadMutation);
    stmt.bind(1, id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return db::no_rows();
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(tool_name, changes_json, undone_at, result_json));
  }
  if (undone_at) return Status::conflict("Mutation " + std::string(id) + " has already been undone");
  TAVRIN_ASSIGN_OR_RETURN(std::vector<CapturedChange> changes, parse_captured_changes(changes_json));
  TAVRIN_RETURN_IF_ERROR(revert_captured_changes(db, changes));
  // Undoing an undo puts the reverted rows back, so the mutation it had
  // undone counts as applied again (and may be undone once more).
  if (tool_name == "undo_agent_mutation") {
    // Parsed without exceptions: unreadable text gives a discarded value, which is no object, so
    // the link is skipped. If B undid A, undoing B clears the mark on A and then sets the one on
    // B.
    json result = json::parse(result_json, nullptr, false);
    if (result.is_object() && result.contains("undoneMutationId") && result["undoneMutationId"].is_string()) {
      db::Stmt clear = db.statement(kClearUndone);
      clear.bind(1, result["undoneMutationId"].get_ref<const std::string&>());
      TAVRIN_RETURN_IF_ERROR(clear.run());
    }
  }
  const std::string now = now_rfc3339();
  db::Stmt mark = db.statement(kMarkUndone);
  mark.bind(1, now).bind(2, id);
  TAVRIN_RETURN_IF_ERROR(mark.run());
  return json{{"undoneMutationId", id}, {"originalTool", tool_name}, {"undoneAt", now}};
}

Result<json> list_agent_mutations(db::Database& db, const json& arguments) {
  int64_t limit = 20;
  if (arguments.is_object()) {
    auto it = arguments.find("limit");
    if (it != arguments.end() && it->is_number_integer()) {
      // is_number_integer is also true for unsigned values, which is how parsed non-negative
      // numbers are held, hence the two branches. -5 and 0 become 1, and 500 becomes 100. A value
      // beyond int64_t, a fraction or a string leaves the default of 20.
      if (!it->is_number_unsigned()) {
        limit = std::clamp<int64_t>(it->get<int64_t>(), 1, 100);
      } else if (it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        limit = std::clamp<int64_t>(int64_t(it->get<uint64_t>()), 1, 100);
      }
    }
  }
  json out = json::array();
  db::Stmt stmt = db.statement(kListMutations);
  stmt.bind(1, limit);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string id, tool, receipt, created;
    std::optional<std::string> undone;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, tool, receipt, created, undone));
    // A receipt that does not parse is listed as null, so one bad row does not fail the whole
    // list.
    json parsed = json::parse(receipt, nullptr, false);
    out.push_back({{"id", id},
                   {"toolName", tool},
                   {"receipt", parsed.is_discarded() ? json(nullptr) : parsed},
                   {"createdAt", created},
                   {"undoneAt", undone ? json(*undone) : json(nullptr)}});
    return Status();
  }));
  return out;
}

}  // namespace tavrin::agent
