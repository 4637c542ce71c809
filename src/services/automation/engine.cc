// The rule store, dispatch, runs, the queue and statistics.
#include "services/automation/engine.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/siphash.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/records.h"
#include "db/sync/devices.h"
#include "db/transaction.h"
#include "services/actions/actions_json.h"
#include "services/actions/executor.h"
#include "services/automation/context.h"

namespace tavrin::automation {
namespace {

using jsonr::Presence;
using OptText = std::optional<std::string>;

constexpr std::string_view kRuleColumns =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules";
constexpr std::string_view kEnabledRules =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules\n  WHERE enabled=1\n  ORDER BY updated_at";
constexpr std::string_view kListRules =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules\n  ORDER BY updated_at DESC, name";
constexpr std::string_view kGetRule =
    "SELECT id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,scope_id,run_mode,"
    "require_confirmation,created_at,updated_at\n  FROM automation_rules\n  WHERE id=?1";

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

Result<AutomationRule> read_automation_rule_row(const db::Stmt& s) {
  TAVRIN_RETURN_IF_ERROR(check_rule_column_types(s));
  AutomationRule r;
  std::string conditions, actions_text;
  TAVRIN_RETURN_IF_ERROR(s.read_row(r.id, r.name, r.description, r.enabled, r.trigger_event, conditions,
                                    actions_text, r.scope, r.scope_id, r.run_mode, r.require_confirmation,
                                    r.created_at, r.updated_at));
  if (auto list = parse_condition_list_json(conditions)) r.conditions = std::move(*list);
  if (auto list = parse_invocation_list_json(actions_text)) r.actions = std::move(*list);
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

// ---- The enabled rules kept between dispatches ----------------------------
//
// Dispatch reads every enabled rule, since trigger patterns (comma lists,
// "*", "domain.*") cannot be picked by an index. Parsing 1,000 rules per
// event would dominate an action's cost, so each connection keeps the
// parsed list and reloads it only when the rules may have changed:
//  - temporary triggers on automation_rules bump a counter through a SQL
//    function of this connection (a rolled-back change still bumps it, so
//    the list is reloaded rather than trusted);
//  - PRAGMA data_version moves when another connection committed.
// The connection's change count would not do: every action changes it.
// Dispatch mostly runs inside the transaction of the action it follows, so
// the triggers are often made inside one, and a rollback takes them away
// again. Each dispatch therefore reads, in the one statement that reads
// data_version, whether they are all there; when not, they are made again
// and the list is reloaded, since changes made meanwhile were not counted.

struct RuleCache {
  std::atomic<uint64_t> generation{1};
  uint64_t loaded_generation = 0;
  int64_t data_version = -1;
  std::vector<AutomationRule> rules;
};

std::mutex& caches_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<sqlite3*, RuleCache*>& caches() {
  static auto* map = new std::unordered_map<sqlite3*, RuleCache*>;
  return *map;
}

struct CacheOwner {
  sqlite3* conn;
  RuleCache* cache;
};

void rules_changed(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* owner = static_cast<CacheOwner*>(sqlite3_user_data(ctx));
  owner->cache->generation.fetch_add(1, std::memory_order_relaxed);
  sqlite3_result_null(ctx);
}

// Called by SQLite when the connection closes: the cache goes with it.
void drop_cache(void* p) {
  auto* owner = static_cast<CacheOwner*>(p);
  {
    std::lock_guard lock(caches_mutex());
    caches().erase(owner->conn);
  }
  delete owner->cache;
  delete owner;
}

constexpr std::string_view kRuleTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS tavrin_automation_rules_ins AFTER INSERT ON main.automation_rules\n"
    "  BEGIN SELECT tavrin_automation_rules_changed(); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tavrin_automation_rules_upd AFTER UPDATE ON main.automation_rules\n"
    "  BEGIN SELECT tavrin_automation_rules_changed(); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tavrin_automation_rules_del AFTER DELETE ON main.automation_rules\n"
    "  BEGIN SELECT tavrin_automation_rules_changed(); END;";

// The cache of this connection, set up on first use; null while it cannot
// be set up (read afresh then).
RuleCache* cache_of(db::Database& db) {
  sqlite3* conn = db.raw();
  {
    std::lock_guard lock(caches_mutex());
    auto it = caches().find(conn);
    if (it != caches().end()) return it->second;
  }
  auto* owner = new CacheOwner{conn, new RuleCache};
  int rc = sqlite3_create_function_v2(conn, "tavrin_automation_rules_changed", 0, SQLITE_UTF8, owner,
                                      rules_changed, nullptr, nullptr, drop_cache);
  if (rc != SQLITE_OK) {  // SQLite already called drop_cache on failure
    return nullptr;
  }
  {
    std::lock_guard lock(caches_mutex());
    caches()[conn] = owner->cache;
  }
  if (!db.exec(kRuleTriggers).ok()) {
    // Without the triggers the cache cannot be trusted: keep it unusable.
    owner->cache->loaded_generation = UINT64_MAX;
  }
  return owner->cache;
}

constexpr std::string_view kCacheState =
    "SELECT (SELECT data_version FROM pragma_data_version()),\n"
    "       (SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name IN\n"
    "          ('tavrin_automation_rules_ins', 'tavrin_automation_rules_upd', 'tavrin_automation_rules_del'))";

struct CacheState {
  int64_t data_version = 0;
  bool triggers_present = false;
};

Result<CacheState> cache_state(db::Database& db) {
  db::Stmt stmt = db.statement(kCacheState);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return CacheState{.data_version = stmt.int64(0), .triggers_present = stmt.int64(1) == 3};
}

// The enabled rules in updated_at order; `storage` holds them when the
// cache cannot serve.
Result<const std::vector<AutomationRule>*> enabled_rules(db::Database& db, std::vector<AutomationRule>& storage) {
  RuleCache* cache = cache_of(db);
  if (cache == nullptr || cache->loaded_generation == UINT64_MAX) {
    TAVRIN_ASSIGN_OR_RETURN(storage, read_rules(db, kEnabledRules));
    return &storage;
  }
  TAVRIN_ASSIGN_OR_RETURN(CacheState state, cache_state(db));
  if (!state.triggers_present) {
    // Nothing loaded is trusted until a reload succeeds (generations start at 1).
    cache->loaded_generation = 0;
    if (!db.exec(kRuleTriggers).ok()) {
      TAVRIN_ASSIGN_OR_RETURN(storage, read_rules(db, kEnabledRules));
      return &storage;
    }
  }
  const int64_t version = state.data_version;
  uint64_t generation = cache->generation.load(std::memory_order_relaxed);
  if (cache->loaded_generation != generation || cache->data_version != version) {
    TAVRIN_ASSIGN_OR_RETURN(cache->rules, read_rules(db, kEnabledRules));
    cache->loaded_generation = generation;
    cache->data_version = version;
  }
  return &cache->rules;
}

// ---- Statements of runs and statistics --------------------------------------

constexpr std::string_view kInsertRule =
    "INSERT INTO automation_rules(id,name,description,enabled,trigger_event,conditions_json,actions_json,scope,"
    "scope_id,run_mode,require_confirmation,created_at,updated_at)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12)";
constexpr std::string_view kUpdateRule =
    "UPDATE automation_rules SET name=?2,description=?3,enabled=?4,trigger_event=?5,conditions_json=?6,"
    "actions_json=?7,scope=?8,scope_id=?9,run_mode=?10,require_confirmation=?11,updated_at=?12\n  WHERE id=?1";
constexpr std::string_view kSetEnabled = "UPDATE automation_rules SET enabled=?2,updated_at=?3 WHERE id=?1";
constexpr std::string_view kRuleEvents = "SELECT DISTINCT event_id FROM automation_rule_runs WHERE rule_id=?1";
constexpr std::string_view kDeleteRuleInvocations =
    "DELETE FROM action_invocations WHERE request_id IN (SELECT id FROM automation_rule_runs WHERE rule_id=?1)\n"
    "   OR EXISTS(SELECT 1 FROM automation_rule_runs r WHERE r.rule_id=?1\n"
    "             AND substr(action_invocations.request_id,1,length(r.id)+1)=r.id||':')";
constexpr std::string_view kDeleteRuleRuns = "DELETE FROM automation_rule_runs WHERE rule_id=?1";
constexpr std::string_view kDeleteOrphanEvent =
    "DELETE FROM automation_events WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM automation_rule_runs WHERE "
    "event_id=?1)";
constexpr std::string_view kDeleteRuleStats = "DELETE FROM automation_rule_stats WHERE rule_id=?1";
constexpr std::string_view kDeleteRule = "DELETE FROM automation_rules WHERE id=?1";

constexpr std::string_view kInsertEvent =
    "INSERT INTO automation_events(id,event_type,entity_type,entity_id,actor,source,payload_json,created_at)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kInsertRun =
    "INSERT INTO automation_rule_runs(id,rule_id,event_id,status,rendered_actions_json,run_mode,started_at)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kClaimRun =
    "UPDATE automation_rule_runs\n  SET status='running', error_message=NULL, finished_at=NULL\n"
    "  WHERE id=?1 AND status IN ('pending_confirmation','queued','manual','error')";
constexpr std::string_view kRunStatus = "SELECT status FROM automation_rule_runs WHERE id=?1";
constexpr std::string_view kRunAndEvent =
    "SELECT r.event_id,r.rule_id,r.rendered_actions_json,COALESCE(e.entity_type,''),COALESCE(e.entity_id,'')\n"
    "  FROM automation_rule_runs r LEFT JOIN automation_events e ON e.id=r.event_id WHERE r.id=?1";
constexpr std::string_view kInvalidRun =
    "UPDATE automation_rule_runs SET status='error',error_message=?2,finished_at=?3,last_seen_at=?3 WHERE id=?1";
constexpr std::string_view kRecordOutcome =
    "UPDATE automation_rule_runs\n  SET status=?2,actions_executed=?3,changed_json=?4,error_message=?5,"
    "finished_at=?6\n  WHERE id=?1";
constexpr std::string_view kRepeatedFailure =
    "SELECT id FROM automation_rule_runs WHERE rule_id=?1 AND status='error' AND failure_fingerprint=?2 AND "
    "id<>?3 ORDER BY started_at LIMIT 1";
constexpr std::string_view kSetFingerprint =
    "UPDATE automation_rule_runs SET failure_fingerprint=?2,last_seen_at=?3 WHERE id=?1";
constexpr std::string_view kFoldFailure =
    "UPDATE automation_rule_runs SET occurrence_count=occurrence_count+1,last_seen_at=?2,error_message=?3 WHERE "
    "id=?1";
constexpr std::string_view kQueued =
    "SELECT id FROM automation_rule_runs WHERE status='queued' ORDER BY started_at LIMIT ?1";
constexpr std::string_view kCancellable =
    "SELECT event_id FROM automation_rule_runs WHERE id=?1 AND status IN "
    "('pending_confirmation','queued','manual','error')";
constexpr std::string_view kDeleteRunInvocations =
    "DELETE FROM action_invocations WHERE request_id=?1 OR substr(request_id,1,length(?1)+1)=?1||':'";
constexpr std::string_view kDeleteRun = "DELETE FROM automation_rule_runs WHERE id=?1";
constexpr std::string_view kSuccessStats =
    "INSERT INTO automation_rule_stats(rule_id,device_id,success_count,last_triggered_at,last_success_at) "
    "VALUES(?1,?2,1,?3,?3)\n"
    "  ON CONFLICT(rule_id,device_id) DO UPDATE SET success_count=success_count+1,"
    "last_triggered_at=excluded.last_triggered_at,last_success_at=excluded.last_success_at,last_error=NULL";
constexpr std::string_view kFailureStats =
    "INSERT INTO automation_rule_stats(rule_id,device_id,failure_count,last_triggered_at,last_failure_at,"
    "last_error) VALUES(?1,?2,1,?3,?3,?4)\n"
    "  ON CONFLICT(rule_id,device_id) DO UPDATE SET failure_count=failure_count+1,"
    "last_triggered_at=excluded.last_triggered_at,last_failure_at=excluded.last_failure_at,"
    "last_error=excluded.last_error";
constexpr std::string_view kPendingRuns =
    "SELECT r.id,r.rule_id,COALESCE(ar.name,''),r.event_id,e.event_type,e.entity_type,e.entity_id,\n"
    "       r.status,r.run_mode,r.rendered_actions_json,r.error_message,r.started_at,r.finished_at\n"
    "  FROM automation_rule_runs r\n"
    "  LEFT JOIN automation_rules ar ON ar.id=r.rule_id\n"
    "  LEFT JOIN automation_events e ON e.id=r.event_id\n"
    "  WHERE r.status IN ('pending_confirmation','queued','manual','running','error')\n"
    "  ORDER BY r.started_at DESC\n"
    "  LIMIT 200";
constexpr std::string_view kStats =
    "SELECT stats.rule_id, SUM(stats.success_count), SUM(stats.failure_count), MAX(stats.last_triggered_at),\n"
    "       MAX(stats.last_success_at), MAX(stats.last_failure_at),\n"
    "       (SELECT latest.last_error FROM automation_rule_stats latest\n"
    "         WHERE latest.rule_id=stats.rule_id AND latest.last_failure_at IS NOT NULL\n"
    "         ORDER BY latest.last_failure_at DESC, latest.device_id DESC LIMIT 1)\n"
    "  FROM automation_rule_stats stats\n"
    "  GROUP BY stats.rule_id\n"
    "  ORDER BY MAX(stats.last_triggered_at) DESC";

Status delete_automation_run(db::Database& db, const std::string& run_id, const std::string& event_id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRunInvocations, run_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRun, run_id));
  return db::run(db, kDeleteOrphanEvent, event_id);
}

Status record_stats(db::Database& db, const std::string& rule_id, const OptText& error) {
  TAVRIN_ASSIGN_OR_RETURN(db::sync::SyncDevice device, db::sync::register_sync_device(db));
  if (error) return db::run(db, kFailureStats, rule_id, device.device_id, now_rfc3339(), *error);
  return db::run(db, kSuccessStats, rule_id, device.device_id, now_rfc3339());
}

Result<AutomationRule> write_rule(db::Database& db, std::string_view sql, const std::string& id,
                                  AutomationRuleInput input) {
  normalize_automation_rule_input(input);
  TAVRIN_RETURN_IF_ERROR(check_automation_rule_fields(input));
  TAVRIN_RETURN_IF_ERROR(db::run(db, sql, id, input.name, input.description, input.enabled, input.trigger_event,
                                 write_condition_list_json(input.conditions),
                                 write_invocation_list_json(input.actions), input.scope, input.scope_id,
                                 input.run_mode, input.require_confirmation, now_rfc3339()));
  return get_automation_rule(db, id);
}

// The hashed form of rendered actions: without the request ids, which name the run.
std::string without_request_ids(const std::string& rendered) {
  auto parsed = parse_invocation_list_json(rendered);
  if (!parsed) return rendered;
  for (actions::ActionInvocation& a : *parsed) a.request_id.reset();
  return write_invocation_list_json(*parsed);
}

// The run's status by the rule: first match wins.
std::string_view run_status_of(const AutomationRule& rule, bool& runs_now) {
  runs_now = false;
  if (rule.require_confirmation) return "pending_confirmation";
  for (const actions::ActionInvocation& a : rule.actions) {
    if (automation_input_is_destructive(a)) return "pending_confirmation";
  }
  if (rule.run_mode == "queued") return "queued";
  if (rule.run_mode == "manual") return "manual";
  runs_now = true;
  return "queued";
}

}  // namespace

