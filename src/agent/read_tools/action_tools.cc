// The agent's action and automation tools: their definitions (with the
// shared rule schema block), their argument records and the repair error a
// failed call answers, and the thin bodies over the actions and automation
// operations that serve the commands of the same names.
//
// Where the operation is declared once (services/actions/actions_ops.h,
// services/automation/automation_ops.h), the tool's definition comes from
// the declaration and its body reads the declared record where it takes
// arguments; the others are written out here (the note on
// action_tool_entries says why).
#include "agent/read_tools/action_tools.h"

#include <cassert>
#include <span>

#include <nlohmann/json.hpp>

#include "agent/read_tools/read_tools_internal.h"
#include "agent/workspace/tool_args.h"
#include "common/arg_reader.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/transaction.h"
#include "services/actions/actions_json.h"
#include "services/actions/actions_ops.h"
#include "services/actions/catalog.h"
#include "services/actions/executor.h"
#include "services/automation/automation_ops.h"
#include "services/automation/engine.h"
#include "services/automation/reports.h"
#include "services/automation/rules.h"

namespace tavrin::agent {

// Builds the JSON text that a failed call answers with, so the model can correct its arguments and
// call again. Only tool and error vary: the retry flag and the automation workflow are the same
// for every tool name, execute_action included. The nested braces rely on the nlohmann rule that a
// list becomes an object when every element is a two-item list starting with a string. One outer
// element of another form would turn the whole answer into an array, while the inner lists of
// plain strings stay arrays.
std::string build_tool_argument_repair_error(std::string_view tool, std::string_view error) {
  json repair = {
      {"ok", false},
      {"tool", tool},
      {"error", error},
      {"retryable", true},
      {"repairInstructions",
       {"Read this error, then call the same tool again with corrected JSON arguments.",
        "Follow the tool schema exactly: required fields, enum values, camelCase names, and nested object shapes.",
        "For automation rules, validate, explain, and simulate the unsaved draft before create_automation_rule or "
        "update_automation_rule."}},
      {"requiredAutomationWorkflow",
       {"list_actions", "list_automation_variables", "list_automation_rules", "draft rule JSON",
        "validate_automation_rule", "explain_automation_rule", "debug_automation_event",
        "ask_user when user confirmation or missing choices are needed",
        "create_automation_rule or update_automation_rule"}},
  };
  return jsontext::compact(repair);
}

namespace {

using automation::AutomationRuleInput;
using jsonr::Presence;

// ---- Definitions ----

constexpr std::string_view kEventPattern =
    R"(^(\*|[A-Za-z][A-Za-z0-9_-]*\.(\*|[A-Za-z][A-Za-z0-9_-]*))(\s*,\s*(\*|[A-Za-z][A-Za-z0-9_-]*\.(\*|[A-Za-z][A-Za-z0-9_-]*)))*$)";

// ACTION_IDS, EVENT_PATTERN and RULE_DEFS are markers in this and the following schemas, and
// fill_schema replaces them before the model sees the text. A raw string ends at the first closing
// parenthesis followed by a double quote, so a description must not end in a parenthesis.
constexpr std::string_view kExecuteActionSchema = R"({"type":"object","properties":{
  "actionId":{"type":"string","enum":"ACTION_IDS","description":"Stable Action ID from list_actions. Never invent an Action ID."},
  "input":{"type":"object","description":"Action input matching the selected Action inputSchema from list_actions."},
  "dryRun":{"type":"boolean","default":false}},
  "required":["actionId","input"],"additionalProperties":false})";

// The definitions refer to one another as #/$defs/..., which resolves only when this block sits
// under $defs at the root of a schema. That is why the schemas using it put $defs at the outer
// level even where the rule itself is nested. Conditions are recursive: any, all and not hold
// further conditions, and not takes at most one. In the last example the type "all" goes with a
// member also named "all", which carries the two conditions to combine.
constexpr std::string_view kRuleDefs = R"({
"automationRuleInput":{"type":"object","properties":{
  "name":{"type":"string","description":"Short user-visible rule name."},
  "description":{"type":"string","description":"Plain-language summary of trigger, filters, and actions."},
  "enabled":{"type":"boolean","default":true},
  "triggerEvent":{"type":"string","pattern":"EVENT_PATTERN","description":"Canonical event pattern such as blocks.updated, fields.changed, pages.*, or *. Comma-separated patterns are allowed."},
  "conditions":{"type":"array","items":{"$ref":"#/$defs/automationCondition"}},
  "actions":{"type":"array","items":{"$ref":"#/$defs/actionInvocation"}},
  "scope":{"type":"string","enum":["global","page","block","entity","supertag"],"default":"global"},
  "scopeId":{"type":["string","null"],"description":"Required when scope is page, block, entity, or supertag. Must be omitted or null for global."},
  "runMode":{"type":"string","enum":["immediate","queued","manual"],"default":"immediate"},
  "requireConfirmation":{"type":"boolean","default":false}},
  "required":["name","triggerEvent","conditions","actions","scope","runMode","requireConfirmation"],
  "additionalProperties":false},
