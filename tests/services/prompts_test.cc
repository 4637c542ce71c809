// The prompt catalogue: placeholder filling and override refusals as
// tables, effective texts and the agent text's contract, prompt skills,
// the seven commands and the two prompt actions.
#include "services/prompts/prompts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "commands/registry.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "services/actions/arms.h"
#include "services/prompts/prompt_texts.h"
#include "services/prompts/skills.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::prompts {
namespace {

using testing::TestDb;

// build_prompt_catalog takes no database, so its entries carry defaults alone: no override flag
// and an empty current_content. list_prompts_with_overrides is what fills those two fields from
// the stored rows.
TEST(PromptCatalogTest, KeysOrderAndRequiredVariables) {
  std::vector<PromptDef> catalog = build_prompt_catalog();
  std::vector<std::string> keys;
  for (const PromptDef& p : catalog) {
    keys.push_back(p.key);
    EXPECT_EQ(p.default_content, default_prompt_content(p.key));
    EXPECT_FALSE(p.is_overridden);
    EXPECT_TRUE(p.current_content.empty());
  }
  // The comparison is by position as well as by name. Tests further down index the listing (0 is
  // agent.system, 1 is chat.system, 3 is chat.mirror), so a key inserted near the front means
  // moving those indices too.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent.system", "chat.system", "chat.grill_me", "chat.mirror",
                                            "chat.whetstone", "chat.architect", "connection_diagnosis.system",
                                            "agent.tool_call_fallback", "citation.fact_check",
                                            "rewrite.instruction"}));
  // The order inside required_vars matters, not just the set: validation reports the first missing
  // name in this order, so an override with neither variable is told about {claim} before
  // {source}.
  EXPECT_EQ(catalog[8].required_vars, (std::vector<std::string>{"claim", "source"}));
  EXPECT_EQ(catalog[9].required_vars, (std::vector<std::string>{"instruction", "text"}));
  // Sizes are in bytes and pin the exact wording. An intended edit of one of these texts has to
  // update its number here.
  EXPECT_EQ(kChatSystemText.size(), 262u);
  EXPECT_EQ(kToolCallFallbackText.size(), 99u);
  EXPECT_EQ(kCitationFactCheckText.size(), 360u);
  EXPECT_EQ(kRewriteInstructionText.size(), 230u);
  EXPECT_EQ(json(catalog[0]).size(), 8u);
  // Lookup is an exact byte match with no trimming or case folding, and a miss gives an empty
  // string instead of an error.
  EXPECT_EQ(default_prompt_content("Agent.system"), "");
  EXPECT_EQ(default_prompt_content("agent.system "), "");
}

TEST(PromptCatalogTest, DefaultTextsKeepTheirContracts) {
  // This heading inside the default text is what build_agent_system_prompt looks for. If it were
  // dropped from the default, the required contract would be appended to the unmodified prompt as
  // well.
  EXPECT_NE(kAgentSystemText.find(kToolContractHeading), std::string_view::npos);
  EXPECT_TRUE(kAgentSystemText.ends_with("\n"));
  EXPECT_TRUE(kRequiredToolContract.starts_with(kToolContractHeading));
  size_t bullets = 0;
  // The pattern starts with a newline, so a dash inside a sentence is not counted. Resuming at p +
  // 1 steps past the match just found; without it the loop would find the same bullet forever.
  for (size_t p = kRequiredToolContract.find("\n- "); p != std::string_view::npos;
       p = kRequiredToolContract.find("\n- ", p + 1)) {
    ++bullets;
  }
  EXPECT_EQ(bullets, 17u);
  for (std::string_view kind : {"block_reference", "semantic_relation", "promote_block_reference", "page_reference",
                                "apply_supertag", "add_to_chain", "add_to_workbench"}) {
    EXPECT_NE(kConnectionDiagnosisText.find("- " + std::string(kind) + ":"), std::string_view::npos) << kind;
  }
  EXPECT_NE(kConnectionDiagnosisText.find("no more than 8"), std::string_view::npos);
  EXPECT_TRUE(kConnectionDiagnosisText.ends_with("Do not wrap the JSON in Markdown."));
  for (std::string_view mode : {kGrillMeText, kMirrorText, kWhetstoneText, kArchitectText}) {
    // This counts newline characters, so a text that does not end in one has one more visible line
    // than the number compared below.
    size_t lines = std::count(mode.begin(), mode.end(), '\n');
    EXPECT_TRUE(lines == 6 || lines == 7) << mode.substr(0, 40);
  }
}