const jsonr::RecordShape<AutomationRuleRun>& record_shape(const AutomationRuleRun*) {
  using R = AutomationRuleRun;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<R>("struct AutomationRuleRun");
    s->field<&R::id>("id", Presence::kRequired)
        .field<&R::rule_id>("ruleId", Presence::kRequired)
        .field<&R::rule_name>("ruleName", Presence::kRequired)
        .field<&R::event_id>("eventId", Presence::kRequired)
        .field<&R::event_type>("eventType", Presence::kRequired)
        .field<&R::entity_type>("entityType", Presence::kRequired)
        .field<&R::entity_id>("entityId", Presence::kRequired)
        .field<&R::status>("status", Presence::kRequired)
        .field<&R::run_mode>("runMode", Presence::kRequired)
        .field<&R::rendered_actions>("renderedActions", Presence::kRequired)
        .field<&R::error_message>("errorMessage", Presence::kOptional)
        .field<&R::started_at>("startedAt", Presence::kRequired)
        .field<&R::finished_at>("finishedAt", Presence::kOptional);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AutomationRuleStats>& record_shape(const AutomationRuleStats*) {
  using S = AutomationRuleStats;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<S>("struct AutomationRuleStats");
    s->field<&S::rule_id>("ruleId", Presence::kRequired)
        .field<&S::success_count>("successCount", Presence::kRequired)
        .field<&S::failure_count>("failureCount", Presence::kRequired)
        .field<&S::last_triggered_at>("lastTriggeredAt", Presence::kOptional)
        .field<&S::last_success_at>("lastSuccessAt", Presence::kOptional)
        .field<&S::last_failure_at>("lastFailureAt", Presence::kOptional)
        .field<&S::last_error>("lastError", Presence::kOptional);
    return s;
  }();
  return *shape;
}

