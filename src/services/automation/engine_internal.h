// What the parts of the automation engine share (engine.cc dispatches,
// rule_store.cc and rule_cache.cc hold the rules, runs.cc runs them).
// Included only by those files.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "services/automation/rules.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::automation {

// The enabled rules in updated_at order, read afresh (rule_store.cc).
Result<std::vector<AutomationRule>> read_enabled_automation_rules(db::Database& db);

// The enabled rules in updated_at order, from this connection's cache when
// it can serve them, else read into `storage` (rule_cache.cc). The list
// stays valid until the rules are next read on this connection.
Result<const std::vector<AutomationRule>*> cached_enabled_automation_rules(db::Database& db,
                                                                           std::vector<AutomationRule>& storage);

// Deletes the event unless a run still needs it (runs.cc).
Status delete_unused_automation_event(db::Database& db, const std::string& event_id);

}  // namespace tavrin::automation
