// The tool table, the executor's gate and lookup, and the ask_user tool.
#include "agent/loop/tool_executor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"

namespace tavrin::agent {

// Gathers the tool families into one ordered table, then looks up and runs the tool a model names.
// assemble_tool_entries sorts the core families, appends the others and refuses duplicate names;
// agent_tool_table builds the shared table from that list on first use. execute_tool applies the
// write permission before it hands the arguments, connection and context to the entry's function.
// The ask_user tool is defined here too: it sends a form as an event and blocks its run until an
// answer or a cancel arrives.
Status ToolTable::add(ToolEntry entry) {
  if (find(entry.definition.name) != nullptr) return Status::internal("duplicate tool: " + entry.definition.name);
  entries_.push_back(std::move(entry));
  return Status::ok_status();
}

// Exact, case-sensitive match by linear scan. The pointer refers to the table's own element, so
// don't hold it across an add.
const ToolEntry* ToolTable::find(std::string_view name) const {
  for (const ToolEntry& e : entries_) {
    if (e.definition.name == name) return &e;
  }
  return nullptr;
}

std::vector<ToolDefinition> ToolTable::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(entries_.size());
  for (const ToolEntry& e : entries_) out.push_back(e.definition);
  return out;
}

namespace {

// The first 22 tools of the catalogue, whichever family defines them.
constexpr std::string_view kCoreToolOrder[] = {
    "route_tool_groups",  "emit_visualization",   "expand_block",          "ask_user",
    "search_blocks",      "propose_edits",        "get_block_overview",    "get_block_ancestors",
    "get_blocks",         "get_block_backlinks",  "get_page_backlinks",    "get_semantic_relations",
    "get_blocks_by_tag",  "get_block_tag_fields", "get_block_annotations", "get_block_workchain",
    "get_page_blocks",    "get_workspace_overview", "get_supertag_fields", "get_chain_details",
    "get_time_entries",   "get_current_datetime",
};

// Sort key for the core tools: route_tool_groups gives 0, get_current_datetime 21, and a name not
// listed 22, which places it behind every listed one.
size_t core_position(std::string_view name) {
  size_t i = 0;
  for (std::string_view n : kCoreToolOrder) {
    if (n == name) return i;
    ++i;
  }
  return std::size(kCoreToolOrder);
}

}  // namespace

Result<std::vector<ToolEntry>> assemble_tool_entries() {
  std::vector<ToolEntry> all;
  auto append = [&all](std::vector<ToolEntry> family) {
    for (ToolEntry& e : family) all.push_back(std::move(e));
  };
  append(routing_tools());
  append(core_read_tools());
  all.push_back(ask_user_tool());
  append(proposed_edit_tools());
  // Stability matters: unlisted names all share rank 22, and a stable sort keeps them in the order
  // their families were appended.
  std::stable_sort(all.begin(), all.end(), [](const ToolEntry& a, const ToolEntry& b) {
    return core_position(a.definition.name) < core_position(b.definition.name);
  });
  // Appended after the sort, so these families stay behind the core ones and keep their own order.
  append(action_automation_tools());
  append(workspace_catalog_tools());
  // A throwaway table that serves the duplicate check alone. It takes copies of the definitions
  // with a null run function, so the entries in `all` stay intact.
  ToolTable check;
  for (const ToolEntry& e : all) TAVRIN_RETURN_IF_ERROR(check.add(ToolEntry{e.definition, nullptr}));
  return all;
}

ToolTable& agent_tool_table() {
  // Built once, even when several threads make the first call together, and never deleted, so the
  // returned reference stays valid until the process ends.
  static ToolTable* table = [] {
    Result<std::vector<ToolEntry>> all = assemble_tool_entries();
    if (!all.ok()) {
      std::fprintf(stderr, "agent tool catalogue: %s\n", all.status().message().c_str());
      std::abort();  // two families define one name: a build fault, caught by the tests
    }
    auto* t = new ToolTable();
    // The status can be dropped because assemble_tool_entries has already proved the names unique.
    for (ToolEntry& e : *all) (void)t->add(std::move(e));
    return t;
  }();
  return *table;
}

