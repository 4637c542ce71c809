// The action catalogue: the fixed table of stable actions and the rules
// that derive each entry's category, event type and risk from its id.
#include "services/actions/catalog.h"

#include <array>
#include <iterator>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "common/json_reader.h"
#include "services/actions/executor.h"
#include "services/actions/schemas.h"

namespace tavrin::actions {
namespace {

// Turns constant rows into ActionDef records on first use and serves them as a list, by id or as
// JSON text. The build completes a row that has no name from the operation declared under its id,
// then passes the id through the category, event type, risk and input schema functions. The list
// and its index are built once and kept for the life of the process. The index points into the
// list, so the list must not change after it is built.
struct CatalogRow {
  // The rules below read the text of the id, so renaming an action can change its category, event
  // type and risk as well. Ids must be unique: the index keeps only the first row of a repeated
  // one.
  std::string_view id;
  // Empty for an action declared as an operation: its row gives them.
  std::string_view name = {};
  std::string_view description = {};
  std::string_view affects = {};  // table names joined by ", "
};

// Catalogue order: the order of list_actions and of the agent tool's ids.
// An action declared as an operation is named here by its id alone; the
// others, run by arms of their own, are written out.
constexpr CatalogRow kCatalog[] = {
    {"sources.updateMetadata", "Update source metadata", "Update source title, author, year, metadata, or reading status.", "sources"},
    {"sources.deleteHighlight"},
    {"relationTypes.create"},
    {"relationTypes.update"},
    {"relationTypes.delete"},
    {"timeEntries.createManual", "Create manual time entry", "Create a manual time block.", "manual_time_entries"},
    {"timeEntries.updateManual", "Update manual time entry", "Update a manual time block.", "manual_time_entries"},
    {"timeEntries.updateManualTime", "Update manual time range", "Update only the start and end time of a manual time block.", "manual_time_entries"},
    {"timeEntries.deleteManual"},
    {"pomodoro.setBlockPref", "Set block pomodoro preference", "Set preferred focus duration for a block.", "block_pomodoro_prefs"},
    {"pomodoro.deleteSession"},
    {"pages.create"},
    {"pages.update"},
    {"pages.delete"},
    {"pages.move"},
    {"blocks.create", "创建块", "Create a block.", "blocks"},
    {"blocks.updateContent", "更新块正文", "Update block content.", "blocks"},
    {"blocks.update", "更新块", "Update block properties.", "blocks"},
    {"blocks.delete"},
    {"blocks.move", "移动块", "Move a block.", "blocks"},
    {"blocks.toggleCollapse"},
    {"supertags.create"},
    {"supertags.update", "更新标签类型", "Update a supertag.", "supertags"},
    {"supertags.delete"},
    {"supertags.applyToBlock", "给块添加标签", "Apply supertag to block.", "block_supertags"},
    {"supertags.removeFromBlock", "从块移除标签", "Remove supertag from block.", "block_supertags"},
    {"fields.create"},
    {"fields.update"},
    {"fields.delete"},
    {"fields.setValue", "设置字段值", "Set a block field value.", "field_values"},
    {"relations.setValue", "设置引用", "Set a normalized relation value.", "field_values, relation_values"},
    {"workflows.transition"},
    {"views.create", "创建查询视图", "Create a saved view.", "saved_views"},
    {"views.update", "更新查询视图", "Update a saved view.", "saved_views"},
    {"views.delete", "删除查询视图", "Delete a saved view.", "saved_views"},
    {"supertagViews.create"},
    {"supertagViews.update"},
    {"supertagViews.delete"},
    {"relations.create", "创建语义关系", "Create a semantic relation.", "semantic_relations"},
    {"relations.update"},
    {"relations.delete"},
    {"chains.create"},
    {"chains.update", "更新工作链", "Update a chain.", "chains"},
    {"chains.delete"},
    {"chains.addBlock"},
    {"chains.createNode"},
    {"chains.removeNode"},
    {"chains.setNodeStatus", "设置工作链节点状态", "Set chain node status.", "chain_nodes"},
    {"chains.addEdge"},
    {"chains.removeEdge"},
    {"annotations.create", "创建批注", "Create an annotation.", "annotations"},
    {"annotations.updateStatus"},
    {"annotations.updateContent"},
    {"annotations.delete"},
    {"sources.updateProgress"},
    {"sources.createHighlight", "创建资料高亮", "Create source highlight.", "source_highlights"},
    {"sources.updateHighlightStatus"},
    {"sources.updateHighlightAnnotation"},
    {"dashboards.create"},
    {"dashboards.delete"},
    {"dashboards.createView"},
    {"dashboards.updateView", "更新仪表盘视图", "Update dashboard view.", "dashboard_views"},
    {"dashboards.deleteView"},
    {"workbenches.create"},
    {"workbenches.update"},
    {"workbenches.delete"},
    {"workbenches.addItem"},
    {"workbenches.updateItem"},
    {"workbenches.removeItem"},
    {"workbenches.setFocus"},
    {"workbenches.createNote"},
    {"workbenches.updateNote"},
    {"workbenches.deleteNote"},
    {"workbenches.updateThought"},
    {"workbenches.addThoughtMarker"},
    {"workbenches.resolveThoughtMarker"},
    {"workbenches.linkThoughts"},
    {"workbenches.unlinkThoughts"},
    {"whiteboards.create", "创建白板", "Create a whiteboard.", "whiteboards"},
    {"whiteboards.saveScene"},
    {"whiteboards.delete"},
    {"prompts.update", "Update prompt", "Override an AI prompt.", "prompt_overrides"},
    {"prompts.reset", "Reset prompt", "Remove an AI prompt override.", "prompt_overrides"},
    {"pageViews.setEditorMode", "Set page editor mode", "Set a page editor view mode.", "page_editor_view_configs"},
    {"pageLayouts.upsertBlock", "Set prose block layout", "Set page prose layout for a block.", "page_prose_layout_items"},
    {"mindmaps.saveViewport", "Save mindmap viewport", "Save a mindmap viewport.", "page_mindmap_viewports"},
    {"mindmaps.saveVisual", "Save mindmap node visual", "Save mindmap node visual style.", "page_mindmap_node_visuals"},
    {"mindmaps.saveSettings"},
    {"mindmaps.createSnapshot"},
    {"mindmaps.deleteSnapshot"},
    {"projections.getOrCreate"},
    {"projections.createStandalone"},
    {"projections.updateSource"},
    {"projections.delete"},
    {"chains.setCurrentNode"},
    {"chains.setNodeRole"},
    {"chains.createTemplate", "Create chain template", "Create a chain template.", "chain_templates"},
    {"chains.updateTemplate", "Update chain template", "Update a chain template.", "chain_templates"},
    {"chains.deleteTemplate"},
    {"chains.createFromTemplate", "Create chain from template", "Create a chain from a template.", "chains, chain_nodes, chain_edges"},
    {"chains.setNodeBlock"},
    {"chains.saveAsTemplate"},
    {"chains.appendNode"},
    {"chains.createNodeBlock"},
    {"chains.insertNodeBetween"},
    {"chains.deleteNodeReconnect"},
    {"chains.publishTemplateVersion"},
    {"chains.applyTemplateUpgrade"},
    {"chains.resolveBranch", "解决链分支", "Resolve an ambiguous pending branch decision.", "chain_branch_decisions, chain_nodes"},
    {"actions.batch", "Run action batch", "Run multiple Actions sequentially.", "action_invocations"},
    {"aiBehaviors.create", "Create AI behavior", "Create a reusable AI behavior that can be triggered by automation.", "ai_behaviors"},
    {"aiBehaviors.update", "Update AI behavior", "Update a reusable AI behavior.", "ai_behaviors"},
    {"aiBehaviors.delete", "Delete AI behavior", "Delete a reusable AI behavior.", "ai_behaviors"},
    {"fields.setTemplateValue", "设置模板字段值", "Select template field options and atomically materialize their block trees.", "field_values, blocks"},
    {"aiBehaviors.run", "Run AI behavior", "Queue a reusable AI behavior as an AI conversation request.", "ai_behavior_runs, ai_conversations, ai_messages"},
};

// Splits on a comma followed by one space: "chains, chain_nodes" gives two names, while "a,b"
// would stay one. An empty text gives an empty list.
std::vector<std::string> split_affects(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(", ");
    out.emplace_back(text.substr(0, comma));
    // Without this exit the last name would be added forever, as nothing is removed from `text`
    // when no separator is left.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 2);
  }
  return out;
}

struct CategoryRule {
  // The dot keeps prefixes apart: no row's prefix can begin another's, so at most one row matches
  // an id and the order of rows does not matter.
  std::string_view prefix;  // namespace and "."
  std::string_view category;
};

// An action in a new namespace needs a row here, or a test in action_category, else its category
// comes out empty. The array size has to be raised along with the rows.
constexpr std::array<CategoryRule, 23> kCategories = {{
    {"sources.", "source"},
    {"relationTypes.", "relation"},
    {"relations.", "relation"},
    {"timeEntries.", "time"},
    {"pomodoro.", "time"},
    {"pages.", "page"},
    {"blocks.", "block"},
    {"supertags.", "supertag"},
    {"fields.", "field"},
    {"workflows.", "field"},
    {"views.", "view"},
    {"supertagViews.", "view"},
    {"pageViews.", "view"},
    {"pageLayouts.", "view"},
    {"chains.", "chain"},
    {"annotations.", "annotation"},
    {"dashboards.", "dashboard"},
    {"workbenches.", "workbench"},
    {"whiteboards.", "whiteboard"},
    {"prompts.", "config"},
    {"mindmaps.", "mindmap"},
    {"projections.", "projection"},
    {"actions.", "action"},
}};

// An event type that the general namespace and verb rule would not produce, tied to one full
// action id.
struct EventSpecial {
  std::string_view id;
  std::string_view event_type;
};

// Searched before the general rule. Without its row "supertags.applyToBlock" would give
// "supertags.updated", since "applyToBlock" is not a verb that event_suffix knows. Several ids may
// share one event type, as the four that give "fields.changed" do.
constexpr std::array<EventSpecial, 14> kEventSpecials = {{
    {"fields.setValue", "fields.changed"},
    {"relations.setValue", "fields.changed"},
    {"workflows.transition", "fields.changed"},
    {"fields.setTemplateValue", "fields.changed"},
    {"supertags.applyToBlock", "supertags.applied"},
    {"supertags.removeFromBlock", "supertags.removed"},
    {"chains.resolveBranch", "chains.branch.resolved"},
    {"chains.publishTemplateVersion", "chains.template.published"},
    {"chains.applyTemplateUpgrade", "chains.instance.upgraded"},
    {"workbenches.updateThought", "workbenches.thought.updated"},
    {"workbenches.linkThoughts", "workbenches.thought.relation_added"},
    {"workbenches.unlinkThoughts", "workbenches.thought.relation_removed"},
    {"workbenches.addThoughtMarker", "workbenches.thought.marker_added"},
    {"workbenches.resolveThoughtMarker", "workbenches.thought.marker_updated"},
}};

// Compares whole verbs, not beginnings: "createNode" is listed and gives "created", while
// "createTemplate" is not and gives "updated". A new verb therefore reports "updated" until it is
// added to a list here.
std::string_view event_suffix(std::string_view verb) {
  if (verb == "move") return "moved";
  // Adding verbs count as creation too, so "chains.addBlock" ends up as "chains.created".
  for (std::string_view v : {"create", "createNode", "createView", "createNote", "addBlock", "addEdge", "addItem"}) {
    if (verb == v) return "created";
  }
  // Likewise, removing a node, edge or item counts as deletion: "chains.removeEdge" becomes
  // "chains.deleted".
  for (std::string_view v : {"delete", "deleteView", "deleteNote", "removeNode", "removeEdge", "removeItem"}) {
    if (verb == v) return "deleted";
  }
  return "updated";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Ties each ActionDef member to its JSON name, for example `ai_callable` to "aiCallable". The
// pointer parameter is not read; its type alone selects this overload, so callers may pass null.
const jsonr::RecordShape<ActionDef>& record_shape(const ActionDef*) {
  using jsonr::Presence;
  // Built by the first call and shared by later ones. It is allocated and not freed, so the
  // returned reference stays valid even while static objects are being destroyed at exit.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ActionDef>("struct ActionDef");
    s->field<&ActionDef::id>("id", Presence::kRequired)
        .field<&ActionDef::name>("name", Presence::kRequired)
        .field<&ActionDef::category>("category", Presence::kRequired)
        .field<&ActionDef::description>("description", Presence::kRequired)
        .field<&ActionDef::affects>("affects", Presence::kRequired)
        .field<&ActionDef::undoable>("undoable", Presence::kRequired)
        .field<&ActionDef::syncable>("syncable", Presence::kRequired)
        .field<&ActionDef::ai_callable>("aiCallable", Presence::kRequired)
        .field<&ActionDef::automation_supported>("automationSupported", Presence::kRequired)
        .field<&ActionDef::event_type>("eventType", Presence::kRequired)
        .field<&ActionDef::risk>("risk", Presence::kRequired)
        .field<&ActionDef::input_schema>("inputSchema", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Gives an empty string for an id that no rule covers; it reports no error.
std::string action_category(std::string_view action_id) {
  // Must come before the table, whose "relations." row would make this action "relation" instead
  // of "field".
  if (action_id == "relations.setValue") return "field";
  if (action_id.starts_with("aiBehaviors.")) return "ai";
  for (const CategoryRule& rule : kCategories) {
    if (action_id.starts_with(rule.prefix)) return std::string(rule.category);
  }
  return "";
}

// "pages.move" becomes "pages.moved" and "chains.createNode" becomes "chains.created": the
// namespace stays and the verb is reduced to a suffix.
std::string action_event_type(std::string_view action_id) {
  for (const EventSpecial& s : kEventSpecials) {
    if (s.id == action_id) return std::string(s.event_type);
  }
  size_t dot = action_id.find('.');
  // Without a dot, `dot` is npos and the whole id is the namespace. The placeholder verb "execute"
  // then matches no list, so "foo" gives "foo.updated".
  std::string_view ns = action_id.substr(0, dot);
  std::string_view verb = "execute";
  if (dot != std::string_view::npos) {
    verb = action_id.substr(dot + 1);
    // Keeps only the second piece of the id, so "a.create.b" is judged by "create"; with no
    // further dot the verb stays whole.
    verb = verb.substr(0, verb.find('.'));
  }
  std::string out(ns);
  out += '.';
  out += event_suffix(verb);
  return out;
}

// The first matching test wins, so the order of the tests is part of the rule. The views returned
// refer to string literals and stay valid.
std::string_view action_risk(std::string_view action_id) {
  if (action_id == "actions.batch") return "sensitive";
  // The leading dot ties the match to the start of the verb, so "chains.removeNode" is caught.
  // This runs before the "aiBehaviors." test, which makes "aiBehaviors.delete" destructive while
  // "aiBehaviors.run" is sensitive.
  if (contains(action_id, ".delete") || contains(action_id, ".remove")) return "destructive";
  // Destructive actions that are named by full id, such as "prompts.reset", whose verb starts with
  // neither "delete" nor "remove".
  for (std::string_view id : {"prompts.reset", "fields.setTemplateValue", "chains.deleteNodeReconnect",
                              "workbenches.unlinkThoughts", "chains.applyTemplateUpgrade"}) {
    if (action_id == id) return "destructive";
  }
  if (action_id.starts_with("aiBehaviors.")) return "sensitive";
  // Matches anywhere in the id, with no dot required; "chains.resolveBranch" gets its risk here.
  if (contains(action_id, "accept") || contains(action_id, "resolveBranch")) return "sensitive";
  // An id that no test names counts as safe, so a new risky action whose verb does not show it
  // needs a test above.
  return "safe";
}

// Takes the texts and the category from the caller but derives the event type, risk and input
// schema from `id`. The views are copied into strings, so they need to last only for this call.
// `undoable`, `syncable`, `ai_callable` and `automation_supported` are not set here and keep the
// values ActionDef starts with.
ActionDef make_action_def(std::string_view id, std::string_view name, std::string_view category,
                          std::string_view description, std::vector<std::string> affects) {
  ActionDef def;
  def.id = std::string(id);
  def.name = std::string(name);
  def.category = std::string(category);
  def.description = std::string(description);
  def.affects = std::move(affects);
  def.event_type = action_event_type(id);
  def.risk = std::string(action_risk(id));
  def.input_schema = action_input_schema(id);
  return def;
}

// Gives one entry for each row, in table order. Each call builds a new list; action_catalog holds
// the shared one.
std::vector<ActionDef> build_action_catalog() {
  std::vector<ActionDef> out;
  out.reserve(std::size(kCatalog));
  // `row` is a copy because the table is constant and the missing texts are filled in below.
  for (CatalogRow row : kCatalog) {
    // A name written in the table wins: such a row keeps all its own texts even when an operation
    // is declared under the same id. "pages.create" has only its id here, so its texts come from
    // the operation.
    if (const ops::OperationEntry* op = declared_action(row.id); op != nullptr && row.name.empty()) {
      row.name = op->facts.action_title;
      row.description = op->facts.action_description;
      // An operation that lists no affected tables is taken to affect just its own entity.
      row.affects = op->facts.action_affects.empty() ? op->facts.action_entity : op->facts.action_affects;
    }
    out.push_back(make_action_def(row.id, row.name, action_category(row.id), row.description,
                                  split_affects(row.affects)));
  }
  return out;
}

// The first call builds the list, and C++ lets only one thread do so while others wait. The list
// is not freed, so references and pointers into it last as long as the process.
const std::vector<ActionDef>& action_catalog() {
  static const auto* catalog = new std::vector<ActionDef>(build_action_catalog());
  return *catalog;
}

// Gives null for an unknown id. A pointer it returns belongs to the catalogue and must not be
// deleted.
const ActionDef* find_action_def(std::string_view id) {
  static const auto* by_id = [] {
    auto* m = new std::unordered_map<std::string_view, const ActionDef*>();
    // The key is a view of `def.id` and the value is the address of `def`. Both need the vector's
    // elements to stay where they are, so this loop must go over the shared catalogue by
    // reference, not over a copy.
    for (const ActionDef& def : action_catalog()) m->emplace(def.id, &def);
    return m;
  }();
  auto it = by_id->find(id);
  return it == by_id->end() ? nullptr : it->second;
}

// Builds the text anew on each call, with the entries in catalogue order and commas only between
// them; an empty catalogue would give "[]".
std::string write_action_catalog_json() {
  // The null pointer serves only to pick the ActionDef overload of record_shape.
  const auto& shape = record_shape(static_cast<const ActionDef*>(nullptr));
  std::string out = "[";
  bool first = true;
  for (const ActionDef& def : action_catalog()) {
    if (!first) out += ',';
    first = false;
    shape.append_text(def, out);
  }
  out += ']';
  return out;
}

}  // namespace tavrin::actions
