// The workspace tools of one family: trait and semantic relation tools.
// Those the traits and the semantic relations areas declare with their
// commands (traits_ops.h, semantic_relations_ops.h) come from those tables,
// a few with bodies of their own over the declared records; each other body
// reads its arguments and calls one operation of the area.
#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "db/database.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/semantic_relations/semantic_relations_ops.h"
#include "db/traits/traits.h"
#include "db/traits/traits_json.h"
#include "db/traits/traits_ops.h"

namespace tavrin::agent {

namespace {

// Builds the agent's tools for traits and semantic relations, some taken by name from the
// operation table of their area, others written here with a schema and a body. A body written here
// reads its arguments first, returns at the first one that fails, then makes a single call into
// the area and shapes the answer as JSON, so arguments that cannot be read never reach the store.
// Updates of relations and relation types turn a missing row into an error, while their deletes
// report it as a false flag. No state is held between calls.
constexpr uint32_t kDefaultDiagnosisLimit = 100;

// ---- Traits ----

// Each element read as a T by its record shape (an object by member name or
// an array in member order); the first that does not read ends the list
// with the reader's message.
template <class T>
Result<std::vector<T>> read_trait_records(const json& list, std::string_view key) {
  // The key serves the error message alone, giving for instance "fields must be an array". An
  // empty array passes and yields an empty list.
  if (!list.is_array()) return Status::invalid_argument(std::string(key) + " must be an array");
  std::vector<T> out;
  out.reserve(list.size());
  for (const json& e : list) {
    // The null pointer is never followed; its type picks the record_shape overload for T. Reading
    // another record type through this template needs such an overload in the traits area.
    TAVRIN_ASSIGN_OR_RETURN(T item, jsonr::parse_record_value(traits::record_shape(static_cast<const T*>(nullptr)), e));
    // Items gathered so far are dropped when a later element fails, so a caller gets the whole
    // list or an error, never a part of it. Duplicates are not looked for here.
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<traits::TraitFieldInput>> read_trait_fields(const json& value) {
  return read_trait_records<traits::TraitFieldInput>(value, "fields");
}

Result<std::vector<traits::TraitFieldOverride>> read_field_overrides(const json& a) {
  const json* v = args::find(a, "fieldOverrides");
  // Leaving the argument out is the normal case and means no overrides, whereas a value that is
  // present but not an array is refused by the reader below.
  if (v == nullptr) return std::vector<traits::TraitFieldOverride>();
  return read_trait_records<traits::TraitFieldOverride>(*v, "fieldOverrides");
}

Result<json> run_create_trait(db::Database& db, const json& a, const ToolLimits&) {
  const json* list = args::find(a, "fields");
  // The member itself is required, not its content: "fields": [] gets past this check and gives
  // the trait an empty field list. Since fields are read before the name, a call lacking both is
  // told about the fields.
  if (list == nullptr) return Status::invalid_argument("Missing required parameter: fields");
  TAVRIN_ASSIGN_OR_RETURN(auto fields, read_trait_fields(*list));
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  // On creation a missing description becomes the empty string and a missing config an empty
  // object; run_update_trait leaves both unset instead.
  std::string_view description = optional_string_arg(a, "description").value_or("");
  json config = json_arg_or(a, "config", json::object());
  return commands::reply(traits::create_trait(db, name, description, config, fields));
}

Result<json> run_update_trait(db::Database& db, const json& a, const ToolLimits&) {
  // A sparse update: a member is assigned only when its argument is found, so the area receives
  // just the changes. A "fields" of [] assigns an empty list, while leaving it out assigns
  // nothing.
  traits::TraitUpdate update;
  if (const json* list = args::find(a, "fields")) {
    TAVRIN_ASSIGN_OR_RETURN(update.fields, read_trait_fields(*list));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "id"));
  if (auto name = optional_string_arg(a, "name")) update.name = std::string(*name);
  if (auto description = optional_string_arg(a, "description")) update.description = std::string(*description);
  // The object is handed over whole; no merging with the stored configuration happens here.
  if (const json* config = args::find(a, "config")) update.config = *config;
  return commands::reply(traits::update_trait(db, id, update));
}

Result<json> run_delete_trait(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto trait, jsonr::read_args(traits::trait_id_shape(), a, ops::Door::kTool));
  // The area returns a bare status here, so reaching the next line is what makes deleted true. The
  // relation deletes below differ, since they get a flag back.
  TAVRIN_RETURN_IF_ERROR(traits::delete_trait(db, trait.id));
  return json{{"deleted", true}, {"id", trait.id}};
}

Result<json> run_attach_trait(db::Database& db, const json& a, const ToolLimits&) {
  // Overrides are read before the two ids, so a malformed override is reported even when an id is
  // missing too.
  TAVRIN_ASSIGN_OR_RETURN(auto overrides, read_field_overrides(a));
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, required_string_arg(a, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto trait_id, required_string_arg(a, "traitId"));
  TAVRIN_RETURN_IF_ERROR(traits::attach_trait_to_supertag(db, supertag_id, trait_id, overrides));
  return json{{"attached", true}, {"supertagId", supertag_id}, {"traitId", trait_id}};
}

// ---- Semantic relations ----

// An update of an id without a row is refused, so nothing is journaled.
template <class T>
Result<json> reply_updated(Result<std::optional<T>>&& r) {
  // Three outcomes are told apart in this order: the call failed, it succeeded without finding a
  // row, or it returned the updated record. Both checks must come before the double dereference,
  // which goes through the result and then through the optional.
  if (!r.ok()) return r.status();
  if (!r->has_value()) return db::no_rows();
  return json(std::move(**r));
}

// A limit is any non-negative integer, a signed one included.
Result<json> run_diagnose_semantic_relations(db::Database& db, const json& a, const ToolLimits&) {
  std::optional<std::string> block_id;
  if (auto id = optional_string_arg(a, "blockId")) block_id = std::string(*id);
  // The fallback applies only when no count was read: a limit of 25 stays 25 and an absent one
  // becomes 100. The tool's schema states the same default as text, so the two numbers have to
  // change together.
  uint32_t limit = count_arg(a, "limit").value_or(kDefaultDiagnosisLimit);
  return commands::reply(semantic_relations::diagnose_semantic_relations(db, block_id, limit));
}

// The type's name and its two labels, all required.
Result<semantic_relations::RelationTypeInput> read_relation_type_names(const json& a) {
  // Only the names are filled in; color, icon and the symmetry flag keep the record's defaults
  // until the caller sets them.
  semantic_relations::RelationTypeInput type;
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto forward, required_string_arg(a, "forwardLabel"));
  TAVRIN_ASSIGN_OR_RETURN(auto inverse, required_string_arg(a, "inverseLabel"));
  type.name = name;
  type.forward_label = forward;
  type.inverse_label = inverse;
  return type;
}

// A complete replacement: every text is required and an absent
// isSymmetric writes false.
Result<json> run_update_semantic_relation_type(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "relationTypeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type, read_relation_type_names(a));
  TAVRIN_ASSIGN_OR_RETURN(auto color, required_string_arg(a, "color"));
  TAVRIN_ASSIGN_OR_RETURN(auto icon, required_string_arg(a, "icon"));
  type.color = color;
  type.icon = icon;
  type.is_symmetric = flag_arg(a, "isSymmetric");
  // An unknown id ends as the no-rows error here, unlike the delete below.
  return reply_updated(semantic_relations::update_semantic_relation_type(db, id, type));
}

// A built-in or unknown type answers deleted false rather than an error.
Result<json> run_delete_semantic_relation_type(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto type,
                          jsonr::read_args(semantic_relations::relation_type_id_shape(), a, ops::Door::kTool));
  // A failing store call still returns as an error; a false flag means the call worked and removed
  // nothing.
  TAVRIN_ASSIGN_OR_RETURN(bool deleted, semantic_relations::delete_semantic_relation_type(db, type.id));
  return json{{"deleted", deleted}, {"relationTypeId", type.id}};
}

