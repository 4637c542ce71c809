// The enabled rules kept between dispatches.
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
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <sqlite3.h>

#include "db/database.h"
#include "services/automation/engine_internal.h"

namespace tavrin::automation {
namespace {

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
  int rc = sqlite3_create_function_v2(conn, "tavrin_automation_rules_changed", 0, SQLITE_UTF8, owner, rules_changed,
                                      nullptr, nullptr, drop_cache);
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

}  // namespace

Result<const std::vector<AutomationRule>*> cached_enabled_automation_rules(db::Database& db,
                                                                           std::vector<AutomationRule>& storage) {
  RuleCache* cache = cache_of(db);
  if (cache == nullptr || cache->loaded_generation == UINT64_MAX) {
    TAVRIN_ASSIGN_OR_RETURN(storage, read_enabled_automation_rules(db));
    return &storage;
  }
  TAVRIN_ASSIGN_OR_RETURN(CacheState state, cache_state(db));
  if (!state.triggers_present) {
    // Nothing loaded is trusted until a reload succeeds (generations start at 1).
    cache->loaded_generation = 0;
    if (!db.exec(kRuleTriggers).ok()) {
      TAVRIN_ASSIGN_OR_RETURN(storage, read_enabled_automation_rules(db));
      return &storage;
    }
  }
  const int64_t version = state.data_version;
  uint64_t generation = cache->generation.load(std::memory_order_relaxed);
  if (cache->loaded_generation != generation || cache->data_version != version) {
    TAVRIN_ASSIGN_OR_RETURN(cache->rules, read_enabled_automation_rules(db));
    cache->loaded_generation = generation;
    cache->data_version = version;
  }
  return &cache->rules;
}

}  // namespace tavrin::automation
