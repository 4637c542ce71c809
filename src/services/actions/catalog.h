// The catalogue of stable actions: for each action its id, display name,
// category, description, the tables it writes, four constant capability
// flags, the automation event type a successful run emits, its risk level
// and the JSON Schema of its input (schemas.h).
//
// The catalogue is constant data built in code, the entries of declared
// operations from their rows (commands/operation.h); it touches no database
// and reads no settings. The list command, the agent's action tools, input
// validation and the automation event catalogue all read it from here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"

namespace tavrin::actions {

// One catalogue entry.
struct ActionDef {
  std::string id;  // namespace, ".", camelCase verb; unique
  std::string name;
  std::string category;
  std::string description;
  std::vector<std::string> affects;  // tables written, one to four
  bool undoable = false;
  bool syncable = true;
  bool ai_callable = true;
  bool automation_supported = true;
  std::string event_type;  // action_event_type(id)
  std::string risk;        // action_risk(id)
  json input_schema;       // action_input_schema(id)
};
// JSON form: the twelve members in the order above (text), keys sorted (value).
const jsonr::RecordShape<ActionDef>& record_shape(const ActionDef*);

// A new list of the entries in catalogue order: the written-out ones as
// they stand, those declared as operations with their rows' facts.
std::vector<ActionDef> build_action_catalog();
// One entry: the five given values, the constant flags, and the event
// type, risk and input schema derived from the id.
ActionDef make_action_def(std::string_view id, std::string_view name, std::string_view category,
                          std::string_view description, std::vector<std::string> affects);

// The catalogue built once for the life of the process, for lookups.
const std::vector<ActionDef>& action_catalog();
// The entry whose id equals `id` exactly (case and blanks count), or null.
const ActionDef* find_action_def(std::string_view id);

// The catalogue as JSON text, entries and their members in catalogue order
// (the agent tool's form).
std::string write_action_catalog_json();

// The automation event type of any action id, in the catalogue or not:
// whole-id special cases first, then "<namespace>.<created|deleted|moved|
// updated>" by the verb (the second dotted piece, "execute" when absent).
std::string action_event_type(std::string_view action_id);

// "safe", "sensitive" or "destructive" for any action id, in the catalogue
// or not. Exact, case-sensitive tests; cannot fail.
std::string_view action_risk(std::string_view action_id);

// The category word of a catalogue id (by namespace; `relations.setValue`
// is "field").
std::string action_category(std::string_view action_id);

}  // namespace tavrin::actions
