// The chat-task commands and the background work of one agent run.
#include "agent/loop/chat_tasks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/read_tools/selected_context.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "common/ids.h"
#include "common/strings.h"
#include "config/settings_store.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/transaction.h"
#include "providers/factory.h"
#include "services/conversations/conversations.h"
#include "services/conversations/history.h"
#include "services/prompts/prompts.h"
#include "services/prompts/skills.h"

namespace tavrin::agent {

namespace {

using commands::CommandContext;

// Fixes the type at uint32_t, so plain int bounds such as 1 and 1000 convert. A direct std::clamp
// call with mixed types would not compile.
uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return std::clamp(v, lo, hi); }

// `mode` is the spelling a caller sends, `label` goes into the heading of the system text, and
// `key` names the prompt stored for the mode.
struct ModeText {
  std::string_view mode, label, key;
};
constexpr ModeText kModes[] = {{"grill_me", "Grill Me", "chat.grill_me"},
                               {"mirror", "Mirror", "chat.mirror"},
                               {"whetstone", "Whetstone", "chat.whetstone"},
                               {"architect", "Architect", "chat.architect"}};
// The names parse_mode takes: "default", then the modes above.
constexpr std::string_view kModeNames[] = {"default", "grill_me", "mirror", "whetstone", "architect"};
constexpr jsonr::ValueSet kConversationModes{"conversation mode", kModeNames};
// Keeps the two tables in step at compile time: row i must match name i + 1, so kModes[0] is
// checked against kModeNames[1], past "default". A mode added to only one table stops the build.
static_assert([] {
  for (size_t i = 0; i < std::size(kModes); ++i) {
    if (kModes[i].mode != kModeNames[i + 1]) return false;
  }
  return std::size(kModes) + 1 == std::size(kModeNames);
}());

// None for the default mode; the mode's row otherwise.
Result<const ModeText*> parse_mode(const std::optional<std::string>& text) {
  // An absent mode and "default" both give a null row, which build_system_text takes as no mode
  // section. An empty string is neither, so it ends in the error below.
  if (!text || *text == "default") return nullptr;
  for (const ModeText& m : kModes) {
    if (m.mode == *text) return &m;
  }
  return Status::invalid_argument("Unsupported conversation mode: " + *text);
}

// The test is whether a value is present, not whether it is true: camel false with snake true
// gives false. The snake spelling counts only when the camel one yields nothing.
std::optional<bool> bool_alias(const json& args, std::string_view camel, std::string_view snake) {
  if (auto v = args::optional_bool(args, camel)) return v;
  return args::optional_bool(args, snake);
}

// The block, page and selected context are filled only by a start; a continue leaves them empty.
// `mode` points into the static kModes table, so copies of this struct stay valid.
struct ChatArgs {
  std::string message;  // start only
  std::optional<std::string> context_block_id, page_id, conversation_id, skill_id;
  bool tool_mode = true;
  const ModeText* mode = nullptr;
  std::optional<std::string> selected_context;  // the picked references' prompt section
};

// A start must bring a message and may name a conversation; a continue must name one and brings no
// message. That is why prepare_conversation creates a conversation only on a start.
Result<ChatArgs> read_chat_args(const json& args, bool start) {
  ChatArgs a;
  if (start) {
    TAVRIN_ASSIGN_OR_RETURN(a.message, args::require_string(args, "message"));
    a.context_block_id = args::optional_string_alias(args, "contextBlockId", "context_block_id");
    a.page_id = args::optional_string_alias(args, "pageId", "page_id");
    a.conversation_id = args::optional_string_alias(args, "conversationId", "conversation_id");
    const json* refs = args::find(args, "contextRefs");
    if (refs == nullptr) refs = args::find(args, "context_refs");
    if (refs != nullptr) {
      TAVRIN_ASSIGN_OR_RETURN(std::vector<ContextRef> picked, read_context_refs(*refs));
      // Uses the block and page ids, so those two must be read before the references.
      a.selected_context =
          render_selected_context(build_selected_context_items(picked, a.context_block_id, a.page_id));
    }
  } else {
    TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string_alias(args, "conversationId", "conversation_id"));
    a.conversation_id = std::move(id);
  }
  a.tool_mode = bool_alias(args, "toolMode", "tool_mode").value_or(true);
  TAVRIN_ASSIGN_OR_RETURN(a.mode, parse_mode(args::optional_string_alias(args, "conversationMode", "conversation_mode")));
  a.skill_id = args::optional_string_alias(args, "skillId", "skill_id");
  return a;
}

