// The tool table, the executor's gate, workbench scope check, lookup and
// cache clearing, and the ask_user tool.
#include "agent/tools/tool_executor.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/query_cache.h"
#include "db/workbenches/workbenches.h"

namespace tavrin::agent {

// Carries one tool call from its name and argument text to a ToolResult. execute_tool finds the
// definition in the ToolTable, applies the write gate, sends reads of a confined run through
// check_workbench_tool_scope, and only then runs the body; a mutating call that succeeds clears
// the query cache. The scope check holds the connection's mutex only while it asks its questions,
// so a body starts unlocked and can take the lock itself. Bodies that answer text, such as
// ask_user, are wrapped by text_body, which turns an error Status into a failed result.
ToolResult tool_result(Result<std::string> answer) {
  if (!answer.ok()) return ToolResult{answer.status().message(), {}, true};
  return ToolResult{std::move(*answer)};
}

ToolBody text_body(TextToolBody run) {
  return [run = std::move(run)](const ToolCallEnv& env) { return tool_result(run(env)); };
}

// The duplicate check comes before any container is touched, so a refused entry leaves the table
// as it was. The three vectors must grow together: body() and doc() use a definition's position in
// definitions_ as the index into the other two.
Status ToolTable::add(ToolEntry entry) {
  if (find(entry.definition.name) != nullptr) return Status::internal("duplicate tool: " + entry.definition.name);
  // Copies the name before the next line moves the definition away.
  names_.insert(entry.definition.name);
  definitions_.push_back(std::move(entry.definition));
  bodies_.push_back(std::move(entry.run));
  docs_.push_back(entry.doc);
  return Status::ok_status();
}

// The pointer leads into definitions_, so a later add() may reallocate and leave it dangling.
// body() and doc() subtract addresses, so they need this very element and not a copy of it.
const ToolDefinition* ToolTable::find(std::string_view name) const {
  for (const ToolDefinition& d : definitions_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::vector<ToolDefinition> build_tool_catalog(const ToolTable& table) { return table.definitions(); }

namespace {

// Reads that range over the whole workspace. The asset reads are here too:
// no workbench item can reference an asset, so no id of theirs is ever in
// scope and their usage rows lead to blocks anywhere.
constexpr std::string_view kWorkspaceWideTools[] = {
    "list_tags",        "list_assets",      "list_chains",       "list_sources",         "search_blocks",
    "list_dashboards",  "list_whiteboards", "list_saved_views",  "list_workbenches",     "get_blocks_by_tag",
    "list_chain_templates", "get_workspace_overview", "get_asset_usage", "get_asset_stats",
};

// Reads of no workspace object.
constexpr std::string_view kUnscopedTools[] = {
    "list_actions",          "get_time_entries",           "get_current_datetime",
    "list_automation_rules", "validate_automation_rule",   "list_automation_variables",
    "list_automation_rule_stats", "list_automation_event_specs", "list_automation_pending_runs",
};

// None of these names holds a target word, so without this list they would pass the check with any
// workbenchId.
constexpr std::string_view kWorkbenchReaders[] = {"read_workbench", "get_workbench_context",
                                                  "list_workbench_thoughts"};

// The target words in the order a tool name is judged by, each with the
// argument keys that carry its ids.
struct TargetKeys {
  // Serves three times: as the word sought in the tool name, as the type given to
  // workbench_references, and in the refusal text.
  std::string_view type;
  std::string_view own_key;
};
// The first word found decides, so order matters: a name holding both "page" and "block" is judged
// by pageId and id, not by blockId.
constexpr TargetKeys kTargetTypes[] = {{"page", "pageId"},         {"block", "blockId"},
                                       {"chain", "chainId"},       {"source", "sourceId"},
                                       {"annotation", "annotationId"}, {"whiteboard", "whiteboardId"},
                                       {"dashboard", "dashboardId"}};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Null when args is no object, the key is absent or the value is not a string. The pointer leads
// into args, which must outlive it.
const std::string* string_member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// One id to check and how.
struct ScopedId {
  enum class Kind { kBlock, kTarget, kPageOfWhiteboard, kTemplateVersion } kind;
  std::string id;
};

std::string not_referenced(std::string_view type, const std::string& id) {
  return std::string(type) + " " + id + " is not referenced by the active Workbench";
}

constexpr std::string_view kTemplateNotAttached = "The template is not attached through a Chain in the active Workbench";

}  // namespace

std::optional<std::string> check_workbench_tool_scope(std::string_view name, std::string_view arguments,
                                                      TaskConnection& db, const std::string& workbench_id) {
  if (listed(kWorkspaceWideTools, name)) {
    return std::string(name) + " is outside the active Workbench scope; enable workspace search first";
  }
  // Malformed text gives a discarded value instead of an exception. It is not an object, so
  // string_member finds nothing: a workbench reader is then refused, while a tool judged by target
  // word has no ids to check and its body receives the same text.
  const json args = json::parse(arguments, nullptr, false);  // not JSON: no keys
  if (listed(kUnscopedTools, name)) return std::nullopt;
  if (listed(kWorkbenchReaders, name)) {
    const std::string* id = string_member(args, "workbenchId");
    if (id == nullptr || *id != workbench_id) {
      return std::string("Only the active Workbench can be read while workspace search is disabled");
    }
    return std::nullopt;
  }
  // Judged before the target words because the name contains "chain": the loop below would look
  // for chainId and id, never templateId.
  if (name == "get_chain_template_versions") {
    const std::string* template_id = string_member(args, "templateId");
    if (template_id == nullptr) return std::string("templateId is required");
    // Every path of this branch returns, so the lock further down is never taken while this one is
    // held; a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(db.mu);
    Result<bool> reached = workbenches::workbench_reaches_template(*db.db, workbench_id, *template_id);
    if (!reached.ok()) return reached.status().message();
    if (!*reached) return std::string(kTemplateNotAttached);
    return std::nullopt;
  }

  const TargetKeys* target = nullptr;
  for (const TargetKeys& t : kTargetTypes) {
    // A substring match, so plurals count too. For get_whiteboard_scene the first five words miss
    // and "whiteboard" matches, which makes whiteboardId the own key.
    if (name.find(t.type) != std::string_view::npos) {
      target = &t;
      break;
    }
  }
  if (target == nullptr) return std::nullopt;
  const bool is_block = target->type == "block";
  std::vector<ScopedId> ids;
  // Both keys are collected, not the first one present: blockId "a" with id "b" gives two checks,
  // and both must pass.
  for (std::string_view key : {target->own_key, std::string_view("id")}) {
    if (const std::string* id = string_member(args, key)) {
      ids.push_back({is_block ? ScopedId::Kind::kBlock : ScopedId::Kind::kTarget, *id});
    }
  }
  // With blockId "a" and blockIds ["b", 7, "c"], the ids checked are a, b and c; the number is
  // skipped.
  if (is_block && args.is_object()) {
    if (auto it = args.find("blockIds"); it != args.end() && it->is_array()) {
      for (const json& id : *it) {
        if (id.is_string()) ids.push_back({ScopedId::Kind::kBlock, id.get<std::string>()});
      }
    }
  }
  // A whiteboard may be named by its owning page, and an upgrade preview
  // reads the version it names: both reach past the ids above.
  if (target->type == "whiteboard") {
    // run_get_whiteboard_scene looks at whiteboardId only when pageId is not given, so when both
    // are present each must be in scope.
    if (const std::string* page = string_member(args, "pageId")) ids.push_back({ScopedId::Kind::kPageOfWhiteboard, *page});
  }
  // This name also contains "chain", so chainId and id are already in the list; the version is
  // checked in addition to them.
  if (name == "preview_chain_template_upgrade") {
    if (const std::string* v = string_member(args, "toVersionId")) ids.push_back({ScopedId::Kind::kTemplateVersion, *v});
  }
  if (ids.empty()) return std::nullopt;

  std::lock_guard<std::mutex> lock(db.mu);
  for (const ScopedId& s : ids) {
    // Starts as false, so a kind without a case below would be refused, not let through.
    Result<bool> reached = false;
    switch (s.kind) {
      case ScopedId::Kind::kBlock: reached = workbenches::workbench_reaches_block(*db.db, workbench_id, s.id); break;
      case ScopedId::Kind::kTarget:
        reached = workbenches::workbench_references(*db.db, workbench_id, target->type, s.id);
        break;
      case ScopedId::Kind::kPageOfWhiteboard:
        reached = workbenches::workbench_reaches_page_whiteboard(*db.db, workbench_id, s.id);
        break;
      case ScopedId::Kind::kTemplateVersion:
        reached = workbenches::workbench_reaches_template_version(*db.db, workbench_id, s.id);
        break;
    }
    if (!reached.ok()) return reached.status().message();
    // The first id out of scope ends the loop and names itself in the refusal; later ids are not
    // looked up.
    if (*reached) continue;
    if (s.kind == ScopedId::Kind::kTemplateVersion) return std::string(kTemplateNotAttached);
    // A pageId given to a whiteboard tool must be reported as a page, since target->type would
    // call it a whiteboard.
    return not_referenced(s.kind == ScopedId::Kind::kPageOfWhiteboard ? "page" : target->type, s.id);
  }
  return std::nullopt;
}

ToolResult execute_tool(const ToolTable& table, std::string_view name, std::string_view arguments,
                        TaskConnection& db, const ToolContext& context) {
  const ToolDefinition* entry = table.find(name);
  // An unknown name counts as not mutating, so it passes the write gate, and in a confined run it
  // may get a scope refusal before "Unknown tool" is reached.
  const bool mutating = entry != nullptr && entry->mutates;
  auto refused = [](std::string text) { return ToolResult{std::move(text), {}, true}; };
  if (!context.writes_allowed && mutating) {
    return refused(std::string(name) + " mutates data; rerun with explicit write approval");
  }
  if (context.active_workbench_id && !context.workspace_search_allowed && !mutating) {
    if (auto refusal = check_workbench_tool_scope(name, arguments, db, *context.active_workbench_id)) {
      return refused(std::move(*refusal));
    }
  }
  if (entry == nullptr) return refused("Unknown tool: " + std::string(name));
  // The env is a temporary that ends with this statement, so a body must not keep a reference to
  // it.
  ToolResult result = table.body(*entry)(ToolCallEnv{arguments, db, context});
  // Cached query results may describe what the call just changed.
  if (!result.failed && mutating && context.query_cache.cache != nullptr) {
    // Only cache is tested for null, so whoever sets it must set mu as well.
    std::lock_guard<std::mutex> lock(*context.query_cache.mu);
    context.query_cache.cache->clear();
  }
  return result;
}

namespace {

struct AskUserArgs {
  std::string prompt;
  std::vector<UserInputField> fields;
};

const jsonr::RecordShape<AskUserArgs>& ask_user_shape() {
  using jsonr::Presence;
  // Built once, on first use, with initialisation that is safe across threads. It is never
  // deleted, so no destructor runs at exit while another thread might still parse with it.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AskUserArgs>("struct AskUserArgs");
    // fields is kDefault here although the schema lists it as required; run_ask_user tests for an
    // empty list and answers with its own message.
    s->field<&AskUserArgs::prompt>("prompt", Presence::kRequired)
        .field<&AskUserArgs::fields>("fields", Presence::kDefault);
    return s;
  }();
  return *shape;
}

json ask_user_parameters() {
  // nlohmann reads a braced list as an object when every element is a pair starting with a string,
  // and otherwise as an array: {{"type", "string"}} is an object, {"id", "label", "type"} an array
  // of three strings. New keys must keep to that shape.
  json field = {
      {"type", "object"},
      {"required", {"id", "label", "type"}},
      {"properties",
       {{"id", {{"type", "string"}, {"description", "Stable answer key returned to the model."}}},
        {"label", {{"type", "string"}, {"description", "Field label shown to the user."}}},
        {"type", {{"type", "string"}, {"enum", {"text", "textarea", "single_choice", "multi_choice", "confirm"}}}},
        {"required", {{"type", "boolean"}, {"default", false}}},
        {"options",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"value", {{"type", "string"}}}, {"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}},
            {"required", {"value", "label"}}}}}},
        {"placeholder", {{"type", "string"}}},
        {"defaultValue", json::object()}}}};
  return {{"type", "object"},
          {"required", {"prompt", "fields"}},
          {"properties",
           {{"prompt", {{"type", "string"}, {"description", "A concise question or instruction shown to the user."}}},
            {"fields",
             {{"type", "array"}, {"items", field}, {"description", "One or more fields the user should answer."}}}}}};
}

