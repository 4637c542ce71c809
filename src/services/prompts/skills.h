// Prompt skills: named instruction texts that a chat selects and that are
// appended to the system text of each of its turns. Users keep theirs in
// `prompt_skills`; the Visualize skill ("builtin-visualize") is built in and
// can be neither changed nor deleted.
//
// Every operation runs on the connection the caller holds; failures are the
// texts below or the database error's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::prompts {

inline constexpr std::string_view kBuiltinSkillId = "builtin-visualize";

struct PromptSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string content;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  std::string origin = "user";  // "user" for stored skills, "builtin"
  bool read_only = false;       // true only for the built-in skill
};
// The nine keys {content, createdAt, description, enabled, id, name,
// origin, readOnly, updatedAt}.
void to_json(json& j, const PromptSkill& s);

// The built-in Visualize skill.
PromptSkill builtin_visualize_skill();

// The built-in skill first, then every stored skill, enabled or not, the
// most recently saved first.
Result<std::vector<PromptSkill>> list_prompt_skills(db::Database& db);

struct SkillInput {
  std::optional<std::string> id;  // none: a new UUID
  std::string name;
  std::string description;
  std::string content;
  bool enabled = true;
};

// Creates or updates one skill and returns it as stored. Checks, in order:
// the built-in id ("内置 Skill 不能修改"); name and content blank after
// trimming ("Skill 名称和提示词不能为空"); over 80 characters of trimmed
// name, 500 of untrimmed description or 32000 of trimmed content
// ("Skill 超出长度限制（名称 80、说明 500、提示词 32000 字符）"). Stores
// the trimmed texts; an existing id keeps its created_at; a given id that
// no row has creates a row with it.
Result<PromptSkill> upsert_prompt_skill(db::Database& db, const SkillInput& input);

// Deletes one stored skill; an id that no row has succeeds. The built-in
// id fails with "内置 Skill 不能删除".
Status delete_prompt_skill(db::Database& db, std::string_view id);

// Appends "\n\n# Active User Skill: <name>\n<content>" of the selected skill
// to `system_text`; without an id does nothing. The built-in skill is
// always selectable; another id needs an enabled row ("Selected Skill does
// not exist or is disabled"). On failure `system_text` is unchanged.
Status load_selected_skill(db::Database& db, const std::optional<std::string>& skill_id, std::string& system_text);

}  // namespace tavrin::prompts
