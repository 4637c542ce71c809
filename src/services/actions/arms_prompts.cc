// The action arms for prompt overrides: thin wrappers over the prompt
// catalogue's own checks and storage.
#include <nlohmann/json.hpp>

#include "services/actions/arms.h"
#include "services/prompts/prompts.h"

namespace tavrin::actions {

namespace {

constexpr std::string_view kOverrideTable = "prompt_overrides";

// Validates and stores the override; a missing variable is named bare. A
// warning leaves the action successful and is also its one entry of
// `warnings`.
Result<ActionResult> run_prompts_update(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string key, get_required_action_string(ctx.input(), "key"));
  TAVRIN_ASSIGN_OR_RETURN(std::string content, get_required_action_string(ctx.input(), "content"));
  TAVRIN_ASSIGN_OR_RETURN(prompts::SetPromptResult stored,
                          prompts::set_prompt_override(ctx.db, key, content, prompts::MissingVariableForm::kName));
  ActionResult result = changed_action_result(ctx, json(stored), std::string(kOverrideTable), key);
  if (stored.warning) result.warnings.push_back(*stored.warning);
  return result;
}

// Deletes the override; a key without one still reports its deletion.
Result<ActionResult> run_prompts_reset(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string key, get_required_action_string(ctx.input(), "key"));
  TAVRIN_RETURN_IF_ERROR(prompts::reset_prompt_override(ctx.db, key));
  return deleted_action_result(ctx, json(nullptr), std::string(kOverrideTable), key);
}

constexpr ArmEntry kPromptArms[] = {
    {"prompts.reset", run_prompts_reset},
    {"prompts.update", run_prompts_update},
};

}  // namespace

std::span<const ArmEntry> prompt_arms() { return kPromptArms; }

}  // namespace tavrin::actions
