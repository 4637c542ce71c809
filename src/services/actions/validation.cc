// The checks of validate_action_input, in the order that decides which
// problem is reported first.
#include "services/actions/validation.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "services/actions/actions_json.h"
#include "services/actions/catalog.h"

namespace tavrin::actions {
namespace {

// Decides whether an action invocation may go ahead, giving success or the first problem found as
// an invalid-argument status. Control enters at validate_action_input, which looks the action up,
// requires an object input, runs the extra rules of a batch or a behaviour run, and then hands the
// input to check_schema. A batch leads back to the entry point once for each child, so children
// meet the same checks. No state is shared: everything is read from the invocation and the
// action's catalogue entry.
Status refuse(std::string message) { return Status::invalid_argument(std::move(message)); }

bool non_blank_string(const json* v) { return v != nullptr && v->is_string() && !trim_unicode(v->get_ref<const std::string&>()).empty(); }

// "integer": a number written without fraction or exponent; the reader
// keeps those as signed or unsigned 64-bit integers.
bool type_matches(std::string_view type, const json& value) {
  // A whole number such as 3 matches both "number" and "integer", while 3.5 matches only "number".
  // A type name outside this list accepts every value.
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "number") return value.is_number();
  if (type == "integer") return value.is_number_integer();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

// The schema's type may be one name or an array of names, of which one match is enough. Any other
// form allows nothing.
bool type_allows(const json& type, const json& value) {
  if (type.is_string()) return type_matches(type.get_ref<const std::string&>(), value);
  if (!type.is_array()) return false;
  for (const json& t : type) {
    if (t.is_string() && type_matches(t.get_ref<const std::string&>(), value)) return true;
  }
  return false;
}

bool type_holds_null(const json& type) {
  if (type.is_string()) return type == "null";
  if (!type.is_array()) return false;
  for (const json& t : type) {
    if (t == "null") return true;
  }
  return false;
}

// Stops at the first bad child. A child that cannot be parsed is reported with the batch prefix;
// one that parses but fails validation keeps its own message.
Status check_batch(const json& input) {
  auto actions = input.find("actions");
  if (actions == input.end() || !actions->is_array()) return refuse("actions.batch requires an actions array");
  if (actions->empty()) return refuse("actions.batch requires at least one child action");
  for (const json& element : *actions) {
    auto child = parse_action_invocation_value(element);
    if (!child.ok()) return refuse("Invalid actions.batch child: " + child.status().message());
    TAVRIN_RETURN_IF_ERROR(validate_action_input(*child));
  }
  return Status();
}

// With no behaviorId, a blank promptTemplate beside the message "Hi" is refused, because message
// is looked at only when promptTemplate is absent. A value that is not a string counts as not
// given.
Status check_ai_behavior_run(const json& input) {
  auto find = [&](const char* key) -> const json* {
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
  };
  // A present promptTemplate hides message, even when it does not count.
  const json* prompt = find("promptTemplate");
  if (prompt == nullptr) prompt = find("message");
  if (non_blank_string(find("behaviorId")) || non_blank_string(prompt)) return Status();
  return refuse("aiBehaviors.run requires behaviorId, promptTemplate, or message");
}

// Goes through the required keys first, then the input's own members, so a missing key is reported
// before an unknown or mistyped one.
Status check_schema(const std::string& id, const json& schema, const json& input) {
  auto properties = schema.find("properties");
  const bool has_properties = properties != schema.end() && properties->is_object();
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const json& key_value : *required) {
      if (!key_value.is_string()) continue;
      const std::string& key = key_value.get_ref<const std::string&>();
      auto v = input.find(key);
      if (v == input.end()) return refuse(id + " missing required input: " + key);
      if (!v->is_null()) continue;
      // Null stays refused unless the property's own type names "null"; a property without a type
      // gives no such leave.
      bool null_allowed = false;
      if (has_properties) {
        if (auto p = properties->find(key); p != properties->end() && p->is_object()) {
          if (auto t = p->find("type"); t != p->end()) null_allowed = type_holds_null(*t);
        }
      }
      if (!null_allowed) return refuse(id + " required input cannot be null: " + key);
    }
  }
  // Returns before additionalProperties is read, so without properties no member is refused as
  // unknown.
  if (!has_properties) return Status();
  auto additional = schema.find("additionalProperties");
  const bool closed = additional != schema.end() && additional->is_boolean() && !additional->get<bool>();
  // A JSON object of the system holds its keys in byte order.
  for (auto it = input.begin(); it != input.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    auto p = properties->find(key);
    if (p == properties->end()) {
      if (closed) return refuse(id + " contains unknown input: " + key);
      continue;
    }
    // Comes after the unknown-key test, so a placeholder excuses the value but not the name. Only
    // a string directly under the key is excused; an array holding placeholders must still be
    // allowed by the type.
    if (value.is_string() && value.get_ref<const std::string&>().find("{{") != std::string::npos) continue;
    if (!p->is_object()) continue;
    if (auto t = p->find("type"); t != p->end() && !type_allows(*t, value)) {
      return refuse(id + " input '" + key + "' has the wrong type");
    }
    // A null that passed the type check need not be listed in the enumeration.
    if (auto e = p->find("enum"); !value.is_null() && e != p->end() && e->is_array()) {
      bool allowed = false;
      for (const json& option : *e) {
        if (option == value) {
          allowed = true;
          break;
        }
      }
      if (!allowed) return refuse(id + " input '" + key + "' is not an allowed value");
    }
  }
  return Status();
}

}  // namespace

Status validate_action_input(const ActionInvocation& invocation) {
  const std::string& id = invocation.action_id;
  const ActionDef* def = find_action_def(id);
  if (def == nullptr) return refuse("Unknown action: " + id);
  const json& input = invocation.input;
  // Must come before the checks below: check_schema asks its iterators for keys, which the JSON
  // library permits only on objects.
  if (!input.is_object()) return refuse(id + " input must be an object");
  // These rules run before the schema, so a bad child is reported ahead of an unknown member of
  // the batch itself.
  if (id == "actions.batch") {
    TAVRIN_RETURN_IF_ERROR(check_batch(input));
  } else if (id == "aiBehaviors.run") {
    TAVRIN_RETURN_IF_ERROR(check_ai_behavior_run(input));
  }
  return check_schema(id, def->input_schema, input);
}

}  // namespace tavrin::actions