// Sections are appended in a fixed order: base prompt, mode, skill, the user's instructions, then
// what the user is looking at. A skill that fails to load fails the whole text.
Result<std::string> build_system_text(db::Database& db, config::SettingsStore* settings, const ChatArgs& a,
                                      bool start) {
  std::string text = a.tool_mode ? prompts::build_agent_system_prompt(db) : prompts::resolve_prompt_content(db, "chat.system");
  if (a.mode != nullptr) {
    text += "\n\n# Active Conversation Mode: " + std::string(a.mode->label) + "\n" +
            prompts::resolve_prompt_content(db, a.mode->key);
  }
  TAVRIN_RETURN_IF_ERROR(prompts::load_selected_skill(db, a.skill_id, text));
  if (settings != nullptr) {
    // Settings that cannot be read only leave this section out, and an instruction of nothing but
    // whitespace adds no empty heading.
    if (auto s = settings->get_ai_behavior_settings(); s.ok()) {
      std::string custom = trim_unicode(s->custom_instruction);
      if (!custom.empty()) text += "\n\n# User Instructions\n" + custom;
    }
  }
  // Without tools these ids stay out of the prompt, though prepare_conversation still gives the
  // block and page ids to a new conversation.
  if (start && a.tool_mode) {
    if (a.context_block_id) {
      text += "\n\nThe user is currently focused on block ID: " + *a.context_block_id +
              ". Always prioritize examining this block and its neighbors when asked to analyze or edit.";
    }
    if (a.page_id) text += "\n\nThe user is currently viewing page ID: " + *a.page_id + ".";
    if (a.selected_context) text += *a.selected_context;
  }
  return text;
}

// Stores the user's message (creating the conversation when none is named)
// and loads the history the run starts from, all of it or nothing. A named
// conversation that does not exist fails before anything is stored.
Result<std::string> prepare_conversation(db::Database& db, const ChatArgs& a, bool start,
                                         std::vector<chat::ChatMessage>& messages) {
  // Opened ahead of the existence check, so checking, discarding, loading and appending share one
  // transaction. Every error return below leaves before the commit.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate));
  std::string id;
  if (!a.conversation_id) {
    id = new_uuid_v4();
    TAVRIN_RETURN_IF_ERROR(conversations::create_conversation(db, id, a.context_block_id, a.page_id));
  } else {
    id = *a.conversation_id;
    // A named conversation must exist: the run would otherwise call the
    // model for a history it cannot store.
    TAVRIN_RETURN_IF_ERROR(conversations::require_conversation(db, id));
    // Comes before the load, so the history is read as it stands after the discard. Whether
    // anything was discarded makes no difference here, only a failure does.
    TAVRIN_ASSIGN_OR_RETURN(bool discarded, conversations::discard_unfinished_tool_round(db, id));
    (void)discarded;
    size_t window = start ? 10 : 30;
    auto history = a.tool_mode ? conversations::load_agent_history(db, id, window)
                               : conversations::load_plain_chat_history(db, id, window);
    if (!history.ok()) return history.status();
    for (auto& m : *history) messages.push_back(std::move(m));
  }
  if (start) {
    // Stored after the history was loaded. The other way round, the load could already return this
    // message and the push below would show it to the model twice.
    TAVRIN_RETURN_IF_ERROR(conversations::append_conversation_message(db, id, a.message));
    messages.push_back({chat::Role::kUser, a.message, std::nullopt, std::nullopt});
  }
  // `messages` is already filled at this point. If the commit fails, the caller returns the error
  // and drops the whole run, so the filled list is never used.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return id;
}

// The active profile's model, or the default model without one.
std::string active_model(config::SettingsStore& settings) {
  // A failed lookup, no active profile and a profile with an empty model name all fall through to
  // the default.
  if (auto profile = settings.get_active_profile_id(); profile.ok() && profile->has_value()) {
    if (!(*profile)->model.empty()) return (*profile)->model;
  }
  return "gpt-4o-mini";
}