"actionInvocation":{"type":"object","properties":{
  "actionId":{"type":"string","enum":"ACTION_IDS","description":"Stable Action ID from list_actions. Never invent an Action ID."},
  "input":{"type":"object","description":"Action input matching the selected Action inputSchema from list_actions. Template variables like {{event.id}} are allowed in string values."},
  "actor":{"type":"string","enum":["user","ai","automation","sync"]},
  "source":{"type":"string","description":"Source label such as agent, desktop, automation, cli, web, or sync."},
  "dryRun":{"type":"boolean"}},
  "required":["actionId","input"],"additionalProperties":false,
  "examples":[{"actionId":"blocks.updateContent","input":{"id":"{{block.id}}","content":"{{block.content}}"}},
    {"actionId":"aiBehaviors.run","input":{"message":"Summarize this changed block: {{block.content}}","contextBlockId":"{{block.id}}","pageId":"{{block.pageId}}","toolMode":true}}]},
"automationCondition":{"type":"object","properties":{
  "type":{"type":"string","enum":["always","actor_is_not_sync","event_type_is","entity_type_is","entity_id_is","actor_is","source_is","has_supertag","block_has_supertag","changed_block_has_supertag","field_equals","field_empty","field_contains","field_changed","field_changed_to","field_changed_from_to","changed_field_belongs_to_supertag","field_old_equals","field_new_equals","chain_is","chain_node_is","chain_node_status_is","chain_template_is","chain_template_node_is","thought_state_is","thought_content_type_is","thought_confidence_is","thought_marker_is","review_due","content_contains","content_regex","payload_exists","payload_equals","payload_contains","payload_compare","query_matches","any","all","not"]},
  "value":{"type":["string","null"]},"contains":{"type":["string","null"]},"eventType":{"type":["string","null"]},
  "entityType":{"type":["string","null"]},"entityId":{"type":["string","null"]},"actor":{"type":["string","null"]},
  "source":{"type":["string","null"]},"supertagId":{"type":["string","null"]},"fieldDefId":{"type":["string","null"]},
  "path":{"type":["string","null"]},
  "operator":{"type":["string","null"],"enum":["eq","=","==","ne","!=","contains","starts_with","ends_with","gt",">","gte",">=","lt","<","lte","<=",null]},
  "dsl":{"type":["string","null"]},
  "any":{"type":"array","items":{"$ref":"#/$defs/automationCondition"}},
  "all":{"type":"array","items":{"$ref":"#/$defs/automationCondition"}},
  "not":{"type":"array","items":{"$ref":"#/$defs/automationCondition"},"maxItems":1},
  "negate":{"type":"boolean"}},
  "required":["type"],"additionalProperties":false,
  "examples":[{"type":"always"},{"type":"field_changed_to","fieldDefId":"field-id","value":"done"},
    {"type":"payload_equals","path":"input.status","value":"done"},
    {"type":"all","all":[{"type":"actor_is","value":"user"},{"type":"source_is","value":"desktop"}]}]}})";

// Used by both validate_automation_rule and explain_automation_rule. The rule sits under "input",
// which is where explain_shape looks for it; create_automation_rule differs and takes the rule's
// members at the top level.
constexpr std::string_view kDraftSchema = R"({"type":"object","properties":{
  "input":{"$ref":"#/$defs/automationRuleInput"}},
  "required":["input"],"additionalProperties":false,"$defs":"RULE_DEFS"})";

// The three required members are the ones debug_shape reads as required. The defaults given for
// actor and source repeat the initial values in DebugAutomationEventArgs, so a change to one
// belongs in the other as well.
constexpr std::string_view kDebugSchema = R"({"type":"object","properties":{
  "eventType":{"type":"string","pattern":"EVENT_PATTERN","description":"Concrete canonical event type or pattern, such as blocks.updated, fields.changed, pages.*, or *."},
  "entityType":{"type":"string","description":"Primary entity type for the event, such as blocks, pages, field_values, supertags, sources, annotations, chains, workbenches, dashboards, or whiteboards."},
  "entityId":{"type":"string","description":"Primary entity ID for the simulated event."},
  "actor":{"type":"string","enum":["user","ai","automation","sync"],"default":"ai"},
  "source":{"type":"string","default":"agent"},
  "payload":{"type":"object","default":{}},
  "draftRule":{"$ref":"#/$defs/automationRuleInput","description":"Optional unsaved draft to simulate instead of stored rules."}},
  "required":["eventType","entityType","entityId"],"additionalProperties":false,"$defs":"RULE_DEFS",
  "examples":[{"eventType":"fields.changed","entityType":"blocks","entityId":"block-id","actor":"user","source":"desktop",
    "payload":{"input":{"blockId":"block-id","fieldDefId":"field-id","value":"done"}}}]})";

