// AI behaviours: stored, reusable prompt templates with a tool mode and a
// conversation mode (table `ai_behaviors`), and the preparation of a run.
//
// A run calls no model: it renders the prompt against the action input,
// appends it to a conversation as a user message and records the run as
// "queued", for a processor outside this server to take up. Everything that
// can refuse a run (an unknown or disabled behaviour, no template, an input
// that is not an object) is decided before anything is written.
//
// Every operation runs on a connection its caller has locked. Failures keep
// SQLite's own text; a behaviour id that names no row is "Query returned no
// rows".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::ai_behaviors {

// One row of `ai_behaviors`. JSON keys: id, name, description,
// promptTemplate, toolMode, conversationMode, enabled, createdBy,
// createdAt, updatedAt.
struct AiBehavior {
  std::string id;
  std::string name;
  std::string description;
  std::string prompt_template;  // double-brace placeholders, see render_prompt_template
  bool tool_mode = true;
  std::string conversation_mode = "default";
  bool enabled = true;  // a disabled behaviour cannot be run
  std::string created_by;
  std::string created_at;
  std::string updated_at;

  bool operator==(const AiBehavior&) const = default;
};

// What a run reports. JSON keys: runId, behaviorId (null for an inline
// template), conversationId, renderedPrompt, status, toolMode,
// conversationMode.
struct AiBehaviorRun {
  std::string run_id;
  std::optional<std::string> behavior_id;
  std::string conversation_id;
  std::string rendered_prompt;
  std::string status;
  bool tool_mode = true;
  std::string conversation_mode;

  bool operator==(const AiBehaviorRun&) const = default;
};

const jsonr::RecordShape<AiBehavior>& record_shape(const AiBehavior*);
const jsonr::RecordShape<AiBehaviorRun>& record_shape(const AiBehaviorRun*);

inline constexpr std::string_view kDefaultConversationMode = "default";
inline constexpr std::string_view kInlineRunTitle = "Automation AI behavior";

// A new behaviour; none takes the default (a new id, an empty description,
// tool mode on, mode "default", enabled).
struct NewAiBehavior {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::string prompt_template;
  std::optional<bool> tool_mode;
  std::optional<std::string> conversation_mode;
  std::optional<bool> enabled;
};

// The members an update replaces; none keeps the stored value.
struct AiBehaviorChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> prompt_template;
  std::optional<bool> tool_mode;
  std::optional<std::string> conversation_mode;
  std::optional<bool> enabled;
};

Result<AiBehavior> get_ai_behavior(db::Database& db, std::string_view id);
// Inserts the behaviour with `actor` as its author and one time stamp for
// both times; gives the stored row. An id already taken fails with the
// unique-constraint error.
Result<AiBehavior> create_ai_behavior(db::Database& db, const NewAiBehavior& behavior, std::string_view actor);
// Loads the behaviour (its error when missing), applies the changes with a
// new update time and gives the stored row; author and creation time never
// change.
Result<AiBehavior> update_ai_behavior(db::Database& db, std::string_view id, const AiBehaviorChanges& changes);
// Deleting an id that names no row is no error; the behaviour's runs stay.
Status delete_ai_behavior(db::Database& db, std::string_view id);

// ---- Prompt templates ----

// The value at a dotted path inside `root`, or null when the path finds
// nothing. A leading "$." is dropped; empty pieces (a doubled dot) are
// skipped; an object is stepped into by exact member name, an array by a
// decimal position (digits, one leading "+" allowed). A path without
// pieces gives the root itself.
const json* lookup_json_path(const json& root, std::string_view path);

// The template with each `{{ path }}` placeholder (two braces, optional
// Unicode white space, a path of ASCII letters, digits, "_" and ".",
// optional white space, two braces; matched left to right without
// overlap) replaced: "now" by the current UTC time in RFC 3339, any other
// path by the value lookup_json_path finds in `input` (null as empty
// text, a string as its characters, anything else as its compact JSON
// text). A placeholder whose path finds nothing stays exactly as written.
std::string render_prompt_template(std::string_view tmpl, const json& input);

// ---- Runs ----

// A run's options as the caller read them from the action input; none
// where the input did not give the value with the right JSON type.
struct AiBehaviorRunOptions {
  std::optional<std::string> behavior_id;
  std::optional<std::string> inline_template;  // `promptTemplate`, else `message`
  std::optional<std::string> conversation_id;
  std::optional<std::string> context_block_id;
  std::optional<std::string> page_id;
  std::optional<std::string> title;
  std::optional<bool> tool_mode;
  std::optional<std::string> conversation_mode;
};

// A run ready to be recorded: every value resolved, nothing written yet.
struct AiBehaviorRunRequest {
  std::string run_id;  // a new version-4 UUID
  std::optional<std::string> behavior_id;
  // The given id, or a new one. An existing conversation keeps its title,
  // context block and page; the prompt is appended as its next user message.
  std::string conversation_id;
  std::optional<std::string> context_block_id;
  std::optional<std::string> page_id;
  std::string title;  // for a new conversation
  std::string rendered_prompt;
  bool tool_mode = true;
  std::string conversation_mode;
  // The action input as compact JSON text, its toolMode and
  // conversationMode set to the resolved values.
  std::string input_json;
  std::string trigger_action_id;  // the action that asked, "aiBehaviors.run"
};

// Resolves a run without writing: a given behaviour is loaded (its error
// when missing; "AI behavior is disabled: <id>" when disabled) and its
// template wins over an inline one; without either, "Missing action input:
// behaviorId or promptTemplate". The template is rendered against `input`,
// which must be an object ("AI behavior input must be a JSON object").
// Title: the behaviour's name, else `title`, else kInlineRunTitle; tool
// mode and conversation mode: the options', else the behaviour's, else on
// and "default".
Result<AiBehaviorRunRequest> prepare_ai_behavior_run(db::Database& db, const AiBehaviorRunOptions& options,
                                                     const json& input, std::string_view trigger_action_id);

// Records the run, all at one time stamp and in one transaction guard: the
// conversation when it is missing, the rendered prompt as its next user
// message (the conversation's update time moves), and the run row with the
// status "queued". Gives the run as queued; on failure keeps nothing.
Result<AiBehaviorRun> record_ai_behavior_run(db::Database& db, const AiBehaviorRunRequest& request);

}  // namespace tavrin::ai_behaviors
