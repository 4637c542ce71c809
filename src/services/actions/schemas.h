// The JSON Schema of every stable action's input.
//
// Most schemas are assembled from the action's required and optional fields
// and a vocabulary that gives each field name its default and enumeration:
// a declared action's fields are the members its record reads, typed by
// their kinds; the others' are listed here by name, typed by the
// vocabulary. Seven are written out with descriptions. A schema is an
// object with "type" "object", "properties", "required" (absent only for
// aiBehaviors.run, which has "anyOf" instead) and "additionalProperties"
// false. Input validation reads it (validation.h).
#pragma once

#include <string_view>

#include "common/json.h"

namespace tavrin::actions {

// A new schema value for the id (compared whole, case-sensitive). An id that
// names no action gets the empty object schema (no properties, no required
// keys, no other members allowed). Pure; cannot fail.
json action_input_schema(std::string_view action_id);

}  // namespace tavrin::actions
