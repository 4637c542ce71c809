// The derived rows that every open restores: relation targets, built-in
// rows, chain pages, workbench memory, and the legacy template mapping.
#include <gtest/gtest.h>

#include "db/schema/schema_internal.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

// Holds one open database per test. A test writes or damages rows through db_, calls reopen, and
// then checks what the open restored, because the backfill is only exercised by opening.
class BackfillTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_ = open_installed();
    ASSERT_TRUE(db_);
    // Three blocks serve as relation source and targets. The two field definitions differ only in
    // kind: values of rel are expected to yield relation rows, values of txt are not.
    SCHEMA_ASSERT_OK(
        db_->exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 't', 't');"
                  "INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES "
                  "('src', 'p', 0, 't', 't'), ('a', 'p', 1, 't', 't'), ('b', 'p', 2, 't', 't');"
                  "INSERT INTO supertags (id, name, created_at) VALUES ('st', 'S', 't');"
                  "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES "
                  "('rel', 'st', 'R', 'relation'), ('txt', 'st', 'T', 'text');"));
  }
  // The old handle is dropped before the new one is opened, so two connections never overlap.
  // Statements made from the old db_ must be gone by then.
  void reopen() {
    db_.reset();
    db_ = open_installed();
    ASSERT_TRUE(db_);
  }
  std::unique_ptr<Database> db_;
};

