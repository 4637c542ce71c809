// The rule store: reading stored rules (their column types checked first),
// creating, updating, enabling and deleting them.
#include <sqlite3.h>

#include "common/ids.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "services/automation/engine.h"
#include "services/automation/engine_internal.h"

namespace tavrin::automation {
namespace {

// Its thirteen columns stand in the order of the other two selects below, and
// read_automation_rule_row reads them by position, so a column is added or moved in all three at
// once. The rule changed longest ago comes first here.
constexpr std::string_view kEnabledRules =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules\n  WHERE enabled=1\n  ORDER BY updated_at";
// Most recently changed first, the reverse of kEnabledRules; rules with equal updated_at are
// ordered by name.
constexpr std::string_view kListRules =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules\n  ORDER BY updated_at DESC, name";
constexpr std::string_view kGetRule =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules\n  WHERE id=?1";

// Zero-based positions in the three selects above, where id is 0 and updated_at is 12. A new
// column moves them, and check_rule_column_types would then test the wrong one.
constexpr int kRuleColumnCount = 13;
constexpr int kEnabledColumn = 3;
constexpr int kScopeIdColumn = 8;
constexpr int kRequireConfirmationColumn = 10;

// A stored rule's columns hold exactly their storage class: text columns
// TEXT (scope_id also NULL), the two flags INTEGER. Checked in column order
// before the row is read, since the shared text reader also takes a BLOB.
// Each refusal is the reader's own column-type error (the integer read
// refuses a BLOB, the text read everything else that is not text).
Status check_rule_column_types(const db::Stmt& s) {
  for (int i = 0; i < kRuleColumnCount; ++i) {
    const int type = s.column_type(i);
    if (i == kEnabledColumn || i == kRequireConfirmationColumn || type == SQLITE_BLOB) {
      int64_t unused = 0;
      TAVRIN_RETURN_IF_ERROR(s.read(i, unused));
    } else if (type != SQLITE_TEXT && !(i == kScopeIdColumn && type == SQLITE_NULL)) {
      std::string_view unused;
      TAVRIN_RETURN_IF_ERROR(s.read(i, unused));
    }
  }
  return Status();
}

// The statement must stand on a row. A column of the wrong storage class fails the read before any
// field is filled.
Result<AutomationRule> read_automation_rule_row(const db::Stmt& s) {
  TAVRIN_RETURN_IF_ERROR(check_rule_column_types(s));
  AutomationRule r;
  std::string conditions, actions_text;
  TAVRIN_RETURN_IF_ERROR(s.read_row(r.id, r.name, r.description, r.enabled, r.trigger_event, conditions, actions_text,
                                    r.scope, r.scope_id, r.run_mode, r.require_confirmation, r.created_at,
                                    r.updated_at));
  // A JSON text that does not parse leaves its list empty, and the row is still returned.
  if (auto list = parse_condition_list_json(conditions)) r.conditions = std::move(*list);
  if (auto list = parse_invocation_list_json(actions_text)) r.actions = std::move(*list);
  // Rows are normalised on reading as well as on writing, so a trigger stored as `page.created`
  // leaves here as `pages.created`, the spelling trigger matching compares.
  r.trigger_event = normalize_trigger(r.trigger_event);
  for (AutomationCondition& c : r.conditions) normalize_automation_condition(c);
  return r;
}

Result<std::vector<AutomationRule>> read_rules(db::Database& db, std::string_view sql) {
  db::Stmt stmt = db.statement(sql);
  std::vector<AutomationRule> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(AutomationRule r, read_automation_rule_row(stmt));
    out.push_back(std::move(r));
    return Status();
  }));
  return out;
}

// Twelve parameters fill thirteen columns: ?12 is used twice, so a new rule starts with created_at
// equal to updated_at. The numbering is the same as in kUpdateRule, which lets write_rule bind one
// argument list for both.
constexpr std::string_view kInsertRule =
    "INSERT INTO automation_rules(id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,"
    "scope_id,run_mode,require_confirmation,created_at,updated_at)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12)";
// created_at is left out, so ?12 moves only updated_at here.
constexpr std::string_view kUpdateRule =
    "UPDATE automation_rules SET name=?2,description=?3,enabled=?4,trigger_event=?5,conditions_json=?6,"
    "actions_json=?7,scope=?8,scope_id=?9,run_mode=?10,require_confirmation=?11,updated_at=?12\n  WHERE id=?1";
