// The agent's read tools and action and automation tools, run through the
// executor's table over a small workspace on the run's own connection.
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/catalog/tool_catalog.h"
#include "agent/read_tools/action_tools.h"
#include "agent/read_tools/read_tools_internal.h"
#include "agent/read_tools/relevance.h"
#include "agent/read_tools/selected_context.h"
#include "common/strings.h"
#include "db/blocks/blocks.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/transaction.h"
#include "db/supertags/supertags.h"
#include "db/supertags/tagging.h"
#include "services/actions/catalog.h"
#include "support/scoped_env.h"
#include "support/test_db.h"

namespace tavrin::agent {
namespace {

// Seeds a small workspace before each test. googletest builds a new fixture object for each test,
// so limits or flags that one test changes in `context_` do not carry over to another.
class ReadToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `conn_` gets its own connection to the database file behind `db_`. The seeding below and the
    // tools both go through it, so the tools see exactly what was written here.
    auto opened = db::Database::open(db_.handle().db_path());
    ASSERT_TRUE(opened.ok());
    conn_.db = std::move(*opened);
    db::Database& db = *conn_.db;
    auto page = pages::create_page(db, "Notes");
    ASSERT_OK(page);
    ids_["P"] = page->id;
    // ASSERT_OK returns from the lambda only, not from SetUp, so a failed insert leaves its key
    // unset while seeding goes on. googletest still skips the test body after a fatal failure in
    // SetUp.
    auto add = [&](const char* key, std::optional<std::string> parent, const std::string& content, double pos) {
      auto b = blocks::create_block(db, page->id, parent, content, pos, std::nullopt);
      ASSERT_OK(b);
      ids_[key] = b->id;
    };
    // R1 is created first but placed at position 2, with R2 at position 1. Creation order and
    // document order differ on purpose, so an answer sorted the wrong way can be told apart.
    add("R1", std::nullopt, "alpha root", 2);
    add("R2", std::nullopt, "beta first", 1);
    add("C1", ids_["R1"], "gamma child", 1);
    add("C2", ids_["R1"], "delta child with \"quotes\"", 2);
    add("G", ids_["C2"], "grandchild", 1);
    // The ((id)) text is what gives G its backlink of type block_ref, so G has to exist before L
    // is written.
    add("L", std::nullopt, "see ((" + ids_["G"] + ")) here", 3);
    auto task = supertags::create_supertag(db, "Task", "", "", std::nullopt);
    ASSERT_OK(task);
    ids_["T"] = task->id;
    // C1 is the only tagged block, so a search filtered by Task alone has exactly one possible
    // answer.
    ASSERT_OK(supertags::attach_supertag(db, ids_["C1"], task->id, std::nullopt, std::nullopt));
    auto chain = chains::create_chain(db, "Flow", std::nullopt);
    ASSERT_OK(chain);
    ids_["CH"] = chain->id;
    // R1's place in this chain is why its overview reports hasChains as true while the other flags
    // stay false.
    ASSERT_OK(chains::add_block_to_chain(db, chain->id, ids_["R1"], std::nullopt));
  }

  // Replaces {KEY} with the id stored under that key. Ids are known only once seeding has run, so
  // tables hold tokens and are filled when used. Ordinary JSON braces are left alone because a
  // token needs the bare key directly between them: {P} is replaced, {"id" is not.
  std::string fill(std::string text) const {
    for (const auto& [key, id] : ids_) text = replace_all(text, "{" + key + "}", id);
    return text;
  }

  // Goes through the same table lookup as a real call and returns the whole ToolResult. Tests that
  // need `loaded` use this one, since run() keeps only the text.
  ToolResult call(std::string_view name, const std::string& args) {
    return execute_tool(agent_tool_table(), name, fill(args), conn_, context_);
  }
  // The answer, or the error text as the Status's message.
  Result<std::string> run(std::string_view name, const std::string& args) {
    ToolResult r = call(name, args);
    // The failure text is carried unchanged as the status message. The invalid_argument code is
    // the same for every failed call, so tests should compare the message and not the code.
    if (r.failed) return Status::invalid_argument(std::move(r.text));
    return std::move(r.text);
  }

  // Members are destroyed in reverse order, so `conn_` closes its connection before `db_`, whose
  // file it has open, goes away.
  tavrin::testing::TestDb db_;
  TaskConnection conn_;
  // Limits and permissions the tools obey, at their defaults until a test changes them.
  ToolContext context_;
  // Maps the short keys used in {KEY} tokens to the ids made in SetUp.
  std::map<std::string, std::string> ids_;
};

// Each case: a tool, its arguments ({KEY} stands for a seeded id), and a
// text the answer (or, with `error`, the error) must contain.
struct ToolCase {
  const char* name;
  const char* tool;
  const char* args;
  const char* want;
  // Left out in the table for calls that should succeed.
  bool error = false;
};

