// Helpers shared by the chain template files; not for other areas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/status.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/database.h"

namespace tavrin::chain_templates::internal {

template <typename... Params>
void bind_all(db::Stmt& stmt, const Params&... params) {
  int i = 1;
  (stmt.bind(i++, params), ...);
}

template <typename... Params>
Status run(db::Database& db, std::string_view sql, const Params&... params) {
  db::Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return stmt.run();
}

// The one row `sql` selects, or "Query returned no rows".
template <class T, typename... Params>
Result<T> read_one(db::Database& db, std::string_view sql, const Params&... params) {
  db::Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return record_shape(static_cast<const T*>(nullptr)).read_row(stmt);
}

template <class T, typename... Params>
Result<std::vector<T>> read_all(db::Database& db, std::string_view sql, const Params&... params) {
  db::Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  const auto& shape = record_shape(static_cast<const T*>(nullptr));
  std::vector<T> out;
  Status st = stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(T row, shape.read_row(stmt));
    out.push_back(std::move(row));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

// The member `key` of an object when it is a JSON string.
const std::string* string_member(const json& obj, std::string_view key);
// The array member `key` of an object, or null.
const json* array_member(const json& obj, std::string_view key);
// Compact JSON text (keys sorted).
std::string compact(const json& value);

// The template columns of a chain edge made from a document edge: its id
// ("" when not text), its condition as compact text ("{}" when absent), its
// priority when an integer within the signed 64-bit range (else 0) and its
// default flag when a boolean (else false).
struct EdgeTemplateColumns {
  std::string template_edge_id;
  std::string condition_json = "{}";
  int64_t priority = 0;
  bool is_default = false;
};
EdgeTemplateColumns edge_template_columns(const json& edge);

}  // namespace tavrin::chain_templates::internal