// Everything up to the spawn happens inside the command, so a failure there is the command's own
// error. Once the thread is spawned, the caller learns the outcome only from the task's events.
Result<json> handle_chat(const std::shared_ptr<AiTaskState>& state, CommandContext& ctx, const json& args,
                         bool start) {
  TAVRIN_ASSIGN_OR_RETURN(ChatArgs a, read_chat_args(args, start));
  if (ctx.settings() == nullptr) return Status::unavailable("settings store unavailable");
  config::SettingsStore& settings = *ctx.settings();
  std::string task_id = new_uuid_v4();
  CancelToken cancel;

  // One connection serves the prompt text, the conversation setup and then the run itself, which
  // keeps it in `run->db`.
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<TaskConnection> conn, state->connections->acquire(ctx.handle().db_path()));
  auto run = std::make_shared<AgentRunContext>();
  TAVRIN_ASSIGN_OR_RETURN(std::string system_text, build_system_text(*conn->db, &settings, a, start));
  run->messages.push_back({chat::Role::kSystem, std::move(system_text), std::nullopt, std::nullopt});

  // The provider is made before anything is stored, so a failed start keeps
  // nothing.
  run->config = agent_run_config(settings);
  TAVRIN_ASSIGN_OR_RETURN(run->provider, providers::create_active_provider(settings));
  run->model = active_model(settings);
  run->offer_table_catalog = a.tool_mode;
  run->state = new_agent_run_state(a.context_block_id, a.page_id);

  TAVRIN_ASSIGN_OR_RETURN(std::string conversation_id, prepare_conversation(*conn->db, a, start, run->messages));
  run->conversation_id = conversation_id;
  // Moved only now because prepare_conversation still needed it; `conn` is null from here on.
  run->db = std::move(conn);
  // The reply channel gets the same task id and token as the spawned task, so approvals and a
  // cancel sent for that id concern this run.
  run->replies = ReplyChannel{state->replies, task_id, cancel};
  // These are plain addresses into the handle, so the handle must outlive the background run.
  run->query_cache = QueryCacheRef{&ctx.handle().cache_mutex(), &ctx.handle().cache()};
  spawn_agent_run(state, task_id, cancel, std::move(run));
  return json{{"taskId", task_id},
              {"task_id", task_id},
              {"conversationId", conversation_id},
              {"conversation_id", conversation_id}};
}

}  // namespace

// Starts from the struct's defaults. Settings or a profile that cannot be read leave those values
// in place and do not fail the start.
AgentRunConfig agent_run_config(config::SettingsStore& settings) {
  AgentRunConfig c;
  c.max_steps = 10;
  c.max_tool_call_rounds = 5;
  if (auto s = settings.get_ai_behavior_settings(); s.ok()) {
    // One setting drives both limits: 0 becomes 1 and 5000 becomes 1000 for steps and tool rounds
    // alike.
    c.max_steps = c.max_tool_call_rounds = clamp(s->max_tool_calls, 1, 1000);
    c.expand_max_depth = clamp(s->expand_max_depth, 1, 10);
    // The upper bound is the maximum just clamped above, so the order matters. A maximum of 4 with
    // a default of 7 gives 4; a maximum of 0 becomes 1 and pulls the default down to 1.
    c.expand_default_depth = clamp(s->expand_default_depth, 1, c.expand_max_depth);
    c.search_top_n = clamp(s->search_top_n, 1, 50);
    // Capped only from above, because 0 has its own meaning: reads never need approval. Clamping
    // to at least 1 would take that choice away.
    c.read_confirm_block_threshold = std::min<uint32_t>(s->read_confirm_block_threshold, 1000);
    c.node_cap = clamp(s->node_cap, 1, 1000);
  }
  if (auto profile = settings.get_active_profile_id(); profile.ok() && profile->has_value()) {
    // The profile's limit is taken as it is, with no clamping; a profile without one keeps 8192.
    if ((*profile)->max_input_tokens) c.max_input_tokens = *(*profile)->max_input_tokens;
  }
  return c;
}

