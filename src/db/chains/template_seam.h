// What the chain operations need of chain templates: the stored document
// of a template version and the filling of parameter values into it. Kept
// in this one place until the chain template store exists; its own
// version loader and renderer replace these.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::chains {

// The configuration document of a chain template version, parsed (null
// when the stored text is not JSON). An unknown version is "Query returned
// no rows".
Result<json> load_template_version_config(db::Database& db, std::string_view version_id);

// A copy of `value` with "{{params.<key>}}" placeholders filled from the
// members of `params` (only an object supplies values): a string that is
// exactly one placeholder of a present key becomes a copy of that value,
// keeping its JSON type; in any other string each placeholder of a present
// key is replaced by the value's text (a string's own text, else its
// compact JSON), key by key in ascending order. Placeholders of absent
// keys, member names, null, booleans and numbers are left as they are.
json render_template_params(const json& value, const json& params);

}  // namespace tavrin::chains