Result<std::vector<AutomationRule>> list_automation_rules(db::Database& db) { return read_rules(db, kListRules); }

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

Result<AutomationRule> set_automation_rule_enabled(db::Database& db, const std::string& id, bool enabled) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetEnabled, id, enabled, now_rfc3339()));
  return get_automation_rule(db, id);
}

Status delete_automation_rule(db::Database& db, const std::string& id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> events, db::query_texts(db, kRuleEvents, id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRuleInvocations, id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRuleRuns, id));
  for (const std::string& event_id : events) TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteOrphanEvent, event_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRuleStats, id));
  return db::run(db, kDeleteRule, id);
}

Result<bool> automation_rule_scope_matches(db::Database& db, const AutomationRule& rule, const AutomationEvent& e) {
  const std::string expected = rule.scope_id.value_or("");
  const std::string& scope = rule.scope;
  if (scope.empty() || scope == "global") return true;
  if (scope == "entity") return e.entity_id == expected;
  if (scope == "block" || scope == "supertag") {
    OptText block = event_block_id(e);
    if (!block) return false;
    if (scope == "block") return *block == expected;
    return block_supertag_exists(db, *block, expected);
  }
  if (scope == "page") {
    OptText page = payload_string(e, "pageId");
    if (!page && (e.entity_type == "page" || e.entity_type == "pages")) page = e.entity_id;
    if (!page) {
      if (OptText block = event_block_id(e)) {
        TAVRIN_ASSIGN_OR_RETURN(auto obj, read_context_block(db, *block));
        if (obj && (*obj)["pageId"].is_string()) page = (*obj)["pageId"].get<std::string>();
      }
    }
    return page && *page == expected;
  }
  return false;
}

