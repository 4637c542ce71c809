// The connection diagnosis run, its two phases and its commands.
#include "agent/diagnosis/diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "agent/tasks.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "common/ids.h"
#include "common/siphash.h"
#include "common/strings.h"
#include "config/settings_store.h"
#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/pages/pages.h"
#include "providers/factory.h"
#include "services/prompts/prompts.h"

namespace tavrin::agent {

namespace {

// System prompt of the first phase. It is fixed here, while the second phase's system prompt is
// resolved through the database under kConnectionDiagnosisKey.
constexpr std::string_view kContextInstruction =
    "You are the context-acquisition phase of Tavrin connection diagnosis. Read the local structural context with "
    "tools, then return a compact evidence summary for the discovery phase.";
// Opens the first phase's user message; the block's ids, title and content from block_lines follow
// directly after it.
constexpr std::string_view kContextRequest =
    "Build the context foundation for a later connection-discovery agent. Use the available tools to inspect the "
    "exact current block, its page, ancestors, ordinary backlinks/references, semantic relations and relation types. "
    "This is a separate context loop: do not search broadly and do not recommend changes. Finish with a compact "
    "factual context summary that preserves real IDs, existing edges and missing context.";
// Opens the second phase's user message, followed by the same block lines and then the first
// phase's summary, which is the "context-acquisition phase below" the text speaks of.
constexpr std::string_view kDiscoveryRequest =
    "Diagnose useful connections for this exact current block. The context-acquisition phase below used its own "
    "independent loop budget; your full budget is reserved for broad discovery. Search outward across relevant "
    "blocks, pages, Supertags, Chains, Workbenches, sources and other useful workspace structures.";

// A name here only selects from the catalogue: phase_tools silently leaves out one that the
// catalogue lacks or that belongs to a mutating tool, so a misspelt entry costs the phase a tool
// without any error.
constexpr std::string_view kContextTools[] = {
    "get_block_overview",      "get_block_ancestors",         "get_block_backlinks",
    "get_page_backlinks",      "get_page_details",            "get_semantic_relations",
    "diagnose_semantic_relations", "list_semantic_relation_types",
};
constexpr std::string_view kDiscoveryTools[] = {
    "search_blocks",          "get_blocks",           "expand_block",          "get_block_overview",
    "get_block_ancestors",    "get_block_backlinks",  "get_block_tag_fields",  "get_block_annotations",
    "get_block_workchain",    "get_semantic_relations", "diagnose_semantic_relations",
    "list_semantic_relation_types", "get_page_backlinks", "get_page_blocks", "get_page_details",
    "get_workspace_overview", "get_supertag_fields",  "get_chain_details",     "run_query",
    "validate_query",         "list_saved_views",     "list_sources",          "get_source_details",
    "list_whiteboards",       "get_whiteboard_scene", "list_dashboards",       "get_dashboard_details",
    "list_workbenches",       "get_workbench_context",
};

// The catalogue's read-only tools named in `names`, in catalogue order.
std::vector<chat::ToolDefinition> phase_tools(const std::vector<chat::ToolDefinition>& catalogue,
                                              std::span<const std::string_view> names) {
  // Walks the catalogue and not `names`, so the order of the lists above has no effect and a name
  // listed twice still gives one tool.
  std::vector<chat::ToolDefinition> out;
  for (const chat::ToolDefinition& t : catalogue) {
    // The mutates test holds whatever the lists say: adding a writing tool to one of them does not
    // give it to a diagnosis.
    if (!t.mutates && std::find(names.begin(), names.end(), t.name) != names.end()) out.push_back(t);
  }
  return out;
}

// The limits of one phase. `steps` caps both the steps and the tool-call rounds, so neither runs
// out before the other is reached.
AgentRunConfig phase_config(uint32_t steps, std::optional<uint32_t> profile_max_input) {
  AgentRunConfig c;
  c.max_steps = steps;
  c.max_tool_call_rounds = steps;
  // A profile without a limit gets 128000; a set limit is raised to at least 4096. So 1000 becomes
  // 4096, and 200000 stays as it is.
  c.max_input_tokens = profile_max_input ? std::max<uint32_t>(*profile_max_input, 4096) : 128000;
  c.expand_max_depth = 10;
  c.expand_default_depth = 3;
  c.search_top_n = 20;
  c.read_confirm_block_threshold = 100;
  c.node_cap = 200;
  c.tool_item_limit = 30;
  c.skip_read_confirmation = true;
  return c;
}

std::string block_lines(const std::string& block_id, const std::string& page_id, const std::string& title,
                        const std::string& content) {
  return "\nblockId: " + block_id + "\npageId: " + page_id + "\npageTitle: " + title + "\ncontent:\n" + content;
}

}  // namespace

// The keys are repeated by hand in diagnosis_doc, so a change here needs the same change there.
json serialize_connection_diagnosis(const ConnectionDiagnosis& d) {
  return {{"blockId", d.block_id},
          {"contentFingerprint", d.content_fingerprint},
          {"summary", d.summary},
          {"recommendations", d.recommendations}};
}

// Hashes the content plus one closing byte and prints the 64-bit result as lower-case hex. Equal
// content gives an equal fingerprint; changing the keys, the closing byte or the format changes
// the fingerprint of all content.
std::string content_fingerprint(std::string_view content) {
  SipHasher h = siphash13(0, 0);
  h.update(content);
  h.update(std::string_view("\xff", 1));
  // Sixteen digits and the terminating NUL. The format pads with zeros, so a hash of 255 prints as
  // 00000000000000ff and the length is constant.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return hex;
}

// Runs one phase to its end and returns its answer: the text of every token event joined in order,
// with the other event kinds ignored. The loop can fail in two ways, by its status or by an error
// event, and both are turned into a failed result here.
Result<std::string> run_diagnosis_phase(AgentRunContext& context) {
  std::string text;
  std::optional<std::string> error;
  // After an `error` event nobody reads: every later send fails, so the
  // run stops at its next token.
  EventSender reader = [&](const AgentEvent& e) {
    if (error) return false;
    if (const auto* t = std::get_if<event::Token>(&e)) text += t->text;
    if (const auto* err = std::get_if<event::Error>(&e)) error = err->message;
    return true;
  };
  Status st = run_agentic_loop(context, reader);
  if (!st.ok()) return st;
  // An error event can come with an ok status, so it is tested separately. The text gathered
  // before it is discarded and not passed off as an answer.
  if (error) return Status::unavailable(*error);
  return text;
}

// Runs the whole diagnosis on the calling thread: picks the profile, opens a connection of its
// own, lets the context phase write a summary, feeds that to the discovery phase, then extracts
// the answer and checks its recommendations. Each step returns its failure at once, so a failed
// first phase means the second never starts.
Result<ConnectionDiagnosis> run_connection_diagnosis(const std::filesystem::path& db_path,
                                                     config::SettingsStore& settings, const std::string& block_id,
                                                     const std::optional<std::string>& draft_content) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> profile_id,
                          settings.get_setting(config::kConnectionDiagnosisProfileIdKey));
  // Trimming serves only this emptiness test, so a setting of blanks counts as unset; the lookup
  // below compares the id as stored.
  if (!profile_id || trim_unicode(*profile_id).empty()) {
    return Status::invalid_argument("请先在设置中选择 AI 连接诊断 API");
  }
  TAVRIN_ASSIGN_OR_RETURN(std::vector<config::ApiProfile> profiles, settings.list_api_profiles());
  auto profile = std::find_if(profiles.begin(), profiles.end(),
                              [&](const config::ApiProfile& p) { return p.id == *profile_id; });
  if (profile == profiles.end()) return Status::not_found("AI 连接诊断 API 配置不存在");
  Result<bool> local = settings.get_local_only();  // unreadable: off
  const bool local_only = local.ok() && *local;
  // Profile and provider are settled before the database is opened, so a faulty setup ends the run
  // early.
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<providers::ChatProvider> provider,
                          providers::create_provider(*profile, local_only));

  // One connection serves both phases and the final check. It is held by shared_ptr because each
  // phase's context keeps a reference to it.
  auto conn = std::make_shared<TaskConnection>();
  TAVRIN_ASSIGN_OR_RETURN(conn->db, db::Database::open(db_path));
  // An unknown block ends the run here, before any model call.
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(*conn->db, block_id));
  // Only the draft's presence counts: an empty draft still replaces the stored content.
  const std::string content = draft_content.value_or(block.content);
  std::string title;
  // A page that cannot be read leaves the title empty and does not stop the diagnosis.
  if (auto page = pages::get_page_by_id(*conn->db, block.page_id); page.ok()) title = page->title;
  const std::string discovery_system = prompts::resolve_prompt_content(*conn->db, prompts::kConnectionDiagnosisKey);
  // Built once, so both phases see the same content, which is also what the fingerprint and the
  // final check use.
  const std::string lines = block_lines(block_id, block.page_id, title, content);

  // Builds a fresh context for each call, so messages, run state and step budget are not shared
  // between the phases; they share the provider, the connection and the profile's settings. The
  // lambda captures by reference and must not outlive this function.
  auto phase = [&](std::string system, std::string user, std::span<const std::string_view> tools, uint32_t steps) {
    AgentRunContext ctx;
    ctx.messages = {{chat::Role::kSystem, std::move(system), std::nullopt, std::nullopt},
                    {chat::Role::kUser, std::move(user), std::nullopt, std::nullopt}};
    ctx.tools = phase_tools(build_tool_catalog(*ctx.table), tools);
    ctx.model = profile->model;
    ctx.state = new_agent_run_state(block_id, block.page_id);
    ctx.config = phase_config(steps, profile->max_input_tokens);
    ctx.provider = provider;
    ctx.db = conn;
    // Nothing ever cancels a diagnosis, and no read of it waits for approval.
    ctx.replies = ReplyChannel{std::make_shared<PendingReplies>(), "connection-diagnosis", CancelToken()};
    return run_diagnosis_phase(ctx);
  };
  // Up to 10 steps on the context tools. Its answer is free text and reaches the second phase only
  // as part of the user message.
  TAVRIN_ASSIGN_OR_RETURN(std::string summary,
                          phase(std::string(kContextInstruction), std::string(kContextRequest) + lines, kContextTools, 10));
  // A separate budget of 20 steps; whatever the context phase used is not deducted.
  TAVRIN_ASSIGN_OR_RETURN(
      std::string answer,
      phase(discovery_system, std::string(kDiscoveryRequest) + lines + "\n\nCONTEXT PHASE SUMMARY:\n" + summary,
            kDiscoveryTools, 20));
  // The discovery answer is model text, so extraction can fail, and the whole diagnosis fails with
  // it.
  TAVRIN_ASSIGN_OR_RETURN(RawDiagnosis raw, extract_raw_diagnosis(answer));

  // The connection has been handed to the phases' runs, so it is now used under its mutex. The
  // reads before the phases needed no lock, as nothing else held it yet.
  std::lock_guard<std::mutex> lock(conn->mu);
  return ConnectionDiagnosis{block_id, content_fingerprint(content), raw.summary,
                             check_recommendations(*conn->db, block_id, content, raw.recommendations)};
}

