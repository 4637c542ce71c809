// The JSON form of query trees: the writer and the two readers.
//
// A node is an object tagged by "op" (the kind's name, tree.h) holding its
// members under their snake_case names; keys are sorted:
//   {"cmp":"eq","id":"status","op":"field","value":{"type":"str","value":"done"}}
//   {"children":[...],"op":"and"}   {"child":{...},"op":"not"}
//   {"op":"page","type":"title","value":"Inbox"}   {"op":"page","type":"is_journal"}
//   {"incoming":false,"max_depth":1,"op":"semantic_relation","relation_type":"cites",
//    "target_block_id":"b1"}
// Values: {"type":"str"|"num"|"bool"|"arr"|"date"|"date_expr"|"ref","value":...}
// with num always in float form (3.0), date "YYYY-MM-DD", date_expr
// {"kind":"last_n_days","value":7} or {"kind":"today"}, ref
// {"type":"page"|"block","value":"..."}; a date_range's range is
// {"from":<date_expr>,"to":<date_expr>}; cmp is the comparison's name.
//
// The readers also take the array form [op, members in declared order...]
// (not for page nodes), the kind's index in place of a name where noted,
// a one-member object {"name": null} in place of a comparison or a value
// tag, skip keys a kind does not define, and fill defaulted members
// (include_descendants false, incoming false, max_depth 1). Errors are the
// JSON reader's texts ("missing field `op`", "unknown variant `x`,
// expected one of ...", "invalid type: null, expected a boolean",
// "invalid length 2, expected struct variant Node::Field with 3 elements",
// ...), or "Query nesting too deep" past kMaxQueryDepth levels.
#pragma once

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"
#include "query/tree.h"

namespace tavrin::query {

// The JSON object of a tree. Never fails, never recurses; a num that is not
// finite is written as null.
json query_node_to_json(const Node& node);
void to_json(json& j, const Node& node);

// Reads a tree given at the top of a document or argument (the `ast` of
// run_query and stringify_query, a saved view's query_ast): "op" must be a
// name.
Result<Node> query_node_from_json(const json& value);
// Reads a tree nested as an element of `children` or as `child`: "op" may
// also be the kind's index 0..12.
Result<Node> visit_query_node(const json& value);

// What the readers take, for the reference.
jsonr::ArgDoc query_tree_doc();

}  // namespace tavrin::query
