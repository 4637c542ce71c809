// A small workspace with fixed ids and times, so previews compare exactly.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/journal/mutation_preview.h"
#include "db/notes_fixture.h"

namespace tavrin::agent_test {

// Fills a fresh notes database with a few rows for each kind of record a mutation preview reads,
// and turns a preview into one JSON value a test can compare. The SQL runs first, because the tag
// and the field values set after it belong to blocks it creates. Several tables hold a well-formed
// row beside one whose JSON column is no JSON or has the wrong shape, so a test can pick either by
// id. Tests then call actions_or_error, which previews against that same database.
class PreviewTest : public notes_test::NotesTest {
 protected:
  void SetUp() override {
    // Rows that are named by others go in first: pages before blocks, blocks before links, a chain
    // before its node and that node before its action runs. A creation time is 'T0' and an update
    // time 'T1', so a preview that mixed up the two columns would show it. Of the three journal
    // rows only m3 has an undone_at.
    sql(R"sql(
INSERT INTO pages (id, title, created_at, updated_at, sort_order) VALUES ('p1', 'Plan', 'T0', 'T1', 1), ('p2', 'Board', 'T0', 'T1', 2);
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES
  ('b1', 'p1', 1, 'a cat and a cat', 'T0', 'T1'), ('b2', 'p1', 2, 'see ((b1))', 'T0', 'T1');
INSERT INTO links (id, source_block_id, target_block_id, link_type) VALUES
  ('l1', 'b2', 'b1', 'block_ref'), ('l2', 'b1', 'b2', 'wiki');
INSERT INTO dashboards (id, page_id, created_at, updated_at) VALUES ('d1', 'p1', 'T0', 'T1');
INSERT INTO dashboard_views (id, dashboard_id, name, config, sort_order, created_at, updated_at) VALUES
  ('v1', 'd1', 'Main', '{"a":1}', 0, 'T0', 'T1'), ('v2', 'd1', 'Raw', 'not json', 1, 'T0', 'T1');
INSERT INTO whiteboards (id, page_id, scene_json, created_at, updated_at) VALUES
  ('w1', 'p1', '[]', 'T0', 'T1'), ('w2', 'p2', 'oops', 'T0', 'T1');
INSERT INTO chains (id, name, created_at, updated_at) VALUES ('c1', 'Flow', 'T0', 'T1');
INSERT INTO chain_nodes (id, chain_id, block_id, role, status, sort_order, required, created_at, updated_at)
  VALUES ('n1', 'c1', NULL, 'step', 'pending', 1.5, 1, 'T0', 'T1');
INSERT INTO chain_node_action_runs (id, chain_id, node_id, hook, action_index, action_json, status, created_at)
  VALUES ('r1', 'c1', 'n1', 'enter', 0, '{"actionId":"pages.create"}', 'pending_confirmation', 'T0'),
         ('r2', 'c1', 'n1', 'enter', 1, 'nope', 'completed', 'T0');
INSERT INTO annotations (id, kind, status, block_id, content, edit_type, original, suggested, created_at, updated_at)
  VALUES ('a1', 'suggestion', 'pending', 'b1', '', 'replace', 'cat', 'dog', 'T0', 'T1'),
         ('a2', 'suggestion', 'pending', 'b1', '', 'insert', NULL, '!', 'T0', 'T1');
INSERT INTO agent_mutations (id, tool_name, arguments_json, preview_json, result_json, receipt_json,
  changes_json, created_at, undone_at) VALUES
  ('m1', 'create_page', '{}', '{}', '{}', '{"status":"ok"}', '[]', 'T0', NULL),
  ('m2', 'delete_page', '{}', '{}', '{}', 'not json', '[]', 'T0', NULL),
  ('m3', 'create_page', '{}', '{}', '{}', '{}', '[]', 'T0', 'T2');
INSERT INTO automation_rule_runs (id, rule_id, event_id, status, rendered_actions_json, started_at) VALUES
  ('q1', 'rule', 'e1', 'pending', '[{"actionId":"chains.delete","input":{"id":"c9"}}]', 'T0'),
  ('q2', 'rule', 'e1', 'pending', '{"not":"a list"}', 'T0');
INSERT INTO sources (id, format, title, note_page_id, created_at, updated_at) VALUES
  ('s1', 'pdf', 'Book', 'p2', 'T0', 'T1'), ('s2', 'web', 'Site', NULL, 'T0', 'T1');
INSERT INTO source_locations (id, source_id, page_number, created_at) VALUES
  ('loc1', 's1', 12, 'T0'), ('loc2', 's2', NULL, 'T0');
INSERT INTO source_highlights (id, source_id, location_id, text, annotation, created_at, updated_at) VALUES
  ('h1', 's1', 'loc1', '  quoted text ', ' my note ', 'T0', 'T1'), ('h2', 's2', 'loc2', 'web text', '', 'T0', 'T1');
INSERT INTO workbenches (id, title, created_at, updated_at) VALUES ('wb1', 'Desk', 'T0', 'T1');
INSERT INTO automation_rules (id, name, enabled, trigger_event, created_at, updated_at) VALUES
  ('ar1', 'Rule', 1, 'block.created', 'T0', 'T1');
INSERT INTO saved_views (id, name, scope, query_ast, layout, config, pinned, created_at, updated_at) VALUES
  ('sv1', 'View', 'global', '{"k":1}', 'list', '{}', 1, 'T0', 'T1');
)sql");
    supertag("task");
    field("due", "task");
    field("tpl", "task");
    tag_block("b1", "task");
    value("b1", "due", "tomorrow");
    // The selections hold A twice and a bare 7 between objects, so code that reads this value
    // meets a duplicate and an entry of the wrong type.
    value("b2", "tpl", R"({"version":1,"selections":[{"templateBlockId":"A"},{"templateBlockId":"B"},7,{"templateBlockId":"A"}]})");
  }

  // The preview's actions, or the error text.
  json actions_or_error(const std::string& tool, const std::string& args) {
    auto preview = agent::preview_tool_mutation(db(), tool, args);
    // A refusal becomes an object with the single member error, while a success is the bare
    // actions value, so a test can compare both outcomes in the same way. The preview may be
    // dereferenced only after this check.
    if (!preview.ok()) return {{"error", preview.status().message()}};
    return (*preview)["actions"];
  }
};

}  // namespace tavrin::agent_test
