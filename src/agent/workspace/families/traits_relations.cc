// The workspace tools of one family: trait and semantic relation tools.
// Those the traits and the semantic relations areas declare with their
// commands (traits_ops.h, semantic_relations_ops.h) come from those tables;
// each other body reads its arguments and calls one operation of the area.
// Relations the agent creates carry the origin "ai".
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

constexpr std::string_view kDefaultRelationTypeColor = "var(--accent)";
constexpr uint32_t kDefaultDiagnosisLimit = 100;

// ---- Traits ----

// Each element read as a T by its record shape (an object by member name or
// an array in member order); the first that does not read ends the list
// with the reader's message.
template <class T>
Result<std::vector<T>> read_trait_records(const json& list, std::string_view key) {
  if (!list.is_array()) return Status::invalid_argument(std::string(key) + " must be an array");
  std::vector<T> out;
  out.reserve(list.size());
  for (const json& e : list) {
    TAVRIN_ASSIGN_OR_RETURN(T item, jsonr::parse_record_value(traits::record_shape(static_cast<const T*>(nullptr)), e));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<traits::TraitFieldInput>> read_trait_fields(const json& value) {
  return read_trait_records<traits::TraitFieldInput>(value, "fields");
}

Result<std::vector<traits::TraitFieldOverride>> read_field_overrides(const json& a) {
  const json* v = args::find(a, "fieldOverrides");
  if (v == nullptr) return std::vector<traits::TraitFieldOverride>();
  return read_trait_records<traits::TraitFieldOverride>(*v, "fieldOverrides");
}

Result<json> run_create_trait(db::Database& db, const json& a, const ToolLimits&) {
  const json* list = args::find(a, "fields");
  if (list == nullptr) return Status::invalid_argument("Missing required parameter: fields");
  TAVRIN_ASSIGN_OR_RETURN(auto fields, read_trait_fields(*list));
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  std::string_view description = optional_string_arg(a, "description").value_or("");
  json config = json_arg_or(a, "config", json::object());
  return commands::reply(traits::create_trait(db, name, description, config, fields));
}

Result<json> run_update_trait(db::Database& db, const json& a, const ToolLimits&) {
  traits::TraitUpdate update;
  if (const json* list = args::find(a, "fields")) {
    TAVRIN_ASSIGN_OR_RETURN(update.fields, read_trait_fields(*list));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "id"));
  if (auto name = optional_string_arg(a, "name")) update.name = std::string(*name);
  if (auto description = optional_string_arg(a, "description")) update.description = std::string(*description);
  if (const json* config = args::find(a, "config")) update.config = *config;
  return commands::reply(traits::update_trait(db, id, update));
}

Result<json> run_delete_trait(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "id"));
  TAVRIN_RETURN_IF_ERROR(traits::delete_trait(db, id));
  return json{{"deleted", true}, {"id", id}};
}

Result<json> run_attach_trait(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto overrides, read_field_overrides(a));
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, required_string_arg(a, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto trait_id, required_string_arg(a, "traitId"));
  TAVRIN_RETURN_IF_ERROR(traits::attach_trait_to_supertag(db, supertag_id, trait_id, overrides));
  return json{{"attached", true}, {"supertagId", supertag_id}, {"traitId", trait_id}};
}

Result<json> run_detach_trait(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, required_string_arg(a, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto trait_id, required_string_arg(a, "traitId"));
  return commands::reply(traits::detach_trait_from_supertag(db, supertag_id, trait_id, flag_arg(a, "force")));
}

// ---- Semantic relations ----

// The relation's three ids, its optional description and its confidence
// (any JSON number, passed on unclamped; anything else is none).
struct RelationArgs {
  std::string_view source;
  std::string_view target;
  std::string_view type;
  std::string_view description;
  std::optional<double> confidence;
};