// The rule's members stand at the top level because run_create_rule reads the arguments directly
// as an AutomationRuleInput. They repeat automationRuleInput from kRuleDefs, and kUpdateRuleSchema
// spells them out once more, so a new or renamed rule member has to be changed in all three texts.
// The conditions and actions still refer to the shared definitions.
constexpr std::string_view kCreateRuleSchema = R"({"type":"object","properties":{
  "name":{"type":"string","description":"Short user-visible rule name."},
  "description":{"type":"string","description":"Plain-language summary of trigger, filters, and actions."},
  "enabled":{"type":"boolean"},
  "triggerEvent":{"type":"string","pattern":"EVENT_PATTERN","description":"Event pattern such as blocks.updated, fields.changed, pages.*, or *. Comma-separated patterns are allowed."},
  "conditions":{"type":"array","items":{"$ref":"#/$defs/automationCondition"}},
  "actions":{"type":"array","items":{"$ref":"#/$defs/actionInvocation"}},
  "scope":{"type":"string","enum":["global","page","block","entity","supertag"],"default":"global"},
  "scopeId":{"type":["string","null"],"description":"Required when scope is page, block, entity, or supertag. Must be omitted or null for global."},
  "runMode":{"type":"string","enum":["immediate","queued","manual"],"default":"immediate"},
  "requireConfirmation":{"type":"boolean","description":"Set true for risky or destructive automations."}},
  "required":["name","triggerEvent","conditions","actions","scope","runMode","requireConfirmation"],
  "additionalProperties":false,"$defs":"RULE_DEFS",
  "examples":[{"name":"When a task is done, run an AI summary",
    "description":"When the status field changes to done, queue an AI behavior for the changed block.",
    "enabled":true,"triggerEvent":"fields.changed",
    "conditions":[{"type":"field_changed_to","fieldDefId":"status-field-id","value":"done"}],
    "actions":[{"actionId":"aiBehaviors.run","input":{"message":"Summarize the completed task and suggest next action: {{block.content}}","contextBlockId":"{{block.id}}","pageId":"{{block.pageId}}","toolMode":true}}],
    "scope":"global","scopeId":null,"runMode":"queued","requireConfirmation":false}]})";

// An update carries a whole rule and not a patch: "input" requires the same seven members as a new
// rule, so the model has to send trigger, conditions and actions again even when it changes just
// the name. The id stays outside "input" because it selects the stored rule and is not part of the
// new content.
constexpr std::string_view kUpdateRuleSchema = R"({"type":"object","properties":{
  "id":{"type":"string"},
  "input":{"type":"object","properties":{
    "name":{"type":"string"},"description":{"type":"string"},"enabled":{"type":"boolean"},
    "triggerEvent":{"type":"string","pattern":"EVENT_PATTERN"},
    "conditions":{"type":"array","items":{"$ref":"#/$defs/automationCondition"}},
    "actions":{"type":"array","items":{"$ref":"#/$defs/actionInvocation"}},
    "scope":{"type":"string","enum":["global","page","block","entity","supertag"]},
    "scopeId":{"type":["string","null"]},
    "runMode":{"type":"string","enum":["immediate","queued","manual"]},
    "requireConfirmation":{"type":"boolean"}},
    "required":["name","triggerEvent","conditions","actions","scope","runMode","requireConfirmation"],
    "additionalProperties":false}},
  "required":["id","input"],"additionalProperties":false,"$defs":"RULE_DEFS"})";

// Holds no markers, though the entry helper in action_tool_entries passes it through fill_schema
// like the other written-out schemas. The default of 20 repeats the initial value of
// ProcessAutomationQueueArgs::limit.
constexpr std::string_view kQueueSchema =
    R"({"type":"object","properties":{"limit":{"type":"integer","default":20}},"required":[]})";

// Gives the catalogue's ids as JSON array text in catalogue order, for example
// ["blocks.updateContent","aiBehaviors.run"], ready to stand as the value of an "enum". Taking
// them from the catalogue lets a new action appear in the schemas without an edit here.
std::string action_id_list_text() {
  json ids = json::array();
  for (const actions::ActionDef& def : actions::action_catalog()) ids.push_back(def.id);
  return ids.dump();
}