namespace {

using commands::CommandContext;
using commands::LockMode;

struct DiagnosisArgs {
  std::string block_id;
  std::optional<std::string> draft;  // only a JSON string counts
};

// Shared by the direct and the background command, so both read their arguments alike. A missing
// blockId is an error, while a draftContent of null or a number reads as no draft.
Result<DiagnosisArgs> read_diagnosis_args(const json& args) {
  DiagnosisArgs a;
  TAVRIN_ASSIGN_OR_RETURN(a.block_id, args::require_string(args, "blockId"));
  if (const json* d = args::find(args, "draftContent"); d != nullptr && d->is_string()) a.draft = d->get<std::string>();
  return a;
}

// The poll answer from the task's kept events: the last result and the last
// error, each null until one arrives.
json diagnosis_poll_answer(const TaskRegistry& tasks, const std::string& task_id) {
  // `done` is true here so that a client polling until then stops. This answer carries no `result`
  // key at all, unlike the one at the end.
  if (!tasks.finished(task_id)) return {{"done", true}, {"error", "Diagnosis task not found"}};
  // Each poll passes 0 and rebuilds the answer from the events it gets back; nothing is remembered
  // between polls, so repeating one is harmless.
  json poll = json::parse(tasks.poll_task_events(task_id, 0).text);
  json result = nullptr, error = nullptr;
  for (const json& e : poll["events"]) {
    auto type = e.find("type");
    if (type == e.end() || !type->is_string()) continue;
    // Later events overwrite earlier ones, and a result event without its `result` leaves null.
    if (*type == "diagnosisResult") result = e.value("result", json(nullptr));
    // An error event without a message still yields a text, so the client does not mistake the
    // failure for a null error.
    if (*type == "error") error = e.contains("message") ? e["message"] : json("Diagnosis failed");
  }
  // While the task runs without either event, this gives `done` as the registry reports it, with
  // `result` and `error` both null.
  return {{"done", poll["done"]}, {"result", std::move(result)}, {"error", std::move(error)}};
}

// For the reference: what a diagnosis answers, and what its task's poll
// answers.
jsonr::ArgDoc diagnosis_doc() {
  using jsonr::ArgDoc;
  // The shared description of recommendations comes without this answer's key, so the key and the
  // required mark are set on the copy.
  ArgDoc recommendations = recommendation_doc();
  recommendations.key = "recommendations";
  recommendations.required = true;
  return ArgDoc{.type = "object",
                .members = {ArgDoc{.key = "blockId", .type = "string", .required = true},
                            ArgDoc{.key = "contentFingerprint",
                                   .type = "string",
                                   .required = true,
                                   .note = "of the content diagnosed (the draft, where one was given)"},
                            ArgDoc{.key = "summary", .type = "string", .required = true}, std::move(recommendations)}};
}

jsonr::ArgDoc diagnosis_start_doc() {
  using jsonr::ArgDoc;
  // Mirrors the object start_connection_diagnosis returns, where both keys hold the same id.
  return ArgDoc{.note = "the task to follow with `poll_connection_diagnosis`",
                .members = {ArgDoc{.key = "taskId", .type = "string", .required = true},
                            ArgDoc{.key = "task_id", .type = "string", .required = true, .note = "the same"}}};
}

jsonr::ArgDoc diagnosis_poll_doc() {
  using jsonr::ArgDoc;
  // Reuses the description of the direct answer, since the poll's `result` is that same object. It
  // is not marked required, because the answer for an unknown task lacks it.
  ArgDoc result = diagnosis_doc();
  result.key = "result";
  result.type = "object or null";
  result.note = "the diagnosis once it is done; absent for an unknown task";
  return ArgDoc{
      .note = "poll until `done` is true",
      .members = {ArgDoc{.key = "done", .type = "boolean", .required = true}, std::move(result),
                  ArgDoc{.key = "error",
                         .type = "string or null",
                         .required = true,
                         .note = "why it failed; \"Diagnosis task not found\" for an unknown or long-finished task"}}};
}

// Used by both commands that accept a draft.
constexpr jsonr::ArgNote kDiagnosisNotes[] = {
    {.key = "draftContent", .text = "diagnosed in place of the block's stored content"},
};

}  // namespace