Result<RelationArgs> read_relation_args(const json& a) {
  RelationArgs r;
  TAVRIN_ASSIGN_OR_RETURN(r.source, required_string_arg(a, "sourceBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(r.target, required_string_arg(a, "targetBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(r.type, required_string_arg(a, "relationTypeId"));
  r.description = optional_string_arg(a, "description").value_or("");
  r.confidence = args::optional_f64(a, "confidence");
  return r;
}

// An update of an id without a row is refused, so nothing is journaled.
template <class T>
Result<json> reply_updated(Result<std::optional<T>>&& r) {
  if (!r.ok()) return r.status();
  if (!r->has_value()) return db::no_rows();
  return json(std::move(**r));
}

Result<json> run_create_semantic_relation(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto r, read_relation_args(a));
  return commands::reply(
      semantic_relations::create_semantic_relation(db, r.source, r.target, r.type, r.description, r.confidence, "ai"));
}

Result<json> run_diagnose_semantic_relations(db::Database& db, const json& a, const ToolLimits&) {
  std::optional<std::string> block_id;
  if (auto id = optional_string_arg(a, "blockId")) block_id = std::string(*id);
  uint32_t limit = count_arg(a, "limit").value_or(kDefaultDiagnosisLimit);
  return commands::reply(semantic_relations::diagnose_semantic_relations(db, block_id, limit));
}

// The type's name and its two labels, all required.
Result<semantic_relations::RelationTypeInput> read_relation_type_names(const json& a) {
  semantic_relations::RelationTypeInput type;
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto forward, required_string_arg(a, "forwardLabel"));
  TAVRIN_ASSIGN_OR_RETURN(auto inverse, required_string_arg(a, "inverseLabel"));
  type.name = name;
  type.forward_label = forward;
  type.inverse_label = inverse;
  return type;
}

Result<json> run_create_semantic_relation_type(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto type, read_relation_type_names(a));
  type.color = optional_string_arg(a, "color").value_or(kDefaultRelationTypeColor);
  type.icon = optional_string_arg(a, "icon").value_or("");
  type.is_symmetric = flag_arg(a, "isSymmetric");
  return commands::reply(semantic_relations::create_semantic_relation_type(db, type));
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
  return reply_updated(semantic_relations::update_semantic_relation_type(db, id, type));
}

// A built-in or unknown type answers deleted false rather than an error.
Result<json> run_delete_semantic_relation_type(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "relationTypeId"));
  TAVRIN_ASSIGN_OR_RETURN(bool deleted, semantic_relations::delete_semantic_relation_type(db, id));
  return json{{"deleted", deleted}, {"relationTypeId", id}};
}

// Description and confidence are written as given: leaving them out clears
// them.
Result<json> run_update_semantic_relation(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "relationId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type_id, required_string_arg(a, "relationTypeId"));
  std::string_view description = optional_string_arg(a, "description").value_or("");
  auto confidence = args::optional_f64(a, "confidence");
  return reply_updated(semantic_relations::update_semantic_relation(db, id, type_id, description, confidence));
}

Result<json> run_delete_semantic_relation(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "relationId"));
  TAVRIN_ASSIGN_OR_RETURN(bool deleted, semantic_relations::delete_semantic_relation(db, id));
  return json{{"deleted", deleted}, {"relationId", id}};
}

constexpr std::string_view kTraitFieldsSchema =
    R"({"type":"array","items":{"type":"object","properties":{
      "namespace":{"type":"string"},"name":{"type":"string"},
      "fieldType":{"type":"string","enum":["text","number","date","checkbox","select","multi-select","workflow"]},
      "config":{"type":"object"}},"required":["namespace","name","fieldType"]}})";

constexpr std::string_view kConfidenceSchema = R"({"type":["number","null"],"minimum":0,"maximum":1})";

std::string relation_schema() {
  return splice_schema(R"({"type":"object","properties":{"sourceBlockId":{"type":"string"},
      "targetBlockId":{"type":"string"},"relationTypeId":{"type":"string"},"description":{"type":"string"},
      "confidence":"CONFIDENCE"},"required":["sourceBlockId","targetBlockId","relationTypeId"]})",
                       "CONFIDENCE", kConfidenceSchema);
}

}  // namespace

