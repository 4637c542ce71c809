// The saved view record: its snake_case JSON form, read as an object or as
// the positional array of its ten fields, and its row.
//
//   {"config":null,"created_at":"...","id":"...","layout":"list","name":"...",
//    "pinned":0,"query_ast":{...},"scope":"global","scope_id":null,"updated_at":"..."}
//
// Reading: id, name, scope, query_ast (any JSON value, null included),
// layout, created_at and updated_at are required (the first missing one in
// that order is named); scope_id may be null or absent; config absent is
// null; pinned absent is 0 and must be a whole number in the i32 range;
// unknown keys (also camelCase spellings such as "scopeId") are skipped.
// Errors are the JSON reader's texts, naming `struct SavedView`.
//
// From a row, query_ast and config are read as JSON; stored text that is
// not one JSON value (blanks around it allowed) reads as null.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "services/saved_views/saved_views.h"

namespace tavrin::saved_views {

const jsonr::RecordShape<SavedView>& record_shape(const SavedView*);

// An object through the keyed reader, an array through the positional
// one; any other value fails with the invalid-type error.
Result<SavedView> parse_saved_view_value(const json& value);

}  // namespace tavrin::saved_views
