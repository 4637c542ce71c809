// Prompt skills: the built-in one, the stored ones and their checks.
#include "services/prompts/skills.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "services/prompts/prompt_texts.h"

namespace tavrin::prompts {

namespace {

// Keeps the chat's prompt skills: one constant skill made in memory and the rows of
// `prompt_skills`, which listing joins into a single vector. Upsert and delete turn away the
// built-in id before any SQL runs, and load_selected_skill answers that id from constants without
// a query. Stored rows pass through one shared reader, so listing and the read-back after a save
// fill the struct in the same way. An upsert and its read-back are two separate statements, with
// no transaction opened here.
constexpr size_t kMaxNameChars = 80;
constexpr size_t kMaxDescriptionChars = 500;
constexpr size_t kMaxContentChars = 32000;

// The column order here and in kGetSkill is the order in which read_prompt_skill_row fills its
// fields; a column moved in one of the three must move in all of them.
constexpr std::string_view kListSkills =
    "SELECT id,name,description,content,enabled,created_at,updated_at FROM prompt_skills ORDER BY updated_at DESC";
constexpr std::string_view kGetSkill =
    "SELECT id,name,description,content,enabled,created_at,updated_at FROM prompt_skills WHERE id=?1";
// ?6 is bound once and fills both times on insert. The conflict branch leaves created_at out of
// its SET list, so a skill saved at 10:00 and again at 11:00 keeps 10:00 as created_at and gets
// 11:00 as updated_at.
constexpr std::string_view kUpsertSkill =
    "INSERT INTO prompt_skills(id,name,description,content,enabled,created_at,updated_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?6) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
    "description=excluded.description,content=excluded.content,enabled=excluded.enabled,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kDeleteSkill = "DELETE FROM prompt_skills WHERE id=?1";
// The enabled test is part of the WHERE clause, so a disabled skill and an unknown id both give no
// row and end in the same error.
constexpr std::string_view kSelectEnabledSkill = "SELECT name,content FROM prompt_skills WHERE id=?1 AND enabled=1";

// One row in the column order of kListSkills.
Result<PromptSkill> read_prompt_skill_row(const db::Stmt& stmt) {
  PromptSkill s;
  // The flag is read as an integer first; any value but 0 counts as enabled.
  int64_t enabled = 0;
  TAVRIN_RETURN_IF_ERROR(
      stmt.read_row(s.id, s.name, s.description, s.content, enabled, s.created_at, s.updated_at));
  s.enabled = enabled != 0;
  // origin and read_only are not columns. They keep the struct's defaults, "user" and false, which
  // is what marks a skill as a stored one.
  return s;
}

}  // namespace

void to_json(json& j, const PromptSkill& s) {
  j = json{{"id", s.id},
           {"name", s.name},
           {"description", s.description},
           {"content", s.content},
           {"enabled", s.enabled},
           {"createdAt", s.created_at},
           {"updatedAt", s.updated_at},
           {"origin", s.origin},
           {"readOnly", s.read_only}};
}

PromptSkill builtin_visualize_skill() {
  // Both times hold the word "builtin" instead of a timestamp, so code that parses or sorts by
  // these fields must allow for it.
  return PromptSkill{.id = std::string(kBuiltinSkillId),
                     .name = "Visualize",
                     .description = "生成 Mermaid、数据图表和安全的交互式可视化",
                     .content = std::string(kVisualizeSkillContent),
                     .enabled = true,
                     .created_at = "builtin",
                     .updated_at = "builtin",
                     .origin = "builtin",
                     .read_only = true};
}

Result<std::vector<PromptSkill>> list_prompt_skills(db::Database& db) {
  std::vector<PromptSkill> out = {builtin_visualize_skill()};
  db::Stmt stmt = db.statement(kListSkills);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(PromptSkill s, read_prompt_skill_row(stmt));
    out.push_back(std::move(s));
    return Status();
  }));
  return out;
}

Result<PromptSkill> upsert_prompt_skill(db::Database& db, const SkillInput& input) {
  if (input.id && *input.id == kBuiltinSkillId) return Status::invalid_argument("内置 Skill 不能修改");
  std::string name = trim_unicode(input.name);
  std::string content = trim_unicode(input.content);
  if (name.empty() || content.empty()) return Status::invalid_argument("Skill 名称和提示词不能为空");
  // Lengths are counted in characters, not bytes: a name of 80 Chinese characters passes although
  // it takes 240 bytes in UTF-8. The limits themselves are still allowed.
  if (utf8_length(name) > kMaxNameChars || utf8_length(input.description) > kMaxDescriptionChars ||
      utf8_length(content) > kMaxContentChars) {
    return Status::invalid_argument("Skill 超出长度限制（名称 80、说明 500、提示词 32000 字符）");
  }
  std::string now = now_rfc3339();
  std::string id = input.id ? *input.id : new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpsertSkill, id, name, trim_unicode(input.description), content,
                                 int64_t(input.enabled ? 1 : 0), now));
  // The row is read back because on an update created_at comes from the existing row, which the
  // input does not carry.
  db::Stmt stmt = db.statement(kGetSkill);
  stmt.bind(1, id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return read_prompt_skill_row(stmt);
}

Status delete_prompt_skill(db::Database& db, std::string_view id) {
  if (id == kBuiltinSkillId) return Status::invalid_argument("内置 Skill 不能删除");
  return db::run(db, kDeleteSkill, id);
}

Status load_selected_skill(db::Database& db, const std::optional<std::string>& skill_id, std::string& system_text) {
  if (!skill_id) return Status();
  std::string name;
  std::string content;
  if (*skill_id == kBuiltinSkillId) {
    // The same name is written in builtin_visualize_skill(); change both together, or the list and
    // the prompt will call the skill by different names.
    name = "Visualize";
    content = kVisualizeSkillContent;
  } else {
    db::Stmt stmt = db.statement(kSelectEnabledSkill);
    stmt.bind(1, *skill_id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return Status::not_found("Selected Skill does not exist or is disabled");
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(name, content));
  }
  // Appending starts only after the last step that can fail, which is what keeps system_text
  // untouched on an error.
  system_text += "\n\n# Active User Skill: ";
  system_text += name;
  system_text += '\n';
  system_text += content;
  return Status();
}

}  // namespace tavrin::prompts