// Blocks the run's thread until the user replies or the run is cancelled. It never touches env.db,
// so no connection lock is held during the wait.
Result<std::string> run_ask_user(const ToolCallEnv& env) {
  const ToolContext& c = env.context;
  if (c.events == nullptr) return Status::invalid_argument("ask_user requires an AgentEvent sender");
  if (c.approval_state == nullptr) return Status::invalid_argument("ask_user requires approval state");
  TAVRIN_ASSIGN_OR_RETURN(AskUserArgs args, jsonr::parse_record_text(ask_user_shape(), env.arguments));
  // Trimming serves the test only; the user sees the prompt as the model wrote it.
  if (trim_unicode(args.prompt).empty()) return Status::invalid_argument("ask_user prompt cannot be empty");
  if (args.fields.empty()) return Status::invalid_argument("ask_user requires at least one field");
  std::string request_id = "user_input_" + new_uuid_v4();
  const ReplyChannel& ch = *c.approval_state;
  // Registered before the event goes out, since a quick reply could otherwise arrive while nobody
  // expects its request id.
  PendingReply<json> pending = ch.replies->expect_user_input(ch.task_id, request_id);
  event::RequiresUserInput ev{request_id, c.tool_call_id.empty() ? std::nullopt : std::optional(c.tool_call_id),
                              args.prompt, std::move(args.fields)};
  // With no receiver no reply could come, and the wait below has no time limit of its own.
  if (!(*c.events)(ev)) return Status::unavailable("failed to send user input request");
  std::optional<json> answers = pending.wait(ch.cancel);
  if (!answers) return Status::unavailable("user input request was cancelled");
  // A reply of {"due":"Friday"} becomes {"answers":{"due":"Friday"}}.
  return jsontext::compact(json{{"answers", std::move(*answers)}});
}

}  // namespace

ToolEntry ask_user_tool() {
  // Static, so the notes outlive this call along with the entry whose doc is built from them.
  static constexpr jsonr::ArgNote kNotes[] = {
      {.key = "fields[].defaultValue", .text = "any value: the answer the form starts with"},
  };
  // Marked as not mutating, so it runs even when writes are off; its name holds no target word, so
  // a run confined to a workbench can still ask.
  return {new_tool_definition("ask_user",
                              "Ask the user for missing information using a small form. Use this when choices, text "
                              "input, or confirmation from the user is needed before continuing. This does not modify "
                              "workspace data.",
                              ask_user_parameters(), false),
          text_body(run_ask_user), ToolDoc{.notes = kNotes}};
}

}  // namespace tavrin::agent
