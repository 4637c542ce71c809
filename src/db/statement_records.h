// Statement helpers on the record shapes: bind a parameter list, run a
// write, read one row, an optional row or every row of a statement as
// records (or visit them one at a time), read one integer or a column of
// texts. A record's shape is the `record_shape(const T*)` declared beside
// T (found by argument-dependent lookup); the statement selects its column
// list first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "common/status.h"
#include "db/database.h"

namespace tavrin::db {

// The record shape declared beside T.
template <class T>
const jsonr::RecordShape<T>& shape_of() {
  return record_shape(static_cast<const T*>(nullptr));
}

// Binds `params` to ?1, ?2, ... in order.
template <typename... Params>
void bind_all(Stmt& stmt, const Params&... params) {
  int i = 1;
  (stmt.bind(i++, params), ...);
}

// Runs `sql`, a statement without results, with `params` bound.
template <typename... Params>
Status run(Database& db, std::string_view sql, const Params&... params) {
  Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return stmt.run();
}

// Steps `stmt` once and reads the row as a T; "Query returned no rows" when
// there is none.
template <class T>
Result<T> read_one(Stmt& stmt) {
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return shape_of<T>().read_row(stmt);
}

// Steps `stmt` once and reads the row as a T; none when there is no row.
template <class T>
Result<std::optional<T>> read_optional(Stmt& stmt) {
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<T>();
  TAVRIN_ASSIGN_OR_RETURN(T value, shape_of<T>().read_row(stmt));
  return std::optional<T>(std::move(value));
}

// Every remaining row of `stmt` as a T; the first row that cannot be read
// fails the list.
template <class T>
Result<std::vector<T>> read_all(Stmt& stmt) {
  const auto& shape = shape_of<T>();
  std::vector<T> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(T row, shape.read_row(stmt));
    out.push_back(std::move(row));
    return Status();
  }));
  return out;
}

// The one row `sql` selects with `params` bound, as read_one(stmt).
template <class T, typename... Params>
Result<T> read_one(Database& db, std::string_view sql, const Params&... params) {
  Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return read_one<T>(stmt);
}

// The row `sql` selects with `params` bound, if any, as read_optional(stmt).
template <class T, typename... Params>
Result<std::optional<T>> read_optional(Database& db, std::string_view sql, const Params&... params) {
  Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return read_optional<T>(stmt);
}

// Every row `sql` selects with `params` bound, as read_all(stmt).
template <class T, typename... Params>
Result<std::vector<T>> read_all(Database& db, std::string_view sql, const Params&... params) {
  Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return read_all<T>(stmt);
}

// Receives one row at a time; it may move the row's members away.
template <class T>
using RowVisitor = jsonr::FunctionRef<Status(T&)>;

// Every remaining row of `stmt` as a T, handed to `on_row` in order; the
// first row that cannot be read, or that `on_row` fails, stops the visit.
template <class T>
Status visit_rows(Stmt& stmt, RowVisitor<T> on_row) {
  const auto& shape = shape_of<T>();
  return stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(T row, shape.read_row(stmt));
    return on_row(row);
  });
}

// The integer in column 0 of the one row `sql` selects with `params` bound;
// "Query returned no rows" when there is none.
template <typename... Params>
Result<int64_t> query_int(Database& db, std::string_view sql, const Params&... params) {
  Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  int64_t v = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
  return v;
}

// Column 0 of every row `sql` selects with `params` bound, as text.
template <typename... Params>
Result<std::vector<std::string>> query_texts(Database& db, std::string_view sql, const Params&... params) {
  Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return stmt.read_text_column();
}

}  // namespace tavrin::db