TEST_F(ReadToolsTest, ToolsAnswerTheirMainPathsAndRefuseBadArguments) {
  // Matching is by substring, so the brackets in a wanted text do real work: a leading `[{` pins
  // the first element and a trailing `})` pins the end. Asking for C1, R1, C1 and an unknown id
  // must start with C1. Expanding R1 by one level shows C1 and C2 and counts the hidden G as 1. A
  // tag limit of 0 is raised to 1, and the surrounding blanks in "  Task " are ignored.
  const ToolCase cases[] = {
      {"blocks in the order asked, once each", "get_blocks", R"({"blockIds":["{C1}","{R1}","{C1}","nope"]})",
       R"([{"id":"{C1}","pageId":"{P}","parentId":"{R1}")"},
      {"blocks: empty list", "get_blocks", R"({"blockIds":[]})", "[]"},
      {"blocks: a string is refused", "get_blocks", R"({"blockIds":"x"})",
       "invalid type: string \"x\", expected a sequence", true},
      {"blocks: absent is null", "get_blocks", "{}", "invalid type: null, expected a sequence", true},
      {"blocks: bad JSON", "get_blocks", "{", "EOF while parsing", true},
      {"ancestors: top first, itself last", "get_block_ancestors", R"({"blockId":"{G}"})",
       R"("id":"{G}","pageId":"{P}","parentId":"{C2}")"},
      {"ancestors: missing id", "get_block_ancestors", R"({"blockId":3})", "Missing blockId", true},
      {"ancestors: unknown id", "get_block_ancestors", R"({"blockId":"x' OR 1=1 --"})", "[]"},
      {"block backlinks", "get_block_backlinks", R"({"blockId":"{G}"})",
       R"({"backlinks":[{"linkType":"block_ref","sourceBlockId":"{L}")"},
      {"page backlinks: none", "get_page_backlinks", R"({"pageId":"{P}"})", "semanticRelations"},
      {"page backlinks: missing id", "get_page_backlinks", "[]", "Missing pageId", true},
      {"overview flags", "get_block_overview", R"({"blockId":"{R1}"})",
       R"("hasBacklinks":false,"hasChains":true,"hasAnnotations":false,"hasSemanticRelations":false,"incomingSemanticRelationCount":0,"outgoingSemanticRelationCount":0})"},
      {"overview: unknown block", "get_block_overview", R"({"blockId":"nope"})", "Query returned no rows", true},
      {"outline: roots then children in document order", "get_page_blocks", R"({"pageId":"{P}"})",
       R"("id":"{R2}")"},
      {"outline: no scope", "get_page_blocks", R"({"rootBlockId":5})", "Must provide either rootBlockId or pageId",
       true},
      {"outline: unknown page", "get_page_blocks", R"({"pageId":"none"})", R"({"blocks":[],"truncatedByLimit":false})"},
      {"expand: depth 1 counts the hidden level", "expand_block", R"({"id":"{R1}"})",
       R"("has_more_children":true,"truncated_count":1})"},
      {"expand: missing id", "expand_block", R"({"id":""})", R"({"error":"missing required parameter: id"})"},
      {"expand: unknown block", "expand_block", R"({"id":"nope","depth":2.5})", R"({"error":"block not found"})"},
      {"search: words", "search_blocks", R"({"query":"gamma"})", R"([{"id":"{C1}","snippet":"gamma child")"},
      {"search: quotes are literal", "search_blocks", R"({"query":"\"quotes\""})", R"("id":"{C2}")"},
      {"search: blank query", "search_blocks", R"({"query":"  "})", "[]"},
      {"search: supertag filter without words", "search_blocks", R"({"query":"","supertagNames":["Task"]})",
       R"([{"id":"{C1}")"},
      {"search: unknown hashtag", "search_blocks", R"({"query":"#nothing alpha"})",
       R"({"error":"Database error: No supertag found for 'nothing'. Use an exact ID, name, or path like Parent/Child."})"},
      {"search: negative limit", "search_blocks", R"({"query":"a","limit":-1})",
       R"({"error":"Invalid arguments: invalid value: integer `-1`, expected u32)"},
      {"search: null filter list", "search_blocks", R"({"query":"a","tagIds":null})",
       "expected a sequence"},
      {"blocks by tag: paged", "get_blocks_by_tag", R"({"supertagName":"Task","limit":0})",
       R"("totalCount":1,"returnedCount":1,"offset":0,"limit":1,"hasMore":false})"},
      {"blocks by tag: unknown name", "get_blocks_by_tag", R"({"supertagName":"Nope"})",
       "Supertag lookup failed for 'Nope': No supertag found for 'Nope'.", true},
      {"blocks by tag: nothing named", "get_blocks_by_tag", "{}", "Missing supertagId or supertagName", true},
      {"supertag fields", "get_supertag_fields", R"(["  Task "])", R"({"supertag":{"id":"{T}","name":"Task")"},
      {"supertag fields: blank", "get_supertag_fields", R"({"supertagName":" "})", "supertagName cannot be empty",
       true},
      {"supertag fields: missing name", "get_supertag_fields", "{}", "missing field `supertagName`", true},
      {"block tag fields", "get_block_tag_fields", R"({"blockId":"{C1}"})",
       R"({"blockId":"{C1}","supertags":[{"supertag":{"id":"{T}")"},
      {"block tag fields: missing", "get_block_tag_fields", "", "EOF while parsing a value", true},
      {"workchain", "get_block_workchain", R"({"blockId":"{R1}"})", R"("truncatedByLimit":false})"},
      {"chain by id", "get_chain_details", R"({"chainName":" {CH} "})", R"({"chain":{"id":"{CH}")"},
      {"chain: letter case counts", "get_chain_details", R"({"chainName":"flow"})",
       "No chain found for exact id/name: flow", true},
      {"annotations: none", "get_block_annotations", R"({"blockId":"{R1}"})",
       R"({"blockId":"{R1}","annotations":[],"truncatedByLimit":false})"},
      {"relations: depth reported as asked", "get_semantic_relations", R"({"blockId":"{R1}","depth":3})",
       R"({"depth":3,"relations":[],"rootBlockId":"{R1}","truncated":false})"},
      {"overview text", "get_workspace_overview", "  ", "=== Pages (page 1, hasMore: false) ===\n[{P}] Notes"},
      {"overview: fractional limit", "get_workspace_overview", R"({"limit":2.5})",
       "invalid type: floating point `2.5`, expected usize", true},
      {"time entries: empty day", "get_time_entries", R"(["2024-03-05",null])",
       R"("days":[{"date":"2024-03-05","entries":[]}])"},
      {"time entries: bad date", "get_time_entries", R"({"startDate":"2024/03/05"})",
       "startDate must use YYYY-MM-DD format", true},
      {"time entries: end before start", "get_time_entries", R"({"startDate":"2024-03-05","endDate":"2024-03-04"})",
       "endDate must be the same as or after startDate", true},
      {"datetime without UTC", "get_current_datetime", R"({"includeUtc":false})", R"("utcDatetime":null)"},
      {"visualization accepted", "emit_visualization", R"({"renderer":"chart","title":" T ","source":"{\"type\":\"bar\"}"})",
       R"({"accepted":true,"hasQueryBinding":false,"message":"Visualization validated and emitted to the conversation.","renderer":"chart","schemaVersion":1,"title":"T"})"},
      {"visualization: renderer case", "emit_visualization", R"({"renderer":"Mermaid","title":"t","source":"s"})",
       "renderer must be mermaid, chart, or html", true},
      {"visualization: first forbidden pattern", "emit_visualization",
       R"({"renderer":"html","title":"t","source":"window.open http://x"})",
       "HTML visualization contains forbidden capability: http://", true},
      {"visualization: bad query", "emit_visualization",
       R"({"renderer":"mermaid","title":"t","source":"s","queryDsl":"(("})", "Invalid queryDsl: ", true},
      {"list actions ignores its arguments", "list_actions", "not json", R"([{"id":"sources.updateMetadata")"},
      {"rules list", "list_automation_rules", "", "[]"},
      {"debug: a null draft is no draft", "debug_automation_event",
       R"({"eventType":"x","entityType":"e","entityId":"e","draftRule":null})", R"("rules":[])"},
      {"unknown tool", "get_blocks ", "{}", "Unknown tool: get_blocks ", true},
  };
  // 130 nested arrays must be refused with an error instead of being followed all the way down.
  // The text is built at run time, so it stands outside the table, whose fields are plain C
  // strings.
  Result<std::string> deep = run("get_blocks", std::string(130, '[') + std::string(130, ']'));
  EXPECT_NE(deep.status().message().find("nesting too deep"), std::string::npos) << deep.status().message();
  for (const ToolCase& c : cases) {
    // Adds the case name to each failure message in this pass, since the line number is the same
    // for all cases.
    SCOPED_TRACE(c.name);
    Result<std::string> out = run(c.tool, c.args);
    // The wanted text holds the same tokens as the arguments and must be filled too before
    // comparing.
    const std::string want = fill(c.want);
    if (c.error) {
      // A case that succeeds where it should fail ends the test here, because there is no message
      // to inspect. A wrong message is only an EXPECT, so the remaining cases still run.
      ASSERT_FALSE(out.ok()) << *out;
      EXPECT_NE(out.status().message().find(want), std::string::npos) << out.status().message();
    } else {
      ASSERT_TRUE(out.ok()) << out.status().message();
      EXPECT_NE(out->find(want), std::string::npos) << *out;
    }
  }
}

// Failed calls of the action and automation tools fail with the repair
// text as their error, carrying the reader's or the operation's text.
TEST_F(ReadToolsTest, ActionAndAutomationFailuresAnswerTheRepairText) {
  // The cases cover an object with a field missing, repeated or of the wrong type, an array read
  // by position, and a bare value of the wrong kind. `[]` for execute_action therefore reports
  // length 0 against 3 elements. The pending-run case has an empty wanted text, which is found in
  // any string, so for it only the shape of the repair text is checked.
  const struct {
    const char* tool;
    const char* args;
    const char* error;
  } cases[] = {
      {"execute_action", "{}", "missing field `actionId` at line 1 column 2"},
      {"execute_action", "[]", "invalid length 0, expected struct ExecuteActionArgs with 3 elements at line 1 column 2"},
      {"execute_action", R"({"actionId":"a","actionId":"b"})", "duplicate field `actionId`"},
      {"execute_action", R"({"actionId":"a","dryRun":null})", "invalid type: null, expected a boolean"},
      {"execute_action", R"("x")", "invalid type: string \"x\", expected struct ExecuteActionArgs"},
      {"execute_action", R"({"actionId":"no.such"})", "no.such"},
      {"process_automation_queue", "", "EOF while parsing a value at line 1 column 0"},
      {"process_automation_queue", R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"process_automation_queue", R"({"limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"delete_automation_rule", "{}", "missing field `id`"},
      {"update_automation_rule", R"({"id":"r","input":{"triggerEvent":"*"}})", "missing field `name`"},
      {"debug_automation_event", R"(["a","b"])", "invalid length 2, expected struct DebugAutomationEventArgs with 7 elements"},
      {"set_automation_rule_enabled", R"({"id":"r"})", "missing field `enabled`"},
      {"run_automation_pending_run", R"({"id":"x'; DROP TABLE blocks; --"})", ""},
      {"explain_automation_rule", "{}", "missing field `input`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    Result<std::string> out = run(c.tool, c.args);
    ASSERT_FALSE(out.ok()) << *out;
    // The error message is itself a JSON document. If it were plain text, parse would throw and
    // the test would fail here.
    json repair = json::parse(out.status().message());
    EXPECT_EQ(repair["tool"], c.tool);
    EXPECT_EQ(repair["ok"], false);
    // Only a part is compared, because some reader messages go on to give a line and column after
    // the text named in the table.
    EXPECT_NE(repair["error"].get<std::string>().find(c.error), std::string::npos) << repair["error"];
  }
  // Nothing was written by any of them; the blocks table is intact.
  Result<std::string> blocks = run("get_blocks", R"({"blockIds":["{R1}"]})");
  ASSERT_OK(blocks);
  EXPECT_NE(blocks->find(fill("{R1}")), std::string::npos);
  // Compares the full text, so the key order and the wording of the instructions are both fixed.
  // The quote and the newline in the error must come out escaped, or the repair text would not
  // parse as JSON.
  EXPECT_EQ(build_tool_argument_repair_error("t", "a\"b\n"),
            R"({"error":"a\"b\n","ok":false,"repairInstructions":["Read this error, then call the same tool again with corrected JSON arguments.","Follow the tool schema exactly: required fields, enum values, camelCase names, and nested object shapes.","For automation rules, validate, explain, and simulate the unsaved draft before create_automation_rule or update_automation_rule."],"requiredAutomationWorkflow":["list_actions","list_automation_variables","list_automation_rules","draft rule JSON","validate_automation_rule","explain_automation_rule","debug_automation_event","ask_user when user confirmation or missing choices are needed","create_automation_rule or update_automation_rule"],"retryable":true,"tool":"t"})");
}

// Takes one rule through create, disable and delete, using the id the create call returned. The
// steps depend on each other in this order, and the empty list near the end shows that the delete
// took effect.
TEST_F(ReadToolsTest, AutomationRuleLifecycleThroughTheTools) {
  Result<std::string> created =
      run("create_automation_rule",
          R"({"name":"R","triggerEvent":"blocks.updated","runMode":"manual","actions":[{"actionId":"blocks.updateContent","input":{"id":"x","content":"y"}}]})");
  ASSERT_OK(created);
  json rule = json::parse(*created);
  // On a const or missing key the id below could not be read as a string, so its presence is
  // asserted first and the whole answer is printed if it is absent.
  ASSERT_TRUE(rule.contains("id")) << *created;
  const std::string id = rule["id"];
  Result<std::string> disabled = run("set_automation_rule_enabled", R"({"id":")" + id + R"(","enabled":false})");
  ASSERT_OK(disabled);
  EXPECT_EQ(json::parse(*disabled)["enabled"], false);
  EXPECT_EQ(*run("delete_automation_rule", R"({"id":")" + id + R"("})"), R"({"deleted":true,"id":")" + id + R"("})");
  // The argument "x" is not JSON, yet the call succeeds: this tool takes no arguments and does not
  // parse what it is given.
  EXPECT_EQ(*run("list_automation_rules", "x"), "[]");
  // With writes off, a mutating tool is refused before it does its work, and its error is this
  // plain sentence rather than the JSON repair text. This comes last because the calls above need
  // to write.
  context_.writes_allowed = false;
  Result<std::string> refused = run("process_automation_queue", "{}");
  EXPECT_EQ(refused.status().message(), "process_automation_queue mutates data; rerun with explicit write approval");
}

TEST_F(ReadToolsTest, TheCatalogueHoldsTheFamiliesInOrderWithExactDefinitions) {
  // Kept in a local for the whole test, since `by_name` below stores pointers into this vector.
  // Growing or reordering it after that point would leave them dangling.
  std::vector<ToolDefinition> defs = agent_tool_table().definitions();
  std::vector<std::string> names;
  for (const ToolDefinition& d : defs) names.push_back(d.name);
  const std::vector<std::string> actions = {"list_actions",
                                            "execute_action",
                                            "list_automation_rules",
                                            "list_automation_rule_stats",
                                            "list_automation_variables",
                                            "list_automation_event_specs",
                                            "validate_automation_rule",
                                            "explain_automation_rule",
                                            "debug_automation_event",
                                            "create_automation_rule",
                                            "update_automation_rule",
                                            "set_automation_rule_enabled",
                                            "delete_automation_rule",
                                            "list_automation_pending_runs",
                                            "run_automation_pending_run",
                                            "cancel_automation_pending_run",
                                            "process_automation_queue"};
  auto first = std::find(names.begin(), names.end(), "list_actions");
  ASSERT_NE(first, names.end());
  // Compares the 17 names from list_actions onward, so the family must be both in this order and
  // unbroken. A tool inserted among them fails here.
  EXPECT_EQ(std::vector<std::string>(first, first + actions.size()), actions);
  // The core tools of this module come first, in their catalogue order.
  const std::vector<std::string> core = {
      "emit_visualization", "expand_block", "ask_user", "search_blocks", "get_block_overview",
      "get_block_ancestors", "get_blocks", "get_block_backlinks", "get_page_backlinks", "get_semantic_relations",
      "get_blocks_by_tag", "get_block_tag_fields", "get_block_annotations", "get_block_workchain", "get_page_blocks",
      "get_workspace_overview", "get_supertag_fields", "get_chain_details", "get_time_entries",
      "get_current_datetime"};
  // Collects the core names found before list_actions and skips others, so tools of other modules
  // may stand between them. A core tool that moved behind list_actions would be missing from
  // `seen` and fail the comparison.
  std::vector<std::string> seen;
  for (auto it = names.begin(); it != first; ++it) {
    if (std::find(core.begin(), core.end(), *it) != core.end()) seen.push_back(*it);
  }
  EXPECT_EQ(seen, core);
  std::map<std::string, const ToolDefinition*> by_name;
  for (const ToolDefinition& d : defs) by_name[d.name] = &d;
  int mutating = 0;
  for (const std::string& a : actions) mutating += by_name[a]->mutates ? 1 : 0;
  // Counts how many of the 17 tools are declared as mutating, which leaves nine that are not. A
  // new tool in the family, or a changed flag, has to be reflected here.
  EXPECT_EQ(mutating, 8);
  // The five rule schemas carry one equal $defs block whose action list is the catalogue.
  const json& defs_block = by_name["validate_automation_rule"]->parameters["$defs"];
  for (const char* t : {"explain_automation_rule", "debug_automation_event", "create_automation_rule",
                        "update_automation_rule"}) {
    EXPECT_EQ(by_name[t]->parameters["$defs"], defs_block) << t;
  }
  // Only the sizes are compared. An action added to the catalogue must also appear in the schema's
  // list, or the model would not be offered its id.
  EXPECT_EQ(defs_block["actionInvocation"]["properties"]["actionId"]["enum"].size(), actions::action_catalog().size());
  EXPECT_EQ(defs_block["automationCondition"]["properties"]["type"]["enum"].size(), 39u);
  EXPECT_FALSE(by_name["list_automation_rules"]->parameters.contains("$defs"));
  // Checks the length of the pattern instead of repeating it here, so a change that keeps the
  // length at 124 would not show.
  EXPECT_EQ(by_name["create_automation_rule"]->parameters["properties"]["triggerEvent"]["pattern"].get<std::string>().size(),
            124u);
  // The full definitions as text, one for each kind of schema: a required array, a default on an
  // integer, no parameters at all, and a described boolean. Keys inside `parameters` are in
  // alphabetical order, while name, description, parameters and mutates keep a fixed order.
  const struct {
    const char* name;
    const char* text;
  } exact[] = {
      {"get_blocks",
       R"({"name":"get_blocks","description":"Returns multiple blocks by their IDs.","parameters":{"properties":{"blockIds":{"items":{"type":"string"},"type":"array"}},"required":["blockIds"],"type":"object"},"mutates":false})"},
      {"process_automation_queue",
       R"({"name":"process_automation_queue","description":"Execute queued automation runs up to the given limit after user confirmation.","parameters":{"properties":{"limit":{"default":20,"type":"integer"}},"required":[],"type":"object"},"mutates":true})"},
      {"list_actions",
       R"({"name":"list_actions","description":"List stable Tavrin Actions that can be used by UI, AI, and automation rules. Use this before creating automations or performing structured operations.","parameters":{"properties":{},"required":[],"type":"object"},"mutates":false})"},
      {"get_current_datetime",
       R"({"name":"get_current_datetime","description":"Returns the current local date and time from the user's machine, with UTC offset and optional UTC timestamp. Use this whenever the user asks about today, now, current time, relative dates, or date-sensitive workspace queries.","parameters":{"properties":{"includeUtc":{"default":true,"description":"Whether to include the current UTC datetime.","type":"boolean"}},"required":[],"type":"object"},"mutates":false})"},
  };
  for (const auto& e : exact) {
    EXPECT_EQ(chat::tool_definition_text(*by_name[e.name]), e.text);
  }
}

// The walk is bounded by hops and by its node cap whatever the graph.
TEST_F(ReadToolsTest, RelevanceWalkKeepsItsLimits) {
  db::Database& db = *conn_.db;
  auto page = pages::create_page(db, "Chain");
  ASSERT_OK(page);
  std::vector<std::string> chain;
  std::optional<std::string> parent;
  // Makes one line of seven blocks, each the child of the one before, so chain[i] lies exactly i
  // hops from chain[0].
  for (int i = 0; i < 7; ++i) {
    auto b = blocks::create_block(db, page->id, parent, "n" + std::to_string(i), 1, std::nullopt);
    ASSERT_OK(b);
    chain.push_back(b->id);
    parent = b->id;
  }
  auto hops = walk_block_graph(db, chain[0]);
  // Five hops is the furthest the walk goes by default: chain[5] is reached and chain[6], one step
  // further, is not.
  EXPECT_EQ(hops[chain[5]], 5u);
  EXPECT_EQ(hops.count(chain[6]), 0u);
  // A hub with more children than the cap stops at the cap.
  auto hub = blocks::create_block(db, page->id, std::nullopt, "hub", 9, std::nullopt);
  ASSERT_OK(hub);
  {
    // One transaction around all the inserts avoids a commit for each child. The braces end it
    // before the walk reads the blocks.
    auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate);
    ASSERT_OK(txn);
    // Ten children more than the cap, so the walk must stop because of the cap and not because it
    // ran out of blocks.
    for (size_t i = 0; i < kWalkNodeCap + 10; ++i) {
      ASSERT_OK(blocks::insert_bare_block(db, page->id, hub->id, "c"));
    }
    ASSERT_OK(txn->commit());
  }
  // The starting block counts towards the cap, so the result holds the hub and kWalkNodeCap - 1 of
  // its children.
  EXPECT_EQ(walk_block_graph(db, hub->id).size(), kWalkNodeCap);
  // Told its candidates, the walk ends once they are reached.
  auto near = walk_block_graph(db, chain[0], {chain[2]});
  EXPECT_EQ(near[chain[2]], 2u);
  EXPECT_EQ(near.count(chain[3]), 0u);
  // The row bound ends it too: the first block's child and the second's
  // parent spend two rows.
  EXPECT_EQ(walk_block_graph(db, chain[0], {}, {.row_cap = 2}).size(), 2u);

  // Two candidates chosen so that each wins on a different part of the score. The first matches
  // both words but lies outside the graph, while the second matches one word and is the anchor
  // itself.
  std::vector<blocks::Block> candidates(2);
  candidates[0].id = "a";
  candidates[0].content = "FOOD and BAR";
  // A time that cannot be read counts as 30 days old, which gives the recency factor e^-1 used
  // below.
  candidates[0].updated_at = "not a time";
  candidates[1].id = chain[0];
  // 101 characters before the word, so the snippet is cut after 100 and gets its dots. The match
  // itself lies beyond the cut and still counts as a hit.
  candidates[1].content = std::string(101, 'x') + "food";
  // A time in the future counts as 0.0 days old and not as a negative age, so recency cannot
  // exceed its full weight.
  candidates[1].updated_at = "2999-01-01T00:00:00Z";
  // The weights are 0.4 for words, 0.3 for distance and 0.1 for recency, with 0.2 left for tags,
  // which nothing earns here. Words match inside longer ones and in either case, so "foo" is found
  // in FOOD. The second candidate scores 0.6 and the first about 0.437.
  auto hits = relevance_neighbourhood(db, candidates, {"foo", "bar"}, {}, chain[0], {0.4, 0.3, 0.2, 0.1});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, chain[0]);  // 0.2 + 0.3 + 0.1 beats 0.4 + e^-1 * 0.1
  EXPECT_EQ(hits[0].reason, "Hits: 50% words, 0% tags. 0 hops. Updated 0.0d ago.");
  EXPECT_EQ(hits[0].snippet, std::string(100, 'x') + "...");
  EXPECT_EQ(hits[1].reason, "Hits: 100% words, 0% tags. Unreachable hops. Updated 30.0d ago.");
}

// A full clique just under the node cap: the anchor's own links reach every
// block, and expanding the others, which reads each link again from both
// ends, finds nothing new. Bounding the rows read leaves the answer as the
// unbounded walk gives it.
TEST_F(ReadToolsTest, RelevanceWalkOverAFullClique) {
  db::Database& db = *conn_.db;
  // Written as plain SQL to get predictable ids, c-0 to c-29. Joining on a.i < b.i links each pair
  // once, which makes 30 * 29 / 2 = 435 links, and each block takes part in 29 of them.
  ASSERT_OK(db.exec(R"sql(
INSERT INTO pages (id, title, created_at, updated_at)
  VALUES ('clique', 'Clique', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'c-' || i, 'clique', i, 'Clique node ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29)
INSERT INTO links (id, source_block_id, target_block_id)
  SELECT 'cl-' || a.i || '-' || b.i, 'c-' || a.i, 'c-' || b.i FROM n a JOIN n b ON a.i < b.i;
)sql"));
  const struct {
    const char* name;
    // A node cap of 31 is one above the 30 blocks, so it cannot be what ends the walk. A row cap
    // of 29 * 4 = 116 pays for the 29 links of the anchor and of three more blocks.
    WalkLimits limits;
  } cases[] = {
      {"unbounded", {.node_cap = 31, .row_cap = SIZE_MAX}},
      {"rows run out after the anchor and three more", {.node_cap = 31, .row_cap = 29 * 4}},
      {"the defaults", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hops = walk_block_graph(db, "c-0", {}, c.limits);
    // All 30 blocks are found even when the rows run out, because the anchor's own 29 links
    // already name the others. The size is checked before the lookups below, since operator[] on a
    // missing key would add it with 0.
    EXPECT_EQ(hops.size(), 30u);
    EXPECT_EQ(hops["c-0"], 0u);
    EXPECT_EQ(hops["c-29"], 1u);
  }
  // An unreachable candidate keeps the walk going to its end.
  std::vector<blocks::Block> candidates(3);
  // Listed from the lowest score to the highest, so the ranked answer has to be the reverse and
  // cannot be the input order passed through. No block has the id "a", which makes it unreachable.
  const char* ids[] = {"a", "c-29", "c-0"};
  for (size_t i = 0; i < 3; ++i) {
    candidates[i].id = ids[i];
    candidates[i].content = "Clique node";
    candidates[i].updated_at = "2999-01-01T00:00:00Z";
  }
  // The three share their text and time, so only distance separates them: c-0 scores 0.4 + 0.3 +
  // 0.1 = 0.8, c-29 scores 0.65 and "a" scores 0.5.
  auto hits = relevance_neighbourhood(db, candidates, {"node"}, {}, std::string("c-0"), {0.4, 0.3, 0.2, 0.1});
  ASSERT_EQ(hits.size(), 3u);
  const char* want[][2] = {{"c-0", "Hits: 100% words, 0% tags. 0 hops. Updated 0.0d ago."},
                           {"c-29", "Hits: 100% words, 0% tags. 1 hops. Updated 0.0d ago."},
                           {"a", "Hits: 100% words, 0% tags. Unreachable hops. Updated 0.0d ago."}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].id, want[i][0]);
    EXPECT_EQ(hits[i].reason, want[i][1]);
  }
  // The distance weight is divided by hops + 1, so one hop earns half of 0.3 and zero hops earns
  // all of it.
  EXPECT_DOUBLE_EQ(hits[1].score, 0.4 + 0.3 / 2 + 0.1);
}

// Covers both ways of writing a reference, an object with `type` and an array with the type first.
// Each reference then becomes one numbered line holding a label, identifiers, the source reference
// and a recommendation.
TEST(SelectedContextTest, ReferencesRenderAsNumberedLines) {
  const json refs = json::parse(R"([
    {"type":"current"},
    {"type":"workspace","extra":1},
    {"type":"selection","blockIds":["a","  ",""]},
    {"type":"backlinks","pageId":"p9"},
    ["page","p1",""],
    {"type":"block","id":"b1","preview":"   "}
  ])");
  auto read = read_context_refs(refs);
  ASSERT_OK(read);
  // The request has a block but no page. The current and backlinks references name no block of
  // their own, so both lines point at cb.
  auto items = build_selected_context_items(*read, "cb", std::nullopt);
  std::optional<std::string> text = render_selected_context(items);
  ASSERT_TRUE(text.has_value());
  // Everything before the first numbered line is the introduction. It is checked by its length in
  // characters, while the lines after it are compared in full.
  const std::string intro = text->substr(0, text->find("\n1. "));
  EXPECT_EQ(utf8_length(intro), 489u);
  // Some details are easy to miss. The unknown `extra` key is dropped from the source reference.
  // The selection counts one block because blank ids are skipped, yet its source reference still
  // shows all three. An empty page title is used as it is and leaves the label blank, while a
  // blank block preview gives way to "block b1".
  EXPECT_EQ(text->substr(text->find("\n1. ")),
            "\n1. [primary] current focus | blockId=cb | sourceRef: {\"type\":\"current\",\"id\":null,\"blockId\":null,"
            "\"pageId\":null} | recommended: Use get_blocks for block_id or get_page_blocks for page_id before making "
            "factual claims."
            "\n2. [supporting] workspace overview | workspace=* | sourceRef: {\"type\":\"workspace\"} | recommended: Use "
            "get_workspace_overview for broad inventory, then narrow with search or object tools before citing."
            "\n3. [primary] selection (1 blocks) | blockId=a | sourceRef: {\"type\":\"selection\",\"blockIds\":[\"a\","
            "\"  \",\"\"]} | recommended: Use get_blocks for the selected block ids before making factual claims."
            "\n4. [supporting] backlinks | blockId=cb | sourceRef: {\"type\":\"backlinks\",\"id\":null,\"blockId\":null,"
            "\"pageId\":\"p9\"} | recommended: Use get_block_backlinks with this block_id before summarizing backlink "
            "evidence."
            "\n5. [primary]  | pageId=p1 | sourceRef: {\"type\":\"page\",\"id\":\"p1\",\"title\":\"\"} | recommended: Use "
            "get_page_blocks with this page_id; paginate or narrow with search_blocks if needed."
            "\n6. [primary] block b1 | blockId=b1 | sourceRef: {\"type\":\"block\",\"id\":\"b1\",\"preview\":\"   \"} | "
            "recommended: Use get_blocks for the block, or expand_block if surrounding children are needed.");
  // A current reference with neither a block nor a page behind it points at nothing. It gives no
  // item, and with no items there is no text at all, not even the introduction.
  EXPECT_FALSE(render_selected_context(build_selected_context_items(*read_context_refs(json::parse(
                                                                         R"([{"type":"current"}])")),
                                                                     std::nullopt, std::nullopt))
                   .has_value());

  // Variant names are matched with their letter case, so "Page" is unknown. blockId and block_id
  // are two spellings of one field, so giving both is a duplicate. In the array form the length
  // leaves out the leading type: ["page","p"] has length 1 where 2 are needed.
  const struct {
    const char* ref;
    const char* error;
  } bad[] = {
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ContextRef"},
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":"Page","id":"x"})", "unknown variant `Page`, expected one of `current`, `page`, `block`, `tag`, "
                                      "`supertag`, `query`, `recent`, `backlinks`, `children`, `selection`, "
                                      "`workbench`, `workspace`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"recent","range":"year"})", "unknown variant `year`, expected one of `today`, `week`, `month`"},
      {R"({"type":"recent","range":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"tag","id":"t"})", "missing field `name`"},
      {R"({"type":"children","blockId":"a","block_id":"b"})", "duplicate field `blockId`"},
      {R"(["page","p"])", "invalid length 1, expected struct variant ContextRef::Page with 2 elements"},
      {R"(["recent"])", "invalid length 0, expected struct variant ContextRef::Recent with 1 element"},
      {R"([])", "missing field `type`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.ref);
    Result<ContextRef> r = read_context_ref(json::parse(c.ref));
    ASSERT_FALSE(r.ok());
    // Compares the whole message, unlike the tool cases that look for a part of it, so a changed
    // or added word fails.
    EXPECT_EQ(r.status().message(), c.error);
  }
}

// A current or backlinks reference that names its own block points there,
// not at the request's block: blockId (or block_id) first, then id; its
// pageId likewise before the request's page.
TEST(SelectedContextTest, AReferencesOwnIdsComeBeforeTheRequests) {
  // The array form gives current's fields in the order id, blockId, pageId, so
  // ["current","b3",null,"p2"] names b3 by its id. An explicit null counts as absent and falls
  // back to the request. Backlinks with a block list only that block, even though the request also
  // has a page.
  const struct {
    const char* ref;
    std::vector<std::string> identifiers;
  } cases[] = {
      {R"({"type":"current"})", {"blockId=cb", "pageId=cp"}},
      {R"({"type":"current","blockId":"b2"})", {"blockId=b2", "pageId=cp"}},
      {R"({"type":"current","block_id":"b2"})", {"blockId=b2", "pageId=cp"}},
      {R"({"type":"current","id":"b3"})", {"blockId=b3", "pageId=cp"}},
      {R"({"type":"current","id":"b3","blockId":"b2"})", {"blockId=b2", "pageId=cp"}},
      {R"({"type":"current","id":null,"blockId":null,"pageId":"p2"})", {"blockId=cb", "pageId=p2"}},
      {R"(["current","b3",null,"p2"])", {"blockId=b3", "pageId=p2"}},
      {R"({"type":"backlinks"})", {"blockId=cb"}},
      {R"({"type":"backlinks","blockId":"b2"})", {"blockId=b2"}},
      {R"({"type":"backlinks","id":"b3"})", {"blockId=b3"}},
      {R"({"type":"backlinks","id":"b3","block_id":"b2"})", {"blockId=b2"}},
      {R"(["backlinks","b3"])", {"blockId=b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<ContextRef> ref = read_context_ref(json::parse(c.ref));
    ASSERT_OK(ref);
    // The request's own ids are cb and cp, so either one in a result means the reference did not
    // name its own.
    std::optional<SelectedContextItem> item = describe_context_ref(*ref, "cb", "cp");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->identifiers, c.identifiers);
  }
}

// TZ for one scope, in force for the C library's local time.
class ScopedTimeZone {
 public:
  // The member initializer sets the variable before the body runs, and tzset then makes the C
  // library read the new value.
  explicit ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { tzset(); }
  // The variable has to be restored before tzset reads it again. Left to the member's own
  // destructor, the restore would come after this body and the C library would keep the scope's
  // zone.
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }

 private:
  // Optional so that the destructor can end it early, ahead of its tzset call.
  std::optional<tavrin::testing::ScopedEnv> env_;
};

// One local day (UTC+2) of manual entries and pomodoro sessions: which
// overlap it, their titles, ends and durations, the order (start text, then
// id), the group of the earlier day, the links and the sums.
TEST_F(ReadToolsTest, TimeEntriesOfADayThatOverlaps) {
  // POSIX writes the offset with its sign reversed, so -2 means two hours east of UTC and <+02> is
  // only the zone's name. It must be in force before the tool runs, because the tool works out the
  // day in local time.
  ScopedTimeZone zone("<+02>-2");
  // The rows sit around the local day 2024-03-05. An entry ending exactly at its first midnight or
  // starting exactly at the next is outside. The entry without an offset is left out, as are the
  // sessions that are running or abandoned. Four manual entries and four sessions remain.
  ASSERT_OK(conn_.db->exec(fill(R"sql(
INSERT INTO manual_time_entries (id, title, start_at, end_at, block_id, page_id, created_at, updated_at) VALUES
  ('m-before', 'Late', '2024-03-04T23:30:00+02:00', '2024-03-05T00:30:00+02:00', '{R1}', '{P}', 'c1', 'u1'),
  ('m-ends-at-midnight', 'x', '2024-03-04T23:00:00+02:00', '2024-03-05T00:00:00+02:00', NULL, NULL, 'c', 'u'),
  ('m-starts-after', 'x', '2024-03-06T00:00:00+02:00', '2024-03-06T01:00:00+02:00', NULL, NULL, 'c', 'u'),
  ('m-utc', '', '2024-03-05T08:00:00Z', '2024-03-05T08:30:00Z', NULL, NULL, 'c', 'u'),
  ('m-backwards', 'Backwards', '2024-03-05T12:00:00+02:00', '2024-03-05T11:00:00+02:00', NULL, NULL, 'c', 'u'),
  ('m-no-offset', 'x', '2024-03-05 10:00:00', '2024-03-05 11:00:00', NULL, NULL, 'c', 'u'),
  ('z-tie', 'Tie', '2024-03-05T13:00:00+02:00', '2024-03-05T13:10:00+02:00', NULL, NULL, 'c', 'u');
INSERT INTO pomodoro_sessions (id, kind, status, planned_sec, elapsed_sec, block_id, page_id, label, interruptions,
                               cycle_index, started_at, ended_at, created_at) VALUES
  ('p-planned', 'focus', 'completed', 1500, 900, NULL, '{P}', '  ', 0, 1, '2024-03-05T09:00:00+02:00', NULL, 'c'),
  ('p-floor', 'long_break', 'completed', 0, 20, NULL, NULL, '', 0, 2, '2024-03-05T13:00:00+02:00', NULL, 'c'),
  ('p-labelled', 'focus', 'completed', 1800, 1800, '{R2}', NULL, ' Deep work ', 2, 3, '2024-03-05T14:00:00+02:00',
   '2024-03-05T14:30:00.5+02:00', 'c'),
  ('p-before', 'short_break', 'completed', 300, 300, NULL, NULL, 'Tea', 0, 0, '2024-03-04T21:50:00Z',
   '2024-03-04T22:10:00Z', 'c'),
  ('p-running', 'focus', 'running', 1500, 0, NULL, NULL, '', 0, 0, '2024-03-05T10:00:00+02:00', NULL, 'c'),
  ('p-abandoned', 'focus', 'abandoned', 1500, 0, NULL, NULL, '', 0, 0, '2024-03-05T11:00:00+02:00', NULL, 'c');
)sql")));
  // No endDate is given, so the range is the one day, as the `range` check further down confirms.
  ToolResult result = call("get_time_entries", R"({"startDate":"2024-03-05"})");
  ASSERT_FALSE(result.failed) << result.text;
  const std::string* out = &result.text;
  const json got = json::parse(*out);
  // Each entry in day order: id, title, endAt, durationSeconds.
  const struct {
    const char* day;
    const char* id;
    const char* title;
    const char* end_at;
    int64_t seconds;
  } want[] = {
      {"2024-03-04", "p-before", "Tea", "2024-03-04T22:10:00+00:00", 1200},
      {"2024-03-04", "m-before", "Late", "2024-03-05T00:30:00+02:00", 3600},
      {"2024-03-05", "m-utc", "", "2024-03-05T08:30:00Z", 1800},  // before p-planned by its text
      {"2024-03-05", "p-planned", "番茄钟专注", "2024-03-05T07:25:00+00:00", 1500},
      {"2024-03-05", "m-backwards", "Backwards", "2024-03-05T11:00:00+02:00", 0},
      {"2024-03-05", "p-floor", "番茄钟休息", "2024-03-05T11:01:00+00:00", 60},
      {"2024-03-05", "z-tie", "Tie", "2024-03-05T13:10:00+02:00", 600},
      {"2024-03-05", "p-labelled", " Deep work ", "2024-03-05T12:30:00.500+00:00", 1800},
  };
  // Entries are grouped by the local day they start on. The two that began late on the 4th overlap
  // the day asked for and so bring in a second, earlier group.
  ASSERT_EQ(got["days"].size(), 2u) << *out;
  size_t i = 0;
  for (const json& day : got["days"]) {
    for (const json& e : day["entries"]) {
      // `i` runs on across the days, so this also guards the array index against surplus entries.
      // The check after the loops catches missing ones.
      ASSERT_LT(i, std::size(want)) << e.dump();
      SCOPED_TRACE(want[i].id);
      EXPECT_EQ(day["date"], want[i].day);
      EXPECT_EQ(e["id"], want[i].id);
      EXPECT_EQ(e["title"], want[i].title);
      EXPECT_EQ(e["endAt"], want[i].end_at);
      EXPECT_EQ(e["durationSeconds"], want[i].seconds);
      ++i;
    }
  }
  EXPECT_EQ(i, std::size(want));
  // Second in the earlier group: p-before starts at 21:50:00Z and sorts ahead of 23:30:00+02:00
  // when the two are compared as text.
  const json& late = got["days"][0]["entries"][1];
  EXPECT_EQ(late["source"], "manual");
  EXPECT_EQ(late["block"], json::parse(fill(R"({"id":"{R1}","content":"alpha root","pageId":"{P}"})")));
  EXPECT_EQ(late["page"], json::parse(fill(R"({"id":"{P}","title":"Notes"})")));
  EXPECT_EQ(late["metadata"], json::parse(R"({"createdAt":"c1","updatedAt":"u1"})"));
  // Sixth and last of its day, a session linked to block R2 but to no page.
  const json& labelled = got["days"][1]["entries"][5];
  EXPECT_EQ(labelled["source"], "pomodoro");
  EXPECT_EQ(labelled["block"], json::parse(fill(R"({"id":"{R2}","content":"beta first","pageId":"{P}"})")));
  EXPECT_EQ(labelled["page"], nullptr);  // its own pageId only, never its block's page
  EXPECT_EQ(labelled["metadata"],
            json::parse(R"({"kind":"focus","status":"completed","interruptionCount":2,"cycleIndex":3})"));
  // This is p-planned, whose row has a page_id of its own, so its page is filled in.
  EXPECT_EQ(got["days"][1]["entries"][1]["page"], json::parse(fill(R"({"id":"{P}","title":"Notes"})")));
  // The linked blocks come beside the answer, not in it.
  EXPECT_FALSE(got.contains("__loaded_blocks"));
  // Collected into a set because only which blocks were loaded matters here, not their order. R1
  // comes from m-before and R2 from p-labelled.
  std::set<std::string> loaded;
  for (const SimplifiedBlock& b : result.loaded) loaded.insert(b.id);
  EXPECT_EQ(loaded, (std::set<std::string>{ids_["R1"], ids_["R2"]}));
  // Sessions add up to 1200 + 1500 + 60 + 1800 = 4560 and manual entries to 3600 + 1800 + 0 + 600
  // = 6000, which together make 10560. Time outside the day is included, since durations are not
  // cut.
  EXPECT_EQ(got["summary"], json::parse(R"({"totalEntries":8,"totalSeconds":10560,"pomodoroSeconds":4560,)"
                                        R"("manualSeconds":6000})"));
  EXPECT_EQ(got["range"], json::parse(R"({"startDate":"2024-03-05","endDate":"2024-03-05","timezone":"local"})"));

  // Turning blocks off also turns pages off. Both keys stay in each entry as null, and the sums do
  // not change.
  ToolResult bare = call("get_time_entries", R"({"startDate":"2024-03-05","includeBlocks":false})");
  ASSERT_FALSE(bare.failed) << bare.text;
  const json plain = json::parse(bare.text);
  EXPECT_TRUE(bare.loaded.empty());
  for (const json& day : plain["days"]) {
    for (const json& e : day["entries"]) {
      EXPECT_EQ(e["block"], nullptr) << e["id"];
      EXPECT_EQ(e["page"], nullptr) << e["id"];
    }
  }
  EXPECT_EQ(plain["summary"], got["summary"]);
}

// Annotations: the oldest up to the row limit, and whether more exist.
// Relations: a direct read of the block's own edges, filtered by direction
// and type, against a neighbourhood read that applies neither filter and
// reaches the edges between neighbours, up to its own limits.
TEST_F(ReadToolsTest, AnnotationsAndRelationsWithinTheirLimits) {
  // Rows are inserted out of date order, so the answers must be sorted by the tools: annotations
  // oldest first, relations newest first by updated_at. Around R1 the edges lead to R2, C1 and G.
  // `between` joins two of those neighbours, and `far` leads on from R2 to C2, which R1 has no
  // edge to.
  ASSERT_OK(conn_.db->exec(fill(R"sql(
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at) VALUES
  ('a3', 'comment', '{R1}', 'third', '2024-01-03', '2024-01-03'),
  ('a1', 'comment', '{R1}', 'first', '2024-01-01', '2024-01-01'),
  ('a2', 'suggestion', '{R1}', 'second', '2024-01-02', '2024-01-02'),
  ('b2', 'comment', '{R2}', 'two', '2024-01-02', '2024-01-02'),
  ('b1', 'comment', '{R2}', 'one', '2024-01-01', '2024-01-01');
INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, updated_at) VALUES
  ('out', '{R1}', '{R2}', 'supports', 't', '2024-01-04'),
  ('in', '{C1}', '{R1}', 'contradicts', 't', '2024-01-03'),
  ('in-supports', '{G}', '{R1}', 'supports', 't', '2024-01-02'),
  ('between', '{C1}', '{R2}', 'related_to', 't', '2024-01-05'),
  ('far', '{R2}', '{C2}', 'supports', 't', '2024-01-01');
)sql")));
  // Keeps the order of the list, so comparing the ids checks the sorting as well as the selection.
  auto ids_of = [](const json& list) {
    std::vector<std::string> out;
    for (const json& item : list) out.push_back(item["id"]);
    return out;
  };
  using Ids = std::vector<std::string>;

  // With a limit of 2, R1's three annotations are cut and flagged. R2 has exactly two and is not
  // flagged, so for annotations the flag means that more exist and not merely that the limit was
  // reached.
  context_.related_item_limit = 2;
  const struct {
    const char* block;
    Ids want;
    bool truncated;
  } notes[] = {{"{R1}", {"a1", "a2"}, true}, {"{R2}", {"b1", "b2"}, false}, {"{C1}", {}, false}};
  for (const auto& c : notes) {
    SCOPED_TRACE(c.block);
    Result<std::string> out = run("get_block_annotations", std::string(R"({"blockId":")") + c.block + R"("})");
    ASSERT_OK(out);
    const json got = json::parse(*out);
    EXPECT_EQ(got["blockId"], fill(c.block));
    EXPECT_EQ(ids_of(got["annotations"]), c.want);
    EXPECT_EQ(got["truncatedByLimit"], c.truncated);
  }

  // A depth of 1 or less reads R1's own edges, and a larger one reads the neighbourhood. Asking
  // for 3 with a maximum of 1 still reports 3, but reaches only R1's direct neighbours, so
  // `between` is found and `far` is not. Depth 2 reaches C2 and adds `far`. Unlike annotations,
  // relations are flagged as truncated as soon as the row limit is reached, even when nothing was
  // left out: three rows with a limit of 3 give true.
  const struct {
    const char* name;
    const char* args;  // blockId is R1
    uint32_t related_item_limit, expand_max_depth, node_cap;
    Ids want;
    uint64_t depth;
    bool truncated;
  } relations[] = {
      {"direct, both ways", "{}", 20, 10, 200, {"out", "in", "in-supports"}, 1, false},
      {"direct, outgoing", R"("direction":"outgoing")", 20, 10, 200, {"out"}, 1, false},
      {"direct, incoming", R"("direction":"incoming")", 20, 10, 200, {"in", "in-supports"}, 1, false},
      {"direct, incoming of one type", R"("direction":"incoming","relationTypeId":"supports")", 20, 10, 200,
       {"in-supports"}, 1, false},
      {"direct, an unknown direction reads both", R"("direction":"sideways","depth":0)", 20, 10, 200,
       {"out", "in", "in-supports"}, 0, false},
      {"direct, the row limit reached", "{}", 3, 10, 200, {"out", "in", "in-supports"}, 1, true},
      {"direct, cut at the row limit", "{}", 2, 10, 200, {"out", "in"}, 1, true},
      {"neighbourhood capped to depth 1, filters ignored",
       R"("depth":3,"direction":"incoming","relationTypeId":"contradicts")", 20, 1, 200,
       {"between", "out", "in", "in-supports"}, 3, false},
      {"neighbourhood of depth 2", R"("depth":2)", 20, 10, 200, {"between", "out", "in", "in-supports", "far"}, 2,
       false},
      {"neighbourhood, newest up to the node cap", R"("depth":2)", 20, 10, 2, {"between", "out"}, 2, false},
      {"neighbourhood, flagged at the row limit", R"("depth":2)", 5, 10, 200,
       {"between", "out", "in", "in-supports", "far"}, 2, true},
  };
  for (const auto& c : relations) {
    SCOPED_TRACE(c.name);
    // All three limits are set anew for each case, because `context_` lives through the whole loop
    // and would otherwise keep the values of the case before.
    context_.related_item_limit = c.related_item_limit;
    context_.expand_max_depth = c.expand_max_depth;
    context_.node_cap = c.node_cap;
    std::string args = c.args;
    // The table holds only the extra fields, to be joined after blockId with a comma. "{}" marks
    // that there are none, in which case no comma may be written.
    args = R"({"blockId":"{R1}")" + (args == "{}" ? std::string() : "," + args) + "}";
    Result<std::string> out = run("get_semantic_relations", args);
    ASSERT_OK(out);
    const json got = json::parse(*out);
    EXPECT_EQ(got["rootBlockId"], ids_["R1"]);
    EXPECT_EQ(ids_of(got["relations"]), c.want);
    EXPECT_EQ(got["depth"], c.depth);
    EXPECT_EQ(got["truncated"], c.truncated);
  }
  // A relation carries both ends and its type.
  context_.related_item_limit = 20;
  // The parsed document needs a name of its own, because `out` below is a reference into it. The
  // limit was put back to 20 first, since the last case left it at 5.
  const json one = json::parse(*run("get_semantic_relations", fill(R"({"blockId":"{R1}","direction":"outgoing"})")));
  const json& out = one["relations"][0];
  EXPECT_EQ(out["sourceBlockId"], ids_["R1"]);
  EXPECT_EQ(out["targetContent"], "beta first");
  EXPECT_EQ(out["relationTypeId"], "supports");
  EXPECT_EQ(out["forwardLabel"], "支持");
}

// Passes a fixed Unix time, so the text depends only on the zone and can be compared in full. The
// zone is switched by hand twice, each time with tzset so that the C library takes it up.
TEST(CurrentDatetimeTest, WritesTheLocalAndUtcForms) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
  // variable. After this `saved` is only tested for null.
  const std::string old_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string utc = read_tools::current_datetime_text(1714554307, true);
  // The sign is reversed in POSIX zones, so 3:30 lies west of UTC. The offset is -(3 * 3600 + 30 *
  // 60) = -12600 seconds, which turns 09:05:07 into 05:35:07.
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  const std::string west = read_tools::current_datetime_text(1714554307, false);
  // An unset TZ and an empty one are not the same, so the variable is removed again if it was not
  // there before. This is done ahead of the checks, so the old zone is back whatever they find.
  if (saved) {
    setenv("TZ", old_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Without UTC the utcDatetime key stays, with null as its value. The offset and the Unix time
  // are written in both forms.
  EXPECT_EQ(west,
            R"({"localDate":"2024-05-01","localTime":"05:35:07","localDatetime":"2024-05-01T05:35:07-03:30","utcDatetime":null,"utcOffset":"-03:30","utcOffsetSeconds":-12600,"weekday":"Wed","unixTimestamp":1714554307})");
  EXPECT_EQ(utc,
            R"({"localDate":"2024-05-01","localTime":"09:05:07","localDatetime":"2024-05-01T09:05:07+00:00","utcDatetime":"2024-05-01T09:05:07Z","utcOffset":"+00:00","utcOffsetSeconds":0,"weekday":"Wed","unixTimestamp":1714554307})");
}

}  // namespace
}  // namespace tavrin::agent
