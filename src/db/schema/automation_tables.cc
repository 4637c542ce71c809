// Automation and action tables, and their upgrade: rule statistics per
// device, the late run columns, and the rewrite of stored event types from
// singular to plural resource prefixes.
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

// Each statement uses IF NOT EXISTS, so running the batch again leaves a table that is already
// there as it stands, even with fewer columns. A column added to this text therefore reaches older
// files only through an add_column_if_missing call as well, as rendered_actions_json and run_mode
// do. rule_id and event_id in automation_rule_runs carry no REFERENCES, so the run rows stay when
// their rule or event is deleted.
constexpr std::string_view kAutomationTables = R"sql(
CREATE TABLE IF NOT EXISTS automation_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  trigger_event TEXT NOT NULL,
  conditions_json TEXT NOT NULL DEFAULT '[]',
  actions_json TEXT NOT NULL DEFAULT '[]',
  scope TEXT NOT NULL DEFAULT 'global',
  scope_id TEXT,
  run_mode TEXT NOT NULL DEFAULT 'immediate',
  require_confirmation INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_automation_rules_trigger ON automation_rules(enabled, trigger_event);
CREATE TABLE IF NOT EXISTS automation_events (
  id TEXT PRIMARY KEY,
  event_type TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  source TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_automation_events_type_created ON automation_events(event_type, created_at);
CREATE TABLE IF NOT EXISTS automation_rule_runs (
  id TEXT PRIMARY KEY,
  rule_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  status TEXT NOT NULL,
  actions_executed INTEGER NOT NULL DEFAULT 0,
  changed_json TEXT NOT NULL DEFAULT '[]',
  rendered_actions_json TEXT NOT NULL DEFAULT '[]',
  run_mode TEXT NOT NULL DEFAULT 'immediate',
  error_message TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_automation_rule_runs_rule ON automation_rule_runs(rule_id, started_at);
CREATE TABLE IF NOT EXISTS action_invocations (
  id TEXT PRIMARY KEY,
  action_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  source TEXT NOT NULL,
  request_id TEXT NOT NULL,
  input_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  error_message TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_action_invocations_action_created ON action_invocations(action_id, created_at);
CREATE TABLE IF NOT EXISTS ai_behaviors (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  prompt_template TEXT NOT NULL,
  tool_mode INTEGER NOT NULL DEFAULT 1,
  conversation_mode TEXT NOT NULL DEFAULT 'default',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_by TEXT NOT NULL DEFAULT 'user',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_behaviors_enabled_updated ON ai_behaviors(enabled, updated_at);
CREATE TABLE IF NOT EXISTS ai_behavior_runs (
  id TEXT PRIMARY KEY,
  behavior_id TEXT,
  conversation_id TEXT NOT NULL,
  trigger_action_id TEXT NOT NULL,
  input_json TEXT NOT NULL DEFAULT '{}',
  rendered_prompt TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  error_message TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ai_behavior_runs_behavior_created ON ai_behavior_runs(behavior_id, created_at);
)sql";

// SELECT EXISTS yields one row holding 0 or 1, so a missing table is an ordinary answer and not an
// error.
constexpr std::string_view kStatsExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='automation_rule_stats')";
constexpr std::string_view kStatsHasDevice =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_info('automation_rule_stats') WHERE name='device_id')";

// Pasted by literal concatenation into both kCreateStats and kStatsPerDevice, so a new table and a
// rebuilt one get the same layout. It ends without a comma or closing parenthesis, which the users
// supply. The CHECK clauses also apply to the rows copied in from the legacy table.
#define TAVRIN_RULE_STATS_COLUMNS                                                \
  "  rule_id TEXT NOT NULL REFERENCES automation_rules(id) ON DELETE CASCADE,\n" \
  "  device_id TEXT NOT NULL,\n"                                                 \
  "  success_count INTEGER NOT NULL DEFAULT 0 CHECK(success_count >= 0),\n"      \
  "  failure_count INTEGER NOT NULL DEFAULT 0 CHECK(failure_count >= 0),\n"      \
  "  last_triggered_at TEXT,\n"                                                  \
  "  last_success_at TEXT,\n"                                                    \
  "  last_failure_at TEXT,\n"                                                    \
  "  last_error TEXT,\n"                                                         \
  "  PRIMARY KEY (rule_id, device_id)\n"

// Run when the table is missing and also when it already has device_id; in the second case IF NOT
// EXISTS makes it do nothing.
constexpr std::string_view kCreateStats =
    "CREATE TABLE IF NOT EXISTS automation_rule_stats (\n" TAVRIN_RULE_STATS_COLUMNS ")";

// Statistics of rules that no longer exist cannot stand under the new
// reference to automation_rules; every other row is carried over by name.
constexpr std::string_view kStatsPerDevice =
    "DROP TRIGGER IF EXISTS sync_automation_rule_stats_ai;\n"
    "DROP TRIGGER IF EXISTS sync_automation_rule_stats_au;\n"
    "DROP TRIGGER IF EXISTS sync_automation_rule_stats_ad;\n"
    "DROP TRIGGER IF EXISTS sync_automation_rule_stats_ar;\n"
    "DROP TABLE IF EXISTS automation_rule_stats_legacy;\n"
    "ALTER TABLE automation_rule_stats RENAME TO automation_rule_stats_legacy;\n"
    "CREATE TABLE automation_rule_stats (\n" TAVRIN_RULE_STATS_COLUMNS
    ");\n"
    "INSERT INTO automation_rule_stats (rule_id, device_id, success_count, failure_count, last_triggered_at, "
    "last_success_at, last_failure_at, last_error) SELECT rule_id, 'legacy', success_count, failure_count, "
    "last_triggered_at, last_success_at, last_failure_at, last_error FROM automation_rule_stats_legacy "
    "WHERE rule_id IN (SELECT id FROM automation_rules);\n"
    "DROP TABLE automation_rule_stats_legacy;\n";

#undef TAVRIN_RULE_STATS_COLUMNS

// The column order matters: migrate_automation_schema reads the values by index 0, 1 and 2.
constexpr std::string_view kReadRules = "SELECT id,trigger_event,conditions_json FROM automation_rules";
// The numbered parameters let the id be bound first although it stands last in the statement.
// updated_at is left alone, so the rewrite does not show as an edit of the rule.
constexpr std::string_view kWriteRule = "UPDATE automation_rules SET trigger_event=?2,conditions_json=?3 WHERE id=?1";

// Both halves keep the trailing dot, so a match covers the whole resource name and not just the
// start of a longer word.
struct PrefixPair {
  std::string_view singular, plural;
};
// No singular entry is the start of another entry or of a plural one, so the order of rows is free
// and text that is already plural passes unchanged. Rewriting twice gives the same result as once.
// The plural is spelled out because of forms such as "workbenches".
constexpr PrefixPair kPrefixes[] = {
    {"page.", "pages."},
    {"block.", "blocks."},
    {"field.", "fields."},
    {"supertag.", "supertags."},
    {"view.", "views."},
    {"relation.", "relations."},
    {"chain.", "chains."},
    {"annotation.", "annotations."},
    {"source.", "sources."},
    {"dashboard.", "dashboards."},
    {"workbench.", "workbenches."},
    {"whiteboard.", "whiteboards."},
    {"prompt.", "prompts."},
    {"projection.", "projections."},
    {"action.", "actions."},
};

// Turns the 0 or 1 of an EXISTS query into a bool; a failed query goes back to the caller as an
// error, not as false.
Result<bool> exists_query(Database& db, std::string_view sql) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t v, query_int(db, sql));
  return v != 0;
}

}  // namespace