TEST_F(BackfillTest, RelationValuesFromStoredFieldValues) {
  // Positions count distinct ids in the stored array, not the targets found: in ["a","a","b"] the
  // repeat takes no slot and b gets 1, while in ["x","b"] the unknown x still uses up 0, so b
  // again gets 1. A value that does not start with a bracket is taken whole as one id, which is
  // why a leading blank yields nothing: no block has that id. One non-string element or trailing
  // text discards the whole array, but trailing blanks are tolerated.
  struct Case {
    std::string name, value;
    std::vector<std::string> want;  // target|position
  } cases[] = {
      {"array with a repeat", R"(["a","a","b"])", {"a|0", "b|1"}},
      {"missing target keeps its position", R"(["x","b"])", {"b|1"}},
      {"plain id", "a", {"a|0"}},
      {"leading blank makes it one id", R"( ["a"])", {}},
      {"empty", "", {}},
      {"array of numbers", "[1,2]", {}},
      {"mixed array", R"(["a",2])", {}},
      {"unclosed array", R"(["a","b")", {}},
      {"text after the array", R"(["a"] x)", {}},
      {"blank after the array", R"(["b"]  )", {"b|0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt s = db_->prepare_uncached(
        "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv', 'src', 'rel', ?1)");
    s.bind(1, c.value);
    SCHEMA_ASSERT_OK(s.run());
    // Assigning an empty Stmt lets go of the prepared insert before reopen drops its database;
    // SQLite does not fully close a connection while a statement on it is unfinalized.
    s = Stmt();
    reopen();
    EXPECT_EQ(rows(*db_, "SELECT target_block_id || '|' || position FROM relation_values ORDER BY position"), c.want);
    // The next case inserts the id fv again, and leftover relation rows would show up in its
    // result, so both tables are emptied.
    SCHEMA_ASSERT_OK(db_->exec("DELETE FROM field_values; DELETE FROM relation_values;"));
  }
}

TEST_F(BackfillTest, RelationBackfillOnlyAddsMissingRows) {
  SCHEMA_ASSERT_OK(
      db_->exec("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES "
                "('fv', 'src', 'rel', '[\"a\",\"b\"]'), ('fv2', 'a', 'txt', 'b');"));
  // This first open derives src|a|0 and src|b|1, the rows that the next statements delete and
  // alter.
  reopen();
  // A row deleted comes back; a row whose position was changed keeps it;
  // a text field naming a block is not a relation.
  SCHEMA_ASSERT_OK(
      db_->exec("DELETE FROM relation_values WHERE target_block_id = 'a';"
                "UPDATE relation_values SET position = 9 WHERE target_block_id = 'b';"));
  reopen();
  // b keeps 9 although its place in the stored array is 1, so the backfill fills gaps without
  // recomputing rows it finds. The fv2 row would have appeared as a|b if text fields were
  // followed.
  EXPECT_EQ(
      rows(*db_, "SELECT source_block_id, target_block_id, position FROM relation_values ORDER BY target_block_id"),
      (std::vector<std::string>{"src|a|0", "src|b|9"}));
}

TEST_F(BackfillTest, BuiltInRowsComeBackAndEditsStay) {
  // Three kinds of built-in rows are each partly deleted, dependent rows before the rows they
  // belong to. A trait and a relation type are also renamed, to tell restoring a missing row from
  // overwriting an existing one.
  SCHEMA_ASSERT_OK(
      db_->exec("DELETE FROM trait_field_definitions WHERE trait_id = 'builtin:schedulable';"
                "DELETE FROM traits WHERE id = 'builtin:schedulable';"
                "UPDATE traits SET name = 'Done-able' WHERE id = 'builtin:completable';"
                "DELETE FROM chain_template_versions WHERE template_id = 'builtin-blank';"
                "DELETE FROM chain_templates WHERE id = 'builtin-blank';"
                "UPDATE semantic_relation_types SET forward_label = 'backs' WHERE id = 'supports';"
                "DELETE FROM semantic_relation_types WHERE id = 'related_to';"));
  reopen();
  // Schedulable returns with its original name while Done-able survives, so a built-in row is
  // recognized by its id and not by its name.
  EXPECT_EQ(rows(*db_, "SELECT id, name FROM traits ORDER BY id"),
            (std::vector<std::string>{"builtin:assignable|Assignable", "builtin:completable|Done-able",
                                      "builtin:schedulable|Schedulable"}));
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM trait_field_definitions WHERE trait_id = 'builtin:schedulable'"), "2");
  EXPECT_EQ(
      rows(*db_, "SELECT id, name, description, config, current_version_id FROM chain_templates"),
      std::vector<std::string>{
          R"(builtin-blank|空白链|从零开始的空白链模板|{"version":1,"nodes":[],"edges":[]}|template-version:builtin-blank:1)"});
  // The edited label backs stays beside the restored related_to, which is the only symmetric type
  // among the six.
  EXPECT_EQ(rows(*db_, "SELECT id, forward_label, is_symmetric FROM semantic_relation_types ORDER BY id"),
            (std::vector<std::string>{"contradicts|反驳|0", "derived_from|推导自|0", "evidence_for|作为证据支持|0",
                                      "related_to|相关|1", "supplements|补充|0", "supports|backs|0"}));
}

TEST_F(BackfillTest, ChainPagesAndWorkbenchMemory) {
  SCHEMA_ASSERT_OK(
      db_->exec("INSERT INTO chains (id, name, created_at, updated_at) VALUES ('c1', 'Plan', 't', 't'), ('c2', 'Two', "
                "'t', 't');"));
  // The hidden pages chainpage:c1 and chainpage:c2 come from this open; the statements below rely
  // on both being there to delete and retitle.
  reopen();
  // A deleted hidden page comes back with the chain's current name; a page
  // that exists already is linked and keeps its title.
  SCHEMA_ASSERT_OK(
      db_->exec("UPDATE chains SET name = 'Plan B' WHERE id = 'c1';"
                "DELETE FROM pages WHERE id = 'chainpage:c1';"
                "UPDATE pages SET title = 'Kept' WHERE id = 'chainpage:c2';"
                "UPDATE chains SET page_id = NULL WHERE id = 'c2';"
                "INSERT INTO workbenches (id, title, next_action, summary, created_at, updated_at) VALUES "
                "('w', 'W', 'next', ' done ', 'c', 'u');"));
  reopen();
  EXPECT_EQ(rows(*db_,
                 "SELECT c.id, c.page_id, p.title, p.is_system FROM chains c JOIN pages p ON p.id = c.page_id "
                 "ORDER BY c.id"),
            (std::vector<std::string>{"c1|chainpage:c1|Plan B|1", "c2|chainpage:c2|Kept|1"}));
  // The previous open made one memory entry from next_action and one from summary. Now one is
  // deleted, the other edited, and the source column of the deleted one changed.
  SCHEMA_ASSERT_OK(
      db_->exec("DELETE FROM workbench_memory_entries WHERE id = 'memory:next:w';"
                "UPDATE workbench_memory_entries SET content = 'edited' WHERE id = 'memory:summary:w';"
                "UPDATE workbenches SET next_action = 'later' WHERE id = 'w';"));
  reopen();
  // The deleted entry is rebuilt from the current next_action, so it reads later and not next. The
  // summary entry still exists and therefore keeps edited, whatever the workbench column holds.
  EXPECT_EQ(rows(*db_, "SELECT id, content FROM workbench_memory_entries ORDER BY id"),
            (std::vector<std::string>{"memory:next:w|later", "memory:summary:w|edited"}));
}

// Chains from a template version whose nodes and edges carry no template
// ids yet: which ones the open maps, and to what.
TEST_F(BackfillTest, LegacyTemplateMapping) {
  // Chain nodes pair with template nodes by position, and the template node's id is used, or its
  // key when the id is absent or empty: start,b,c in the second case. Template edges name their
  // ends by key, so begin to c becomes n1 to n3. An edge without a type counts as next, and one
  // without an id is named by its index, as in legacy-edge:0.
  struct Case {
    std::string name, config;
    std::vector<std::string> edges;  // from>to>type of the chain's edges
    // Mapping is all or nothing: when false, the chain ends as legacy_unmapped and none of its
    // nodes or edges has the template origin, even if some would have matched.
    bool mapped;
    std::string nodes_after;  // template_node_id of n1,n2,n3 when mapped
    std::string edges_after;  // template_edge_id in edge id order
  } cases[] = {
      {"positional nodes, legacy edge ids",
       R"({"nodes":[{"key":"a"},{"key":"b"},{"key":"c"}],"edges":[{"from":"a","to":"b"},{"from":"b","to":"c"}]})",
       {"n1>n2>next", "n2>n3>next"},
       true,
       "a,b,c",
       "legacy-edge:0,legacy-edge:1"},
      {"ids win over keys",
       R"({"nodes":[{"key":"begin","id":"start"},{"key":"b"},{"key":"c","id":""}],"edges":[{"from":"begin","to":"c","edgeType":"skip","id":"E"}]})",
       {"n1>n3>skip"},
       true,
       "start,b,c",
       "E"},
      {"too few template nodes", R"({"nodes":[{"key":"a"},{"key":"b"}],"edges":[]})", {}, false, "", ""},
      {"empty key", R"({"nodes":[{"key":"a"},{"key":""},{"key":"c"}],"edges":[]})", {}, false, "", ""},
      {"repeated node id",
       R"({"nodes":[{"key":"a","id":"x"},{"key":"b","id":"x"},{"key":"c"}],"edges":[]})",
       {},
       false,
       "",
       ""},
      {"edge type must match",
       R"({"nodes":[{"key":"a"},{"key":"b"},{"key":"c"}],"edges":[{"from":"a","to":"b"}]})",
       {"n1>n2>skip"},
       false,
       "",
       ""},
      {"unknown key",
       R"({"nodes":[{"key":"a"},{"key":"b"},{"key":"c"}],"edges":[{"from":"a","to":"z"}]})",
       {"n1>n2>next"},
       false,
       "",
       ""},
      {"edge counts differ",
       R"({"nodes":[{"key":"a"},{"key":"b"},{"key":"c"}],"edges":[]})",
       {"n1>n2>next"},
       false,
       "",
       ""},
      {"config not JSON", "{oops", {}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt tpl = db_->prepare_uncached(
        "INSERT INTO chain_templates (id, name, config, created_at, updated_at) VALUES ('tpl', 'T', ?1, 't', 't')");
    tpl.bind(1, c.config);
    SCHEMA_ASSERT_OK(tpl.run());
    tpl = Stmt();
    // Equal sort orders pair by id: n2 and n3 share one.
    SCHEMA_ASSERT_OK(db_->exec(
        "INSERT INTO chains (id, name, template_id, created_at, updated_at) VALUES ('c', 'C', 'tpl', 't', 't');"
        "INSERT INTO chain_nodes (id, chain_id, sort_order, created_at, updated_at) VALUES "
        "('n3', 'c', 2, 't', 't'), ('n1', 'c', 1, 't', 't'), ('n2', 'c', 2, 't', 't');"));
    int i = 0;
    for (const std::string& e : c.edges) {
      // Cuts at fixed offsets, so node ids must be two characters long: n1>n3>skip gives n1, n3
      // and skip.
      auto parts = std::vector<std::string>{e.substr(0, 2), e.substr(3, 2), e.substr(6)};
      Stmt s = db_->prepare_uncached(
          "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, created_at) VALUES (?1, 'c', "
          "?2, ?3, ?4, 't')");
      // Ids e0, e1 and so on follow the order of the case's edge list, which makes edges_after
      // readable in that same order.
      s.bind(1, "e" + std::to_string(i++)).bind(2, parts[0]).bind(3, parts[1]).bind(4, parts[2]);
      SCHEMA_ASSERT_OK(s.run());
    }
    reopen();
    EXPECT_EQ(one(*db_, "SELECT template_mapping_status FROM chains WHERE id = 'c'"),
              c.mapped ? "mapped" : "legacy_unmapped");
    // group_concat over no rows is null, so IFNULL turns an unmapped chain into the empty string
    // the case expects. The inner query fixes the order by node id, independent of the insert
    // order.
    EXPECT_EQ(one(*db_,
                  "SELECT IFNULL(group_concat(template_node_id, ','), '') FROM (SELECT template_node_id FROM "
                  "chain_nodes WHERE chain_id = 'c' AND origin = 'template' ORDER BY id)"),
              c.nodes_after);
    EXPECT_EQ(one(*db_,
                  "SELECT IFNULL(group_concat(template_edge_id, ','), '') FROM (SELECT template_edge_id FROM "
                  "chain_edges WHERE chain_id = 'c' AND origin = 'template' ORDER BY id)"),
              c.edges_after);
    // Nodes and edges are not deleted by name, yet the next case reuses n1 to n3 and e0, so they
    // have to go with their chain. The hidden page that the open made for the chain is removed
    // separately.
    SCHEMA_ASSERT_OK(
        db_->exec("DELETE FROM chains; DELETE FROM chain_template_versions WHERE template_id = 'tpl';"
                  "DELETE FROM chain_templates WHERE id = 'tpl'; DELETE FROM pages WHERE id LIKE 'chainpage:%';"));
  }
}

// Only the part before the first dot is made plural, and only if it is a known lower-case name:
// workbench.item.added changes its first word alone, while Page.created, custom.thing and the
// dotless page stay as they are. Entries are trimmed, so the blank after a comma disappears, but
// an empty entry between two commas is kept.
TEST(EventTypePlurals, PrefixesAndLists) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"page.created, block.updated", "pages.created,blocks.updated"},
      {"pages.created", "pages.created"},
      {"*", "*"},
      {"page.*", "pages.*"},
      {"page", "page"},
      {"Page.created", "Page.created"},
      {"custom.thing", "custom.thing"},
      {"a,,b", "a,,b"},
      {"workbench.item.added", "workbenches.item.added"},
      {"\u3000action.run\u3000", "actions.run"},  // Unicode white space is trimmed
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pluralize_event_type_list(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing
