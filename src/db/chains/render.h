// Filling parameter values into a template document: when a chain is made
// from a template, when it moves to another version, and when a node's
// hook actions are queued.
#pragma once

#include "common/json.h"

namespace tavrin::chains {

// A copy of `value` with "{{params.<key>}}" placeholders filled from the
// members of `params` (only an object supplies values). A string that is
// exactly one placeholder of a present key becomes a copy of that value,
// keeping its JSON type (a number stays a number). In any other string each
// placeholder of a present key is replaced by the value's text (a string's
// own text, else its compact JSON), key by key in ascending byte order, so
// a later key's placeholder inserted by an earlier key's value is filled
// too. Placeholders of absent keys, member names, null, booleans and
// numbers are left as they are. Pure; never fails.
json render_template_params(const json& value, const json& params);

}  // namespace tavrin::chains