Result<json> run_update_semantic_relation(db::Database& db, const json& a, const ToolLimits&) {
  // The shape declared by the area decides which members must be present, and what it read is
  // passed on without defaults being added here.
  TAVRIN_ASSIGN_OR_RETURN(auto r, jsonr::read_args(semantic_relations::update_relation_shape(), a, ops::Door::kTool));
  return reply_updated(
      semantic_relations::update_semantic_relation(db, r.id, r.relation_type_id, r.description, r.confidence));
}

Result<json> run_delete_semantic_relation(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto relation,
                          jsonr::read_args(semantic_relations::relation_id_shape(), a, ops::Door::kTool));
  // As with relation types, a relation that was not deleted is answered with false and its id, so
  // repeating a delete need not end in an error.
  TAVRIN_ASSIGN_OR_RETURN(bool deleted, semantic_relations::delete_semantic_relation(db, relation.id));
  return json{{"deleted", deleted}, {"relationId", relation.id}};
}

// Spliced into the create and the update schema, so both describe a field in the same way. It only
// tells the model what to send; the reading is done by the record shape in read_trait_records, so
// a member added to that record must be added here before the model can learn of it.
constexpr std::string_view kTraitFieldsSchema =
    R"({"type":"array","items":{"type":"object","properties":{
      "namespace":{"type":"string"},"name":{"type":"string"},
      "fieldType":{"type":"string","enum":["text","number","date","checkbox","select","multi-select","workflow"]},
      "config":{"type":"object"}},"required":["namespace","name","fieldType"]}})";

}  // namespace

