// Tool-group routing: the group table, the router's definition, the
// checking of a request and the tools it exposes, and the routing texts.
#include "agent/tools/routing.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/strings.h"

namespace tavrin::agent {

namespace {

// The fixed opening of the router's description. route_tool_groups_definition appends the group
// list to it at run time, so the groups are not spelled out here and cannot drift from the table.
constexpr std::string_view kRouterDescription =
    "Load one or more overlapping Tavrin capability groups before calling workspace tools. This router never reads "
    "or mutates user data, never grants permission, and never replaces normal mutation confirmation. Select the "
    "smallest useful set; use mode=add to load another group later or mode=replace to narrow the active surface. "
    "Give only a short observable reason, not chain-of-thought.";

// Each element is one line of the section. Adjacent literals join into one element, so the comma
// after each line matters: dropping one merges two lines without a compile error. Element 0
// doubles as the marker by which add_routing_prompt sees that the section is already present, so
// it must stay a distinctive heading.
constexpr std::string_view kRoutingSectionLines[] = {
    "# Two-stage Tavrin tool routing",
    "The only workspace tool initially available is `route_tool_groups`. When the user's request requires Tavrin "
    "data, real IDs, or an action, call it before attempting a workspace tool. Select the smallest useful "
    "capability group or groups from its schema.",
    "- Capability groups are overlapping task-oriented prompts, not exclusive tool categories.",
    "- You may load up to three groups together. You may call the router again later with mode `add` for a newly "
    "discovered need, or `replace` to narrow an oversized active surface.",
    "- After the router returns, use only the tools actually listed as active in its result. Never invent or call a "
    "tool that was not exposed in the current request.",
    "- Routing itself is automatic and never asks for permission. It does not read or change workspace data and "
    "does not authorize later writes. Every real mutating tool keeps its normal confirmation gate.",
    "- If the request is purely conversational and needs no workspace data or action, answer directly without "
    "routing.",
    "- Keep the router reason short and observable; do not output private chain-of-thought.",
};

// Stands in for the text between two headings in add_routing_prompt. The two line feeds at the end
// keep the "# Mutation Rules" heading that follows on a line of its own.
constexpr std::string_view kRoutedAccessNote =
    "# Routed Tool Access\n"
    "Detailed workspace tool schemas are loaded only after `route_tool_groups` selects one or more overlapping "
    "capability groups. The router schema is the authoritative capability catalog for this turn.\n\n";

constexpr size_t kMaxReasonChars = 240;

// Entries are filled by position: the id comes first and the tool names last. Tool names are plain
// strings that nothing checks here; one the catalogue lacks is reported as unavailable when its
// group is loaded. Groups may share tools, since the merge drops repeats. A group with more than
// kMaxRoutedTools catalogue tools could not be loaded even alone; the largest now is
// actions_automation with 17.
std::vector<ToolGroup> make_groups() {
  return {
      {"context_search", "上下文定位与检索",
       "定位页面、块和工作区事实，按需展开正文，并检查引用、标签、语义关系和周边结构。",
       "只读；适合所有需要先取得真实 ID、原文或上下文的任务。",
       {"get_current_datetime", "get_workspace_overview", "search_blocks", "get_blocks", "expand_block",
        "get_block_overview", "get_block_ancestors", "get_page_blocks", "get_page_backlinks", "get_block_backlinks",
        "get_semantic_relations", "get_blocks_by_tag", "get_block_tag_fields", "get_block_annotations",
        "get_block_workchain"}},
      {"block_outline_editing", "块与大纲编辑",
       "读取准确块树后，对块文本、层级、顺序、代码块和查询块进行原子提案式编辑。",
       "块和大纲；写入需要正常确认，批量写入和撤销也在此能力包中。",
       {"get_blocks", "expand_block", "get_block_overview", "get_block_ancestors", "get_page_blocks", "search_blocks",
        "propose_edits", "batch_mutate", "list_agent_mutations", "undo_agent_mutation"}},
      {"pages_navigation", "页面与导航结构", "检查、创建、重命名、移动、排序或删除页面，并处理页面根级大纲。",
       "页面生命周期与页面内大纲；页面删除属于高影响写入。",
       {"get_page_details", "get_page_blocks", "get_page_backlinks", "search_blocks", "create_page", "update_page",
        "delete_page", "propose_edits", "get_blocks", "expand_block"}},
      {"tags_fields_templates", "标签、字段与模板",
       "管理 Supertag、字段定义和值、关系字段、模板字段及工作流字段。",
       "标签结构和块实例字段；模板树删除、字段删除等仍需显式确认。",
       {"list_tags", "get_blocks_by_tag", "get_supertag_fields", "get_block_tag_fields", "apply_tag_to_block",
        "remove_tag_from_block", "create_supertag", "update_supertag_fields", "set_block_field_values",
        "set_relation_field_value", "get_template_field_options", "set_template_field_value", "transition_workflow",
        "get_workflow_history", "propose_edits"}},
      {"traits_schema", "Trait 与复用结构", "检查和维护可复用 Trait、贡献字段、版本化附加及安全移除预览。",
       "Supertag 的能力结构；与标签字段能力包有意重叠。",
       {"list_traits", "create_trait", "update_trait", "delete_trait", "attach_trait", "preview_trait_removal",
        "detach_trait", "get_supertag_fields", "update_supertag_fields", "get_block_tag_fields", "list_tags"}},
      {"semantic_connections", "引用与语义连接",
       "区分普通块引用与语义边，诊断连接、维护关系类型并精确修改关系方向。",
       "块之间的引用和语义关系；写关系前应读取两端。",
       {"get_block_backlinks", "get_page_backlinks", "get_semantic_relations", "create_semantic_relation",
        "promote_block_reference", "diagnose_semantic_relations", "list_semantic_relation_types",
        "create_semantic_relation_type", "update_semantic_relation_type", "delete_semantic_relation_type",
        "update_semantic_relation", "delete_semantic_relation", "get_blocks"}},
      {"queries_saved_views", "查询与保存视图", "验证和执行查询 DSL，并创建或更新可复用保存视图。",
       "查询结果与视图配置；查询只读，保存视图写入需确认。",
       {"validate_query", "run_query", "list_saved_views", "create_saved_view", "update_saved_view", "search_blocks",
        "get_blocks_by_tag", "get_workspace_overview"}},
      {"visualization_generation", "可视化生成", "验证查询并生成 Mermaid、结构化图表或离线交互式 HTML 预览。",
       "只生成对话预览；保存到笔记或修改现有可视化块仍使用正常的块写入确认。",
       {"emit_visualization", "validate_query", "run_query", "get_blocks", "get_block_overview", "get_page_blocks",
        "search_blocks", "propose_edits"}},
      {"chains_templates", "工作链与链模板",
       "检查和维护 Chain 图、节点状态、边、分支、模板版本升级及节点动作运行。",
       "Chain、节点和链模板；结构变更与动作执行需要确认。",
       {"get_block_workchain", "get_chain_details", "create_chain", "add_block_to_chain", "set_chain_node_status",
        "add_chain_edge", "remove_chain_node", "list_chain_templates", "get_chain_template_versions",
        "preview_chain_template_upgrade", "publish_chain_template_version", "apply_chain_template_upgrade",
        "resolve_chain_branch", "list_chain_node_action_runs", "execute_chain_node_action_run",
        "cancel_chain_node_action_run"}},
      {"actions_automation", "Actions 与自动化",
       "发现稳定 Action，设计、验证、解释、调试和运行自动化规则及待处理任务。",
       "自动化配置和 Action 调用；仅在用户确实要求自动化或结构化 Action 时使用。",
       {"list_actions", "execute_action", "list_automation_rules", "list_automation_rule_stats",
        "list_automation_variables", "list_automation_event_specs", "validate_automation_rule",
        "explain_automation_rule", "debug_automation_event", "create_automation_rule", "update_automation_rule",
        "set_automation_rule_enabled", "delete_automation_rule", "list_automation_pending_runs",
        "run_automation_pending_run", "cancel_automation_pending_run", "process_automation_queue"}},
      {"annotations_review", "批注、建议与审阅", "读取块批注，创建或更新批注状态，接受建议，并处理审阅型工作流。",
       "块批注与建议；接受建议会修改块正文。",
       {"get_block_annotations", "get_block_overview", "get_blocks", "create_annotation", "update_annotation_status",
        "accept_suggestion", "delete_annotation", "propose_edits", "ask_user"}},
      {"sources_assets", "资料源、高亮与资产",
       "检查资料源和附件使用情况，创建高亮或笔记块，更新阅读进度并维护资产引用。",
       "资料库来源、高亮和资产记录；资产删除不等于物理文件删除。",
       {"list_sources", "get_source_details", "create_source_highlight", "create_block_from_source_highlight",
        "update_source_progress", "list_assets", "get_asset_usage", "get_asset_stats", "delete_asset",
        "rebuild_asset_refs", "get_blocks", "create_annotation"}},
      {"whiteboards_dashboards", "白板与仪表盘", "读取和维护白板场景、仪表盘及其中的视图配置。",
       "可视化工作区；精确更新视图，避免把局部变更理解为整页重建。",
       {"list_whiteboards", "get_whiteboard_scene", "create_whiteboard", "update_whiteboard_scene",
        "delete_whiteboard", "list_dashboards", "get_dashboard_details", "create_dashboard", "delete_dashboard",
        "create_dashboard_view", "update_dashboard_view", "delete_dashboard_view", "run_query", "list_saved_views"}},
      {"workbench_context", "工作台上下文与资料组织",
       "恢复 Workbench 上下文，读取完整内容，维护引用项目、焦点和工作台笔记。",
       "Workbench 容器及其引用；移除项目只移除引用，不删除原对象。",
       {"list_workbenches", "get_workbench_context", "read_workbench", "create_workbench", "update_workbench",
        "add_workbench_item", "update_workbench_item", "remove_workbench_item", "set_workbench_focus",
        "record_workbench_note", "update_workbench_note", "search_blocks", "get_blocks"}},
      {"workbench_thinking", "工作台思考、标记与复盘",
       "维护 Workbench 内的思考状态、标记、关系、复盘计划和思想连接。",
       "仅改变工作台局部元数据，不应误改被引用业务对象。",
       {"get_workbench_context", "read_workbench", "list_workbench_thoughts", "update_workbench_thought",
        "add_workbench_thought_marker", "resolve_workbench_thought_marker", "schedule_workbench_review",
        "cancel_workbench_review", "link_workbench_thoughts", "unlink_workbench_thoughts", "ask_user"}},
      {"time_workflow", "时间、进度与工作流状态", "读取当前时间和时间记录，检查并推进字段工作流或链节点状态。",
       "时间事实、工作流字段和链进度；状态变更需要确认。",
       {"get_current_datetime", "get_time_entries", "get_workflow_history", "transition_workflow",
        "get_block_workchain", "get_chain_details", "set_chain_node_status", "update_source_progress"}},
      {"mutation_batch_undo", "批量变更、Action 与撤销",
       "协调多项写入、执行稳定 Action、检查 AI 变更记录并进行冲突安全的撤销。",
       "跨领域写入协调；路由到本组不授予权限，每项真实写入仍走确认。",
       {"list_actions", "execute_action", "batch_mutate", "list_agent_mutations", "undo_agent_mutation",
        "propose_edits", "ask_user"}},
      {"clarification_dialogue", "澄清、选择与结构化对话",
       "在继续执行前向用户收集必要的范围、选择、确认之外的业务信息或自由文本。",
       "交互，不是写权限确认；普通可直接回答的问题无需使用。",
       {"ask_user", "get_current_datetime", "get_block_overview", "get_page_details"}},
  };
}

// Exact, case-sensitive match. The pointer refers into the table, which is never destroyed or
// changed, so callers may keep it.
const ToolGroup* find_group(std::string_view id) {
  for (const ToolGroup& g : tool_groups()) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps the order of first appearance, which a set would lose; the reported lists rely on that
// order. The scan is linear, which suits lists of a few dozen names.
void push_once(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

// Writes its own leading comma, so it must follow a member already written in the same object.
void append_member(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out += ',';
  jsontext::append_key(out, key);
  jsontext::append(out, list);
}

}  // namespace

// Built on the first call, with the language guaranteeing one initialisation even under concurrent
// callers. The vector is deliberately not freed, so pointers from find_group and views of the ids
// stay valid through process shutdown.
const std::vector<ToolGroup>& tool_groups() {
  static const auto* groups = new std::vector<ToolGroup>(make_groups());
  return *groups;
}

ToolDefinition route_tool_groups_definition() {
  std::string description(kRouterDescription);
  description += "\n\nAvailable capability groups:\n";
  // One loop fills both the readable list and the schema's enum, so the ids described and the ids
  // allowed are the same set in the same order.
  json ids = json::array();
  bool first = true;
  for (const ToolGroup& g : tool_groups()) {
    if (!first) description += '\n';
    first = false;
    description += format_tool_group_line(g);
    ids.push_back(g.id);
  }
  // In these nested braces a list made up wholly of two-element lists that start with a string
  // becomes a JSON object, and other lists become arrays. So {"add", "replace"} is an array of two
  // strings, while {{"type", "string"}} is an object. Keep that in mind when adding a member. The
  // limits of 1 and 3 repeat the check in apply_tool_routing, which must change together with
  // them.
  json parameters = {
      {"type", "object"},
      {"properties",
       {{"groupIds",
         {{"type", "array"},
          {"items", {{"type", "string"}, {"enum", ids}}},
          {"minItems", 1},
          {"maxItems", 3},
          {"uniqueItems", true},
          {"description", "One to three overlapping capability group IDs needed for the next operation."}}},
        {"mode",
         {{"type", "string"},
          {"enum", {"add", "replace"}},
          {"default", "add"},
          {"description", "add keeps already loaded groups; replace discards them and loads only groupIds."}}},
        {"reason",
         {{"type", "string"},
          {"description",
           "One short user-observable sentence explaining why these capabilities are needed. Do not provide private "
           "reasoning."}}}}},
      {"required", {"groupIds", "reason"}}};
  return new_tool_definition(kRouteToolGroups, description, std::move(parameters), false);
}

// Works in two stages: it validates the request and builds the new list in locals, then commits to
// `active` as the last step, which is why an early return leaves the caller's list intact.
// Requires that `active` holds only ids of the group table, as it does when it starts empty and is
// changed only by this function.
Result<RoutingState> apply_tool_routing(std::vector<std::string>& active, std::string_view arguments,
                                        const ToolNameSet& catalogue_names) {
  Result<RouteArgs> args = read_route_args(arguments);
  if (!args.ok()) return Status::invalid_argument("Invalid route_tool_groups arguments: " + args.status().message());
  // The schema states the same limits, but the arguments are text written by a model and may
  // ignore them. The size is taken before repeats are dropped, so four copies of one id are
  // refused, while two copies pass and count as one group.
  if (args->group_ids.empty() || args->group_ids.size() > 3) {
    return Status::invalid_argument("groupIds must contain 1 to 3 capability groups");
  }
  // Trimming comes before the test, so a reason of nothing but spaces is refused like an empty
  // one.
  std::string reason = trim_unicode(args->reason);
  if (reason.empty()) return Status::invalid_argument("reason must be a short non-empty observable explanation");

  RoutingState state;
  // One unknown id refuses the whole request; the known ones are not loaded on their own. Passing
  // this check is also what allows the lookup by id further down to go without a null test.
  for (const std::string& id : args->group_ids) {
    if (find_group(id) == nullptr) return Status::invalid_argument("Unknown tool group: " + id);
    push_once(state.requested_groups, id);
  }
  const bool replace = args->mode == RouteMode::kReplace;
  state.mode = replace ? "replace" : "add";
  // A copy, not a reference: the tool limit can still refuse the request after this point. With
  // add, the groups already loaded keep their places and new ones go to the end. For example,
  // active [context_search] plus a request for [pages_navigation, context_search] gives
  // [context_search, pages_navigation].
  std::vector<std::string> next = replace ? std::vector<std::string>{} : active;
  for (const std::string& id : state.requested_groups) push_once(next, id);

  // Tools are gathered from the whole new list, not just the requested groups, because the limit
  // applies to everything the model will be offered. With every tool in the catalogue,
  // context_search (15) and block_outline_editing (10) share six, giving 19.
  for (const std::string& id : next) {
    for (const std::string& tool : find_group(id)->tools) {
      push_once(catalogue_names.count(tool) != 0 ? state.active_tools : state.unavailable_tools, tool);
    }
  }
  // Counts distinct tools the catalogue really has; unavailable names and the router itself do not
  // count. Loading context_search (15) with actions_automation (17) shares nothing, makes 32 and
  // is refused. The 24 in the message is written out by hand, so it must follow kMaxRoutedTools.
  if (state.active_tools.size() > kMaxRoutedTools) {
    return Status::invalid_argument("The selected groups expose " + std::to_string(state.active_tools.size()) +
                                    " tools, above the reliability limit of 24. Use mode=replace or select a "
                                    "smaller set.");
  }
  // Compares with the old list, so it has to run before `active` is overwritten. It also applies
  // to replace: going from [context_search, pages_navigation] to [pages_navigation, traits_schema]
  // reports only traits_schema as activated. The dropped context_search shows only by its absence
  // from active_groups.
  for (const std::string& id : next) {
    if (!contains(active, id)) state.activated_groups.push_back(id);
  }
  // An overlong reason is shortened rather than refused, and the cut respects UTF-8 character
  // boundaries.
  state.reason = std::string(utf8_prefix(reason, kMaxReasonChars));
  // The copy must precede the move below, which empties `next`.
  state.active_groups = next;
  active = std::move(next);
  return state;
}

// Joins the tool names of the active groups into a set, then walks the catalogue. The result
// therefore does not depend on the order in which groups were loaded, and a tool shared by several
// groups is not repeated. An empty list yields the router alone. Unknown ids are skipped here,
// unlike in apply_tool_routing, and names the catalogue lacks add nothing.
std::vector<ToolDefinition> routed_tool_definitions(const std::vector<std::string>& active,
                                                    std::span<const ToolDefinition> catalogue) {
  ToolNameSet names;
  for (const std::string& id : active) {
    if (const ToolGroup* g = find_group(id)) names.insert(g->tools.begin(), g->tools.end());
  }
  std::vector<ToolDefinition> out;
  out.push_back(route_tool_groups_definition());
  for (const ToolDefinition& t : catalogue) {
    if (t.name != kRouteToolGroups && names.count(t.name) != 0) out.push_back(t);
  }
  return out;
}

json routing_state_to_value(const RoutingState& s) {
  return {{"mode", s.mode},
          {"requestedGroups", s.requested_groups},
          {"activatedGroups", s.activated_groups},
          {"activeGroups", s.active_groups},
          {"activeTools", s.active_tools},
          {"unavailableTools", s.unavailable_tools},
          {"reason", s.reason}};
}

// Written by hand because the JSON value sorts its keys. "mode" has to come first: it is the
// member written without a leading comma. A member added here belongs in routing_state_to_value
// too, or the two forms stop describing the same object.
std::string write_routing_state_json(const RoutingState& s) {
  std::string out = "{";
  jsontext::append_key(out, "mode");
  jsontext::append(out, s.mode);
  append_member(out, "requestedGroups", s.requested_groups);
  append_member(out, "activatedGroups", s.activated_groups);
  append_member(out, "activeGroups", s.active_groups);
  append_member(out, "activeTools", s.active_tools);
  append_member(out, "unavailableTools", s.unavailable_tools);
  out += ',';
  jsontext::append_key(out, "reason");
  jsontext::append(out, s.reason);
  out += '}';
  return out;
}

std::string routing_section_text() {
  std::string out;
  for (std::string_view line : kRoutingSectionLines) {
    // An empty `out` marks the first line, which works because that line is not empty itself.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Does two independent edits, the catalogue swap and the prepended section. Applying it to its own
// result changes nothing as long as no second catalogue section remains: the catalogue heading is
// gone and the marker line is found.
std::string add_routing_prompt(std::string_view system_text) {
  std::string text(system_text);
  size_t catalog = text.find("# Tool Catalog");
  size_t rules = text.find("# Mutation Rules");
  // Replaces from the catalogue heading up to, but not including, the rules heading. With headings
  // at bytes 100 and 900, 800 bytes go. If either is missing or they stand in the other order, the
  // text is kept whole, since there is no clear end to cut at.
  if (catalog != std::string::npos && rules != std::string::npos && rules > catalog) {
    text.replace(catalog, rules - catalog, kRoutedAccessNote);
  }
  if (text.find(kRoutingSectionLines[0]) != std::string::npos) return text;
  return routing_section_text() + "\n\n" + text;
}

// Keeps no state between calls. As the list starts empty, add and replace load the same groups,
// and activatedGroups equals requestedGroups. A failed check returns from inside the macro, before
// any JSON is built.
Result<std::string> execute_route_tool_groups(std::string_view arguments, const ToolNameSet& catalogue_names) {
  std::vector<std::string> active;
  TAVRIN_ASSIGN_OR_RETURN(RoutingState state, apply_tool_routing(active, arguments, catalogue_names));
  return jsontext::compact(json{{"ok", true}, {"routing", routing_state_to_value(state)}});
}

namespace {

// The group ids a request may name, for the reference.
jsonr::ArgDoc group_ids_doc() {
  // Built once and kept for the life of the process, so what the returned record refers to does
  // not dangle. The views point into the ids of the group table, which lives as long.
  static const auto* ids = [] {
    auto* out = new std::vector<std::string_view>;
    for (const ToolGroup& g : tool_groups()) out->push_back(g.id);
    return out;
  }();
  return jsonr::ArgDoc{.values = {.what = "tool group", .values = *ids}};
}

// Holds the function's address rather than its result, so the table can be a compile-time constant
// while the id list is built on first use.
constexpr jsonr::ArgNote kRoutingNotes[] = {{.key = "groupIds", .doc = &group_ids_doc}};

}  // namespace

std::vector<ToolEntry> routing_tools(const ToolTable& catalogue) {
  // The lambda captures the catalogue by reference and asks for its names on each call, so tools
  // added to the table after this entry was made are still seen.
  return {{route_tool_groups_definition(), text_body([&catalogue](const ToolCallEnv& env) -> Result<std::string> {
             return execute_route_tool_groups(env.arguments, catalogue.names());
           }),
           ToolDoc{.notes = kRoutingNotes}}};
}

}  // namespace tavrin::agent