// Registers the direct command and the start and poll pair. The start handler keeps the whole
// state alive and the poll handler only its task registry, so both work on the same tasks.
void register_diagnosis_commands(commands::CommandRegistry& r, std::shared_ptr<AiTaskState> state) {
  // Runs both phases before it answers, so the caller waits for all the model calls. It asks for
  // no lock, as the run opens its own connection from the path.
  r.add({.name = "diagnose_block_connections",
         .summary = "Diagnose how a block could connect with the rest of the workspace.",
         .args = {"blockId", "?draftContent"},
         .read_only = true,
         .handler = [](CommandContext& ctx, const json& args) -> Result<json> {
           TAVRIN_ASSIGN_OR_RETURN(DiagnosisArgs a, read_diagnosis_args(args));
           if (ctx.settings() == nullptr) return Status::unavailable("settings store unavailable");
           TAVRIN_ASSIGN_OR_RETURN(ConnectionDiagnosis d, run_connection_diagnosis(ctx.handle().db_path(),
                                                                                   *ctx.settings(), a.block_id,
                                                                                   a.draft));
           return serialize_connection_diagnosis(d);
         },
         .lock = LockMode::kNone,
         .notes = kDiagnosisNotes,
         .reply = &diagnosis_doc});
  r.add({.name = "start_connection_diagnosis",
         .summary = "Start a connection diagnosis in the background; answers the task to poll.",
         .args = {"blockId", "?draftContent"},
         .handler = [state](CommandContext& ctx, const json& args) -> Result<json> {
           // The arguments are read before the task exists, so a bad start
           // leaves no task behind.
           TAVRIN_ASSIGN_OR_RETURN(DiagnosisArgs a, read_diagnosis_args(args));
           // Checked before the spawn, because the task's thread dereferences this pointer without
           // a test of its own.
           if (ctx.settings() == nullptr) return Status::unavailable("settings store unavailable");
           // Made before the thread starts, as the task's event and the answer below must carry
           // the same id.
           const std::string task_id = new_uuid_v4();
           // The settings store lives as long as the server; cancel_ai_task
           // does not stop a diagnosis, so its token is never handed on.
           spawn_ai_task_thread(state, task_id, CancelToken(),
                                [tasks = state->tasks, settings = ctx.settings(), path = ctx.handle().db_path(),
                                 task_id, a] {
                                  // Works on captured copies, since the handler's context and
                                  // arguments may be gone by the time this runs; `settings` is the
                                  // one raw pointer among them.
                                  auto d = run_connection_diagnosis(path, *settings, a.block_id, a.draft);
                                  // Success and failure each become one event, so a failed run
                                  // also reaches the poller. The type names and keys must match
                                  // those diagnosis_poll_answer looks for.
                                  json ev = d.ok() ? json{{"type", "diagnosisResult"},
                                                          {"result", serialize_connection_diagnosis(*d)}}
                                                   : json{{"type", "error"}, {"message", d.status().message()}};
                                  tasks->append_task_event(task_id, std::move(ev), true);
                                });
           // Answers as soon as the task is spawned; the outcome, including an unknown block or a
           // missing profile, shows only through the poll.
           return json{{"taskId", task_id}, {"task_id", task_id}};
         },
         .lock = LockMode::kNone,
         .notes = kDiagnosisNotes,
         .reply = &diagnosis_start_doc});
  r.add({.name = "poll_connection_diagnosis",
         .summary = "The outcome of a background connection diagnosis.",
         .args = {"taskId|task_id"},
         .read_only = true,
         .handler = [tasks = state->tasks](CommandContext&, const json& args) -> Result<json> {
           // Takes either spelling, matching the two keys the start command answers with.
           TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string_alias(args, "taskId", "task_id"));
           return diagnosis_poll_answer(*tasks, id);
         },
         .lock = LockMode::kNone,
         .reply = &diagnosis_poll_doc});
}

}  // namespace tavrin::agent