Result<AutomationDispatchSummary> dispatch_automation_event(db::Database& db, const AutomationEventInput& input,
                                                            uint32_t depth, const OptText& only_rule_id) {
  AutomationEvent event{.id = new_uuid_v4(),
                        .event_type = normalize_automation_event_type(input.event_type),
                        .entity_type = input.entity_type,
                        .entity_id = input.entity_id,
                        .actor = input.actor,
                        .source = input.source,
                        .payload = input.payload,
                        .created_at = now_rfc3339()};
  std::vector<AutomationRule> storage;
  TAVRIN_ASSIGN_OR_RETURN(const std::vector<AutomationRule>* all, enabled_rules(db, storage));
  std::vector<const AutomationRule*> kept;
  for (const AutomationRule& r : *all) {
    if (!trigger_event_matches(r.trigger_event, event.event_type)) continue;
    if (only_rule_id && r.id != *only_rule_id) continue;
    kept.push_back(&r);
  }
  AutomationDispatchSummary summary;
  summary.event_id = event.id;
  summary.rules_evaluated = kept.size();
  if (depth >= kAutomationDepthLimit) {
    summary.errors.emplace_back(kDepthLimitReached);
    return summary;
  }
  if (kept.empty()) return summary;
  // Copies: running actions may change the rules and reload the cache.
  std::vector<AutomationRule> matched;
  for (const AutomationRule* r : kept) {
    TAVRIN_ASSIGN_OR_RETURN(bool in_scope, automation_rule_scope_matches(db, *r, event));
    if (!in_scope) continue;
    TAVRIN_ASSIGN_OR_RETURN(bool holds, evaluate_automation_condition(db, r->conditions, event));
    if (holds) matched.push_back(*r);
  }
  summary.rules_matched = matched.size();
  if (matched.empty()) return summary;

  // One transaction (a savepoint inside the caller's) for the event, its
  // runs and their execution: a dispatch that fails keeps nothing, and the
  // dozen writes of each run share one commit instead of one each.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "automation_dispatch"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertEvent, event.id, event.event_type, event.entity_type, event.entity_id,
                                 event.actor, event.source, jsontext::compact(event.payload), event.created_at));
  std::vector<std::string> immediate;
  for (const AutomationRule& rule : matched) {
    std::string run_id = new_uuid_v4();
    std::string started = now_rfc3339();
    std::vector<actions::ActionInvocation> rendered;
    for (const actions::ActionInvocation& a : rule.actions) {
      TAVRIN_ASSIGN_OR_RETURN(json ctx, automation_entity_context(db, event));
      actions::ActionInvocation r = a;
      r.input = render_template_value(a.input, ctx);
      r.actor = "automation";
      r.source = event.source;
      r.request_id = run_id;
      r.depth = depth;
      rendered.push_back(std::move(r));
    }
    bool runs_now = false;
    std::string_view status = run_status_of(rule, runs_now);
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertRun, run_id, rule.id, event.id, status,
                                   write_invocation_list_json(rendered), rule.run_mode, started));
    if (runs_now) immediate.push_back(run_id);
  }
  for (const std::string& run_id : immediate) {
    TAVRIN_ASSIGN_OR_RETURN(AutomationDispatchSummary run, execute_automation_run(db, run_id, depth));
    summary.actions_executed += run.actions_executed;
    for (std::string& e : run.errors) summary.errors.push_back(std::move(e));
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return summary;
}