std::vector<chat::ToolDefinition> build_tool_catalog(const ToolTable& table) {
  std::vector<chat::ToolDefinition> out;
  // definitions() returns copies that live as long as the loop, so moving the strings out leaves
  // the table unchanged.
  for (ToolDefinition& d : table.definitions()) {
    out.push_back({std::move(d.name), std::move(d.description), std::move(d.parameters), d.mutates});
  }
  return out;
}

Result<std::string> execute_tool(const ToolTable& table, std::string_view name, std::string_view arguments,
                                 TaskConnection& db, const ToolContext& context) {
  const ToolEntry* entry = table.find(name);
  // An unknown name passes this gate and gets the not-found answer below, whatever the write
  // permission is.
  if (!context.writes_allowed && entry != nullptr && entry->definition.mutates) {
    return Status::forbidden(std::string(name) + " mutates data; rerun with explicit write approval");
  }
  if (entry == nullptr) return Status::not_found("Unknown tool: " + std::string(name));
  return entry->run(ToolCallEnv{arguments, db, context});
}

namespace {

struct AskUserArgs {
  std::string prompt;
  std::vector<UserInputField> fields;
};

const jsonr::RecordShape<AskUserArgs>& ask_user_shape() {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AskUserArgs>("struct AskUserArgs");
    // `fields` is not kRequired here although the schema lists it as required; run_ask_user turns
    // away an empty list with its own message.
    s->field<&AskUserArgs::prompt>("prompt", Presence::kRequired)
        .field<&AskUserArgs::fields>("fields", Presence::kDefault);
    return s;
  }();
  return *shape;
}

json ask_user_parameters() {
  // In these initialisers a list made up of string-led pairs becomes an object and other lists
  // become arrays, so {"id", "label", "type"} is an array of three strings. The empty object for
  // defaultValue is a schema that accepts any type.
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

Result<std::string> run_ask_user(const ToolCallEnv& env) {
  const ToolContext& c = env.context;
  if (c.events == nullptr) return Status::invalid_argument("ask_user requires an AgentEvent sender");
  if (c.approval_state == nullptr) return Status::invalid_argument("ask_user requires approval state");
  TAVRIN_ASSIGN_OR_RETURN(AskUserArgs args, jsonr::parse_record_text(ask_user_shape(), env.arguments));
  // The trimmed text is used for this test alone; the user sees the prompt as the model wrote it.
  if (trim_unicode(args.prompt).empty()) return Status::invalid_argument("ask_user prompt cannot be empty");
  if (args.fields.empty()) return Status::invalid_argument("ask_user requires at least one field");
  std::string request_id = "user_input_" + new_uuid_v4();
  const ReplyChannel& ch = *c.approval_state;
  // The slot is registered before the event goes out, so that even an immediate reply finds it
  // waiting.
  PendingReply<json> pending = ch.replies->expect_user_input(ch.task_id, request_id);
  event::RequiresUserInput ev{request_id, c.tool_call_id.empty() ? std::nullopt : std::optional(c.tool_call_id),
                              args.prompt, std::move(args.fields)};
  // Without this return the run would wait for an answer to a form that was never delivered.
  if (!(*c.events)(ev)) return Status::unavailable("failed to send user input request");
  // Blocks the calling thread; no value means the wait ended without an answer, which the model
  // sees as a failed call.
  std::optional<json> answers = pending.wait(ch.cancel);
  if (!answers) return Status::unavailable("user input request was cancelled");
  // Answers of {"color":"red"} come back as {"answers":{"color":"red"}}.
  return jsontext::compact(json{{"answers", std::move(*answers)}});
}

}  // namespace

// Marked as not mutating, so execute_tool lets it run even when writes are forbidden.
ToolEntry ask_user_tool() {
  return {new_tool_definition("ask_user",
                              "Ask the user for missing information using a small form. Use this when choices, text "
                              "input, or confirmation from the user is needed before continuing. This does not modify "
                              "workspace data.",
                              ask_user_parameters(), false),
          run_ask_user};
}

}  // namespace tavrin::agent
