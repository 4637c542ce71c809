// The prompt and prompt-skill commands. Arguments are read in the order
// listed; the first missing one answers its "Missing ..." text.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "services/prompts/prompt_texts.h"
#include "services/prompts/prompts.h"
#include "services/prompts/skills.h"

namespace tavrin::prompts {

namespace {

// Filled through skill_shape. The default of `enabled` doesn't make it optional: the shape marks
// it as required, and only `id` may be left out.
struct SkillArgs {
  std::optional<std::string> id;
  std::string name;
  std::string description;
  std::string content;
  bool enabled = false;
};

// The shape is built on the first call and never freed, so the returned reference stays valid
// until the program ends. The chain of field calls sets the order in which the arguments are read,
// and so which missing one is reported first.
const jsonr::RecordShape<SkillArgs>& skill_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<SkillArgs>("struct SavePromptSkillArgs");
    s->field<&SkillArgs::id>("id", jsonr::Presence::kOptional)
        .field<&SkillArgs::name>("name", jsonr::Presence::kRequired)
        .field<&SkillArgs::description>("description", jsonr::Presence::kRequired)
        .field<&SkillArgs::content>("content", jsonr::Presence::kRequired)
        .field<&SkillArgs::enabled>("enabled", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

// Refers to the function rather than its result, since the key list is built at run time and this
// table is a constant expression.
constexpr jsonr::ArgNote kOverrideNotes[] = {{.key = "key", .doc = &prompt_key_doc}};
// Has its own wording because reset_prompt_override, unlike the update, doesn't check the key
// against the catalogue.
constexpr jsonr::ArgNote kResetNotes[] = {
    {.key = "key", .text = "a prompt key, as `update_prompt` takes it; another deletes nothing"},
};

// The names after each handler belong to its parameters after the database, in the same order;
// swapping "key" and "content" would still compile, as both are strings.
constexpr ops::OperationEntry kPromptOperations[] = {
    ops::call_with<[](db::Database&) { return std::string(kAgentSystemText); }>({
        .name = "get_system_prompt_template",
        .summary = "The built-in agent system prompt.",
        .read_only = true,
    }),
    // The override takes the default treatment of missing variables.
    ops::call_with<[](db::Database& db, const std::string& key, const std::string& content) {
      // The call goes through a lambda because a pointer to set_prompt_override would lose its
      // default argument. With that default, a refusal shows the placeholder form, such as
      // "{text}".
      return set_prompt_override(db, key, content);
    }, "key", "content">({
        .name = "update_prompt",
        .summary = "Store an override of one prompt's text.",
        .notes = kOverrideNotes,
    }),
    ops::call_with<&list_prompts_with_overrides>({
        .name = "list_prompts",
        .summary = "List the prompt catalogue with each prompt's current text.",
        .read_only = true,
    }),
    ops::call_with<&reset_prompt_override, "key">({
        .name = "reset_prompt",
        .summary = "Delete the override of one prompt.",
        .notes = kResetNotes,
    }),
    ops::call_with<&list_prompt_skills>({
        .name = "list_prompt_skills",
        .summary = "List the prompt skills, the built-in one first.",
        .read_only = true,
    }),
    // The id is optional (none: a new skill); the others are read in order.
    ops::declare<&skill_shape,
                 [](db::Database& db, const SkillArgs& a) {
                   // The members are passed by position, so their order here has to follow
                   // SkillInput; three of them are plain strings that could be swapped unnoticed.
                   return upsert_prompt_skill(db, SkillInput{a.id, a.name, a.description, a.content, a.enabled});
                 }>({
        .name = "save_prompt_skill",
        .summary = "Create or update a prompt skill.",
    }),
    ops::call_with<&delete_prompt_skill, "id">({
        .name = "delete_prompt_skill",
        .summary = "Delete a prompt skill.",
    }),
};

}  // namespace

// The table is the single source for registration: a new command of this group needs only an entry
// there.
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kPromptOperations);
}

}  // namespace tavrin::prompts