// Replaces the first matching prefix and keeps the rest: "page.created" becomes "pages.created",
// while "pages.created" or an unknown type comes back as it was. substr(0, n) shortens itself on
// input smaller than the prefix, so short or empty strings just fail to match.
std::string pluralize_event_type_prefix(std::string_view event_type) {
  for (const PrefixPair& p : kPrefixes) {
    if (event_type.substr(0, p.singular.size()) == p.singular) {
      return std::string(p.plural) + std::string(event_type.substr(p.singular.size()));
    }
  }
  return std::string(event_type);
}

// Rewrites a comma-separated list piece by piece: "page.created,block.updated" becomes
// "pages.created,blocks.updated". Trimming comes first, since a leading space would keep the
// prefix from matching. Empty pieces are kept, so the number of commas does not change, and an
// empty list gives an empty string.
std::string pluralize_event_type_list(std::string_view list) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out += pluralize_event_type_prefix(trim_unicode(piece));
    if (comma == std::string_view::npos) break;
    out += ',';
    // After a trailing comma start equals list.size(), which substr accepts and answers with an
    // empty piece. For "page.created," the comma is at 12 and start becomes 13, so the next round
    // appends nothing and ends the loop.
    start = comma + 1;
  }
  return out;
}

// Walks the whole JSON value and edits it in place. Only objects whose "type" is "event_type_is"
// have their strings rewritten, so an equal text in another kind of condition stays untouched.
// Scalars end the recursion.
void pluralize_condition_event_types(json& value) {
  if (value.is_array()) {
    for (json& e : value) pluralize_condition_event_types(e);
    return;
  }
  if (!value.is_object()) return;
  auto type = value.find("type");
  // The is_string test must come before get_ref, which throws when the value has another type.
  if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "event_type_is") {
    for (const char* key : {"value", "eventType"}) {
      auto it = value.find(key);
      // pluralize_event_type_list returns a new string before the assignment starts, so the
      // reference into the old value is no longer needed when it is replaced.
      if (it != value.end() && it->is_string()) *it = pluralize_event_type_list(it->get_ref<const std::string&>());
    }
  }
  // Nested conditions are reached whatever key holds them. A "value" that is an array is walked
  // too, but its plain strings stay as they are, because only string values directly under the two
  // keys are rewritten.
  for (auto& [k, v] : value.items()) pluralize_condition_event_types(v);
}

