// The executor's duties around a tool body: the workbench scope check of a
// confined run's reads and the query-cache clearing after a change.
#include "agent/tools/tool_executor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/query_cache.h"
#include "db/workbenches/workbenches.h"
#include "support/test_db.h"

namespace tavrin::agent {
namespace {

// Checks how reads of an agent run confined to one workbench are limited to that workbench's
// items, first through the scope function alone and then through the executor around it. SetUp
// attaches only some of the rows it makes, so a case can name an id inside the scope or one
// outside it. The first test compares refusal texts, and the second runs stub tools through
// execute_tool and watches the result and the size of a query cache. Both depend on the ids SetUp
// stores; a failed ASSERT there keeps the test body from running.
class ScopeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens a second connection on the test database's own path, because conn_ takes over the
    // Database it is given. The reference d points into conn_.db, so that member must not be
    // replaced during SetUp.
    auto opened = db::Database::open(db_.handle().db_path());
    ASSERT_TRUE(opened.ok());
    conn_.db = std::move(*opened);
    db::Database& d = *conn_.db;
    auto wb = workbenches::create_workbench(d, "Task", "", false, "user");
    ASSERT_TRUE(wb.ok()) << wb.status().message();
    wb_ = wb->id;
    auto in_page = pages::create_page(d, "In");
    auto out_page = pages::create_page(d, "Out");
    ASSERT_TRUE(in_page.ok() && out_page.ok());
    in_page_ = in_page->id;
    out_page_ = out_page->id;
    // on_page_ is never attached itself and is in scope only through its page. own_ and outside_
    // share the unattached page, so only the block's own item can tell them apart.
    auto on_page = blocks::create_block(d, in_page_, std::nullopt, "on the page", 0, std::nullopt);
    auto own = blocks::create_block(d, out_page_, std::nullopt, "its own item", 0, std::nullopt);
    auto outside = blocks::create_block(d, out_page_, std::nullopt, "outside", 1, std::nullopt);
    ASSERT_TRUE(on_page.ok() && own.ok() && outside.ok());
    on_page_ = on_page->id;
    own_ = own->id;
    outside_ = outside->id;
    // One fixed time serves all the rows below; the tests read none of these columns.
    const std::string now = "2026-01-01T00:00:00Z";
    // Parents go in before the rows that name them: templates, then their versions and chains. The
    // ids are fixed so that the case table can spell them out in its JSON.
    ASSERT_TRUE(d.exec("INSERT INTO chain_templates(id, name, created_at, updated_at) VALUES "
                       "('tpl_in', 'In', '" + now + "', '" + now + "'), ('tpl_out', 'Out', '" + now + "', '" + now +
                       "');"
                       "INSERT INTO chain_template_versions(id, template_id, version, config_json, created_at) VALUES "
                       "('v_in', 'tpl_in', 1, '{}', '" + now + "'), ('v_out', 'tpl_out', 1, '{}', '" + now + "');"
                       "INSERT INTO chains(id, name, template_id, created_at, updated_at) VALUES "
                       "('ch_in', 'C', 'tpl_in', '" + now + "', '" + now + "'), ('ch_out', 'D', 'tpl_out', '" + now +
                       "', '" + now + "');"
                       "INSERT INTO whiteboards(id, page_id, created_at, updated_at) VALUES "
                       "('wb_board', '" + out_page_ + "', '" + now + "', '" + now + "')")
                    .ok());
    // Left out on purpose: out_page_, outside_ and ch_out, the targets of the refusals, and
    // on_page_, which must be found through its page. Attaching one of the first three would turn
    // a refusal case into an allowed one.
    for (auto [type, id] : std::vector<std::pair<std::string, std::string>>{
             {"page", in_page_}, {"block", own_}, {"chain", "ch_in"}, {"whiteboard", "wb_board"}}) {
      ASSERT_TRUE(workbenches::add_workbench_item(d, wb_, {type, id}, "user", "user").ok()) << type;
    }
  }

  // Members are destroyed in reverse order, so conn_ goes before the test database it was opened
  // on.
  tavrin::testing::TestDb db_;
  TaskConnection conn_;
  std::string wb_, in_page_, out_page_, on_page_, own_, outside_;
};

