// Prompt templates (placeholder matching, path lookup, value texts) and the
// run's refusal of an input that is not an object; the actions over the
// store are covered with the other arms.
#include "services/ai_behaviors/ai_behaviors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.h"
#include "db/statement_records.h"
#include "support/test_db.h"

namespace tavrin::ai_behaviors {
namespace {

// Pins the path syntax. A leading `$` and empty segments are skipped, so `a..0` means `a.0` and
// `...` gives the root itself, not the value under its empty key. Keys are case-sensitive. An
// array index may carry a plus sign but no minus sign or trailing letters, and one past the end or
// too long for an integer is a miss.
TEST(LookupJsonPath, StepsThroughObjectsAndArrays) {
  const json root = {{"a", json::array({"x", {{"b", 2}}})}, {"", "empty key"}};
  struct Case {
    const char* path;
    std::optional<json> want;
  } cases[] = {
      {"a.0", json("x")},  {"$.a.0", json("x")}, {"a.+0", json("x")}, {"a..0", json("x")},
      {"a.1.b", json(2)},  {"a.-0", std::nullopt}, {"a.1", root["a"][1]}, {"a.2", std::nullopt},
      {"a.0.b", std::nullopt}, {"a.0x", std::nullopt}, {"a.+", std::nullopt}, {"missing", std::nullopt},
      {"A", std::nullopt}, {"", root},        {"...", root},
      {"a.99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const json* got = lookup_json_path(root, c.path);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(RenderPromptTemplate, ReplacesWhatResolvesAndKeepsTheRest) {
  // One member for each kind of value the renderer must turn into text. `missing` and `tmpl` are
  // not among them, so placeholders naming them count as unresolved and stay in the output.
  const json input = {{"message", "abc"},
                      {"flag", true},
                      {"none", nullptr},
                      {"n", 2.5},
                      {"i", 7},
                      {"obj", {{"k", "v"}, {"z", 1}}},
                      {"list", json::array({"first", "second"})},
                      {"quote", "say \"hi\"\n"}};
  struct Case {
    const char* name;
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"spaces inside the braces", "<{{ message }}>", "<abc>"},
      {"boolean", "{{flag}}", "true"},
      {"null is empty", "[{{none}}]", "[]"},
      {"numbers as JSON text", "{{n}} {{i}}", "2.5 7"},
      {"object as compact JSON", "{{obj}}", "{\"k\":\"v\",\"z\":1}"},
      {"array element", "{{list.1}}", "second"},
      {"a string is not quoted or escaped", "{{quote}}", "say \"hi\"\n"},
      {"an unresolved path stays as written", "x {{  missing.path }} y", "x {{  missing.path }} y"},
      {"ideographic space counts as white space", "{{\u3000message\u3000}}", "abc"},
      {"an empty path is no placeholder", "{{}} {{ }}", "{{}} {{ }}"},
      {"other characters end the match", "{{mes-sage}} {{message!}}", "{{mes-sage}} {{message!}}"},
      {"an extra opening brace stays", "{{{message}}", "{abc"},
      {"an extra closing brace stays", "{{message}}}", "abc}"},
      {"single braces are text", "{message}", "{message}"},
      {"unterminated", "{{message", "{{message"},
      {"left to right without overlap", "{{message}}{{flag}}{{message}}", "abctrueabc"},
      {"a replaced value is not rendered again", "{{tmpl}}", "{{tmpl}}"},
      {"no placeholders", "plain text", "plain text"},
  };
  // Matches run left to right and take one pair of braces on each side of the path. In
  // `{{{message}}` the first brace is left over, which gives `{abc`; in `{{message}}}` the last
  // one is, which gives `abc}`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_prompt_template(c.tmpl, input), c.want);
  }
  // A value holding a placeholder is copied, never rendered again.
  EXPECT_EQ(render_prompt_template("{{m}}", json{{"m", "{{m}}"}}), "{{m}}");
}

TEST(RenderPromptTemplate, NowIsTheCurrentTime) {
  // A second of slack on both sides allows for text cut to whole seconds: a clock at 12:00:00.9
  // written as 12:00:00 would otherwise lie before the start.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // The built-in `now` wins over an input member of the same name, so `shadowed` must not appear.
  const std::string out = render_prompt_template("at {{now}}.", json{{"now", "shadowed"}});
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
  ASSERT_TRUE(out.starts_with("at ") && out.ends_with("."));
  // Drops the three characters of `at ` and the final full stop, hence the size less 4.
  auto t = parse_rfc3339(out.substr(3, out.size() - 4));
  ASSERT_TRUE(t) << out;
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
}

TEST(PrepareAiBehaviorRun, RefusesAnInputThatIsNotAnObject) {
  testing::TestDb tdb;
  AiBehaviorRunOptions o;
  o.inline_template = "hello";
  auto r = prepare_ai_behavior_run(tdb.db(), o, json::array({1}), "aiBehaviors.run");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "AI behavior input must be a JSON object");
}

// Recording is all or nothing: a run whose row cannot be inserted (its id
// taken) keeps neither its message nor a new conversation.
TEST(RecordAiBehaviorRun, AFailureKeepsNothing) {
  testing::TestDb tdb;
  AiBehaviorRunOptions o;
  o.inline_template = "hello";
  auto req = prepare_ai_behavior_run(tdb.db(), o, json::object(), "aiBehaviors.run");
  ASSERT_OK(req);
  EXPECT_EQ(req->input_json, "{\"conversationMode\":\"default\",\"toolMode\":true}");
  auto run = record_ai_behavior_run(tdb.db(), *req);
  ASSERT_OK(run);
  EXPECT_EQ(run->status, "queued");
  // The copy repeats the first request's run id and changes only the conversation, so a failed
  // attempt would leave a second conversation behind if its steps were not undone together.
  AiBehaviorRunRequest again = *req;
  again.conversation_id = "other";
  EXPECT_FALSE(record_ai_behavior_run(tdb.db(), again).ok());
  // Packs two counts into one number: 11 is one conversation and one message. A conversation left
  // over from the failed run would give 21, a message left over 12.
  auto rows = db::query_int(tdb.db(), "SELECT (SELECT COUNT(*) FROM ai_conversations) * 10 + "
                                      "(SELECT COUNT(*) FROM ai_messages)");
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, 11);
}

}  // namespace
}  // namespace tavrin::ai_behaviors