// The tables are created first, so the column additions have a table to work on. On a new file
// both columns already exist and the calls change nothing.
Status install_automation_tables(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kAutomationTables));
  TAVRIN_RETURN_IF_ERROR(
      add_column_if_missing(db, "automation_rule_runs", "rendered_actions_json", "TEXT NOT NULL DEFAULT '[]'"));
  return add_column_if_missing(db, "automation_rule_runs", "run_mode", "TEXT NOT NULL DEFAULT 'immediate'");
}

// Brings the statistics table, the run columns and the stored event names up to date, in that
// order. It needs automation_rules and automation_rule_runs, so install_automation_tables has to
// run before it. Each stage looks at the present state first and can therefore be repeated on
// every open.
Status migrate_automation_schema(Database& db) {
  auto exists = exists_query(db, kStatsExists);
  if (!exists.ok()) return exists.status();
  bool per_device = false;
  if (*exists) {
    auto has_device = exists_query(db, kStatsHasDevice);
    if (!has_device.ok()) return has_device.status();
    per_device = *has_device;
  }
  // Only a table that exists without device_id is rebuilt. Its rows get the device 'legacy', so a
  // rule r1 ends up under the key (r1, 'legacy').
  if (*exists && !per_device) {
    // One transaction, so the statistics are never left in the legacy
    // table alone. The sync step later in this open re-creates the
    // capture triggers dropped here.
    auto txn = Transaction::begin(db, TxnMode::kImmediate, "rule_stats_per_device");
    if (!txn.ok()) return txn.status();
    TAVRIN_RETURN_IF_ERROR(db.exec(kStatsPerDevice));
    TAVRIN_RETURN_IF_ERROR(txn->commit());
  } else {
    TAVRIN_RETURN_IF_ERROR(db.exec(kCreateStats));
  }

  // These three columns are not in kAutomationTables, so new files get them here as well. Existing
  // runs then read an occurrence_count of 1 and NULL for the other two.
  TAVRIN_RETURN_IF_ERROR(
      add_column_if_missing(db, "automation_rule_runs", "occurrence_count", "INTEGER NOT NULL DEFAULT 1"));
  TAVRIN_RETURN_IF_ERROR(add_column_if_missing(db, "automation_rule_runs", "failure_fingerprint", "TEXT"));
  TAVRIN_RETURN_IF_ERROR(add_column_if_missing(db, "automation_rule_runs", "last_seen_at", "TEXT"));

  struct Rule {
    std::string id, trigger, conditions;
  };
  // All rules are read into memory before any is written, since SQLite does not define what a
  // running SELECT sees when its own table is updated. The inner block ends the statement before
  // the UPDATE loop.
  std::vector<Rule> rules;
  {
    Stmt s = db.statement(kReadRules);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      rules.push_back({s.text(0), s.text(1), s.text(2)});
    }
  }
  for (const Rule& r : rules) {
    // The trigger is handled as a list too; a single event type is simply a list of one.
    std::string trigger = pluralize_event_type_list(r.trigger);
    // Conditions that do not parse are kept as stored: they may still be
    // repaired by hand, and an empty list would silently widen the rule.
    std::string conditions = r.conditions;
    json parsed = json::parse(r.conditions, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
      pluralize_condition_event_types(parsed);
      // dump() writes compact text, so conditions stored with extra spaces, such as "[ ]", differ
      // and are written once as "[]". The next open finds equal text and skips the rule.
      conditions = parsed.dump();
    }
    // Only rules whose text changes are written, so a current file is only read.
    if (trigger == r.trigger && conditions == r.conditions) continue;
    // No transaction is opened here around the loop. If it stops at an error, a later run takes up
    // the remaining rules, because those already plural no longer differ.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kWriteRule, r.id, trigger, conditions));
  }
  return Status();
}

// The array is static, so the returned span stays valid after the call. Each table that stays in
// the schema from this code has one row; a new table needs its own.
std::span<const TableClass> automation_table_classes() {
  static constexpr TableClass kRows[] = {
      {"automation_rules", kTableSyncedRecorded},
      {"automation_events", kTableJournalCaptured},
      {"automation_rule_runs", kTableJournalCaptured},
      {"action_invocations", kTableJournalCaptured},
      {"ai_behaviors", kTableSyncedRecorded},
      {"ai_behavior_runs", kTableJournalCaptured},
      {"automation_rule_stats", kTableSyncedChild},
  };
  return kRows;
}

}  // namespace tavrin::db::schema