constexpr std::string_view kSetEnabled = "UPDATE automation_rules SET enabled=?2,updated_at=?3 WHERE id=?1";
constexpr std::string_view kRuleEvents = "SELECT DISTINCT event_id FROM automation_rule_runs WHERE rule_id=?1";
// A run's invocations carry its id as request_id, either bare or followed by a colon and more. For
// run `r1` this takes `r1` and `r1:2` but not `r10`, whose first three characters are not `r1:`.
// The comparison is literal, with no wildcard characters to escape.
constexpr std::string_view kDeleteRuleInvocations =
    "DELETE FROM action_invocations WHERE request_id IN (SELECT id FROM automation_rule_runs WHERE rule_id=?1)\n"
    "   OR EXISTS(SELECT 1 FROM automation_rule_runs r WHERE r.rule_id=?1\n"
    "             AND substr(action_invocations.request_id,1,length(r.id)+1)=r.id||':')";
constexpr std::string_view kDeleteRuleRuns = "DELETE FROM automation_rule_runs WHERE rule_id=?1";
constexpr std::string_view kDeleteRuleStats = "DELETE FROM automation_rule_stats WHERE rule_id=?1";
constexpr std::string_view kDeleteRule = "DELETE FROM automation_rules WHERE id=?1";

// The statement is kInsertRule or kUpdateRule. Normalising comes before the checks because they
// compare the trigger with the event catalogue letter for letter. An UPDATE that matches no row is
// no error in SQL, so an unknown id shows up in the read at the end.
Result<AutomationRule> write_rule(db::Database& db, std::string_view sql, const std::string& id,
                                  AutomationRuleInput input) {
  normalize_automation_rule_input(input);
  TAVRIN_RETURN_IF_ERROR(check_automation_rule_fields(input));
  // The arguments follow the parameter numbers, from the id as ?1 to the time as ?12.
  TAVRIN_RETURN_IF_ERROR(db::run(db, sql, id, input.name, input.description, input.enabled, input.trigger_event,
                                 write_condition_list_json(input.conditions), write_invocation_list_json(input.actions),
                                 input.scope, input.scope_id, input.run_mode, input.require_confirmation,
                                 now_rfc3339()));
  return get_automation_rule(db, id);
}

}  // namespace

Result<std::vector<AutomationRule>> read_enabled_automation_rules(db::Database& db) {
  return read_rules(db, kEnabledRules);
}

Result<std::vector<AutomationRule>> list_automation_rules(db::Database& db) {
  return read_rules(db, kListRules);
}

Result<AutomationRule> get_automation_rule(db::Database& db, const std::string& id) {
  db::Stmt stmt = db.statement(kGetRule);
  stmt.bind(1, id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Status::not_found("Query returned no rows");
  return read_automation_rule_row(stmt);
}

Result<AutomationRule> create_automation_rule(db::Database& db, AutomationRuleInput input) {
  return write_rule(db, kInsertRule, new_uuid_v4(), std::move(input));
}

Result<AutomationRule> update_automation_rule(db::Database& db, const std::string& id, AutomationRuleInput input) {
  return write_rule(db, kUpdateRule, id, std::move(input));
}

// The new updated_at also moves the rule to the front of the full list and, once enabled, to the
// end of the dispatch order. The rule's fields are not checked again.
Result<AutomationRule> set_automation_rule_enabled(db::Database& db, const std::string& id, bool enabled) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetEnabled, id, enabled, now_rfc3339()));
  return get_automation_rule(db, id);
}

// The order matters: events and invocations are both found through automation_rule_runs, so they
// are looked up before the runs go. The events are tried only after that, when this rule's runs no
// longer refer to them. A failing step returns at once and no transaction is opened here, so
// undoing the earlier steps is up to the caller's.
Status delete_automation_rule(db::Database& db, const std::string& id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> events, db::query_texts(db, kRuleEvents, id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRuleInvocations, id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRuleRuns, id));
  for (const std::string& event_id : events) TAVRIN_RETURN_IF_ERROR(delete_unused_automation_event(db, event_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRuleStats, id));
  return db::run(db, kDeleteRule, id);
}

}  // namespace tavrin::automation
