// Action input schemas: the field lists of each action, the vocabulary of
// field types, defaults and enumerations, and the written-out schemas.
#include "services/actions/schemas.h"

#include <array>
#include <initializer_list>
#include <span>

#include <nlohmann/json.hpp>

namespace tavrin::actions {
namespace {

struct FieldList {
  std::string_view id;
  std::string_view required;  // names separated by single spaces, in "required" order
  std::string_view optional;
};

constexpr std::array<FieldList, 108> kFieldLists = {{
    {"actions.batch", "actions", "stopOnError"},
    {"aiBehaviors.create", "name promptTemplate", "description enabled toolMode conversationMode"},
    {"aiBehaviors.delete", "id", ""},
    {"aiBehaviors.update", "id", "name description promptTemplate enabled toolMode conversationMode"},
    {"annotations.create", "blockId content", "annotationType parentId editType original suggested anchorStart anchorEnd createdBy batchId"},
    {"annotations.delete", "id", ""},
    {"annotations.updateContent", "id content", ""},
    {"annotations.updateStatus", "id status", ""},
    {"blocks.delete", "id", ""},
    {"blocks.toggleCollapse", "id", ""},
    {"blocks.updateContent", "id content", ""},
    {"chains.addBlock", "chainId blockId", "role"},
    {"chains.addEdge", "chainId fromNodeId toNodeId", "edgeType label"},
    {"chains.appendNode", "chainId anchorNodeId direction edgeType", "role"},
    {"chains.applyTemplateUpgrade", "chainId toVersionId", ""},
    {"chains.create", "name", "description"},
    {"chains.createFromTemplate", "templateId", "chainName parameters initialBlockId"},
    {"chains.createNode", "chainId", "role"},
    {"chains.createNodeBlock", "nodeId", "content"},
    {"chains.createTemplate", "name config", "description"},
    {"chains.delete", "id", ""},
    {"chains.deleteNodeReconnect", "nodeId", ""},
    {"chains.deleteTemplate", "id", ""},
    {"chains.insertNodeBetween", "chainId fromNodeId toNodeId", "role"},
    {"chains.publishTemplateVersion", "templateId config", "changeNote"},
    {"chains.removeEdge", "edgeId", ""},
    {"chains.removeNode", "nodeId", ""},
    {"chains.resolveBranch", "decisionId edgeIds", "reason"},
    {"chains.saveAsTemplate", "chainId templateName", ""},
    {"chains.setCurrentNode", "chainId", "nodeId"},
    {"chains.setNodeBlock", "nodeId blockId", ""},
    {"chains.setNodeRole", "nodeId role", ""},
    {"chains.setNodeStatus", "nodeId status", ""},
    {"chains.update", "id", "name description"},
    {"chains.updateTemplate", "id", "name description config"},
    {"dashboards.create", "title", ""},
    {"dashboards.createView", "dashboardId name config", ""},
    {"dashboards.delete", "id", ""},
    {"dashboards.deleteView", "id", ""},
    {"dashboards.updateView", "id config", "name"},
    {"fields.create", "supertagId name fieldType", "config"},
    {"fields.delete", "id", ""},
    {"fields.setValue", "blockId fieldDefId value", ""},
    {"fields.update", "id name fieldType", "config"},
    {"mindmaps.createSnapshot", "pageId name stateJson", ""},
    {"mindmaps.deleteSnapshot", "id", ""},
    {"mindmaps.saveSettings", "pageId settingsJson", ""},
    {"mindmaps.saveViewport", "pageId zoom panX panY", "focusBlockId"},
    {"mindmaps.saveVisual", "pageId blockId styleJson", "locked"},
    {"pageLayouts.upsertBlock", "pageId blockId joinBefore", ""},
    {"pageViews.setEditorMode", "pageId mode", ""},
    {"pages.create", "title", ""},
    {"pages.delete", "id", ""},
    {"pages.move", "id", "parentId"},
    {"pages.update", "id title", ""},
    {"pomodoro.deleteSession", "id", ""},
    {"pomodoro.setBlockPref", "blockId focusSec", ""},
    {"projections.createStandalone", "sourcePageId", ""},
    {"projections.delete", "id", ""},
    {"projections.getOrCreate", "sourcePageId", ""},
    {"projections.updateSource", "projectionId source", ""},
    {"prompts.reset", "key", ""},
    {"prompts.update", "key content", ""},
    {"relationTypes.create", "name forwardLabel inverseLabel", "color icon isSymmetric"},
    {"relationTypes.delete", "id", ""},
    {"relationTypes.update", "id name forwardLabel inverseLabel", "color icon isSymmetric"},
    {"relations.create", "sourceBlockId targetBlockId relationTypeId", "description confidence createdBy"},
    {"relations.delete", "id", ""},
    {"relations.setValue", "blockId fieldDefId relatedBlockIds", ""},
    {"relations.update", "id relationTypeId", "description confidence"},
    {"sources.createHighlight", "sourceId textQuote", "pageNumber chapterHref epubCfi positionJson color annotation"},
    {"sources.deleteHighlight", "highlightId", ""},
    {"sources.updateHighlightAnnotation", "highlightId annotation", ""},
    {"sources.updateHighlightStatus", "highlightId status", ""},
    {"sources.updateMetadata", "sourceId title", "author year metadataJson readingStatus"},
    {"sources.updateProgress", "sourceId progress", "lastPosition readingStatus"},
    {"supertagViews.create", "supertagId name config", ""},
    {"supertagViews.delete", "id", ""},
    {"supertagViews.update", "id", "name config"},
    {"supertags.create", "name", "color icon parentId"},
    {"supertags.delete", "id", ""},
    {"supertags.update", "id", "name color icon parentId clearParentId config pinned"},
    {"timeEntries.createManual", "title startAt endAt", "id blockId pageId"},
    {"timeEntries.deleteManual", "id", ""},
    {"timeEntries.updateManual", "id title startAt endAt", "blockId pageId"},
    {"timeEntries.updateManualTime", "id startAt endAt", ""},
    {"views.create", "view", ""},
    {"views.delete", "id", ""},
    {"views.update", "id view", ""},
    {"whiteboards.create", "title", ""},
    {"whiteboards.delete", "id", ""},
    {"whiteboards.saveScene", "id sceneJson", ""},
    {"workbenches.addItem", "workbenchId targetType targetId", "role lane scope note"},
    {"workbenches.addThoughtMarker", "profileId markerType", "subtype reason resumeCondition relatedProfileId remindAt metadata"},
    {"workbenches.create", "title", "goal isTemporary"},
    {"workbenches.createNote", "workbenchId noteType content", "itemId"},
    {"workbenches.delete", "workbenchId", ""},
    {"workbenches.deleteNote", "noteId", ""},
    {"workbenches.linkThoughts", "sourceProfileId targetProfileId relationType", "description"},
    {"workbenches.removeItem", "itemId", ""},
    {"workbenches.resolveThoughtMarker", "markerId status", ""},
    {"workbenches.setFocus", "workbenchId", "itemId"},
    {"workbenches.unlinkThoughts", "relationId", ""},
    {"workbenches.update", "workbenchId", "title description goal definitionOfDone nextAction summary status aiScope allowWorkspaceSearch allowMutations"},
    {"workbenches.updateItem", "itemId", "role state lane scope note position pinned"},
    {"workbenches.updateNote", "noteId", "content status"},
    {"workbenches.updateThought", "profileId", "contentType thinkingState confidence importance urgency impactScope detail"},
    {"workflows.transition", "blockId fieldDefId toStateId", "note"},
}};

constexpr std::string_view kNodeRoles[] = {
    "root", "step", "checkpoint", "decision", "output", "deliverable", "review", "archive", "custom"};
constexpr std::string_view kEdgeTypes[] = {"next",   "branch",    "merge",  "dependency",
                                                                "review", "output",    "reference", "custom"};
constexpr std::string_view kNodeStatuses[] = {"empty",   "pending", "active", "done",
                                                                   "blocked", "skipped", "merged", "archived"};
constexpr std::string_view kConversationModes[] = {"default", "grill_me", "mirror", "whetstone",
                                                                        "architect"};
// The editor modes and join modes the bodies accept ("mindmap" is read as
// "outline" by the body).
constexpr std::string_view kDirections[] = {"pred", "succ"};
constexpr std::string_view kEditorModes[] = {"outline", "prose", "mindmap"};
constexpr std::string_view kJoinModes[] = {"space", "newline", "paragraph"};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

json string_array(std::span<const std::string_view> names) {
  json out = json::array();
  for (std::string_view n : names) out.push_back(n);
  return out;
}

bool config_is_object(std::string_view id) {
  return one_of(id, {"fields.create", "fields.update", "chains.createTemplate", "chains.updateTemplate",
                     "chains.publishTemplateVersion"});
}

// The vocabulary type of a field, before the null rule.
json field_type(std::string_view id, std::string_view field) {
  if (one_of(field, {"zoom", "panX", "panY", "progress", "position"})) return "number";
  if (field == "confidence" && one_of(id, {"relations.create", "relations.update"})) return "number";
  if (one_of(field, {"anchorStart", "anchorEnd", "pageNumber", "focusSec"})) return "integer";
  if (one_of(field, {"enabled", "toolMode", "pinned", "locked", "isSymmetric", "isTemporary", "stopOnError",
                     "clearParentId", "allowMutations", "allowWorkspaceSearch"})) {
    return "boolean";
  }
  if (one_of(field, {"view", "detail", "metadata", "parameters"})) return "object";
  if (field == "config" && config_is_object(id)) return "object";
  if (one_of(field, {"actions", "edgeIds", "relatedBlockIds"})) return "array";
  if (one_of(field, {"pageId", "blockId", "parentId", "itemId", "focusBlockId", "relatedProfileId"})) {
    return json::array({"string", "null"});
  }
  return "string";
}

// An optional field also accepts null.
json with_null(json type) {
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
  if (one_of(field, {"zoom", "panX", "panY", "progress", "focusSec", "pageNumber", "anchorStart", "anchorEnd",
                     "confidence"})) {
    return 0;
  }
  if (one_of(field, {"view", "detail", "metadata", "parameters"})) return json::object();
  if (field == "config") return config_is_object(id) ? json::object() : json("{}");
  if (one_of(field, {"actions", "edgeIds"})) return json::array();
  return nullptr;
}

// The field's enumeration, or null for none.
json field_enum(std::string_view id, std::string_view field) {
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

template <class F>
void for_each_name(std::string_view names, F&& f) {
  while (!names.empty()) {
    size_t space = names.find(' ');
    f(names.substr(0, space));
    if (space == std::string_view::npos) break;
    names.remove_prefix(space + 1);
  }
}

json assembled_schema(std::string_view id, const FieldList* list) {
  json properties = json::object();
  json required = json::array();
  if (list != nullptr) {
    auto add = [&](std::string_view field, bool is_required) {
      json type = field_type(id, field);
      json schema = json::object();
      schema["type"] = is_required ? std::move(type) : with_null(std::move(type));
      if (json e = field_enum(id, field); !e.is_null()) schema["enum"] = std::move(e);
      if (json d = field_default(id, field); !d.is_null()) schema["default"] = std::move(d);
      properties[std::string(field)] = std::move(schema);
    };
    for_each_name(list->required, [&](std::string_view f) {
      required.push_back(f);
      add(f, true);
    });
    for_each_name(list->optional, [&](std::string_view f) { add(f, false); });
  }
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

json typed(json type, std::string_view description = {}) {
  json out = {{"type", std::move(type)}};
  if (!description.empty()) out["description"] = description;
  return out;
}

json object_schema(json properties, std::initializer_list<std::string_view> required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", string_array(std::span<const std::string_view>(required.begin(), required.size()))},
              {"additionalProperties", false}};
}

constexpr std::string_view kMetaDescription =
    R"(Complete block metadata object. For code blocks use {"type":"code","language":"python"}.)";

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
  if (id == "blocks.create") {
    return object_schema({{"pageId", typed("string")},
                          {"content", typed("string")},
                          {"leftPos", typed("number")},
                          {"meta", typed("object", kMetaDescription)},
                          {"parentId", typed(json::array({"string", "null"}))}},
                         {"pageId"});
  }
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
    const json string_list = {{"type", "array"}, {"items", {{"type", "string"}}}};
    return object_schema({{"blockId", typed("string")},
                          {"fieldDefId", typed("string")},
                          {"selectedTemplateBlockIds", string_list},
                          {"confirmDeleteGenerated", typed("boolean")},
                          {"expectedTemplateBlockIds", string_list}},
                         {"blockId", "fieldDefId", "selectedTemplateBlockIds"});
  }
  if (id == "supertags.applyToBlock" || id == "supertags.removeFromBlock") return tag_block_schema();
  if (id == "aiBehaviors.run") {
    json conversation_mode = typed("string");
    conversation_mode["enum"] = string_array(kConversationModes);
    json any_of = json::array();
    for (std::string_view key : {"behaviorId", "promptTemplate", "message"}) {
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
  return nullptr;
}

}  // namespace

json action_input_schema(std::string_view action_id) {
  if (json written = written_schema(action_id); !written.is_null()) return written;
  for (const FieldList& list : kFieldLists) {
    if (list.id == action_id) return assembled_schema(action_id, &list);
  }
  return assembled_schema(action_id, nullptr);
}

}  // namespace tavrin::actions