namespace {

// Shared by create_trait and update_trait. A key is a path into the arguments, with [] standing
// for each element of an array, so the second note belongs to the config of a field and the first
// to that of the trait.
constexpr jsonr::ArgNote kTraitNotes[] = {
    {.key = "config", .text = "any object, stored with the trait as given"},
    {.key = "fields[].config", .doc = &traits::trait_field_config_doc},
};
constexpr jsonr::ArgNote kAttachNotes[] = {
    {.key = "fieldOverrides[].config", .text = "members laid over the contributed configuration, one level deep"},
};

}  // namespace

// Builds a new list on each call. With two arguments operation_tool works from the area's declared
// record alone; a third argument puts a body from above in charge of the call. The names passed
// must match the ones the area declares.
std::vector<WorkspaceTool> trait_relation_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(16);
  t.push_back(operation_tool(traits::operations(), "list_traits"));
  // The FIELDS string in the schema is a placeholder that splice_schema fills with the shared
  // field schema.
  t.push_back(workspace_tool("create_trait",
                             "Create a custom capability Trait with contributed fields. Requires user confirmation.",
                             splice_schema(R"({"type":"object","properties":{"name":{"type":"string"},
                     "description":{"type":"string"},"config":{"type":"object"},"fields":"FIELDS"},
                     "required":["name","fields"]})",
                                           "FIELDS", kTraitFieldsSchema),
                             true, run_create_trait, kTraitNotes));
  // Only id is required, in line with the sparse update its body builds.
  t.push_back(workspace_tool(
      "update_trait",
      "Update a custom Trait. Contributed fields can only change when the trait is not attached. Requires "
      "user confirmation.",
      splice_schema(R"({"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"},
                     "description":{"type":"string"},"config":{"type":"object"},"fields":"FIELDS"},
                     "required":["id"]})",
                    "FIELDS", kTraitFieldsSchema),
      true, run_update_trait, kTraitNotes));
  t.push_back(operation_tool(traits::operations(), "delete_trait", run_delete_trait));
  // An override needs just its namespace; name and config are optional, so a field can be renamed,
  // configured or both.
  t.push_back(
      workspace_tool("attach_trait",
                     "Attach a capability Trait to a Supertag after conflict checking and materialize its versioned "
                     "contributed fields. Optional fieldOverrides can rename or configure contributed fields; their "
                     "declared types remain stable. Requires user confirmation.",
                     R"({"type":"object","properties":{"supertagId":{"type":"string"},"traitId":{"type":"string"},
                     "fieldOverrides":{"type":"array","items":{"type":"object","properties":{
                       "namespace":{"type":"string"},"name":{"type":"string"},"config":{"type":"object"}},
                       "required":["namespace"]}}},
                     "required":["supertagId","traitId"]})",
                     true, run_attach_trait, kAttachNotes));
  t.push_back(operation_tool(traits::operations(), "preview_trait_removal"));
  t.push_back(operation_tool(traits::operations(), "detach_trait"));
  t.push_back(operation_tool(semantic_relations::operations(), "create_semantic_relation"));
  t.push_back(operation_tool(semantic_relations::operations(), "promote_block_reference"));
  t.push_back(workspace_tool("diagnose_semantic_relations",
                             "Detect contradictory edges, blocks participating in the semantic graph without incoming "
                             "support/evidence, and isolated task-like blocks. Optionally scope to blockId.",
                             R"({"type":"object","properties":{"blockId":{"type":"string"},
                     "limit":{"type":"integer","minimum":1,"maximum":200,"default":100}}})",
                             false, run_diagnose_semantic_relations));
  t.push_back(operation_tool(semantic_relations::operations(), "list_semantic_relation_types"));
  t.push_back(operation_tool(semantic_relations::operations(), "create_semantic_relation_type"));
  // The schema asks for the complete definition because the body writes each of these members, and
  // a value the model leaves out is not taken from the stored type.
  t.push_back(
      workspace_tool("update_semantic_relation_type",
                     "Update the complete definition of a semantic relation type. Read list_semantic_relation_types "
                     "first. Requires user confirmation.",
                     R"({"type":"object","properties":{"relationTypeId":{"type":"string"},"name":{"type":"string"},
                     "forwardLabel":{"type":"string"},"inverseLabel":{"type":"string"},"color":{"type":"string"},
                     "icon":{"type":"string"},"isSymmetric":{"type":"boolean"}},
                     "required":["relationTypeId","name","forwardLabel","inverseLabel","color","icon","isSymmetric"]})",
                     true, run_update_semantic_relation_type));
  t.push_back(operation_tool(semantic_relations::operations(), "delete_semantic_relation_type",
                             run_delete_semantic_relation_type));
  t.push_back(
      operation_tool(semantic_relations::operations(), "update_semantic_relation", run_update_semantic_relation));
  t.push_back(
      operation_tool(semantic_relations::operations(), "delete_semantic_relation", run_delete_semantic_relation));
  return t;
}

}  // namespace tavrin::agent