// The schema text with its markers filled: the action ids, the event
// pattern and the rule definitions (each tool its own copy).
std::string fill_schema(std::string_view schema) {
  // The replacements are complete JSON values (an array, a quoted string, an object), so each
  // takes the place of its marker together with the marker's quotes.
  const std::string ids = action_id_list_text();
  // Going through json and dump adds the quotes and doubles the backslashes, so \* in the
  // expression is written \\* in the schema text; pasting the raw expression would give invalid
  // JSON. The expression accepts "*" and "blocks.updated, pages.*" but not "pages", which lacks
  // the part after the dot, nor a list ending in a comma.
  const std::string pattern = json(kEventPattern).dump();
  // The definitions contain markers of their own, and they are filled here before the block is
  // inserted.
  std::string defs = splice_schema(splice_schema(kRuleDefs, "ACTION_IDS", ids), "EVENT_PATTERN", pattern);
  // RULE_DEFS is replaced last, after the passes for the other two markers, so a marker still left
  // inside defs would reach the model unfilled.
  return splice_schema(splice_schema(splice_schema(schema, "ACTION_IDS", ids), "EVENT_PATTERN", pattern), "RULE_DEFS",
                       defs);
}

// ---- Argument records ----

struct ExecuteActionArgs {
  // Compared with the catalogue's ids through the schema's enum on the model's side; here it is
  // plain text that goes on to execute_action.
  std::string action_id;
  // Kept as parsed JSON because its form depends on the chosen action, whose inputSchema the model
  // gets from list_actions.
  json input;
  bool dry_run = false;
};
struct ExplainAutomationRuleArgs {
  // The unsaved draft, read for run_validate_rule as well as run_explain_rule. Both move it out,
  // so it is spent after the call.
  AutomationRuleInput input;
};
struct DebugAutomationEventArgs {
  // Adjacent members of the same type: run_debug_event passes them on by position, so the order
  // there has to be kept in mind when these change.
  std::string event_type, entity_type, entity_id;
  std::string actor = "ai";
  std::string source = "agent";
  json payload;
  // Empty when the call names no draft. That difference reaches debug_automation_event unchanged,
  // and the schema tells the model that a draft is simulated instead of the stored rules.
  std::optional<AutomationRuleInput> draft_rule;
};
struct UpdateAutomationRuleArgs {
  // Selects the stored rule to change; the replacement content comes in input.
  std::string id;
  AutomationRuleInput input;
};
struct ProcessAutomationQueueArgs {
  // The same number as the default in kQueueSchema. queue_shape hands a record with this value to
  // the reader, so the two must be changed together.
  uint64_t limit = 20;
};

template <class T>
using Shape = jsonr::RecordShape<T>;

// Maps the JSON names the model writes to the members, so "dryRun" fills dry_run. The static is
// set up once, on the first call, and not freed, so the returned reference stays valid. The
// address is taken of what the last field call returns, which relies on field handing back the
// same shape it was called on.
const Shape<ExecuteActionArgs>& execute_shape() {
  static const auto* s = &(new Shape<ExecuteActionArgs>("struct ExecuteActionArgs"))
                              ->field<&ExecuteActionArgs::action_id>("actionId", Presence::kRequired)
                              .field<&ExecuteActionArgs::input>("input", Presence::kDefault)
                              .field<&ExecuteActionArgs::dry_run>("dryRun", Presence::kDefault);
  return *s;
}
// The single required member means that a rule sent at the top level, without the "input" wrapper,
// fails at reading and comes back as a repair error.
const Shape<ExplainAutomationRuleArgs>& explain_shape() {
  static const auto* s = &(new Shape<ExplainAutomationRuleArgs>("struct ExplainAutomationRuleArgs"))
                              ->field<&ExplainAutomationRuleArgs::input>("input", Presence::kRequired);
  return *s;
}
// Required and optional members are divided as in the "required" list of kDebugSchema. Making a
// member required here alone would reject calls that follow the schema.
const Shape<DebugAutomationEventArgs>& debug_shape() {
  static const auto* s = &(new Shape<DebugAutomationEventArgs>("struct DebugAutomationEventArgs"))
                              ->field<&DebugAutomationEventArgs::event_type>("eventType", Presence::kRequired)
                              .field<&DebugAutomationEventArgs::entity_type>("entityType", Presence::kRequired)
                              .field<&DebugAutomationEventArgs::entity_id>("entityId", Presence::kRequired)
                              .field<&DebugAutomationEventArgs::actor>("actor", Presence::kDefault)
                              .field<&DebugAutomationEventArgs::source>("source", Presence::kDefault)
                              .field<&DebugAutomationEventArgs::payload>("payload", Presence::kDefault)
                              .field<&DebugAutomationEventArgs::draft_rule>("draftRule", Presence::kDefault);
  return *s;
}
// Both members are required, so a call without an id fails before the database is locked.
const Shape<UpdateAutomationRuleArgs>& update_shape() {
  static const auto* s = &(new Shape<UpdateAutomationRuleArgs>("struct UpdateAutomationRuleArgs"))
                              ->field<&UpdateAutomationRuleArgs::id>("id", Presence::kRequired)
                              .field<&UpdateAutomationRuleArgs::input>("input", Presence::kRequired);
  return *s;
}
// The record given to initial has limit 20, which supplies the count for a call with empty
// arguments such as {}.
const Shape<ProcessAutomationQueueArgs>& queue_shape() {
  static const auto* s = &(new Shape<ProcessAutomationQueueArgs>("struct ProcessAutomationQueueArgs"))
                              ->field<&ProcessAutomationQueueArgs::limit>("limit", Presence::kDefault)
                              .initial(ProcessAutomationQueueArgs{});
  return *s;
}

