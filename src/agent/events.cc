// The JSON forms of the agent's events.
#include "agent/events.h"

#include <nlohmann/json.hpp>

namespace tavrin::agent {

namespace {

struct Writer {
  json operator()(const event::Trace& e) const {
    return {{"type", "trace"},
            {"phase", e.phase},
            {"status", e.status},
            {"label", e.label},
            {"step", e.step},
            {"max_steps", e.max_steps},
            {"tool_call_rounds", e.tool_call_rounds},
            {"max_tool_call_rounds", e.max_tool_call_rounds},
            {"message_count", e.message_count}};
  }
  json operator()(const event::Token& e) const { return {{"type", "token"}, {"text", e.text}}; }
  json operator()(const event::ToolStart& e) const {
    return {{"type", "tool_start"}, {"id", e.id}, {"name", e.name}, {"args", e.args}};
  }
  json operator()(const event::ToolResult& e) const {
    return {{"type", "tool_result"}, {"id", e.id}, {"result_preview", e.result_preview}};
  }
  json operator()(const event::ToolRouting& e) const {
    return {{"type", "tool_routing"},
            {"id", e.id},
            {"mode", e.mode},
            {"requested_groups", e.requested_groups},
            {"activated_groups", e.activated_groups},
            {"active_groups", e.active_groups},
            {"active_tools", e.active_tools},
            {"unavailable_tools", e.unavailable_tools},
            {"reason", e.reason}};
  }
  json operator()(const event::RequiresConfirmation& e) const {
    return {{"type", "requires_confirmation"},
            {"id", e.id},
            {"tool_name", e.tool_name},
            {"arguments", e.arguments},
            {"mutates", e.mutates}};
  }
  json operator()(const event::RequiresUserInput& e) const {
    json j = {{"type", "requires_user_input"}, {"id", e.id}, {"tool_call_id", nullptr}, {"prompt", e.prompt}};
    if (e.tool_call_id) j["tool_call_id"] = *e.tool_call_id;
    j["fields"] = e.fields;
    return j;
  }
  json operator()(const event::RequiresContinuation&) const { return {{"type", "requires_continuation"}}; }
  json operator()(const event::Error& e) const { return {{"type", "error"}, {"message", e.message}}; }
  json operator()(const event::Done&) const { return {{"type", "done"}}; }
  json operator()(const event::SourcesRegistered& e) const {
    json sources = json::array();
    for (const auto& s : e.sources) sources.push_back(citation_event_json(s));
    return {{"type", "sources_registered"}, {"sources", std::move(sources)}};
  }
  json operator()(const event::ProposalApplied& e) const {
    return {{"type", "proposal_applied"}, {"undo_entries", e.undo_entries}};
  }
  json operator()(const event::WorkspaceMutated& e) const {
    return {{"type", "workspace_mutated"}, {"entities", e.entities}};
  }
  json operator()(const event::ConversationStarted& e) const {
    return {{"type", "conversation_started"}, {"conversation_id", e.conversation_id}};
  }
};

}  // namespace

json serialize_agent_event(const AgentEvent& e) {
  return std::visit(Writer{}, e);
}

bool is_terminal_event(const AgentEvent& e) {
  return std::holds_alternative<event::Error>(e) || std::holds_alternative<event::Done>(e);
}

}  // namespace tavrin::agent
