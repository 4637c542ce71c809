// Action input schemas: the field lists of each action, the vocabulary of
// field types, defaults and enumerations, and the written-out schemas.
#include "services/actions/schemas.h"

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "common/arg_reader.h"
#include "common/record_shape.h"
#include "services/actions/executor.h"

namespace tavrin::actions {
namespace {

// One action's fields as text, split by for_each_name. Two spaces in a row would produce a field
// with an empty name. Types, defaults and enumerations are not given here: they are looked up by
// field name, and in some cases by action id as well.
struct FieldList {
  std::string_view id;
  std::string_view required;  // names separated by single spaces, in "required" order
  // These fields also accept null, and they stay out of the schema's "required" array.
  std::string_view optional;
};

// The field lists of the actions run by arms of their own; a declared
// action's fields are its record's members.
constexpr FieldList kFieldLists[] = {
    {"actions.batch", "actions", "stopOnError"},
    {"aiBehaviors.create", "name promptTemplate", "description enabled toolMode conversationMode"},
    {"aiBehaviors.delete", "id", ""},
    {"aiBehaviors.update", "id", "name description promptTemplate enabled toolMode conversationMode"},
    {"annotations.create", "blockId content", "annotationType parentId editType original suggested anchorStart anchorEnd createdBy batchId"},
    {"blocks.updateContent", "id content", ""},
    {"chains.createFromTemplate", "templateId", "chainName parameters initialBlockId"},
    {"chains.createTemplate", "name config", "description"},
    {"chains.resolveBranch", "decisionId edgeIds", "reason"},
    {"chains.setNodeStatus", "nodeId status", ""},
    {"chains.update", "id", "name description"},
    {"chains.updateTemplate", "id", "name description config"},
    {"dashboards.updateView", "id config", "name"},
    {"fields.setValue", "blockId fieldDefId value", ""},
    {"mindmaps.saveViewport", "pageId zoom panX panY", "focusBlockId"},
    {"mindmaps.saveVisual", "pageId blockId styleJson", "locked"},
    {"pageLayouts.upsertBlock", "pageId blockId joinBefore", ""},
    {"pageViews.setEditorMode", "pageId mode", ""},
    {"pomodoro.setBlockPref", "blockId focusSec", ""},
    {"prompts.reset", "key", ""},
    {"prompts.update", "key content", ""},
    {"relations.create", "sourceBlockId targetBlockId relationTypeId", "description confidence createdBy"},
    {"relations.setValue", "blockId fieldDefId relatedBlockIds", ""},
    {"sources.createHighlight", "sourceId textQuote", "pageNumber chapterHref epubCfi positionJson color annotation"},
    {"sources.updateMetadata", "sourceId title", "author year metadataJson readingStatus"},
    {"supertags.update", "id", "name color icon parentId clearParentId config pinned"},
    {"timeEntries.createManual", "title startAt endAt", "id blockId pageId"},
    {"timeEntries.updateManual", "id title startAt endAt", "blockId pageId"},
    {"timeEntries.updateManualTime", "id startAt endAt", ""},
    {"views.create", "view", ""},
    {"views.delete", "id", ""},
    {"views.update", "id view", ""},
    {"whiteboards.create", "title", ""},
};

// Offered for `role` in any `chains.` action, whether its fields come from a list or from a
// record. The array order is the order shown in the schema.
constexpr std::string_view kNodeRoles[] = {
    "root", "step", "checkpoint", "decision", "output", "deliverable", "review", "archive", "custom"};
constexpr std::string_view kEdgeTypes[] = {"next",   "branch",    "merge",  "dependency",
                                                                "review", "output",    "reference", "custom"};
// Applied to `status` of chains.setNodeStatus alone; a `status` field of another action gets no
// enumeration from field_enum.
constexpr std::string_view kNodeStatuses[] = {"empty",   "pending", "active", "done",
                                                                   "blocked", "skipped", "merged", "archived"};
// Used both by field_enum and by the written-out schema of aiBehaviors.run, so a change here
// alters both.
constexpr std::string_view kConversationModes[] = {"default", "grill_me", "mirror", "whetstone",
                                                                        "architect"};
// The editor modes and join modes the bodies accept ("mindmap" is read as
// "outline" by the body).
constexpr std::string_view kDirections[] = {"pred", "succ"};
constexpr std::string_view kEditorModes[] = {"outline", "prose", "mindmap"};
constexpr std::string_view kJoinModes[] = {"space", "newline", "paragraph"};

// Exact, case-sensitive comparison against a short list.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Keeps the given order and yields an empty array, not null, for no names. It serves both "enum"
// and "required" lists.
json string_array(std::span<const std::string_view> names) {
  json out = json::array();
  for (std::string_view n : names) out.push_back(n);
  return out;
}

// Tells the actions whose `config` is a JSON object from those where it is JSON text. For
// chains.createTemplate the type is "object" with default {}, while for dashboards.updateView it
// is "string" with the two-character text "{}" as default. member_type does not ask this function:
// for a declared action it settles only the default, and the record's kind settles the type, so
// the two must agree.
bool config_is_object(std::string_view id) {
  return one_of(id, {"fields.create", "fields.update", "chains.createTemplate", "chains.updateTemplate",
                     "chains.publishTemplateVersion"});
}

// The keys naming an entity a template placeholder may fill, typed as a
// string or null whether required or not.
bool names_nullable_id(std::string_view field) {
  return one_of(field, {"pageId", "blockId", "parentId", "itemId", "focusBlockId", "relatedProfileId"});
}

// The vocabulary type of a listed field, before the null rule.
json field_type(std::string_view id, std::string_view field) {
  // The tests run top down and the first match decides. A name that matches none becomes a string,
  // so a new listed field of another type has to be added here.
  if (one_of(field, {"zoom", "panX", "panY"})) return "number";
  // Tied to the action as well as the name, so a `confidence` field listed for another action
  // would be a string.
  if (field == "confidence" && id == "relations.create") return "number";
  if (one_of(field, {"anchorStart", "anchorEnd", "pageNumber", "focusSec"})) return "integer";
  if (one_of(field, {"enabled", "toolMode", "pinned", "locked", "stopOnError", "clearParentId"})) return "boolean";
  if (one_of(field, {"view", "parameters"})) return "object";
  if (field == "config" && config_is_object(id)) return "object";
  if (one_of(field, {"actions", "edgeIds", "relatedBlockIds"})) return "array";
  // Applies to required fields too: `pageId` of pageViews.setEditorMode must be present but may be
  // null.
  if (names_nullable_id(field)) return json::array({"string", "null"});
  return "string";
}

// The type a declared member's kind gives, before the null rule.
json member_type(std::string_view field, jsonr::ArgKind kind) {
  // The name outranks the kind, so a member with one of these keys is typed as string or null
  // whatever kind its record gives it.
  if (names_nullable_id(field)) return json::array({"string", "null"});
  return jsonr::kind_type(kind);
}

// An optional field also accepts null.
json with_null(json type) {
  // A type is either one word or an array of words. "integer" becomes ["integer","null"],
  // ["string","null"] comes back unchanged, and an array without "null" gets it appended, so
  // "null" is never listed twice.
  if (type.is_string()) {
    if (type == "null") return type;
    return json::array({type, "null"});
  }
  for (const json& t : type) {
    if (t == "null") return type;
  }
  type.push_back("null");
  return type;
}

// The field's default, or null for none.
json field_default(std::string_view id, std::string_view field) {
  struct Placeholder {
    std::string_view field;
    std::string_view value;
  };
  // Matched by field name alone, for any action and whether or not the field is required. The
  // optional `blockId` of timeEntries.createManual therefore gets "{{block.id}}" just as the
  // required one of fields.setValue does.
  static constexpr std::array<Placeholder, 8> kPlaceholders = {{
      {"pageId", "{{page.id}}"},
      {"blockId", "{{block.id}}"},
      {"chainId", "{{chain.id}}"},
      {"sourceId", "{{source.id}}"},
      {"supertagId", "{{supertag.id}}"},
      {"fieldDefId", "{{field.id}}"},
      {"workbenchId", "{{workbench.id}}"},
      {"highlightId", "{{sourceHighlight.id}}"},
  }};
  for (const Placeholder& p : kPlaceholders) {
    if (p.field == field) return p.value;
  }
  // `progress` occurs in none of the field lists above, so only a declared action's record can
  // bring it here. The same holds for `detail` and `metadata` below.
  if (one_of(field, {"zoom", "panX", "panY", "progress", "focusSec", "pageNumber", "anchorStart", "anchorEnd",
                     "confidence"})) {
    return 0;
  }
  if (one_of(field, {"view", "detail", "metadata", "parameters"})) return json::object();
  // `json("{}")` is a string holding two braces, not an empty object, to match the "string" type
  // that `config` has outside config_is_object.
  if (field == "config") return config_is_object(id) ? json::object() : json("{}");
  if (one_of(field, {"actions", "edgeIds"})) return json::array();
  // Null tells assembled_schema to leave "default" out, so a default that is itself null cannot be
  // expressed through this function.
  return nullptr;
}

// The field's enumeration, or null for none.
json field_enum(std::string_view id, std::string_view field) {
  // `role` and `edgeType` are limited across the whole `chains.` namespace, while `status`,
  // `direction`, `mode` and `joinBefore` are limited for one action each. `conversationMode` is
  // limited in any action.
  const bool chain = id.starts_with("chains.");
  if (chain && field == "role") return string_array(kNodeRoles);
  if (chain && field == "edgeType") return string_array(kEdgeTypes);
  if (id == "chains.setNodeStatus" && field == "status") return string_array(kNodeStatuses);
  if (id == "chains.appendNode" && field == "direction") return string_array(kDirections);
  if (field == "conversationMode") return string_array(kConversationModes);
  if (id == "pageViews.setEditorMode" && field == "mode") return string_array(kEditorModes);
  if (id == "pageLayouts.upsertBlock" && field == "joinBefore") return string_array(kJoinModes);
  return nullptr;
}

// Calls `f` once for each name, in order, with a view into the original text; an empty string
// gives no calls. For "id content" the first space is at 2, so `f` gets "id" and the rest becomes
// "content". No space is found in that, so `substr` takes all of it and the loop stops.
template <class F>
void for_each_name(std::string_view names, F&& f) {
  while (!names.empty()) {
    size_t space = names.find(' ');
    f(names.substr(0, space));
    if (space == std::string_view::npos) break;
    names.remove_prefix(space + 1);
  }
}

// One key of an assembled schema.
struct Field {
  // Views text owned by the field list or the record, so a Field must not outlive its source.
  // assembled_schema copies the name when it writes the property.
  std::string_view name;
  // Decides two things in assembled_schema: whether null is added to the type, and whether the
  // name appears in "required".
  bool required = false;
  json type;  // before the null rule
};

// Required names come first, then the optional ones, each in list order.
std::vector<Field> listed_fields(std::string_view id, const FieldList& list) {
  std::vector<Field> out;
  for_each_name(list.required, [&](std::string_view f) { out.push_back({f, true, field_type(id, f)}); });
  for_each_name(list.optional, [&](std::string_view f) { out.push_back({f, false, field_type(id, f)}); });
  return out;
}

// A declared action's fields: the members its record reads, required as the
// record requires them, in the record's order; where the row lists the
// optional ones, only those.
std::vector<Field> declared_fields(const ops::OperationEntry& op) {
  // An empty string means no restriction, so all optional members are offered.
  const std::string_view offered = op.facts.action_optional;
  std::vector<Field> out;
  for (const jsonr::internal::MemberDesc& m : op.record().members) {
    // A member without an argument kind is not read from the input, so it must not show up as an
    // accepted key.
    if (m.arg_kind == jsonr::ArgKind::kNone) continue;
    // Presence of any sort other than kRequired counts as optional here.
    const bool required = m.presence == jsonr::Presence::kRequired;
    // The row's list can only narrow the optional members. A required member is kept even if the
    // list omits it, and a listed name that matches no member has no effect, because the loop
    // walks the record and not the list.
    if (!required && !offered.empty()) {
      bool listed = false;
      for_each_name(offered, [&](std::string_view f) { listed = listed || f == m.key; });
      if (!listed) continue;
    }
    out.push_back({m.key, required, member_type(m.key, m.arg_kind)});
  }
  return out;
}

// Turns a field list into a closed object schema, whichever source the fields came from. With no
// fields it gives empty "properties" and an empty "required", a schema that only {} satisfies.
json assembled_schema(std::string_view id, std::vector<Field> fields) {
  json properties = json::object();
  json required = json::array();
  for (Field& f : fields) {
    json schema = json::object();
    // The type is moved out of the field here, so the second loop must not read it; it uses only
    // the name and the required flag.
    schema["type"] = f.required ? std::move(f.type) : with_null(std::move(f.type));
    // The two lookups return null for "nothing to say", and the key is then omitted rather than
    // written as null.
    if (json e = field_enum(id, f.name); !e.is_null()) schema["enum"] = std::move(e);
    if (json d = field_default(id, f.name); !d.is_null()) schema["default"] = std::move(d);
    properties[std::string(f.name)] = std::move(schema);
  }
  // Collected in field order, which keeps "required" in the order of the list or the record.
  for (const Field& f : fields) {
    if (f.required) required.push_back(f.name);
  }
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Builds one property schema; an empty description leaves the key out. `type` may be a single word
// or an array such as ["string","null"].
json typed(json type, std::string_view description = {}) {
  json out = {{"type", std::move(type)}};
  if (!description.empty()) out["description"] = description;
  return out;
}

// Gives the same closed outer shape as assembled_schema but takes the properties as they are. No
// null rule, default or enumeration is applied, so an optional property accepts null only where
// its type spells that out.
json object_schema(json properties, std::initializer_list<std::string_view> required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", string_array(std::span<const std::string_view>(required.begin(), required.size()))},
              {"additionalProperties", false}};
}

// A raw string, so the quotes of the JSON example need no escaping. Shared by blocks.create and
// blocks.update.
constexpr std::string_view kMetaDescription =
    R"(Complete block metadata object. For code blocks use {"type":"code","language":"python"}.)";

// Shared by the apply and remove actions, so an edit here changes the input of both.
json tag_block_schema() {
  return object_schema(
      {{"blockId", typed("string")},
       {"supertagId", typed("string")},
       {"expectedContent", typed("string", "Content used for optimistic concurrency validation.")},
       {"newContent", typed("string", "Optional replacement content committed atomically with the tag change.")}},
      {"blockId", "supertagId"});
}

// The schemas written out in full, or null when the id has field lists.
json written_schema(std::string_view id) {
  // Only `parentId` takes null here. The other optional properties have to be left out rather than
  // sent as null.
  if (id == "blocks.create") {
    return object_schema({{"pageId", typed("string")},
                          {"content", typed("string")},
                          {"leftPos", typed("number")},
                          {"meta", typed("object", kMetaDescription)},
                          {"parentId", typed(json::array({"string", "null"}))}},
                         {"pageId"});
  }
  // Both target keys are optional and nullable, so a call with just `id` and `newLeftPos` fits the
  // schema.
  if (id == "blocks.move") {
    return object_schema(
        {{"id", typed("string", "Block ID to move. The whole subtree follows the block.")},
         {"newLeftPos", typed("number", "Sibling ordering position in the target parent/page.")},
         {"newPageId", typed(json::array({"string", "null"}),
                             "Optional explicit target page ID. Use this when newParentId is null and the block "
                             "should move to another page root.")},
         {"newParentId", typed(json::array({"string", "null"}),
                               "Target parent block ID. You may also pass a target page ID here to move the block "
                               "to that page root.")}},
        {"id", "newLeftPos"});
  }
  if (id == "blocks.update") {
    return object_schema({{"id", typed("string")},
                          {"collapsed", typed("boolean")},
                          {"content", typed("string")},
                          {"heading", typed("integer")},
                          {"meta", typed("object", kMetaDescription)}},
                         {"id"});
  }
  if (id == "fields.setTemplateValue") {
    // The doubled braces around the item type matter: {{"type","string"}} becomes an object,
    // whereas {"type","string"} would become an array of two strings. Unlike the plain "array"
    // type of listed fields, this one also constrains the elements.
    const json string_list = {{"type", "array"}, {"items", {{"type", "string"}}}};
    return object_schema({{"blockId", typed("string")},
                          {"fieldDefId", typed("string")},
                          {"selectedTemplateBlockIds", string_list},
                          {"confirmDeleteGenerated", typed("boolean")},
                          {"expectedTemplateBlockIds", string_list}},
                         {"blockId", "fieldDefId", "selectedTemplateBlockIds"});
  }
  if (id == "supertags.applyToBlock" || id == "supertags.removeFromBlock") return tag_block_schema();
  // Built by hand instead of through object_schema because no single key is required; "anyOf" asks
  // for at least one of three. {"message":"hi"} satisfies the third branch, while an input with
  // only `pageId` satisfies none.
  if (id == "aiBehaviors.run") {
    json conversation_mode = typed("string");
    conversation_mode["enum"] = string_array(kConversationModes);
    json any_of = json::array();
    for (std::string_view key : {"behaviorId", "promptTemplate", "message"}) {
      // Each branch is an object such as {"required":["behaviorId"]}. The explicit `json::array`
      // keeps the single key wrapped in an array.
      any_of.push_back({{"required", json::array({key})}});
    }
    return json{
        {"type", "object"},
        {"properties",
         {{"behaviorId", typed("string", "Existing AI behavior ID. Optional when promptTemplate or message is provided.")},
          {"contextBlockId", typed("string")},
          {"conversationId", typed("string")},
          {"conversationMode", std::move(conversation_mode)},
          {"message", typed("string", "Inline prompt or extra message for the behavior.")},
          {"pageId", typed("string")},
          {"promptTemplate", typed("string", "Inline prompt template. Used when no behaviorId is provided.")},
          {"toolMode", typed("boolean")}}},
        {"anyOf", std::move(any_of)},
        {"additionalProperties", false}};
  }
  // Null sends action_input_schema on to the declared operations and then the field lists.
  return nullptr;
}

}  // namespace

// Tries the sources in a fixed order: written-out schema, declared operation, field list. The
// first hit wins, so a written-out schema hides the record of a declared action with the same id,
// and changing that record would not change the schema.
json action_input_schema(std::string_view action_id) {
  if (json written = written_schema(action_id); !written.is_null()) return written;
  if (const ops::OperationEntry* op = declared_action(action_id)) {
    return assembled_schema(action_id, declared_fields(*op));
  }
  for (const FieldList& list : kFieldLists) {
    if (list.id == action_id) return assembled_schema(action_id, listed_fields(action_id, list));
  }
  // Reached by an id that no source knows. It still gets a valid schema, one with no properties,
  // so callers never receive null.
  return assembled_schema(action_id, {});
}

}  // namespace tavrin::actions
