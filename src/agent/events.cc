// The JSON forms of the agent's events.
#include "agent/events.h"

#include <nlohmann/json.hpp>

#include "common/record_shape.h"

namespace tavrin::agent {

namespace {

// Converts each agent event to JSON and describes the same forms for the command reference.
// serialize_agent_event lets std::visit pick the Writer overload for the event held, then adds the
// kind's name, taken from a table by the variant's index. agent_event_doc pairs its member lists
// with that table by position as well. The order of the variant, the name table and the lists must
// therefore agree, and a member changed in Writer has to be changed in the list by hand.
struct Writer {
  json operator()(const event::Trace& e) const {
    return {{"phase", e.phase},
            {"status", e.status},
            {"label", e.label},
            {"step", e.step},
            {"max_steps", e.max_steps},
            {"tool_call_rounds", e.tool_call_rounds},
            {"max_tool_call_rounds", e.max_tool_call_rounds},
            {"message_count", e.message_count}};
  }
  // The double braces matter: the outer list holds one key-value pair and so becomes an object.
  // With single braces it would be a two-element array, and adding `type` by key would then throw.
  json operator()(const event::Token& e) const { return {{"text", e.text}}; }
  json operator()(const event::ToolStart& e) const { return {{"id", e.id}, {"name", e.name}, {"args", e.args}}; }
  json operator()(const event::ToolResult& e) const { return {{"id", e.id}, {"result_preview", e.result_preview}}; }
  json operator()(const event::ToolRouting& e) const {
    return {{"id", e.id},
            {"mode", e.mode},
            {"requested_groups", e.requested_groups},
            {"activated_groups", e.activated_groups},
            {"active_groups", e.active_groups},
            {"active_tools", e.active_tools},
            {"unavailable_tools", e.unavailable_tools},
            {"reason", e.reason}};
  }
  json operator()(const event::RequiresConfirmation& e) const {
    return {{"id", e.id}, {"tool_name", e.tool_name}, {"arguments", e.arguments}, {"mutates", e.mutates}};
  }
  json operator()(const event::RequiresUserInput& e) const {
    // The id starts as null and is replaced only when the event carries one, so the key is present
    // either way, as the reference promises.
    json j = {{"id", e.id}, {"tool_call_id", nullptr}, {"prompt", e.prompt}};
    if (e.tool_call_id) j["tool_call_id"] = *e.tool_call_id;
    j["fields"] = e.fields;
    return j;
  }
  // An event without data still gives an object, which ends up holding `type` alone.
  json operator()(const event::RequiresContinuation&) const { return json::object(); }
  json operator()(const event::Error& e) const { return {{"message", e.message}}; }
  json operator()(const event::Done&) const { return json::object(); }
  json operator()(const event::SourcesRegistered& e) const {
    // Starting from an explicit array makes an event without sources give `[]`; a default json
    // value would give null.
    json sources = json::array();
    for (const auto& s : e.sources) sources.push_back(citation_event_json(s));
    return {{"sources", std::move(sources)}};
  }
  json operator()(const event::ProposalApplied& e) const { return {{"undo_entries", e.undo_entries}}; }
  json operator()(const event::WorkspaceMutated& e) const { return {{"entities", e.entities}}; }
  json operator()(const event::ConversationStarted& e) const { return {{"conversation_id", e.conversation_id}}; }
};

}  // namespace

json serialize_agent_event(const AgentEvent& e) {
  // A variant left without a value makes std::visit throw here, before its index could be used on
  // the name table.
  json j = std::visit(Writer{}, e);
  // Written last, so it would overwrite a member of the same name; no overload in Writer uses
  // `type`, and new ones must avoid it too.
  j["type"] = kAgentEventKinds[e.index()];
  return j;
}

// Describes an event as a choice on `type`: members common to the kinds sit on the outer entry,
// the rest in one variant per kind.
jsonr::ArgDoc agent_event_doc() {
  using jsonr::ArgDoc;
  auto text = [](std::string key, std::string note = {}) {
    return ArgDoc{.key = std::move(key), .type = "string", .required = true, .note = std::move(note)};
  };
  auto count = [](std::string key) { return ArgDoc{.key = std::move(key), .type = "integer", .required = true}; };
  auto texts = [](std::string key) {
    return ArgDoc{.key = std::move(key), .type = "array of strings", .required = true};
  };
  // Each kind's members, in the order of the kinds.
  std::vector<std::vector<ArgDoc>> kinds = {
      {text("phase", "`model`, `tool`, `finalize` or `complete`"),
       text("status", "`running`, `completed`, `error` or `paused`"), text("label"), count("step"), count("max_steps"),
       count("tool_call_rounds"), count("max_tool_call_rounds"), count("message_count")},
      {text("text", "the next piece of the answer")},
      {text("id", "the tool call's id"), text("name", "the tool"),
       text("args", "the arguments as the model wrote them (JSON text)")},
      {text("id", "the tool call's id"), text("result_preview", "the first 500 characters of the result")},
      {text("id"), text("mode", "`add` or `replace`"), texts("requested_groups"), texts("activated_groups"),
       texts("active_groups"), texts("active_tools"), texts("unavailable_tools"), text("reason")},
      {text("id", "pass it to `approve_tool_call` as `id`"), text("tool_name"),
       text("arguments", "the call's arguments (JSON text)"),
       ArgDoc{.key = "mutates", .type = "boolean", .required = true}},
      {text("id", "pass it to `answer_agent_user_input` as `id`"),
       ArgDoc{.key = "tool_call_id", .type = "string or null", .required = true}, text("prompt"),
       [] {
         // Takes the description of a form field from the type's own record shape, then sets the
         // key, type and note for its place in this event, so the field's members are not listed a
         // second time here.
         ArgDoc fields = jsonr::shape_doc<UserInputField>();
         fields.key = "fields";
         fields.type = "array of objects";
         fields.required = true;
         fields.note = "the form's fields; the answers are keyed by their `id`";
         return fields;
       }()},
      {},
      {text("message", "why the task ended")},
      {},
      {ArgDoc{
          .key = "sources",
          .type = "array of objects",
          .required = true,
          .members = {ArgDoc{.key = "ordinal", .type = "integer", .required = true}, text("blockId"), text("preview"),
                      ArgDoc{.key = "pageId", .type = "string", .note = "when the block's page is known"}}}},
      {ArgDoc{.key = "undo_entries",
              .type = "any JSON value",
              .required = true,
              .note = "the journal entries of the applied edits, for `undo_agent_mutation`"}},
      {ArgDoc{.key = "entities",
              .type = "any JSON value",
              .required = true,
              .note = "what the call changed, by entity, for a client to refresh"}},
      {text("conversation_id", "the stored conversation the task added to")},
  };
  // Of the two common members, serialize_agent_event writes only `type`; `taskId` is not part of
  // the event value it is given.
  ArgDoc doc{.type = "array of objects",
             .members = {ArgDoc{.key = "type",
                                .type = "string",
                                .required = true,
                                .note = "`error` and `done` end the task",
                                .values = kAgentEventKindSet},
                         text("taskId", "the task's id")},
             .choice = "type"};
  // Pairs by position: list 0 goes with name 0, and so on. The empty lists for kinds without data
  // hold their places; leaving one out would shift each later description onto the wrong kind.
  for (size_t i = 0; i < kinds.size(); ++i) {
    doc.variants.push_back(jsonr::ArgVariant{.when = {std::string(kAgentEventKinds[i])}, .members = kinds[i]});
  }
  return doc;
}

// Only these two end a task. The events that ask for confirmation, input or continuation are not
// terminal, so a reader that stops on this test keeps going past them.
bool is_terminal_event(const AgentEvent& e) {
  return std::holds_alternative<event::Error>(e) || std::holds_alternative<event::Done>(e);
}

}  // namespace tavrin::agent