// ---- Bodies ----

// A failure of reading or of the operation, as the model is told to repair
// it: the call fails with the repair text as its error.
Status repair(std::string_view tool, const Status& st) {
  // The status code is kept and just the message is replaced, so a caller can still tell kinds of
  // failure apart. The old message becomes the "error" member of the repair text. Callers must
  // pass a failed status, as they do here after testing ok().
  return Status(st.code(), build_tool_argument_repair_error(tool, st.message()));
}

// Writes a record as JSON text through the shape that belongs to its type.
template <class T>
std::string record_text(const T& record) {
  // The null pointer carries no record, just the type by which the record_shape overload is
  // chosen. The overload is found through the namespace of T, so a new result type needs one
  // declared beside it that accepts a const T*.
  return record_shape(static_cast<const T*>(nullptr)).text(record);
}

// Runs `op` (Result<std::string>) in one transaction: a failed operation
// keeps nothing it wrote.
template <class F>
Result<std::string> in_transaction(db::Database& db, F&& op) {
  // Opened before op runs, so that the writes op makes through this database fall inside it. If it
  // cannot be opened, op is not run at all.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "agent_tool"));
  // op is called exactly once. The bodies depend on this, because they move their arguments out
  // inside it, and a second call would find them emptied.
  Result<std::string> out = op();
  // Returning without a commit is what drops the writes: txn goes out of scope still open.
  if (!out.ok()) return out;
  // The answer in out was written before this point. When the commit fails its error is returned
  // in place of that answer, so the model is not told of a change that was not kept.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

// The shape of every body below: read the record, lock, run, write. Any
// failure of `run` fails the call with the repair text of `tool`.
template <class Args, class Run>
Result<std::string> run_with_record(std::string_view tool, const Shape<Args>& shape, const ToolCallEnv& env,
                                    Run&& run) {
  // Reading comes before locking, so arguments that cannot be read are answered without waiting
  // for the database.
  Result<Args> args = jsonr::parse_record_text(shape, env.arguments);
  if (!args.ok()) return repair(tool, args.status());
  // Held until this function returns. A transaction that run opens is therefore finished before
  // the lock is released.
  read_tools::LockedDb db(env.db);
  // The record is passed as a modifiable object so that run can move its members out, and it must
  // not be read after this line.
  Result<std::string> out = run(*db, *args);
  // Failures from the operation and from the commit inside in_transaction both arrive here, so
  // bodies return plain statuses and leave the repair wrapping to this function. Wrapping in a
  // body too would nest one repair text inside another.
  if (!out.ok()) return repair(tool, out.status());
  return out;
}

// Opens no transaction at this level, unlike the rule-writing bodies that go through
// in_transaction. What a failed action leaves in the database is thus settled inside
// execute_action.
Result<std::string> run_execute_action(const ToolCallEnv& env) {
  return run_with_record("execute_action", execute_shape(), env,
                         [](db::Database& db, ExecuteActionArgs& a) -> Result<std::string> {
                           // The actor and source are fixed here and have no place in
                           // ExecuteActionArgs, so the invocation is passed on as the agent's
                           // whatever the model sends. The designated names also keep the strings
                           // from being swapped by position.
                           actions::ActionInvocation inv{.action_id = std::move(a.action_id),
                                                         .input = std::move(a.input),
                                                         .actor = "ai",
                                                         .source = "agent",
                                                         .dry_run = a.dry_run};
                           TAVRIN_ASSIGN_OR_RETURN(actions::ActionResult r, actions::execute_action(db, std::move(inv)));
                           std::string out;
                           actions::write_action_result_json(r, out);
                           return out;
                         });
}

// Works on the draft alone, so it takes no lock and does not go through run_with_record.
// validate_automation_rule returns a plain record and not a Result, so whatever it finds in the
// draft comes back as a successful answer; only arguments that cannot be read give a repair error.
Result<std::string> run_validate_rule(const ToolCallEnv& env) {
  Result<ExplainAutomationRuleArgs> args = jsonr::parse_record_text(explain_shape(), env.arguments);
  if (!args.ok()) return repair("validate_automation_rule", args.status());
  return record_text(automation::validate_automation_rule(std::move(args->input)));
}

// Like validation it needs no database, but the explanation itself can fail, so there are two
// places that answer with the repair text.
Result<std::string> run_explain_rule(const ToolCallEnv& env) {
  Result<ExplainAutomationRuleArgs> args = jsonr::parse_record_text(explain_shape(), env.arguments);
  if (!args.ok()) return repair("explain_automation_rule", args.status());
  Result<automation::AutomationRuleExplanation> r = automation::explain_automation_rule(std::move(args->input));
  if (!r.ok()) return repair("explain_automation_rule", r.status());
  return record_text(*r);
}

// Runs under the lock but without a transaction, in line with its entry, which declares that the
// tool does not mutate. An operation that wrote something here would contradict that declaration.
Result<std::string> run_debug_event(const ToolCallEnv& env) {
  return run_with_record("debug_automation_event", debug_shape(), env,
                         [](db::Database& db, DebugAutomationEventArgs& a) -> Result<std::string> {
                           // Filled by position: type, entity type, entity id, actor, source,
                           // payload. The first five are strings, so swapping two of them would
                           // still compile and simulate a different event.
                           automation::AutomationEventInput event{std::move(a.event_type), std::move(a.entity_type),
                                                      std::move(a.entity_id),  std::move(a.actor),
                                                      std::move(a.source),     std::move(a.payload)};
                           TAVRIN_ASSIGN_OR_RETURN(auto report, automation::debug_automation_event(
                                                                    db, event, std::move(a.draft_rule)));
                           return record_text(report);
                         });
}

// Reads the arguments directly as a rule, with no record of its own in between.
Result<std::string> run_create_rule(const ToolCallEnv& env) {
  // Uses the shape the automation code provides for AutomationRuleInput, so the members accepted
  // here follow that type and kCreateRuleSchema has to be kept in step with it.
  const auto& shape = record_shape(static_cast<const AutomationRuleInput*>(nullptr));
  return run_with_record("create_automation_rule", shape, env,
                         [](db::Database& db, AutomationRuleInput& input) -> Result<std::string> {
                           // The answer is written inside the transaction, so if creating the rule
                           // fails there is neither a stored rule nor a text describing one.
                           return in_transaction(db, [&]() -> Result<std::string> {
                             TAVRIN_ASSIGN_OR_RETURN(auto rule, automation::create_automation_rule(db, std::move(input)));
                             return record_text(rule);
                           });
                         });
}

// Creates the same kind of answer as run_create_rule, the stored rule as a record, but takes its
// arguments through update_shape because an id comes with the rule.
Result<std::string> run_update_rule(const ToolCallEnv& env) {
  return run_with_record("update_automation_rule", update_shape(), env,
                         [](db::Database& db, UpdateAutomationRuleArgs& a) -> Result<std::string> {
                           return in_transaction(db, [&]() -> Result<std::string> {
                             // Only the rule is moved out; the id is passed as it is.
                             TAVRIN_ASSIGN_OR_RETURN(auto rule,
                                                     automation::update_automation_rule(db, a.id, std::move(a.input)));
                             return record_text(rule);
                           });
                         });
}

// Reads with the shape the automation area provides, in keeping with its entry, whose schema comes
// from the declaration. It does not use in_transaction, so the extent of the write is left to
// set_automation_rule_enabled.
Result<std::string> run_set_enabled(const ToolCallEnv& env) {
  return run_with_record("set_automation_rule_enabled", automation::rule_enabled_shape(), env,
                         [](db::Database& db, automation::RuleEnabledArgs& a) -> Result<std::string> {
                           TAVRIN_ASSIGN_OR_RETURN(auto rule,
                                                   automation::set_automation_rule_enabled(db, a.id, a.enabled));
                           return record_text(rule);
                         });
}

// The deletion reports nothing but a status, so the answer is put together here.
Result<std::string> run_delete_rule(const ToolCallEnv& env) {
  return run_with_record("delete_automation_rule", automation::rule_id_shape(), env,
                         [](db::Database& db, automation::AutomationIdArgs& a) -> Result<std::string> {
                           return in_transaction(db, [&]() -> Result<std::string> {
                             TAVRIN_RETURN_IF_ERROR(automation::delete_automation_rule(db, a.id));
                             // For an id of "r1" the answer is {"deleted":true,"id":"r1"}.
                             // Repeating the id tells the model which of several calls this one
                             // answers.
                             return jsontext::compact(json{{"deleted", true}, {"id", a.id}});
                           });
                         });
}

// Executes one waiting run on request, selected by its run id and not by the id of its rule.
Result<std::string> run_pending_run(const ToolCallEnv& env) {
  return run_with_record("run_automation_pending_run", automation::run_id_shape(), env,
                         [](db::Database& db, automation::AutomationIdArgs& a) -> Result<std::string> {
                           return in_transaction(db, [&]() -> Result<std::string> {
                             // An error status undoes what the run wrote. A summary that is
                             // returned gets committed, whatever outcome it reports.
                             TAVRIN_ASSIGN_OR_RETURN(auto summary, automation::execute_automation_run(db, a.id, 0));
                             return record_text(summary);
                           });
                         });
}

// Uses the same run id record as run_pending_run. The answer is built by hand, as for a deletion,
// because the operation returns a status and no record.
Result<std::string> run_cancel_run(const ToolCallEnv& env) {
  return run_with_record("cancel_automation_pending_run", automation::run_id_shape(), env,
                         [](db::Database& db, automation::AutomationIdArgs& a) -> Result<std::string> {
                           return in_transaction(db, [&]() -> Result<std::string> {
                             TAVRIN_RETURN_IF_ERROR(automation::cancel_automation_pending_run(db, a.id));
                             return jsontext::compact(json{{"cancelled", true}, {"id", a.id}});
                           });
                         });
}

// The whole batch shares one transaction. With the default limit of 20, an error returned after
// three runs takes back the writes of those three too, whereas a returned summary commits them
// together.
Result<std::string> run_process_queue(const ToolCallEnv& env) {
  return run_with_record("process_automation_queue", queue_shape(), env,
                         [](db::Database& db, ProcessAutomationQueueArgs& a) -> Result<std::string> {
                           return in_transaction(db, [&]() -> Result<std::string> {
                             TAVRIN_ASSIGN_OR_RETURN(auto summary, automation::process_automation_queue(db, a.limit));
                             return record_text(summary);
                           });
                         });
}

// Takes no arguments and does not look at env.arguments, so text sent by mistake is ignored.
Result<std::string> run_list_pending(const ToolCallEnv& env) {
  read_tools::LockedDb db(env.db);
  Result<std::vector<automation::AutomationRuleRun>> runs = automation::list_automation_pending_runs(*db);
  // This list wraps its failure in the repair text itself, since it does not pass through
  // run_with_record. The two lists below pass on the operation's own status instead.
  if (!runs.ok()) return repair("list_automation_pending_runs", runs.status());
  return read_tools::records_text(*runs);
}

// The lock is held while the rows are read and also while they are written out as text, until the
// function returns.
Result<std::string> run_list_rules(const ToolCallEnv& env) {
  read_tools::LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(auto rules, automation::list_automation_rules(*db));
  return read_tools::records_text(rules);
}

// Follows the same path as run_list_rules, with one lock around both the query and the writing.
Result<std::string> run_rule_stats(const ToolCallEnv& env) {
  read_tools::LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(auto stats, automation::list_automation_rule_stats(*db));
  return read_tools::records_text(stats);
}

// The entry of a declared operation's tool: its definition from the
// declaration (the tool's name and description, the record's schema, whether
// it mutates) and its own body, since these tools read the model's text with
// the record reader and answer record text. The schema lists its required
// members even when there are none, as every tool of this file does.
ToolEntry declared_entry(std::span<const ops::OperationEntry> entries, std::string_view name, TextToolBody run) {
  // The name serves for the lookup. The name shown to the model comes from op->tool(), so the two
  // need not be the same text.
  const ops::OperationEntry* op = ops::find_operation(entries, name);
  // The lines below dereference op, so the caller must pass a name the area declares with a tool.
  // The assert checks this only in builds where NDEBUG is not defined.
  assert(op != nullptr && !op->facts.tool_description.empty() && "a tool door the area declares");
  json schema = jsonr::args_schema(op->record());
  if (!schema.contains("required")) schema["required"] = json::array();
  // The entry keeps op as a pointer into the area's table, so that table must outlive the
  // catalogue. Whether the tool mutates is taken from the declaration, which spares the callers a
  // flag that could disagree with it.
  return {new_tool_definition(op->tool(), op->facts.tool_description, std::move(schema), op->facts.mutates),
          text_body(std::move(run)), ToolDoc{.operation = op, .notes = op->facts.notes}};
}

}  // namespace

