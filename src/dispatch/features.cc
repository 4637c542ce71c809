// Feature gate and cache rule: pure functions of the command name.
#include "dispatch/features.h"

#include <algorithm>
#include <array>

#include "common/strings.h"

namespace tavrin::dispatch {

namespace {

// Answers two questions from a command's name alone: which switchable feature group it belongs to,
// and whether it counts as invalidating the cache. Both answers come from exact-name lists
// combined with prefix or substring tests, tried in a fixed order where the first match wins, so
// moving a test can change the result. The dispatcher asks for the group before it looks the
// command up, and refuses a name whose group is disabled even if no such command exists. The lists
// are constant and matching is case-sensitive.
constexpr std::array<std::string_view, 19> kSyncNames = {
    "cleanup_sync_bootstrap", "compact_sync_log",        "diagnose_cloud_proxy",      "export_asset_by_hash",
    "export_sync_packet",     "export_sync_packet_data", "get_cloud_proxy_overview",  "import_asset_by_hash",
    "import_sync_packet",     "import_sync_packet_data", "list_missing_asset_hashes", "prepare_sync_bootstrap",
    "resolve_sync_conflict",  "set_cloud_proxy_group",   "set_cloud_proxy_mode",      "start_mobile_pairing",
    "stop_mobile_pairing",    "sync_with_http_peer",     "test_cloud_proxy_candidate"};

// Needed for AI commands whose names lack the agent patterns tested in feature_group_of, such as
// nl_to_query or verify_citation. Keep the array size equal to the number of names: a larger size
// pads the list with empty views, and an empty command name would then match.
constexpr std::array<std::string_view, 21> kAiNames = {"ai_rewrite_text",
                                                       "answer_agent_user_input",
                                                       "approve_tool_call",
                                                       "cancel_ai_task",
                                                       "continue_agent_chat",
                                                       "delete_agent_conversation",
                                                       "get_agent_conversation_history",
                                                       "list_agent_conversations",
                                                       "nl_to_query",
                                                       "poll_agent_events",
                                                       "poll_ai_chat",
                                                       "poll_connection_diagnosis",
                                                       "preview_agent_mutation",
                                                       "preview_agent_tool_diff",
                                                       "record_agent_mutation",
                                                       "rename_agent_conversation",
                                                       "start_agent_chat",
                                                       "start_ai_chat",
                                                       "start_connection_diagnosis",
                                                       "stop_ai_chat",
                                                       "verify_citation"};

// The length is a template parameter because the lists differ in size. The match is on the whole
// name, by linear search, so the lists need no sorting.
template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Tested before both clear lists, so a name entered here keeps the cache even if it also has a
// clearing prefix.
constexpr std::array<std::string_view, 11> kKeepNames = {"run_query",
                                                         "parse_query",
                                                         "validate_query",
                                                         "stringify_query",
                                                         "start_ai_chat",
                                                         "poll_ai_chat",
                                                         "stop_ai_chat",
                                                         "preview_agent_mutation",
                                                         "debug_automation_event",
                                                         "explain_automation_rule",
                                                         "validate_automation_rule"};

// The trailing underscore is part of the match: set_cloud_proxy_mode matches "set_", while a name
// beginning with "settings" does not.
constexpr std::array<std::string_view, 11> kClearPrefixes = {"create_", "update_", "delete_", "set_",
                                                             "attach_", "detach_", "remove_", "move_",
                                                             "toggle_", "import_", "resolve_"};

// For commands whose verb is not among the prefixes above, such as split_block.
constexpr std::array<std::string_view, 12> kClearNames = {"split_block",
                                                          "indent_block",
                                                          "outdent_block",
                                                          "reorder_pages",
                                                          "execute_action",
                                                          "transition_workflow",
                                                          "emit_automation_event",
                                                          "record_agent_mutation",
                                                          "resolve_sync_conflict",
                                                          "process_automation_queue",
                                                          "run_automation_pending_run",
                                                          "cancel_automation_pending_run"};

}  // namespace

std::string_view feature_name(FeatureGroup g) {
  switch (g) {
    case FeatureGroup::kAi: return "ai";
    case FeatureGroup::kSync: return "sync";
    case FeatureGroup::kImport: return "import";
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // when a new group is left out of the switch.
  return "";
}

// The text is trimmed and lower-cased before comparing, so " Sync " gives kSync. Empty text is an
// error, and the message quotes the cleaned name, not the original.
Result<FeatureGroup> parse_disabled_feature(std::string_view text) {
  std::string name = to_lower_ascii(trim_unicode(text));
  if (name == "ai") return FeatureGroup::kAi;
  if (name == "sync") return FeatureGroup::kSync;
  if (name == "import") return FeatureGroup::kImport;
  return Status::invalid_argument("Unknown feature '" + name + "'. Expected one of: ai, sync, import");
}

// Sync is tested before import, which decides names that fit both: import_sync_packet is in
// kSyncNames and so belongs to kSync, while an unlisted import_ name falls through to kImport.
std::optional<FeatureGroup> feature_group_of(std::string_view c) {
  if (c == "get_sync_status") return std::nullopt;
  if (contains(kSyncNames, c) || c.starts_with("sync_")) return FeatureGroup::kSync;
  // Both patterns are needed: "_agent_" requires a leading underscore, so it misses names that
  // begin with "agent_".
  if (contains(kAiNames, c) || c.starts_with("agent_") || c.find("_agent_") != std::string_view::npos) {
    return FeatureGroup::kAi;
  }
  if (c == "import_asset_bytes" || c.starts_with("import_")) return FeatureGroup::kImport;
  // No group means the feature gate never refuses the command. A new command that no test above
  // matches ends here.
  return std::nullopt;
}

bool is_cache_invalidating_command(std::string_view c) {
  // A reading prefix settles the answer at once, so adding such a name to kClearNames would have
  // no effect. For example, export_sync_packet returns false here, while import_sync_packet goes
  // on and returns true at the "import_" prefix.
  for (std::string_view p : {"get_", "list_", "search_", "export_"}) {
    if (c.starts_with(p)) return false;
  }
  if (contains(kKeepNames, c)) return false;
  for (std::string_view p : kClearPrefixes) {
    if (c.starts_with(p)) return true;
  }
  // An unknown name counts as keeping the cache, so a new writing command needs a clearing prefix
  // or an entry in kClearNames.
  return contains(kClearNames, c);
}

}  // namespace tavrin::dispatch