// Filling is a single left-to-right pass. With a = "{b}" and b = "B", "{a}{b}" becomes "{b}B": the
// inserted "{b}" is output and is not looked at again, so user text containing braces cannot pull
// in another variable. A supplied variable that the template does not use, such as source in the
// first case, is no error.
TEST(RenderPromptTemplateTest, Cases) {
  struct Case {
    std::string name;
    std::string tmpl;
    // A list of pairs rather than a map, so that a case can pass the same name twice and fix which
    // one wins. The views point at string literals, which outlive the table.
    std::vector<std::pair<std::string_view, std::string_view>> vars;
    std::string want;
  } cases[] = {
      {"fills a named placeholder", "CLAIM: {claim}", {{"claim", "C"}, {"source", "S"}}, "CLAIM: C"},
      {"blanks inside braces stay", "{ claim }", {{"claim", "C"}}, "{ claim }"},
      {"empty braces stay", "{}", {{"", "C"}}, "{}"},
      {"a hyphen makes no placeholder", "{cl-aim}", {{"cl-aim", "C"}}, "{cl-aim}"},
      {"names match byte for byte", "{Claim}", {{"claim", "C"}}, "{Claim}"},
      {"doubled braces: the inner pair is the placeholder", "{{claim}}", {{"claim", "C"}}, "{C}"},
      {"values are not filled again", "{a}{b}", {{"a", "{b}"}, {"b", "B"}}, "{b}B"},
      {"the first pair of a name wins", "{a}", {{"a", "1"}, {"a", "2"}}, "1"},
      {"unknown names stay", "x {nope} y", {{"a", "1"}}, "x {nope} y"},
      {"non-ASCII name makes none", "{é}", {{"é", "1"}}, "{é}"},
      {"unclosed brace", "{abc", {{"abc", "1"}}, "{abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_prompt_template(c.tmpl, c.vars), c.want);
  }
  // Runs the shipped template rather than a toy one. It is 230 bytes; taking out "{instruction}"
  // and "{text}" (19 bytes) and putting in 7 and 9 bytes gives the 227 bytes expected here, with
  // no newline after the closing tag.
  EXPECT_EQ(render_prompt_template(kRewriteInstructionText, {{"instruction", "Shorter"}, {"text", "Long text"}}),
            "Apply the following instruction to the text below. Keep the language consistent with the original "
            "text unless instructed otherwise. Only output the rewritten text.\n\n<instruction>\nShorter\n"
            "</instruction>\n\n<text>\nLong text\n</text>");
}

// Validation has two outcomes that must not be confused: a failed status refuses the content,
// while an unknown placeholder yields an accepted result carrying a warning. The key is checked
// first, then required variables in catalogue order, and just the first problem of a kind is
// reported.
TEST(ValidatePromptOverrideTest, Cases) {
  struct Case {
    std::string name;
    std::string key;
    std::string content;
    std::string error;    // empty: accepted
    std::string warning;  // empty: none
  } cases[] = {
      {"unknown key", "agent.nope", "x", "Unknown prompt key", ""},
      {"key differs in case", "Agent.System", "x", "Unknown prompt key", ""},
      {"first missing required variable, braces included", "citation.fact_check", "no variables",
       "Missing required variable: {claim}", ""},
      {"second missing variable", "citation.fact_check", "{claim} only", "Missing required variable: {source}", ""},
      {"all there", "rewrite.instruction", "{instruction} {text}", "", ""},
      {"first unknown placeholder warned", "rewrite.instruction", "{text} {x} {instruction} {y}", "",
       "Unknown variable detected: {x}. It will not be replaced."},
      {"no required variables: any placeholder warns", "chat.system", "Hi {name}", "",
       "Unknown variable detected: {name}. It will not be replaced."},
      {"empty content for a key without variables", "agent.system", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_prompt_override(c.key, c.content);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    // The assertion guards the dereference below; a case refused by surprise ends the whole test
    // here, so later rows of the table do not run.
    ASSERT_TRUE(r.ok()) << r.status().message();
    // The result holds an optional warning; value_or turns its absence into the empty string the
    // table uses for "none".
    EXPECT_EQ(r->value_or(""), c.warning);
  }
}

// Counts rows in the table itself instead of going through the listing, which merges in defaults
// and would hide whether something was stored.
int64_t override_rows(db::Database& db) {
  return *db::query_int(db, "SELECT COUNT(*) FROM prompt_overrides");
}

TEST(PromptOverridesTest, EffectiveTextsAndTheAgentContract) {
  TestDb t;
  EXPECT_EQ(resolve_prompt_content(t.db(), "chat.system"), kChatSystemText);
  EXPECT_EQ(build_agent_system_prompt(t.db()), kAgentSystemText);  // no second contract

  // agent.system has no required variables, so empty content is a valid override. It must be told
  // apart from having no row: the resolved text is then "", not the default.
  ASSERT_OK(set_prompt_override(t.db(), "agent.system", ""));
  EXPECT_EQ(resolve_prompt_content(t.db(), "agent.system"), "");
  // The blank-line separator is added even when there is no text before it, hence the two leading
  // newlines.
  EXPECT_EQ(build_agent_system_prompt(t.db()), "\n\n" + std::string(kRequiredToolContract));

  // The heading is searched for as a substring anywhere in the text. Mentioning it mid-sentence is
  // enough to suppress the appended contract, although the contract's bullets are absent.
  ASSERT_OK(set_prompt_override(t.db(), "agent.system", "Be brief. See # Tavrin Required Tool Contract above."));
  EXPECT_EQ(build_agent_system_prompt(t.db()), "Be brief. See # Tavrin Required Tool Contract above.");

  // Setting a key again replaces its stored text; the heading from the previous override is gone,
  // so the contract is appended once more.
  ASSERT_OK(set_prompt_override(t.db(), "agent.system", "Be brief."));
  EXPECT_EQ(build_agent_system_prompt(t.db()), "Be brief.\n\n" + std::string(kRequiredToolContract));

  // A row outside the catalogue is returned; a key without row or default is empty.
  ASSERT_OK(t.db().exec("INSERT INTO prompt_overrides VALUES ('custom.key', 'stored', '2024-01-01T00:00:00+00:00')"));
  // The row was inserted with SQL because set_prompt_override refuses keys outside the catalogue.
  // Reading does not consult the catalogue before the stored row.
  EXPECT_EQ(resolve_prompt_content(t.db(), "custom.key"), "stored");
  EXPECT_EQ(resolve_prompt_content(t.db(), "other.key"), "");

  ASSERT_OK(reset_prompt_override(t.db(), "agent.system"));
  // Reset does not validate the key: one that is neither in the catalogue nor stored still
  // succeeds, which makes a repeated reset harmless.
  ASSERT_OK(reset_prompt_override(t.db(), "never.overridden"));
  EXPECT_EQ(build_agent_system_prompt(t.db()), kAgentSystemText);
}

TEST(PromptOverridesTest, RefusalsStoreNothing) {
  TestDb t;
  EXPECT_EQ(set_prompt_override(t.db(), "nope", "x").status().message(), "Unknown prompt key");
  EXPECT_EQ(set_prompt_override(t.db(), "rewrite.instruction", "{text}").status().message(),
            "Missing required variable: {instruction}");
  // Both refusals above came before the write, so the table is still empty. The warned override
  // below does get stored.
  EXPECT_EQ(override_rows(t.db()), 0);
  auto stored = set_prompt_override(t.db(), "rewrite.instruction", "{instruction}{text}{extra}");
  ASSERT_OK(stored);
  EXPECT_EQ(json(*stored), json({{"success", true}, {"warning", "Unknown variable detected: {extra}. It will not be replaced."}}));
  EXPECT_EQ(override_rows(t.db()), 1);
}

// The flag follows the presence of a row, not a comparison of texts. A user who saves the default
// wording therefore keeps that wording if the default changes later, until the override is reset.
TEST(PromptOverridesTest, ListMarksOverridesEvenWhenEqualToTheDefault) {
  TestDb t;
  ASSERT_OK(set_prompt_override(t.db(), "chat.system", std::string(kChatSystemText)));
  ASSERT_OK(set_prompt_override(t.db(), "chat.mirror", "Mirror!"));
  std::vector<PromptDef> list = list_prompts_with_overrides(t.db());
  ASSERT_EQ(list.size(), 10u);
  EXPECT_TRUE(list[1].is_overridden);
  EXPECT_EQ(list[1].current_content, kChatSystemText);
  EXPECT_TRUE(list[3].is_overridden);
  EXPECT_EQ(list[3].current_content, "Mirror!");
  EXPECT_EQ(list[3].default_content, kMirrorText);
  EXPECT_FALSE(list[0].is_overridden);
  // Without a row the listing fills current_content with the default, unlike the bare catalogue,
  // where it stays empty.
  EXPECT_EQ(list[0].current_content, kAgentSystemText);
}

// The order of the checks decides which message wins: built-in id, then blank name or content,
// then lengths. The first case has an empty name yet gets the built-in message, and the third has
// a name of 81 characters yet is told about its blank content.
TEST(PromptSkillsTest, SaveChecksInOrder) {
  TestDb t;
  std::string name80, name81;
  // The character takes three bytes in UTF-8, so name80 is 240 bytes long. Its acceptance shows
  // that the limit counts characters; a byte count would refuse it.
  for (int i = 0; i < 80; ++i) name80 += "名";
  name81 = name80 + "名";
  const std::string limit = "Skill 超出长度限制（名称 80、说明 500、提示词 32000 字符）";
  struct Case {
    std::string name;
    SkillInput input;
    std::string error;  // empty: saved
  } cases[] = {
      {"built-in id, even with valid fields", {.id = "builtin-visualize", .name = "", .content = ""},
       "内置 Skill 不能修改"},
      {"blank name", {.name = "   ", .content = "c"}, "Skill 名称和提示词不能为空"},
      {"blank content before a length excess", {.name = name81, .content = "\n"}, "Skill 名称和提示词不能为空"},
      {"81 characters of name", {.name = name81, .content = "c"}, limit},
      {"80 Chinese characters of name", {.name = name80, .content = "c"}, ""},
      {"description of 500 with blanks around", {.name = "n", .description = " " + std::string(500, 'd') + " ",
                                                 .content = "c"}, limit},
      {"content of exactly 32000", {.name = "n", .content = std::string(32000, 'c')}, ""},
      {"content of 32001", {.name = "n", .content = std::string(32001, 'c')}, limit},
      {"a new skill named Visualize", {.name = "Visualize", .content = "c"}, ""},
  };
  // Lengths are measured before trimming: the description of 500 letters with a blank on either
  // side counts as 502 and is refused, though saving would strip those blanks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upsert_prompt_skill(t.db(), c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.status().message();
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // The three accepted cases are the 80-character name, the 32000-character content and the skill
  // named Visualize. They pass no id, so they become separate rows, and the built-in skill has no
  // row to count.
  EXPECT_EQ(*db::query_int(t.db(), "SELECT COUNT(*) FROM prompt_skills"), 3);
}

TEST(PromptSkillsTest, ListSaveDeleteAndSelect) {
  TestDb t;
  auto list = list_prompt_skills(t.db());
  ASSERT_OK(list);
  // On an empty table the list still has one entry, because the built-in skill is added by code.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(json((*list)[0]), json::parse(json(builtin_visualize_skill()).dump()));
  EXPECT_EQ(json((*list)[0])["origin"], "builtin");
  EXPECT_EQ(json((*list)[0]).size(), 9u);

  auto a = upsert_prompt_skill(t.db(), {.name = " Alpha ", .description = " about ", .content = " Do A. "});
  ASSERT_OK(a);
  EXPECT_EQ(a->name, "Alpha");
  EXPECT_EQ(a->description, "about");
  EXPECT_EQ(a->content, "Do A.");
  EXPECT_EQ(a->origin, "user");
  EXPECT_FALSE(a->read_only);
  EXPECT_EQ(a->id.size(), 36u);
  // An id that matches no row is not an error: the skill is created under the id the caller gave.
  // Without one, as for Alpha above, the save makes its own.
  auto b = upsert_prompt_skill(t.db(), {.id = "my-id", .name = "Beta", .content = "Do B.", .enabled = false});
  ASSERT_OK(b);
  EXPECT_EQ(b->id, "my-id");
  EXPECT_EQ(b->created_at, b->updated_at);
  // Saving again keeps created_at and moves the skill to the top.
  ASSERT_OK(t.db().exec("UPDATE prompt_skills SET created_at = '2000-01-01T00:00:00+00:00', "
                        "updated_at = '2000-01-01T00:00:00+00:00' WHERE id = 'my-id'"));
  // The times were set back to 2000 so that the outcome does not depend on the clock: Beta would
  // sort below Alpha unless this save really refreshed updated_at.
  auto b2 = upsert_prompt_skill(t.db(), {.id = "my-id", .name = "Beta 2", .content = "Do B.", .enabled = false});
  ASSERT_OK(b2);
  EXPECT_EQ(b2->created_at, "2000-01-01T00:00:00+00:00");
  list = list_prompt_skills(t.db());
  ASSERT_EQ(list->size(), 3u);
  // Index 0 belongs to the built-in skill, so the most recently saved user skill is at 1. Being
  // disabled does not remove a skill from the list.
  EXPECT_EQ((*list)[1].name, "Beta 2");
  EXPECT_FALSE((*list)[1].enabled);

  std::string text = "SYS";
  // A disabled skill and a missing one give the same message, and the caller's text is left as it
  // was in both cases.
  EXPECT_EQ(load_selected_skill(t.db(), std::string("my-id"), text).message(),
            "Selected Skill does not exist or is disabled");
  EXPECT_EQ(load_selected_skill(t.db(), std::string("missing"), text).message(),
            "Selected Skill does not exist or is disabled");
  EXPECT_EQ(text, "SYS");
  // No selection is a success that changes nothing, unlike a selection that cannot be found.
  ASSERT_OK(load_selected_skill(t.db(), std::nullopt, text));
  EXPECT_EQ(text, "SYS");
  ASSERT_OK(load_selected_skill(t.db(), a->id, text));
  EXPECT_EQ(text, "SYS\n\n# Active User Skill: Alpha\nDo A.");
  // load_selected_skill appends to the text it is given, so the text has to be set back or Alpha's
  // section would still be in it.
  text = "SYS";
  ASSERT_OK(load_selected_skill(t.db(), std::string(kBuiltinSkillId), text));
  EXPECT_EQ(text, "SYS\n\n# Active User Skill: Visualize\n" + std::string(kVisualizeSkillContent));

  EXPECT_EQ(delete_prompt_skill(t.db(), kBuiltinSkillId).message(), "内置 Skill 不能删除");
  ASSERT_OK(delete_prompt_skill(t.db(), "my-id"));
  // Deleting an id that has no row succeeds; the refusal above is specific to the built-in id.
  // What remains is the built-in skill and Alpha.
  ASSERT_OK(delete_prompt_skill(t.db(), "no-such-row"));
  EXPECT_EQ(list_prompt_skills(t.db())->size(), 2u);
}

// Runs commands by name through the registry, with JSON in and out, so argument checks and reply
// shapes are covered on top of the service functions. gtest builds a new fixture object for each
// test, which gives it a database of its own.
class PromptCommandsTest : public ::testing::Test {
 protected:
  PromptCommandsTest() { register_commands(registry_); }
  Result<json> run(std::string_view name, const json& args) {
    return testing::run_command(t_.handle(), registry_, name, args);
  }
  TestDb t_;
  commands::CommandRegistry registry_;
};

TEST_F(PromptCommandsTest, ArgumentsAndReplies) {
  struct Case {
    std::string command;
    // A call without arguments is written json::object() in the table, because an empty brace list
    // would make a JSON null instead of an object.
    json args;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"update_prompt", {{"content", "x"}}, "Missing string argument: key"},
      {"update_prompt", {{"key", "chat.system"}}, "Missing string argument: content"},
      {"update_prompt", {{"key", "nope"}, {"content", "x"}}, "Unknown prompt key"},
      {"update_prompt", {{"key", "citation.fact_check"}, {"content", "x"}}, "Missing required variable: {claim}"},
      {"reset_prompt", json::object(), "Missing string argument: key"},
      {"reset_prompt", {{"key", "never.set"}}, ""},
      {"save_prompt_skill", {{"name", "n"}, {"description", ""}, {"content", "c"}}, "Missing bool argument: enabled"},
      {"save_prompt_skill", {{"description", ""}, {"content", "c"}, {"enabled", true}},
       "Missing string argument: name"},
      {"save_prompt_skill", {{"name", "n"}, {"content", "c"}, {"enabled", true}},
       "Missing string argument: description"},
      {"save_prompt_skill", {{"id", "builtin-visualize"}, {"name", "n"}, {"description", ""}, {"content", "c"},
                             {"enabled", true}}, "内置 Skill 不能修改"},
      {"delete_prompt_skill", json::object(), "Missing string argument: id"},
      {"delete_prompt_skill", {{"id", "builtin-visualize"}}, "内置 Skill 不能删除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = run(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.status().message();
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // The one case that succeeds is a reset of a key with no row, so nothing in the table may have
  // left an override behind.
  EXPECT_EQ(override_rows(t_.db()), 0);

  EXPECT_EQ(*run("update_prompt", {{"key", "chat.system"}, {"content", "Hi {you}"}}),
            json({{"success", true}, {"warning", "Unknown variable detected: {you}. It will not be replaced."}}));
  json list = *run("list_prompts", json::object());
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[1]["currentContent"], "Hi {you}");
  EXPECT_EQ(list[1]["isOverridden"], true);
  EXPECT_EQ(list[1]["defaultContent"], kChatSystemText);
  EXPECT_EQ(*run("get_system_prompt_template", json::object()), json(kAgentSystemText));
  ASSERT_OK(run("update_prompt", {{"key", "agent.system"}, {"content", "mine"}}));
  // The template command returns the shipped default even while an override is stored: "mine" was
  // saved just above and does not show up here.
  EXPECT_EQ(*run("get_system_prompt_template", json::object()), json(kAgentSystemText));
  EXPECT_EQ(*run("reset_prompt", {{"key", "chat.system"}}), json(nullptr));
  EXPECT_EQ((*run("list_prompts", json::object()))[1]["isOverridden"], false);

  json saved = *run("save_prompt_skill", {{"name", "n"}, {"description", "d"}, {"content", "c"}, {"enabled", true}});
  EXPECT_EQ(saved["origin"], "user");
  // The built-in skill plus the one saved above; the refused saves from the table added nothing.
  EXPECT_EQ(run("list_prompt_skills", json::object())->size(), 2u);
  EXPECT_EQ(*run("delete_prompt_skill", {{"id", saved["id"]}}), json(nullptr));
}

TEST(PromptArmsTest, UpdateAndReset) {
  TestDb t;
  auto arms = actions::prompt_arms();
  auto arm = [&](std::string_view id) {
    for (const auto& a : arms) {
      if (a.action_id == id) return a.run;
    }
    // The explicit ActionArm keeps both return statements of the lambda at one deduced type, and
    // its null value lets an absent id be detected by the assertions below.
    return actions::ActionArm(nullptr);
  };
  // These must stop the test rather than just record a failure, since invoke calls the arm it
  // looks up without checking for null.
  ASSERT_NE(arm("prompts.update"), nullptr);
  ASSERT_NE(arm("prompts.reset"), nullptr);
  // Builds a fresh invocation and context for each call. The context is made from locals of this
  // lambda, so it must not be kept beyond the call.
  auto invoke = [&](std::string_view id, json input) {
    actions::ActionInvocation inv{.action_id = std::string(id), .input = std::move(input)};
    std::string log_id = "inv-1";
    actions::DispatchContext ctx{t.db(), inv, log_id};
    return arm(id)(ctx);
  };
  struct Case {
    std::string name;
    std::string action;
    json input;
    std::string error;
  } refusals[] = {
      {"missing key", "prompts.update", {{"content", "x"}}, "Missing action input: key"},
      {"content of another type", "prompts.update", {{"key", "chat.system"}, {"content", 3}},
       "Missing action input: content"},
      {"unknown key", "prompts.update", {{"key", "x"}, {"content", "x"}}, "Unknown prompt key"},
      // The action names the variable bare, where update_prompt shows its braces.
      {"missing variable", "prompts.update", {{"key", "rewrite.instruction"}, {"content", "{instruction}"}},
       "Missing required variable: text"},
      {"both missing: the first in catalogue order", "prompts.update",
       {{"key", "rewrite.instruction"}, {"content", "no placeholders"}}, "Missing required variable: instruction"},
      {"reset without key", "prompts.reset", json::object(), "Missing action input: key"},
  };
  // A value of the wrong type is reported like an absent one: content 3 gives "Missing action
  // input: content".
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke(c.action, c.input).status().message(), c.error);
  }
  EXPECT_EQ(override_rows(t.db()), 0);

  auto updated = invoke("prompts.update", {{"key", "rewrite.instruction"}, {"content", "{instruction}{text}{x}"}});
  ASSERT_OK(updated);
  const std::string warning = "Unknown variable detected: {x}. It will not be replaced.";
  // The same warning is delivered twice: inside data, shaped like the command's reply, and in the
  // action result's own warnings list.
  EXPECT_EQ(updated->data, json({{"success", true}, {"warning", warning}}));
  EXPECT_EQ(updated->warnings, std::vector<std::string>{warning});
  ASSERT_EQ(updated->changed_entities.size(), 1u);
  // An update reports its prompt as changed even when the row was inserted for the first time, as
  // here; created_entities stays empty.
  EXPECT_EQ(updated->changed_entities[0].entity_type, "prompt_overrides");
  EXPECT_EQ(updated->changed_entities[0].entity_id, "rewrite.instruction");
  EXPECT_TRUE(updated->created_entities.empty());
  EXPECT_EQ(updated->invocation_id, "inv-1");

  auto plain = invoke("prompts.update", {{"key", "chat.system"}, {"content", "Plain."}});
  ASSERT_OK(plain);
  // Indexing a mutable JSON object with a missing key yields null, so this holds whether the field
  // is null or left out.
  EXPECT_EQ(plain->data["warning"], nullptr);
  EXPECT_TRUE(plain->warnings.empty());

  auto reset = invoke("prompts.reset", {{"key", "never.overridden"}});
  ASSERT_OK(reset);
  EXPECT_EQ(reset->data, json(nullptr));
  // A reset names its key as deleted even when there was no row to delete.
  ASSERT_EQ(reset->deleted_entities.size(), 1u);
  EXPECT_EQ(reset->deleted_entities[0].entity_id, "never.overridden");
  ASSERT_OK(invoke("prompts.reset", {{"key", "chat.system"}}));
  // Two overrides were stored, rewrite.instruction and chat.system; resetting the second leaves
  // one, so a reset touches no other key.
  EXPECT_EQ(override_rows(t.db()), 1);
}

}  // namespace
}  // namespace tavrin::prompts