std::vector<WorkspaceTool> trait_relation_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(16);
  t.push_back(operation_tool(traits::operations(), "list_traits"));
  t.push_back(workspace_tool("create_trait",
                             "Create a custom capability Trait with contributed fields. Requires user confirmation.",
                             splice_schema(R"({"type":"object","properties":{"name":{"type":"string"},
                     "description":{"type":"string"},"config":{"type":"object"},"fields":"FIELDS"},
                     "required":["name","fields"]})",
                                           "FIELDS", kTraitFieldsSchema),
                             true, run_create_trait));
  t.push_back(workspace_tool(
      "update_trait",
      "Update a custom Trait. Contributed fields can only change when the trait is not attached. Requires "
      "user confirmation.",
      splice_schema(R"({"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"},
                     "description":{"type":"string"},"config":{"type":"object"},"fields":"FIELDS"},
                     "required":["id"]})",
                    "FIELDS", kTraitFieldsSchema),
      true, run_update_trait));
  t.push_back(operation_tool(traits::operations(), "delete_trait", run_delete_trait));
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
                     true, run_attach_trait));
  t.push_back(operation_tool(traits::operations(), "preview_trait_removal"));
  t.push_back(
      workspace_tool("detach_trait",
                     "Remove a Trait and its contributed fields. Call preview_trait_removal first; force is required "
                     "when stored data exists. Requires user confirmation.",
                     R"({"type":"object","properties":{"supertagId":{"type":"string"},"traitId":{"type":"string"},
                     "force":{"type":"boolean","default":false}},"required":["supertagId","traitId"]})",
                     true, run_detach_trait));
  t.push_back(workspace_tool(
      "create_semantic_relation",
      "Create or upsert a typed, directed semantic relation between two existing blocks without changing "
      "either block's text or ordinary ((block-id)) references. Inspect both blocks and existing "
      "relations first. Built-in relationTypeId values: supports, contradicts, evidence_for, "
      "derived_from, supplements, related_to. Requires user confirmation.",
      relation_schema(), true, run_create_semantic_relation));
  t.push_back(operation_tool(semantic_relations::operations(), "promote_block_reference"));
  t.push_back(workspace_tool("diagnose_semantic_relations",
                             "Detect contradictory edges, blocks participating in the semantic graph without incoming "
                             "support/evidence, and isolated task-like blocks. Optionally scope to blockId.",
                             R"({"type":"object","properties":{"blockId":{"type":"string"},
                     "limit":{"type":"integer","minimum":1,"maximum":200,"default":100}}})",
                             false, run_diagnose_semantic_relations));
  t.push_back(operation_tool(semantic_relations::operations(), "list_semantic_relation_types"));
  t.push_back(
      workspace_tool("create_semantic_relation_type",
                     "Create a custom semantic relation type. Use stable machine-readable name plus explicit forward "
                     "and inverse labels. Requires user confirmation.",
                     R"({"type":"object","properties":{"name":{"type":"string"},"forwardLabel":{"type":"string"},
                     "inverseLabel":{"type":"string"},"color":{"type":"string"},"icon":{"type":"string"},
                     "isSymmetric":{"type":"boolean"}},"required":["name","forwardLabel","inverseLabel"]})",
                     true, run_create_semantic_relation_type));
  t.push_back(
      workspace_tool("update_semantic_relation_type",
                     "Update the complete definition of a semantic relation type. Read list_semantic_relation_types "
                     "first. Requires user confirmation.",
                     R"({"type":"object","properties":{"relationTypeId":{"type":"string"},"name":{"type":"string"},
                     "forwardLabel":{"type":"string"},"inverseLabel":{"type":"string"},"color":{"type":"string"},
                     "icon":{"type":"string"},"isSymmetric":{"type":"boolean"}},
                     "required":["relationTypeId","name","forwardLabel","inverseLabel","color","icon","isSymmetric"]})",
                     true, run_update_semantic_relation_type));
  t.push_back(workspace_tool(
      "delete_semantic_relation_type",
      "Delete a custom semantic relation type. Built-in or in-use types cannot be deleted. Requires user "
      "confirmation.",
      R"({"type":"object","properties":{"relationTypeId":{"type":"string"}},"required":["relationTypeId"]})", true,
      run_delete_semantic_relation_type));
  t.push_back(
      workspace_tool("update_semantic_relation",
                     "Replace the type, explanation, and optional confidence of one semantic relation. Read "
                     "get_semantic_relations first and provide the complete resulting values. This does not edit block "
                     "text or ordinary references. Requires user confirmation.",
                     splice_schema(R"({"type":"object","properties":{"relationId":{"type":"string"},
                     "relationTypeId":{"type":"string"},"description":{"type":"string"},"confidence":"CONFIDENCE"},
                     "required":["relationId","relationTypeId","description"]})",
                                   "CONFIDENCE", kConfidenceSchema),
                     true, run_update_semantic_relation));
  t.push_back(workspace_tool(
      "delete_semantic_relation",
      "Delete one semantic relation by ID while preserving both blocks and all ordinary references. Read "
      "get_semantic_relations first. Requires user confirmation.",
      R"({"type":"object","properties":{"relationId":{"type":"string"}},"required":["relationId"]})", true,
      run_delete_semantic_relation));
  return t;
}

}  // namespace tavrin::agent
