/*
 * Pins three lookups over plain names: which feature group a command belongs to, how a setting's
 * text is read into a group, and whether a command clears the cache. The tables run each name
 * under SCOPED_TRACE, so a failure shows the name it came from. No database or registry is built.
 */
#include "dispatch/features.h"

#include <gtest/gtest.h>

namespace tavrin::dispatch {
namespace {

TEST(FeaturesTest, GroupOfCommand) {
  struct Case {
    const char* name;
    std::optional<FeatureGroup> want;
  };
  // The match is narrower than a shared word: import_asset has a group while undo_import has none,
  // and sync_anything has one while get_sync_status has none.
  const Case cases[] = {
      {"get_sync_status", std::nullopt},
      {"sync_anything", FeatureGroup::kSync},
      {"get_cloud_proxy_overview", FeatureGroup::kSync},
      {"import_sync_packet", FeatureGroup::kSync},
      {"start_mobile_pairing", FeatureGroup::kSync},
      {"agent_x", FeatureGroup::kAi},
      {"list_agent_conversations", FeatureGroup::kAi},
      {"foo_agent_bar", FeatureGroup::kAi},
      {"nl_to_query", FeatureGroup::kAi},
      {"diagnose_block_connections", std::nullopt},
      {"import_asset", FeatureGroup::kImport},
      {"import_asset_bytes", FeatureGroup::kImport},
      {"undo_import", std::nullopt},
      {"execute_structured_import", std::nullopt},
      {"get_page", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feature_group_of(c.name), c.want);
  }
}

TEST(FeaturesTest, ParseDisabledFeature) {
  // Surrounding blanks and letter case are ignored, and the refusal quotes the lower-cased text.
  EXPECT_EQ(parse_disabled_feature(" Sync ").value(), FeatureGroup::kSync);
  EXPECT_EQ(parse_disabled_feature("AI").value(), FeatureGroup::kAi);
  EXPECT_EQ(parse_disabled_feature("Video").status().message(),
            "Unknown feature 'video'. Expected one of: ai, sync, import");
}

TEST(FeaturesTest, CacheRule) {
  struct Case {
    const char* name;
    bool clears;
  };
  // The underscore belongs to the prefix: "set_" clears, "set" does not.
  const Case cases[] = {
      {"create_page", true},
      {"set_app_config", true},
      {"import_sync_packet", true},
      {"resolve_block_links", true},
      {"set_", true},
      {"split_block", true},
      {"export_sync_packet", false},
      {"get_sync_status", false},
      {"list_actions", false},
      {"add_block_to_chain", false},
      {"save_view", false},
      {"restore_blocks", false},
      {"undo_import", false},
      {"pause_pomodoro", false},
      {"run_query", false},
      {"validate_automation_rule", false},
      {"set", false},
      {"", false},
      {"execute_action", true},
      {"search_all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cache_invalidating_command(c.name), c.clears);
  }
}

}  // namespace
}  // namespace tavrin::dispatch
