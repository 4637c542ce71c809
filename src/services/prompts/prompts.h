// The prompt catalogue: every instruction text the assistant sends to a
// model, addressed by a dotted key ("agent.system", "rewrite.instruction",
// ...), with its built-in text and the placeholders it must keep; and the
// workspace's overrides of those texts in `prompt_overrides`.
//
// Consumers ask for the effective text of a key when they need it (an
// override stored a moment ago takes effect at the next model call):
//
//   std::string tmpl = prompts::resolve_prompt_content(db, "rewrite.instruction");
//   std::string prompt = prompts::render_prompt_template(
//       tmpl, {{"instruction", instruction}, {"text", text}});
//
// The catalogue is constant data and needs no database; resolving and
// storing run on the connection the caller holds. Nothing here is
// thread-safe beyond what the connection is: one connection, one thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::prompts {

// Registers list_prompts, update_prompt, reset_prompt,
// get_system_prompt_template, list_prompt_skills, save_prompt_skill and
// delete_prompt_skill.
void register_commands(commands::CommandRegistry& r);

// The keys of the catalogue that code looks up by name.
inline constexpr std::string_view kAgentSystemKey = "agent.system";
inline constexpr std::string_view kChatSystemKey = "chat.system";
inline constexpr std::string_view kGrillMeKey = "chat.grill_me";
inline constexpr std::string_view kMirrorKey = "chat.mirror";
inline constexpr std::string_view kWhetstoneKey = "chat.whetstone";
inline constexpr std::string_view kArchitectKey = "chat.architect";
inline constexpr std::string_view kConnectionDiagnosisKey = "connection_diagnosis.system";
inline constexpr std::string_view kToolCallFallbackKey = "agent.tool_call_fallback";
inline constexpr std::string_view kCitationFactCheckKey = "citation.fact_check";
inline constexpr std::string_view kRewriteInstructionKey = "rewrite.instruction";

// One catalogue entry, as the settings screen lists it. In the catalogue
// itself current_content is empty and is_overridden false; list_prompts
// fills them.
struct PromptDef {
  std::string key;
  std::string name;
  std::string description;
  std::string category;  // "Agent", "Chat", "Connection Diagnosis", "Citation" or "Rewrite"
  std::string default_content;
  std::string current_content;
  bool is_overridden = false;
  std::vector<std::string> required_vars;
};
// {category, currentContent, defaultContent, description, isOverridden,
//  key, name, requiredVars}
void to_json(json& j, const PromptDef& p);

// The ten entries in their fixed order. Cannot fail.
std::vector<PromptDef> build_prompt_catalog();
// The catalogue's keys, which an override must name, for the reference.
jsonr::ArgDoc prompt_key_doc();
// The built-in text of the entry whose key equals `key` byte for byte;
// empty when there is none.
std::string_view default_prompt_content(std::string_view key);
// The placeholder names an override of `key` must contain; none when the
// key is not in the catalogue.
std::optional<std::span<const std::string_view>> prompt_required_vars(std::string_view key);

// The effective text of `key`: the stored override when there is one (an
// empty override included), otherwise the built-in text. Any failure of the
// lookup falls back to the built-in text; a key outside the catalogue
// without an override gives an empty text. Never fails.
std::string resolve_prompt_content(db::Database& db, std::string_view key);

// Fills the `{name}` placeholders (ASCII letters, digits and underscores
// between single braces) from left to right: the first pair whose name
// equals the placeholder's supplies its value; a placeholder no pair names
// stays as written. Values are inserted as they are, never scanned again.
std::string render_prompt_template(std::string_view tmpl,
                                   std::span<const std::pair<std::string_view, std::string_view>> vars);
inline std::string render_prompt_template(
    std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string_view>> vars) {
  return render_prompt_template(tmpl, std::span(vars.begin(), vars.size()));
}

// The agent's system text: the effective agent.system text, followed by an
// empty line and the required tool contract when it lacks the contract's
// heading. Never fails.
std::string build_agent_system_prompt(db::Database& db);

// How the refusal of a missing required variable names it: the command
// shows the placeholder ("{text}"), the action the bare name ("text").
enum class MissingVariableForm { kPlaceholder, kName };

// Checks an override before it is stored: "Unknown prompt key" for a key
// outside the catalogue, "Missing required variable: " and the first
// required variable the text lacks, in `form`. On success, the warning
// "Unknown variable detected: {<name>}. It will not be replaced." for the
// first placeholder that is not a required one, or none.
Result<std::optional<std::string>> validate_prompt_override(
    std::string_view key, std::string_view content, MissingVariableForm form = MissingVariableForm::kPlaceholder);

// The outcome of storing an override: success is always true; the warning
// of validate_prompt_override, or none.
struct SetPromptResult {
  bool success = true;
  std::optional<std::string> warning;
};
// {success, warning (null when none)}
void to_json(json& j, const SetPromptResult& r);

// Validates and stores the override of `key` (content unchanged, the
// current time as updated_at), replacing an earlier one. Refusals as
// validate_prompt_override; nothing is stored then.
Result<SetPromptResult> set_prompt_override(db::Database& db, std::string_view key, std::string_view content,
                                            MissingVariableForm form = MissingVariableForm::kPlaceholder);

// Deletes the override of `key`; a key without one (or outside the
// catalogue) changes nothing and succeeds.
Status reset_prompt_override(db::Database& db, std::string_view key);

// The catalogue with each entry's current text: the override's content and
// is_overridden true where a row exists (also when it equals the default),
// the default and false otherwise (a failed lookup counts as no row).
std::vector<PromptDef> list_prompts_with_overrides(db::Database& db);

}  // namespace tavrin::prompts