std::string automation_failure_fingerprint(const std::string& rule_id, const std::string& entity_type,
                                           const std::string& entity_id, const std::string& rendered_actions,
                                           const std::string& message) {
  SipHasher h = siphash13(0, 0);
  for (const std::string* text : {&rule_id, &entity_type, &entity_id, &rendered_actions, &message}) {
    h.update(*text);
    h.update("\xff");
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return hex;
}

Result<AutomationDispatchSummary> execute_automation_run(db::Database& db, const std::string& run_id,
                                                         uint32_t depth) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kClaimRun, run_id));
  if (db.changes() == 0) {
    db::Stmt stmt = db.statement(kRunStatus);
    stmt.bind(1, run_id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    std::string status = row ? stmt.text(0) : "missing";
    return Status::invalid_argument("Automation run " + run_id + " cannot be executed while " + status);
  }
  std::string event_id, rule_id, rendered_text, entity_type, entity_id;
  {
    db::Stmt stmt = db.statement(kRunAndEvent);
    stmt.bind(1, run_id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return Status::not_found("Query returned no rows");
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(event_id, rule_id, rendered_text, entity_type, entity_id));
  }
  AutomationDispatchSummary summary;
  summary.event_id = event_id;
  summary.rules_evaluated = 1;
  summary.rules_matched = 1;

  std::vector<actions::ActionInvocation> rendered;
  Status parsed = jsonr::read_text(rendered_text, [&](jsonr::Reader& r) {
    return r.read(record_shape(static_cast<const actions::ActionInvocation*>(nullptr)), rendered);
  });
  if (!parsed.ok()) {
    std::string message = "Automation run " + run_id + " has invalid rendered actions: " + parsed.message();
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInvalidRun, run_id, message, now_rfc3339()));
    TAVRIN_RETURN_IF_ERROR(record_stats(db, rule_id, message));
    summary.errors.push_back(message);
    return summary;
  }

  OptText failure;
  json changed = json::array();
  {
    TAVRIN_ASSIGN_OR_RETURN(db::Transaction savepoint,
                            db::Transaction::begin(db, db::TxnMode::kImmediate, "automation_rule_run"));
    for (actions::ActionInvocation& a : rendered) {
      a.depth = std::max(a.depth, depth);
      a.request_id = run_id;
      Result<actions::ActionResult> r = actions::execute_action(db, a);
      if (r.ok() && !r->ok) r = Status::invalid_argument(actions::action_failure_text(*r));  // a failed batch
      if (!r.ok()) {
        failure = r.status().message();
        summary.errors.push_back(*failure);
        break;
      }
      summary.actions_executed += 1;
      changed.push_back(json(r->changed_entities));
    }
    if (!failure) {
      TAVRIN_RETURN_IF_ERROR(savepoint.commit());
    } else {
      summary.actions_executed = 0;
      changed = json::array();
    }  // a failure rolls the savepoint back here
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRecordOutcome, run_id, failure ? "error" : "ok",
                                 static_cast<int64_t>(summary.actions_executed), jsontext::compact(changed), failure,
                                 now_rfc3339()));
  if (!failure) {
    TAVRIN_RETURN_IF_ERROR(record_stats(db, rule_id, std::nullopt));
    TAVRIN_RETURN_IF_ERROR(delete_automation_run(db, run_id, event_id));
    return summary;
  }
  TAVRIN_RETURN_IF_ERROR(record_stats(db, rule_id, failure));
  std::string fingerprint =
      automation_failure_fingerprint(rule_id, entity_type, entity_id, without_request_ids(rendered_text), *failure);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> earlier,
                          db::query_texts(db, kRepeatedFailure, rule_id, fingerprint, run_id));
  if (earlier.empty()) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kSetFingerprint, run_id, fingerprint, now_rfc3339()));
  } else {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kFoldFailure, earlier.front(), now_rfc3339(), *failure));
    TAVRIN_RETURN_IF_ERROR(delete_automation_run(db, run_id, event_id));
  }
  return summary;
}

