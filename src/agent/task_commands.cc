// The commands that reach the AI task state: polling a task's events,
// cancelling it, and delivering the user's approvals and form answers. None
// touches the database, so none waits for the connection lock.
#include <nlohmann/json.hpp>

#include "agent/tasks.h"
#include "commands/args.h"
#include "commands/registry.h"

namespace tavrin::agent {

namespace {

using commands::CommandContext;
using commands::LockMode;

// `since`: a JSON integer from 0 up; anything else (absent, negative,
// fractional, text) counts as 0.
uint64_t since_arg(const json& args) {
  const json* v = args::find(args, "since");
  // Without a position the poll starts at 0, which asks for every event the task still keeps.
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Reached only by integers stored as signed, as unsigned ones have returned. The sign test makes
  // the cast keep the value.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return 0;
}

std::optional<bool> optional_bool_alias(const json& args, std::string_view camel, std::string_view snake) {
  // Tests whether a value is present, not whether it is true: allowSessionRead false wins over
  // allow_session_read true.
  if (auto v = args::optional_bool(args, camel)) return v;
  return args::optional_bool(args, snake);
}

// What poll_task_events writes, for the reference.
jsonr::ArgDoc poll_reply_doc() {
  using jsonr::ArgDoc;
  // Starts from the description of a single event and turns it into the `events` member, so the
  // event fields are described in one place.
  ArgDoc events = agent_event_doc();
  events.key = "events";
  events.required = true;
  events.note =
      "the task's events from `since` on, oldest first (a connection diagnosis's task lists "
      "`diagnosisResult` and `error` instead)";
  return ArgDoc{
      .note =
          "poll again with `since` set to `nextIndex` until `done` is true; an unknown or long-finished task "
          "answers `done` true, no events and `nextIndex` equal to `since`",
      .members = {
          ArgDoc{.key = "done", .type = "boolean", .required = true, .note = "the task has ended"}, std::move(events),
          ArgDoc{.key = "firstIndex",
                 .type = "integer",
                 .note = "the oldest event still kept (a task keeps its newest 2,000)"},
          ArgDoc{.key = "nextIndex", .type = "integer", .required = true, .note = "the `since` of the next poll"},
          ArgDoc{.key = "truncated", .type = "boolean", .note = "events before `firstIndex` were dropped"}}};
}

// The keys here and in kApprovalNotes must match the argument names in the `.args` lists of the
// commands below.
constexpr jsonr::ArgNote kAnswerNotes[] = {
    {.key = "answers",
     .text = "the user's answers, usually an object keyed by the form's field ids (`fields[].id` of the "
             "`requires_user_input` event); the model receives `{\"answers\": ...}`"},
};
constexpr jsonr::ArgNote kApprovalNotes[] = {
    {.key = "id", .text = "the `id` of the `requires_confirmation` event"},
    {.key = "previewFingerprint",
     .text = "the `fingerprint` `preview_agent_tool_diff` gave for the change the user saw; the call is refused "
             "when what it would change has moved since"},
};

}  // namespace

// Each handler copies the one pointer it needs, `tasks` or `replies`, out of `state` when it is
// registered; none of them holds `state` itself.
void register_commands(commands::CommandRegistry& r, std::shared_ptr<AiTaskState> state) {
  // The names in `.args` are spelled again in the handler that reads them, both spellings of an
  // alias included, so the two have to change together.
  r.add({.name = "poll_agent_events",
         .summary = "The events of an AI task from a position on.",
         .args = {"taskId|task_id", "?since:u32"},
         .read_only = true,
         .handler = [tasks = state->tasks](CommandContext&, const json& args) -> Result<std::string> {
           TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string_alias(args, "taskId", "task_id"));
           // The registry's reply is finished JSON text, so this handler returns a string where
           // the others return a json value. Building a json value from it would parse every event
           // again.
           return tasks->poll_task_events(id, since_arg(args)).text;
         },
         .lock = LockMode::kNone,
         .reply = &poll_reply_doc});
  r.add({.name = "cancel_ai_task",
         .summary = "Cancel an AI task.",
         .args = {"taskId|task_id"},
         .handler = [tasks = state->tasks](CommandContext&, const json& args) -> Result<json> {
           TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string_alias(args, "taskId", "task_id"));
           // Gives no result: an unknown or already dropped id is silently accepted. The null
           // reply means that the request was passed on, not that the task has stopped.
           tasks->cancel_task(id);
           return json(nullptr);
         },
         .lock = LockMode::kNone});
  r.add({.name = "approve_tool_call",
         .summary = "Deliver the user's decision on a tool call an agent waits for.",
         .args = {"id", "approved:bool", "?allowSessionRead|allow_session_read:bool",
                  "?previewFingerprint|preview_fingerprint", "?taskId|task_id"},
         .handler = [replies = state->replies](CommandContext&, const json& args) -> Result<json> {
           // All arguments are read before resolve_approval, which takes the request out of the
           // waiting list. A call with a missing or wrong argument therefore fails while the
           // request is still pending and can be sent again.
           TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
           ApprovalDecision decision;
           TAVRIN_ASSIGN_OR_RETURN(decision.approved, args::require_bool(args, "approved"));
           // Permission for further reads in the session has to be given outright; an absent flag
           // counts as false.
           decision.allow_session_read =
               optional_bool_alias(args, "allowSessionRead", "allow_session_read").value_or(false);
           // Not compared with anything here; it travels inside the decision to whoever waits for
           // it.
           decision.preview_fingerprint = args::optional_string_alias(args, "previewFingerprint", "preview_fingerprint");
           // May stay unset while the id waits in one task only. When several tasks wait under the
           // same id, the call fails with a conflict that asks for taskId.
           auto task_id = args::optional_string_alias(args, "taskId", "task_id");
           TAVRIN_RETURN_IF_ERROR(replies->resolve_approval(task_id, id, std::move(decision)));
           return json(nullptr);
         },
         .lock = LockMode::kNone,
         .notes = kApprovalNotes});
  r.add({.name = "answer_agent_user_input",
         .summary = "Deliver the user's answers to a form an agent asked for.",
         .args = {"id", "?answers:json", "?taskId|task_id"},
         .handler = [replies = state->replies](CommandContext&, const json& args) -> Result<json> {
           TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
           // Points into `args`, so the value is copied when it is handed on below. Absent answers
           // are delivered as null, which still wakes the waiting run.
           const json* answers = args::find(args, "answers");
           auto task_id = args::optional_string_alias(args, "taskId", "task_id");
           // More lenient than an approval: a form that is no longer pending is reported as
           // success, and only an ambiguous id comes back as an error.
           TAVRIN_RETURN_IF_ERROR(
               replies->resolve_user_input(task_id, id, answers != nullptr ? *answers : json(nullptr)));
           return json(nullptr);
         },
         .lock = LockMode::kNone,
         .notes = kAnswerNotes});
}

}  // namespace tavrin::agent