namespace read_tools {

// Written out here: execute_action (the command reads a whole invocation,
// the tool three members under the model's actor), the rule drafts and the
// event debugger (their tools read the rule as a record of its own, their
// schemas carry definitions and examples beside the members) and the queue
// (its count is an unsigned integer, which a declared record cannot hold).
std::vector<ToolEntry> action_tool_entries() {
  // For tools written out here. The schema is filled when the entry is built, so the action ids
  // offered to the model are those in the catalogue at that moment.
  auto entry = [](std::string_view name, std::string_view description, std::string_view schema, bool mutates,
                  TextToolBody run) { return tool_entry(name, description, fill_schema(schema), mutates, std::move(run)); };
  // For tools the automation area declares: the caller gives just the name and the body, and the
  // description, schema and mutates flag come from the table.
  auto automation_entry = [](std::string_view name, TextToolBody run) {
    return declared_entry(automation::operations(), name, std::move(run));
  };
  // The bodies repeat their tool's name as a literal for the repair text. Renaming a tool
  // therefore means changing its body too, or a failed call would tell the model to retry under
  // the old name.
  std::vector<ToolEntry> out;
  // Looked up in the actions table, so the automation helper does not serve here. The body needs
  // neither arguments nor the lock, because the catalogue is not read through the database.
  out.push_back(declared_entry(actions::operations(), "list_actions", [](const ToolCallEnv&) -> Result<std::string> {
    return actions::write_action_catalog_json();
  }));
  // Marked as mutating although a call may ask for a dry run, since the flag belongs to the tool
  // and not to a single call.
  out.push_back(entry("execute_action",
                      "Execute one stable Tavrin Action after user confirmation. This is the preferred mutation path "
                      "for AI-built workflows because it records an action invocation and emits automation events.",
                      kExecuteActionSchema, true, run_execute_action));
  out.push_back(automation_entry("list_automation_rules", run_list_rules));
  out.push_back(automation_entry("list_automation_rule_stats", run_rule_stats));
  // The variables come from a function that takes no database, so the body leaves env unused and
  // locks nothing. The event specs below work the same way.
  out.push_back(automation_entry("list_automation_variables", [](const ToolCallEnv&) -> Result<std::string> {
    return records_text(automation::list_automation_variables());
  }));
  out.push_back(automation_entry("list_automation_event_specs", [](const ToolCallEnv&) -> Result<std::string> {
    return records_text(automation::list_automation_event_specs());
  }));
  // Not mutating: the body hands the draft to a check that receives no database. It shares its
  // schema with the next entry, so a change to kDraftSchema affects both.
  out.push_back(entry("validate_automation_rule",
                      "Validate and normalize an unsaved automation draft, including Action inputs, variables, risk, "
                      "and effective confirmation behavior.",
                      kDraftSchema, false, run_validate_rule));
  out.push_back(entry("explain_automation_rule",
                      "Explain a draft automation rule in plain language and list template variables it uses. Use "
                      "this before saving complex automations.",
                      kDraftSchema, false, run_explain_rule));
  // The flag has to stay false as long as the description promises the model that nothing is
  // changed.
  out.push_back(entry("debug_automation_event",
                      "Simulate an automation event against existing rules and show which rules would run plus "
                      "rendered Action inputs. This does not mutate data.",
                      kDebugSchema, false, run_debug_event));
  // The schema differs from that of the draft tools, so a draft checked there must be taken out of
  // its "input" wrapper before it is sent here.
  out.push_back(entry("create_automation_rule",
                      "Create a user-defined automation rule after user confirmation. Prefer disabled or "
                      "confirmation-required rules when risk is unclear.",
                      kCreateRuleSchema, true, run_create_rule));
  // Keeps the "input" wrapper of the draft tools and adds the id beside it.
  out.push_back(entry("update_automation_rule",
                      "Update an existing automation rule after user confirmation. Use this to revise a trigger, "
                      "condition, action, scope, or confirmation behavior.",
                      kUpdateRuleSchema, true, run_update_rule));
  out.push_back(automation_entry("set_automation_rule_enabled", run_set_enabled));
  out.push_back(automation_entry("delete_automation_rule", run_delete_rule));
  out.push_back(automation_entry("list_automation_pending_runs", run_list_pending));
  out.push_back(automation_entry("run_automation_pending_run", run_pending_run));
  out.push_back(automation_entry("cancel_automation_pending_run", run_cancel_run));
  // Marked as mutating because executing queued runs writes to the database, and its body commits
  // the batch.
  out.push_back(entry("process_automation_queue",
                      "Execute queued automation runs up to the given limit after user confirmation.", kQueueSchema,
                      true, run_process_queue));
  return out;
}

}  // namespace read_tools
}  // namespace tavrin::agent
