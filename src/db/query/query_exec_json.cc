// Query run results as JSON text. Written by hand rather than through a
// record shape: a column is a two-element array, not an object, and the
// text is also what the result cache stores.
#include "db/query/query_exec_json.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace tavrin::query_exec {

std::string query_run_result_text(const QueryRunResult& r) {
  std::string out;
  out.reserve(96 + r.ids.size() * 40);
  out += '{';
  jsontext::append_key(out, "block_ids");
  jsontext::append(out, r.ids);
  out += ',';
  jsontext::append_key(out, "elapsed_ms");
  jsontext::append(out, r.elapsed_ms);
  out += ',';
  jsontext::append_key(out, "row_count");
  jsontext::append(out, r.row_count);
  out += ',';
  jsontext::append_key(out, "rows");
  if (!r.rows) {
    jsontext::append_null(out);
  } else {
    out += '[';
    for (size_t i = 0; i < r.rows->size(); ++i) {
      const QueryColumnRow& row = (*r.rows)[i];
      if (i != 0) out += ',';
      out += '{';
      jsontext::append_key(out, "block_id");
      jsontext::append(out, row.block_id);
      out += ',';
      jsontext::append_key(out, "columns");
      out += '[';
      for (size_t k = 0; k < row.columns.size(); ++k) {
        if (k != 0) out += ',';
        out += '[';
        jsontext::append(out, row.columns[k].column);
        out += ',';
        jsontext::append(out, row.columns[k].value);
        out += ']';
      }
      out += "]}";
    }
    out += ']';
  }
  out += ',';
  jsontext::append_key(out, "sql_count");
  jsontext::append(out, r.sql_count);
  out += ',';
  jsontext::append_key(out, "total");
  jsontext::append(out, r.total);
  out += '}';
  return out;
}

void to_json(json& j, const QueryRunResult& r) {
  j = json::parse(query_run_result_text(r));
}

}  // namespace tavrin::query_exec