// The check returns an optional refusal, and value_or("") turns "no refusal" into the empty text
// that an allowed case expects.
TEST_F(ScopeCheckTest, ReadsReachingOutsideTheWorkbenchAreRefused) {
  struct Case {
    // The arguments are raw text, not json, since some cases pass text that does not parse.
    std::string name, tool, args;
    std::string want;  // empty: allowed
  };
  // The number stands between an attached and an unattached block. The refusal names outside_, so
  // own_ passed and the 7 did not end the walk through the list.
  const json ids = {{"blockIds", {own_, 7, outside_}}};
  // The tool name decides which id counts. The upgrade preview needs two things in scope: ch_in is
  // attached, but v_out belongs to tpl_out, which only the unattached ch_out uses, so that pair is
  // refused. The board passes by out_page_ although that page is no item, because wb_board is
  // attached and its row names the page.
  std::vector<Case> cases = {
      {"workspace-wide, even unparsable", "search_blocks", "{not json",
       "search_blocks is outside the active Workbench scope; enable workspace search first"},
      {"asset usage is workspace-wide", "get_asset_usage", R"({"assetId":"a"})",
       "get_asset_usage is outside the active Workbench scope; enable workspace search first"},
      {"always allowed", "get_current_datetime", R"({"blockId":"x"})", ""},
      {"active workbench read", "read_workbench", json{{"workbenchId", wb_}}.dump(), ""},
      {"other workbench read", "get_workbench_context", R"({"workbenchId":"other"})",
       "Only the active Workbench can be read while workspace search is disabled"},
      {"reader without JSON", "read_workbench", "nope",
       "Only the active Workbench can be read while workspace search is disabled"},
      {"template through a chain", "get_chain_template_versions", R"({"templateId":"tpl_in"})", ""},
      {"template not attached", "get_chain_template_versions", R"({"templateId":"tpl_out"})",
       "The template is not attached through a Chain in the active Workbench"},
      {"template id missing", "get_chain_template_versions", "{}", "templateId is required"},
      {"page item", "get_page_blocks", json{{"pageId", in_page_}}.dump(), ""},
      {"page outside", "get_page_details", json{{"pageId", out_page_}}.dump(),
       "page " + out_page_ + " is not referenced by the active Workbench"},
      {"numeric page id names nothing", "get_page_details", R"({"pageId":5})", ""},
      {"page word before block", "get_page_blocks", json{{"blockId", outside_}}.dump(), ""},
      {"block on a referenced page", "expand_block", json{{"id", on_page_}}.dump(), ""},
      {"block item", "get_block_backlinks", json{{"blockId", own_}}.dump(), ""},
      {"blockIds checked in order, non-strings skipped", "get_blocks", ids.dump(),
       "block " + outside_ + " is not referenced by the active Workbench"},
      {"unknown block", "get_block_overview", R"({"blockId":"ghost"})",
       "block ghost is not referenced by the active Workbench"},
      {"chain item", "get_chain_details", R"({"chainId":"ch_in"})", ""},
      {"chain outside", "get_chain_details", R"({"chainId":"ch_out"})",
       "chain ch_out is not referenced by the active Workbench"},
      {"upgrade preview to a version of its template", "preview_chain_template_upgrade",
       R"({"chainId":"ch_in","toVersionId":"v_in"})", ""},
      {"upgrade preview to another template's version", "preview_chain_template_upgrade",
       R"({"chainId":"ch_in","toVersionId":"v_out"})",
       "The template is not attached through a Chain in the active Workbench"},
      {"whiteboard by its owning page", "get_whiteboard_scene", json{{"pageId", out_page_}}.dump(), ""},
      {"whiteboard by a page outside", "get_whiteboard_scene", json{{"pageId", in_page_ + "x"}}.dump(),
       "page " + in_page_ + "x is not referenced by the active Workbench"},
      {"dashboard outside", "get_dashboard_details", R"({"dashboardId":"d1"})",
       "dashboard d1 is not referenced by the active Workbench"},
      {"no target word", "validate_query", R"({"query":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_workbench_tool_scope(c.tool, c.args, conn_, wb_).value_or(""), c.want);
  }
}

TEST_F(ScopeCheckTest, ExecutorChecksOnlyConfinedReadsAndClearsTheCacheAfterAChange) {
  ToolTable table;
  int ran = 0;
  // The flag ok is captured by value because the inner function runs long after this call has
  // returned.
  auto body = [&ran](bool ok) {
    return text_body([&ran, ok](const ToolCallEnv&) -> Result<std::string> {
      ++ran;
      if (!ok) return Status::invalid_argument("bad");
      return std::string("ok");
    });
  };
  // The last argument marks a tool that changes data. list_tags is deliberately not added, so its
  // case shows that the scope check answers before the table lookup.
  ASSERT_TRUE(table.add({new_tool_definition("get_block_overview", "", json::object(), false), body(true)}).ok());
  ASSERT_TRUE(table.add({new_tool_definition("delete_block", "", json::object(), true), body(true)}).ok());
  ASSERT_TRUE(table.add({new_tool_definition("update_block", "", json::object(), true), body(false)}).ok());
  // The context holds plain pointers to both objects, so they must outlive the execute_tool calls
  // below.
  std::mutex cache_mu;
  db::QueryResultCache cache;

  struct Case {
    std::string name, tool;
    bool confined, search;
    std::string want;
    bool cache_cleared;
  };
  // All cases send the same unattached block, so a different outcome can come only from the tool
  // and the context.
  const std::string outside = json{{"blockId", outside_}}.dump();
  std::vector<Case> cases = {
      {"confined read outside refused", "get_block_overview", true, false,
       "block " + outside_ + " is not referenced by the active Workbench", false},
      {"workspace search lifts the check", "get_block_overview", true, true, "ok", false},
      {"no active workbench, no check", "get_block_overview", false, false, "ok", false},
      {"a change is never scope-checked and clears the cache", "delete_block", true, false, "ok", true},
      {"a failed change keeps the cache", "update_block", true, false, "bad", false},
      {"an unknown name is checked first", "list_tags", true, false,
       "list_tags is outside the active Workbench scope; enable workspace search first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refills the cache under the same key, so each case starts with one entry whether or not the
    // last one cleared it.
    cache.put("q", "v", 1);
    ToolContext ctx;
    // Without this line the context keeps its default workbench id, which the third case uses as a
    // run with no workbench.
    if (c.confined) ctx.active_workbench_id = wb_;
    ctx.workspace_search_allowed = c.search;
    ctx.query_cache = {&cache_mu, &cache};
    ToolResult r = execute_tool(table, c.tool, outside, conn_, ctx);
    EXPECT_EQ(r.text, c.want);
    // A scope refusal and an error from the body, such as "bad", both count as failed.
    EXPECT_EQ(r.failed, c.want != "ok");
    EXPECT_EQ(cache.size(), c.cache_cleared ? 0u : 1u);
  }
  // A context without a cache must still let a change succeed, so the clearing step has to cope
  // with absent pointers.
  ToolContext no_cache;
  EXPECT_FALSE(execute_tool(table, "delete_block", "{}", conn_, no_cache).failed);
}

}  // namespace
}  // namespace tavrin::agent
