// JSON forms of the action records (arms.h): reading an ActionInvocation
// from a JSON value or text in either form, and writing invocations,
// results and entity references as JSON values (keys sorted) or text
// (members in record order).
//
// An invocation reads from an object by exact key (unknown keys skipped,
// a repeated key refused, `actionId` required) or from an array holding the
// members by position (only the first required; at most seven). `actor`,
// `source`, `dryRun` and `depth` refuse an explicit null; `requestId` reads
// null as absent. Errors are the record reader's texts
// ("missing field `actionId`", "invalid length 0, expected struct
// ActionInvocation with 7 elements", ...).
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "services/actions/arms.h"

namespace tavrin::actions {

const jsonr::RecordShape<ActionInvocation>& record_shape(const ActionInvocation*);
const jsonr::RecordShape<ActionResult>& record_shape(const ActionResult*);
const jsonr::RecordShape<EntityRef>& record_shape(const EntityRef*);

// A JSON array reads positionally, an object by key; any other value fails
// with "invalid type: <found>, expected struct ActionInvocation".
Result<ActionInvocation> parse_action_invocation_value(const json& value);
// The same from JSON text (errors end with " at line L column C").
Result<ActionInvocation> read_action_invocation_json(std::string_view text);

json action_invocation_to_value(const ActionInvocation& invocation);
// The action ids of the catalogue, for the reference.
jsonr::ArgDoc action_id_doc();
void write_action_invocation_json(const ActionInvocation& invocation, std::string& out);
json action_result_to_value(const ActionResult& result);
void write_action_result_json(const ActionResult& result, std::string& out);
json entity_ref_to_value(const EntityRef& ref);
void write_entity_ref_json(const EntityRef& ref, std::string& out);

}  // namespace tavrin::actions
