// The prompt and prompt-skill commands. Arguments are read in the order
// listed; the first missing one answers its "Missing ..." text.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "services/prompts/prompt_texts.h"
#include "services/prompts/prompts.h"
#include "services/prompts/skills.h"

namespace tavrin::prompts {

namespace {

constexpr ops::OperationEntry kPromptOperations[] = {
    ops::call<[](db::Database&) { return std::string(kAgentSystemText); }>({
        .name = "get_system_prompt_template",
        .summary = "The built-in agent system prompt.",
        .read_only = true,
    }),
    // The override takes the default treatment of missing variables.
    ops::call_with<[](db::Database& db, const std::string& key, const std::string& content) {
      return set_prompt_override(db, key, content);
    }, "key", "content">({
        .name = "update_prompt",
        .summary = "Store an override of one prompt's text.",
    }),
    ops::call<&list_prompts_with_overrides>({
        .name = "list_prompts",
        .summary = "List the prompt catalogue with each prompt's current text.",
        .read_only = true,
    }),
    ops::call_with<&reset_prompt_override, "key">({
        .name = "reset_prompt",
        .summary = "Delete the override of one prompt.",
    }),
    ops::call<&list_prompt_skills>({
        .name = "list_prompt_skills",
        .summary = "List the prompt skills, the built-in one first.",
        .read_only = true,
    }),
    // The id is optional (none: a new skill); the others are read in order.
    ops::call_with<[](db::Database& db, const std::optional<std::string>& id, const std::string& name,
                      const std::string& description, const std::string& content, bool enabled) {
      return upsert_prompt_skill(db, SkillInput{id, name, description, content, enabled});
    }, "?id", "name", "description", "content", "enabled:bool">({
        .name = "save_prompt_skill",
        .summary = "Create or update a prompt skill.",
    }),
    ops::call_with<&delete_prompt_skill, "id">({
        .name = "delete_prompt_skill",
        .summary = "Delete a prompt skill.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kPromptOperations);
}

}  // namespace tavrin::prompts