// The task's work: the run, its events into the window, the closing event
// the run did not send. Gives the text the task ended with (none: done).
static std::optional<std::string> run_agent_task(TaskRegistry& tasks, const std::string& task_id, const CancelToken& cancel,
                                          AgentRunContext& context) {
  bool terminal = false;
  std::optional<std::string> error;
  // Once the task is cancelled nobody receives its events: the run stops
  // quietly at its next send, as if it had been dropped at its wait.
  EventSender send = [&](const AgentEvent& e) {
    if (cancel.cancelled()) return false;
    tasks.record_task_event(task_id, e);
    // The loop returns OK after sending an error event itself, so the text has to be picked up
    // here or it would be missing from this function's result.
    if (const auto* err = std::get_if<event::Error>(&e)) error = err->message;
    // Once set it stays set, so events sent after a terminal one do not lead to a second closing
    // event below.
    terminal = terminal || is_terminal_event(e);
    return true;
  };
  Status st = run_agentic_loop(context, send);
  if (terminal) return error;
  // A run stopped quietly by `send` returns OK, and would otherwise be recorded as done. The
  // closing events go straight to `tasks`, since `send` refuses everything after a cancel.
  if (cancel.cancelled()) st = Status::interrupted(std::string(kTaskCancelled));
  if (!st.ok()) {
    tasks.record_task_event(task_id, event::Error{st.message()});
    return st.message();
  }
  tasks.record_task_event(task_id, event::Done{});
  return std::nullopt;
}

// The lambda owns shared pointers to the registry and the context, so both last until the run
// ends, after the command has returned. The returned text is dropped because the recorded events
// already carry it.
void spawn_agent_run(std::shared_ptr<AiTaskState> state, const std::string& task_id, CancelToken cancel,
                     std::shared_ptr<AgentRunContext> context) {
  auto tasks = state->tasks;
  spawn_ai_task_thread(state, task_id, cancel,
                       [tasks, task_id, cancel, context] { (void)run_agent_task(*tasks, task_id, cancel, *context); });
}

namespace {

// For the reference: what the chat commands take and answer.
constexpr jsonr::ArgNote kStartNotes[] = {
    {.key = "contextRefs", .doc = &context_refs_doc},
    {.key = "conversationMode", .values = kConversationModes},
    {.key = "conversationId", .text = "goes on with a stored conversation; absent: a new one"},
    {.key = "skillId", .text = "a prompt skill (`list_prompt_skills`) added to the instructions"},
};
constexpr jsonr::ArgNote kContinueNotes[] = {
    {.key = "conversationMode", .values = kConversationModes},
    {.key = "skillId", .text = "a prompt skill (`list_prompt_skills`) added to the instructions"},
};

// Serves both commands, as both answer with what handle_chat returns.
jsonr::ArgDoc chat_start_doc() {
  using jsonr::ArgDoc;
  auto text = [](std::string key, std::string note) {
    return ArgDoc{.key = std::move(key), .type = "string", .required = true, .note = std::move(note)};
  };
  return ArgDoc{.note = "the task to follow with `poll_agent_events`, each id under both spellings",
                .members = {text("taskId", "the task to poll, approve in and cancel"), text("task_id", "the same"),
                            text("conversationId", "the stored conversation"), text("conversation_id", "the same")}};
}

}  // namespace

// The handlers differ only in the `start` flag, and each holds its own reference to `state`. The
// argument lists must agree with read_chat_args: what it requires stands without "?", and "|"
// joins the two spellings it accepts. No lock is asked for; the database work goes through the
// connection handle_chat acquires.
void register_chat_commands(commands::CommandRegistry& r, std::shared_ptr<AiTaskState> state) {
  r.add({.name = "start_agent_chat",
         .summary = "Send a message to the assistant; answers the task to poll.",
         .args = {"message", "?contextBlockId|context_block_id", "?pageId|page_id", "?conversationId|conversation_id",
                  "?contextRefs|context_refs:array", "?toolMode|tool_mode:bool", "?conversationMode|conversation_mode",
                  "?skillId|skill_id"},
         .handler = [state](CommandContext& ctx, const json& args) { return handle_chat(state, ctx, args, true); },
         .lock = commands::LockMode::kNone,
         .notes = kStartNotes,
         .reply = &chat_start_doc});
  r.add({.name = "continue_agent_chat",
         .summary = "Let the assistant go on with a stored conversation.",
         .args = {"conversationId|conversation_id", "?toolMode|tool_mode:bool", "?conversationMode|conversation_mode",
                  "?skillId|skill_id"},
         .handler = [state](CommandContext& ctx, const json& args) { return handle_chat(state, ctx, args, false); },
         .lock = commands::LockMode::kNone,
         .notes = kContinueNotes,
         .reply = &chat_start_doc});
}

}  // namespace tavrin::agent
