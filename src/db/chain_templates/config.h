// Checking and completing a template document before it is stored. None of
// these touches the database; the first failing check decides the message.
#pragma once

#include "common/json.h"
#include "common/status.h"
#include "db/chain_templates/chain_templates.h"

namespace tavrin::chain_templates {

// Parameters (key syntax and uniqueness, names, types, select options),
// then nodes (key presence and uniqueness, roles, default statuses), then
// edges (ends, self-loops, types, duplicates). Keys are unique after
// trimming; edge ends must equal a node key as written, the same lookup a
// chain made from the template uses, so a valid document always
// instantiates. Refusals carry "Invalid parameter name: ".
Status validate_template_config(const TemplateConfig& config);

// Supplies version 2 and empty parameters when missing, gives every node an
// id (its key, else a new identifier) and every edge an id
// ("<from>-><to>:<type>") and, when it has no condition member, {}. A value
// that is not an object becomes the empty document. Never fails.
json normalize_template_config_value(json value);

// Node ids, then edge ids, must be non-empty and unique after trimming.
Status check_template_config_ids(const json& value);

}  // namespace tavrin::chain_templates
