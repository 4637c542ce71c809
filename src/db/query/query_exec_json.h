// The JSON form of a query run, as run_query and execute_query answer it:
//   {"block_ids":[...],"elapsed_ms":3,"row_count":2,
//    "rows":null | [{"block_id":"b1","columns":[["status","done"],["due",null]]}, ...],
//    "sql_count":1,"total":2}
// (keys sorted; a column is a two-element array of its name and the stored
// value, or null where the block has none).
#pragma once

#include <string>

#include "common/json.h"
#include "db/query/executor.h"

namespace tavrin::query_exec {

// The compact text, exactly the bytes the value form dumps to.
std::string query_run_result_text(const QueryRunResult& r);
void to_json(json& j, const QueryRunResult& r);

}  // namespace tavrin::query_exec