Result<AutomationDispatchSummary> process_automation_queue(db::Database& db, uint64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                          db::query_texts(db, kQueued, static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX))));
  AutomationDispatchSummary summary;
  summary.rules_evaluated = summary.rules_matched = ids.size();
  for (const std::string& id : ids) {
    Result<AutomationDispatchSummary> run = execute_automation_run(db, id, 0);
    if (!run.ok()) {
      summary.errors.push_back(run.status().message());
      continue;
    }
    summary.actions_executed += run->actions_executed;
    for (std::string& e : run->errors) summary.errors.push_back(std::move(e));
  }
  return summary;
}

Result<std::vector<AutomationRuleRun>> list_automation_pending_runs(db::Database& db) {
  db::Stmt stmt = db.statement(kPendingRuns);
  std::vector<AutomationRuleRun> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    AutomationRuleRun r;
    std::string rendered;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(r.id, r.rule_id, r.rule_name, r.event_id, r.event_type, r.entity_type,
                                         r.entity_id, r.status, r.run_mode, rendered, r.error_message,
                                         r.started_at, r.finished_at));
    if (auto list = parse_invocation_list_json(rendered)) r.rendered_actions = std::move(*list);
    out.push_back(std::move(r));
    return Status();
  }));
  return out;
}

Status cancel_automation_pending_run(db::Database& db, const std::string& run_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> event, db::query_texts(db, kCancellable, run_id));
  if (event.empty()) return Status();
  return delete_automation_run(db, run_id, event.front());
}

Result<std::vector<AutomationRuleStats>> list_automation_rule_stats(db::Database& db) {
  db::Stmt stmt = db.statement(kStats);
  std::vector<AutomationRuleStats> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    AutomationRuleStats s;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(s.rule_id, s.success_count, s.failure_count, s.last_triggered_at,
                                         s.last_success_at, s.last_failure_at, s.last_error));
    out.push_back(std::move(s));
    return Status();
  }));
  return out;
}

}  // namespace tavrin::automation
