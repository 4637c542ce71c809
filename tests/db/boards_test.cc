// Boards and layouts: dashboards with their hidden pages and ordered views,
// whiteboard scenes with the references derived from them, markdown
// projections attached and standalone, prose joins and editor modes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"
#include "db/markdown_projections/markdown_projections.h"
#include "db/markdown_projections/markdown_projections_json.h"
#include "db/page_layouts/page_layouts.h"
#include "db/page_layouts/page_layouts_json.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

using whiteboards::LinkTarget;
using whiteboards::RefType;
using whiteboards::SceneRef;

// Adds to the notes fixture what the board tests share: a way to make a write fail halfway, and
// readers that go to the tables directly, so that results are not checked through the same
// functions that wrote them.
class BoardsTest : public NotesTest {
 protected:
  // A trigger that makes every insert into `table` fail, for the
  // all-or-nothing checks.
  void fail_inserts_into(const std::string& table) {
    // A TEMP trigger belongs to the connection and stays until it is closed, so a test calls this
    // once its own setup rows are in. RAISE(ABORT) makes "insert refused" the error message that
    // the tests look for.
    sql("CREATE TEMP TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
        " BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  }
  std::string text_of_scene(const std::string& page_id) {
    return text("SELECT scene_json FROM whiteboards WHERE page_id = '" + page_id + "'");
  }
  // The whiteboard's references as "element:type:target", in row order.
  std::vector<std::string> refs_of(const std::string& whiteboard_id) {
    std::vector<std::string> out;
    // Each line ends with the depth as a fourth part, as in "e1:block:B1:1". COALESCE shows
    // whichever target is set, and "-" when both are NULL, which is the state after the target was
    // deleted; without it the whole string would be NULL.
    db::Stmt s = db().prepare_uncached(
        "SELECT element_id || ':' || ref_type || ':' || COALESCE(block_id, page_id, '-') || ':' || depth "
        "FROM whiteboard_refs WHERE whiteboard_id = ?1 ORDER BY rowid");
    s.bind(1, whiteboard_id);
    // Returning an OK status tells the loop to go on to the next row.
    EXPECT_OK(s.for_each_row([&] {
      out.push_back(s.text(0));
      return Status();
    }));
    return out;
  }
};

// ---- Dashboards ----

TEST_F(BoardsTest, DashboardOwnsAHiddenPage) {
  // A dashboard is two rows, the dashboard and a page that carries its title. Two of them get the
  // same title here to show that titles need not be unique.
  auto a = dashboards::create_dashboard(db(), "Plans");
  ASSERT_OK(a);
  auto b = dashboards::create_dashboard(db(), "Plans");
  ASSERT_OK(b);
  EXPECT_EQ(a->page.id.rfind("dashpage:", 0), 0u);
  EXPECT_EQ(a->page.title, "Plans");
  EXPECT_EQ(a->page.icon, "\xF0\x9F\x93\x8A");
  EXPECT_FALSE(a->page.is_journal);
  EXPECT_EQ(a->dashboard.page_id, a->page.id);
  // "dashpage:" is 9 characters long, so substr(9) leaves the part after the prefix.
  EXPECT_NE(a->page.id.substr(9), a->dashboard.id);  // the page has a UUID of its own
  EXPECT_EQ(a->dashboard.created_at, a->page.created_at);
  EXPECT_EQ(a->dashboard.created_at, a->dashboard.updated_at);
  EXPECT_NE(a->page.id, b->page.id);
  EXPECT_NE(a->dashboard.id, b->dashboard.id);

  // The two dashboard pages are the only pages so far, and the normal listing leaves them out. The
  // lookup that includes special pages still finds them by title.
  auto listed = pages::list_pages(db());
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
  auto found = pages::find_page_by_title_including_special(db(), "Plans");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id.rfind("dashpage:", 0), 0u);

  auto empty = dashboards::create_dashboard(db(), "");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->page.title, "");

  // The title lives on the page. Renaming the page is enough for the dashboard listing to show the
  // new name, so no second copy has to be kept in step.
  ASSERT_OK(pages::rename_page(db(), a->page.id, "Renamed"));
  auto all = dashboards::list_dashboards(db());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  for (const auto& d : *all) {
    if (d.id == a->dashboard.id) EXPECT_EQ(d.page_title, "Renamed");
  }
  EXPECT_EQ((*all)[0].id, empty->dashboard.id);  // newest first
  // Comparing whole objects also catches an additional or renamed key, not just a wrong value.
  EXPECT_EQ(json(a->dashboard), json({{"createdAt", a->dashboard.created_at},
                                      {"id", a->dashboard.id},
                                      {"pageId", a->page.id},
                                      {"updatedAt", a->dashboard.updated_at}}));
}

TEST_F(BoardsTest, DashboardWritesAreAllOrNothing) {
  fail_inserts_into("dashboards");
  auto d = dashboards::create_dashboard(db(), "Plans");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().message(), "insert refused");
  // The dashboard row was refused, and no page may be left without its dashboard. A leftover would
  // be hard to notice, since the page listing hides such pages.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_TRUE(db().autocommit());
}

// A new view gets the highest sort_order in its dashboard plus one, starting at 1. Deleting views
// leaves gaps, and the remaining numbers are not touched.
TEST_F(BoardsTest, ViewsAppendInOrderAndNeverRenumber) {
  auto d = dashboards::create_dashboard(db(), "Board");
  ASSERT_OK(d);
  const std::string id = d->dashboard.id;
  // The config is kept as plain text and not parsed, so even broken JSON is stored and returned
  // unchanged.
  auto first = dashboards::create_dashboard_view(db(), id, "Tasks", "not json {");
  ASSERT_OK(first);
  EXPECT_EQ(first->sort_order, 1);
  EXPECT_EQ(first->config, "not json {");
  auto second = dashboards::create_dashboard_view(db(), id, "Notes", "{}");
  ASSERT_OK(second);
  EXPECT_EQ(second->sort_order, 2);

  // Raising the second view to 5 separates the two possible rules: highest plus one gives 6 for
  // the next view, whereas the number of views plus one would give 3.
  sql("UPDATE dashboard_views SET sort_order = 5 WHERE id = '" + second->id + "'");
  auto third = dashboards::create_dashboard_view(db(), id, "Third", "{}");
  ASSERT_OK(third);
  EXPECT_EQ(third->sort_order, 6);
  ASSERT_OK(dashboards::delete_dashboard_view(db(), second->id));
  ASSERT_OK(dashboards::delete_dashboard_view(db(), third->id));
  // With the views at 5 and 6 deleted, the highest left is 1, so this one gets 2. A number that
  // was used before can thus come back.
  auto fourth = dashboards::create_dashboard_view(db(), id, "Fourth", "{\"a\":1}");
  ASSERT_OK(fourth);
  EXPECT_EQ(fourth->sort_order, 2);

  // Equal orders come back in creation order.
  sql("UPDATE dashboard_views SET sort_order = 1");
  auto views = dashboards::load_dashboard_views(db(), id);
  ASSERT_OK(views);
  ASSERT_EQ(views->size(), 2u);
  // The whole view still equals the one returned at creation: its order was 1 already, and the
  // direct UPDATE changed no other column.
  EXPECT_EQ((*views)[0], *first);
  EXPECT_EQ((*views)[1].id, fourth->id);

  ASSERT_OK(dashboards::update_dashboard_view(db(), first->id, "[1,2]"));
  ASSERT_OK(dashboards::rename_dashboard_view(db(), first->id, "Renamed"));
  views = dashboards::load_dashboard_views(db(), id);
  ASSERT_OK(views);
  EXPECT_EQ((*views)[0].config, "[1,2]");
  EXPECT_EQ((*views)[0].name, "Renamed");
  EXPECT_EQ((*views)[0].created_at, first->created_at);

  // Updating or deleting an unknown view is a quiet success here, unlike whiteboards and
  // projections, where an unknown id is an error.
  EXPECT_OK(dashboards::update_dashboard_view(db(), "no-such-view", "{}"));
  EXPECT_OK(dashboards::delete_dashboard_view(db(), "no-such-view"));
  auto none = dashboards::load_dashboard_views(db(), "no-such-dashboard");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // Listing the views of an unknown dashboard is harmless, but adding one is refused by the
  // foreign key.
  auto orphan = dashboards::create_dashboard_view(db(), "no-such-dashboard", "x", "{}");
  EXPECT_EQ(testing::status_text(orphan), "FOREIGN KEY constraint failed");
}

TEST_F(BoardsTest, DeletingADashboardOrItsPage) {
  auto a = dashboards::create_dashboard(db(), "A");
  auto b = dashboards::create_dashboard(db(), "B");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Each dashboard gets a view so that the final count can show that views disappear on both
  // roads, by deleting the dashboard and by deleting its page.
  ASSERT_OK(dashboards::create_dashboard_view(db(), a->dashboard.id, "v", "{}"));
  ASSERT_OK(dashboards::create_dashboard_view(db(), b->dashboard.id, "v", "{}"));

  ASSERT_OK(dashboards::delete_dashboard(db(), a->dashboard.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + a->page.id + "'"), 0);
  EXPECT_EQ(testing::status_text(dashboards::get_dashboard_by_id(db(), a->dashboard.id)), "Query returned no rows");

  // The other direction: the page is deleted, and the dashboard has to go with it.
  ASSERT_OK(pages::delete_page(db(), b->page.id));
  auto left = dashboards::list_dashboards(db());
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM dashboard_views"), 0);

  // Deleting an unknown dashboard succeeds and must not take some page along, so the number of
  // pages is compared before and after.
  const int64_t pages_before = count("SELECT COUNT(*) FROM pages");
  EXPECT_OK(dashboards::delete_dashboard(db(), "no-such-dashboard"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), pages_before);
}

// ---- Whiteboards ----

TEST(WhiteboardLinkTest, RecognisesBlockAndPageLinks) {
  struct Case {
    const char* name;
    const char* link;
    std::optional<LinkTarget> want;
  };
  const auto block = [](const char* id) { return LinkTarget{RefType::kBlock, id}; };
  const auto page = [](const char* id) { return LinkTarget{RefType::kPage, id}; };
  const Case cases[] = {
      {"wrapped block", "((block:B1))", block("B1")},
      {"bare wrapped", "((B1))", block("B1")},
      {"spaces everywhere", "  (( block: B1 ))  ", block("B1")},
      {"unicode spaces trimmed", "\xE3\x80\x80((B1))\xC2\xA0", block("B1")},
      {"block address", "tavrin://block/B1", block("B1")},
      {"block address, wrapped", "tavrin://block/((block:B1))", block("B1")},
      {"block address, bare wrapped", "tavrin://block/((B1))", block("B1")},
      {"block address, wrapped page kept as text", "tavrin://block/((page:P1))", block("((page:P1))")},
      {"block address, empty id", "tavrin://block/", block("")},
      {"page address", "tavrin://page/P1", page("P1")},
      {"page address, wrapped", "tavrin://page/((page:P1))", page("P1")},
      {"page address, trimmed rest", "tavrin://page/ P1 ", page("P1")},
      {"wrapped page", "((page:P1))", page("P1")},
      {"colon in a bare id names nothing", "((B1:x))", std::nullopt},
      {"empty wrapped block", "((block: ))", std::nullopt},
      {"empty brackets", "(())", std::nullopt},
      {"prefix case matters", "((Block:B1))", std::nullopt},
      {"address case matters", "Tavrin://block/B1", std::nullopt},
      {"single brackets", "(B1)", std::nullopt},
      {"plain url", "https://example.com", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whiteboards::parse_whiteboard_link(c.link), c.want);
  }
}

TEST(WhiteboardSceneTest, FindsLinkedEmbeddables) {
  // 300 arrays inside one another, which is valid JSON. A depth limit below that would reject the
  // whole scene because of data that has nothing to do with links.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* name;
    std::string scene;
    // No value means the text holds no list of elements; an empty list means it holds one without
    // usable links. Saving relies on the difference: the first keeps the stored references, the
    // second clears them.
    std::optional<std::vector<SceneRef>> want;
  };
  const SceneRef e1{"e1", {RefType::kBlock, "B1"}};
  const SceneRef e2{"e2", {RefType::kPage, "P1"}};
  const Case cases[] = {
      {"array of elements",
       R"j([{"type":"embeddable","id":"e1","link":"((block:B1))"},
            {"type":"embeddable","id":"e2","link":"((page:P1))"}])j",
       std::vector<SceneRef>{e1, e2}},
      {"object with elements", R"j({"appState":{},"elements":[{"id":"e1","link":"((B1))","type":"embeddable"}]})j",
       std::vector<SceneRef>{e1}},
      {"the last elements member counts",
       R"j({"elements":[{"type":"embeddable","id":"x","link":"((B9))"}],"elements":[]})j", std::vector<SceneRef>{}},
      {"empty list", "[]", std::vector<SceneRef>{}},
      {"other types and bad members skipped",
       R"j([{"type":"rectangle","id":"r","link":"((B1))"},{"type":"embeddable","id":7,"link":"((B1))"},
            {"type":"embeddable","id":"e","link":null},"text",3,[1],
            {"type":"embeddable","id":"e1","link":"((B1))"}])j",
       std::vector<SceneRef>{e1}},
      {"unrecognised link skipped", R"j([{"type":"embeddable","id":"e","link":"https://x"}])j",
       std::vector<SceneRef>{}},
      {"a repeated member keeps its last value",
       R"j([{"type":"embeddable","id":"e1","link":"((B0))","link":"((B1))"},
            {"type":"embeddable","id":"e","id":5,"link":"((B1))"}])j",
       std::vector<SceneRef>{e1}},
      {"element id kept untrimmed", R"j([{"type":"embeddable","id":" e ","link":"((B1))"}])j",
       std::vector<SceneRef>{{" e ", {RefType::kBlock, "B1"}}}},
      {"deep nesting inside an element", R"j([{"type":"embeddable","id":"e1","link":"((B1))","data":)j" + deep + "}]",
       std::vector<SceneRef>{e1}},
      {"not JSON", "[{\"type\":", std::nullopt},
      {"trailing text", "[] x", std::nullopt},
      {"empty text", "", std::nullopt},
      {"object without elements", R"j({"items":[]})j", std::nullopt},
      {"elements not an array", R"j({"elements":{"type":"embeddable"}})j", std::nullopt},
      {"a string", R"j("[]")j", std::nullopt},
      {"a number", "42", std::nullopt},
  };
  // Where a member is repeated, the last one decides before types are looked at. "link" as B0 and
  // then B1 gives B1, and "id" as "e" and then 5 ends as a number, so that element is skipped.
  // Elements that do not fit are passed over without rejecting the rest of the scene.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whiteboards::scene_refs(c.scene), c.want);
  }
}

TEST_F(BoardsTest, SceneSavesRebuildReferences) {
  const std::string p = page("Board page");
  const std::string other = page("Other");
  const std::string b1 = block(other, std::nullopt, "one", 1);
  const std::string b2 = block(other, std::nullopt, "two", 2);
  auto wb = whiteboards::create_whiteboard(db(), "wb1", p);
  ASSERT_OK(wb);
  const auto element = [](const std::string& id, const std::string& link, const char* type = "embeddable") {
    return json({{"type", type}, {"id", id}, {"link", link}, {"x", 10}});
  };

  // e4 and e5 point to targets that do not exist and e6 is not an embeddable, so these three give
  // no reference. e1 and e7 link the same block and both count, as references belong to elements.
  json scene = json::array({element("e1", "((block:" + b1 + "))"), element("e2", "tavrin://block/" + b2),
                            element("e3", "((page:" + other + "))"), element("e4", "((missing-block))"),
                            element("e5", "tavrin://page/missing"), element("e6", "((" + b1 + "))", "rectangle"),
                            element("e7", "((" + b1 + "))")});
  ASSERT_OK(whiteboards::save_whiteboard_scene(db(), "wb1", scene.dump()));
  // The rows follow the order of the elements in the scene.
  EXPECT_EQ(refs_of("wb1"), (std::vector<std::string>{"e1:block:" + b1 + ":1", "e2:block:" + b2 + ":1",
                                                      "e3:page:" + other + ":1", "e7:block:" + b1 + ":1"}));
  auto stored = whiteboards::get_whiteboard_by_page_id(db(), p);
  ASSERT_OK(stored);
  ASSERT_TRUE(stored->has_value());
  // The scene comes back exactly as the text that was saved, including the elements that gave no
  // reference.
  EXPECT_EQ((*stored)->scene_json, scene.dump());

  // Saved again with some removed, in the object form.
  json again = {{"elements", json::array({element("e3", "((page:" + other + "))")})}, {"appState", {{"zoom", 1}}}};
  // The references are replaced as a whole: e1, e2 and e7 are no longer in the scene, and their
  // rows go with them.
  ASSERT_OK(whiteboards::save_whiteboard_scene(db(), "wb1", again.dump()));
  EXPECT_EQ(refs_of("wb1"), (std::vector<std::string>{"e3:page:" + other + ":1"}));

  // Text that is not JSON, or JSON without an element list, is stored and
  // keeps the references.
  for (const char* text : {"{not json", "{\"items\":[]}", "17"}) {
    SCOPED_TRACE(text);
    ASSERT_OK(whiteboards::save_whiteboard_scene(db(), "wb1", text));
    EXPECT_EQ(text_of_scene(p), text);
    // The one reference left is e3 from the save before. A text that cannot be read as a scene
    // says nothing about links, so it does not count as having none.
    EXPECT_EQ(refs_of("wb1").size(), 1u);
  }

  // A deleted target leaves the row with no target until the next save.
  ASSERT_OK(pages::delete_page(db(), other));
  // The row survives its target: the type still says "page" while the page id has become NULL.
  // Readers of this table must expect references without a target.
  EXPECT_EQ(refs_of("wb1"), (std::vector<std::string>{"e3:page:-:1"}));
  // An empty element list is a readable scene without links, so this save does clear the
  // references.
  ASSERT_OK(whiteboards::save_whiteboard_scene(db(), "wb1", "{\"elements\":[]}"));
  EXPECT_TRUE(refs_of("wb1").empty());

  EXPECT_EQ(testing::status_text(whiteboards::save_whiteboard_scene(db(), "no-such-board", "[]")),
            "Query returned no rows");
}

TEST_F(BoardsTest, SceneAndReferencesSaveTogether) {
  const std::string p = page("Board page");
  const std::string b1 = block(p, std::nullopt, "one", 1);
  ASSERT_OK(whiteboards::create_whiteboard(db(), "wb1", p));
  const std::string with_b1 = std::string(R"([{"type":"embeddable","id":"e1","link":"((block:)") + b1 + "))\"}]";
  ASSERT_OK(whiteboards::save_whiteboard_scene(db(), "wb1", with_b1));
  fail_inserts_into("whiteboard_refs");
  // The added space keeps the JSON valid and the link the same but makes the text differ. That way
  // the check below can tell the old scene from the new one after the failure.
  Status st = whiteboards::save_whiteboard_scene(db(), "wb1", with_b1 + " ");
  EXPECT_EQ(st.message(), "insert refused");
  EXPECT_EQ(text_of_scene(p), with_b1);
  // The reference of the first save is still there, so replacing the references was undone
  // together with the scene text.
  EXPECT_EQ(refs_of("wb1").size(), 1u);
  EXPECT_TRUE(db().autocommit());
}

TEST_F(BoardsTest, OneWhiteboardPerPage) {
  const std::string p = page("P");
  const std::string q = page("Q");
  auto first = whiteboards::create_whiteboard(db(), "wb1", p);
  ASSERT_OK(first);
  EXPECT_EQ(first->id, "wb1");
  EXPECT_EQ(first->scene_json, "[]");
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(first->created_at.size(), 19u);  // local "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(first->created_at[10], ' ');
  // The page already has a board, so the new id "wb2" is ignored and the existing board is
  // returned unchanged. Callers have to use the id they get back, not the one they asked for.
  auto again = whiteboards::create_whiteboard(db(), "wb2", p);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *first);

  // The id "wb1" belongs to the board of another page. That board is not handed out for this page;
  // the call ends with an error instead.
  EXPECT_EQ(testing::status_text(whiteboards::create_whiteboard(db(), "wb1", q)), "Query returned no rows");
  EXPECT_EQ(testing::status_text(whiteboards::create_whiteboard(db(), "wb3", "no-such-page")),
            "FOREIGN KEY constraint failed");
  auto none = whiteboards::get_whiteboard_by_page_id(db(), q);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_OK(whiteboards::create_whiteboard(db(), "wb4", q));
  ASSERT_OK(whiteboards::save_whiteboard_scene(db(), "wb4", "[1,2,3]"));
  auto listed = whiteboards::list_whiteboards(db());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The listing leaves the scene text empty, even for wb4, which has one saved. An empty
  // scene_json from here must not be written back as the board's content.
  for (const auto& w : *listed) EXPECT_EQ(w.scene_json, "");
  // The keys of the JSON object are sorted, so the first one is enough to tell "created_at" from
  // "createdAt".
  EXPECT_EQ(json((*listed)[0]).begin().key(), "created_at");  // snake_case keys

  // The file row is added directly to follow the deletion two steps down: the page takes its
  // whiteboard along, and the whiteboard takes its files.
  sql("INSERT INTO whiteboard_files (id, whiteboard_id, file_id, mime, local_path, created_at) "
      "VALUES ('f1', 'wb1', 'file', 'image/png', '/tmp/x', 't')");
  ASSERT_OK(pages::delete_page(db(), p));
  EXPECT_EQ(count("SELECT COUNT(*) FROM whiteboards WHERE id = 'wb1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM whiteboard_files"), 0);

  // Deleting a board leaves its page in place, in contrast to dashboards, whose page goes too.
  ASSERT_OK(whiteboards::delete_whiteboard(db(), "wb4"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + q + "'"), 1);
  EXPECT_EQ(testing::status_text(whiteboards::delete_whiteboard(db(), "wb4")), "Query returned no rows");
}

// ---- Markdown projections ----

TEST_F(BoardsTest, AttachedAndStandaloneProjections) {
  const std::string p = page("Notes");
  // An attached projection has the page as its source and no projection page. That empty field is
  // what tells it from a standalone one, where both fields name the same page.
  auto attached = markdown_projections::get_or_create_markdown_projection(db(), p);
  ASSERT_OK(attached);
  EXPECT_EQ(attached->source_page_id, p);
  EXPECT_FALSE(attached->projection_page_id.has_value());
  EXPECT_EQ(attached->source, "");
  EXPECT_EQ(attached->config, "{}");
  EXPECT_EQ(attached->created_at, attached->updated_at);
  auto same = markdown_projections::get_or_create_markdown_projection(db(), p);
  ASSERT_OK(same);
  EXPECT_EQ(*same, *attached);
  EXPECT_EQ(json(*attached)["projectionPageId"], nullptr);

  const std::string s = page("Standalone");
  // Unlike the call above, this one makes a new projection each time, even for the same page.
  auto one = markdown_projections::create_standalone_projection(db(), s);
  auto two = markdown_projections::create_standalone_projection(db(), s);
  ASSERT_OK(one);
  ASSERT_OK(two);
  EXPECT_NE(one->id, two->id);
  EXPECT_EQ(one->projection_page_id, s);
  EXPECT_EQ(one->source_page_id, s);
  // An attached projection is preferred when the page has one beside
  // standalone ones.
  ASSERT_OK(markdown_projections::create_standalone_projection(db(), p));
  auto preferred = markdown_projections::get_or_create_markdown_projection(db(), p);
  ASSERT_OK(preferred);
  EXPECT_EQ(preferred->id, attached->id);

  auto updated = markdown_projections::update_markdown_projection_source(db(), one->id, "# Title\n\n- item");
  ASSERT_OK(updated);
  EXPECT_EQ(updated->source, "# Title\n\n- item");
  // An empty source is a valid new value and not a request to leave the text alone.
  auto cleared = markdown_projections::update_markdown_projection_source(db(), one->id, "");
  ASSERT_OK(cleared);
  EXPECT_EQ(cleared->source, "");

  auto listed = markdown_projections::list_markdown_projections(db());
  ASSERT_OK(listed);
  // Two for the page "Standalone" and one for "Notes". The attached projection of "Notes" is left
  // out.
  ASSERT_EQ(listed->size(), 3u);  // standalone only
  EXPECT_EQ((*listed)[0].id, one->id);
  EXPECT_EQ((*listed)[0].page_title, "Standalone");
  for (const auto& e : *listed) EXPECT_NE(e.id, attached->id);

  // Reading, updating and deleting all report an unknown id with the same error.
  for (const char* id : {"no-such-projection"}) {
    EXPECT_EQ(testing::status_text(markdown_projections::get_markdown_projection(db(), id)), "Query returned no rows");
    EXPECT_EQ(testing::status_text(markdown_projections::update_markdown_projection_source(db(), id, "x")),
              "Query returned no rows");
    EXPECT_EQ(testing::status_text(markdown_projections::delete_markdown_projection(db(), id)),
              "Query returned no rows");
  }
  EXPECT_EQ(testing::status_text(markdown_projections::get_or_create_markdown_projection(db(), "no-such-page")),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(testing::status_text(markdown_projections::create_standalone_projection(db(), "no-such-page")),
            "FOREIGN KEY constraint failed");
}

TEST_F(BoardsTest, DeletingAProjectionKeepsTheUsersPage) {
  const std::string p = page("My page");
  block(p, std::nullopt, "keep me", 1);
  auto attached = markdown_projections::get_or_create_markdown_projection(db(), p);
  ASSERT_OK(attached);
  // An attached projection is an addition to a page of the user's, so deleting it takes away its
  // own row and leaves the page and the blocks.
  ASSERT_OK(markdown_projections::delete_markdown_projection(db(), attached->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + p + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = '" + p + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM markdown_projections"), 0);

  const std::string s = page("Own page");
  block(s, std::nullopt, "goes along", 1);
  auto standalone = markdown_projections::create_standalone_projection(db(), s);
  ASSERT_OK(standalone);
  // A standalone projection owns its page, so the page and its blocks are deleted along with it.
  ASSERT_OK(markdown_projections::delete_markdown_projection(db(), standalone->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + s + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = '" + s + "'"), 0);

  // Deleting a standalone projection's page by another road removes it.
  const std::string t = page("Third");
  auto third = markdown_projections::create_standalone_projection(db(), t);
  ASSERT_OK(third);
  ASSERT_OK(pages::delete_page(db(), t));
  EXPECT_EQ(count("SELECT COUNT(*) FROM markdown_projections"), 0);

  // A failure of the second step keeps the first.
  const std::string u = page("Fourth");
  auto fourth = markdown_projections::create_standalone_projection(db(), u);
  ASSERT_OK(fourth);
  sql("CREATE TEMP TRIGGER keep_projection BEFORE DELETE ON markdown_projections "
      "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  // The trigger refuses the removal of the projection row. The page is still there afterwards, so
  // the deletion takes effect as a whole or not at all. The trigger stays on the connection, which
  // is why this part comes last.
  EXPECT_EQ(testing::status_text(markdown_projections::delete_markdown_projection(db(), fourth->id)), "delete refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + u + "'"), 1);
  EXPECT_TRUE(db().autocommit());
}

// ---- Prose layout and editor modes ----

TEST_F(BoardsTest, BlockJoinsAreUpserted) {
  const std::string p = page("Prose");
  const std::string b = block(p, std::nullopt, "a", 1);
  auto none = page_layouts::get_page_layouts(db(), p);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  auto first = page_layouts::upsert_block_layout(db(), p, b, page_layouts::JoinBefore::kParagraph);
  ASSERT_OK(first);
  EXPECT_EQ(first->join_before, page_layouts::JoinBefore::kParagraph);
  EXPECT_EQ(first->created_at, first->updated_at);
  // The second call for the same page and block changes the existing row: id and creation time
  // stay, and the join is the new one. The list below accordingly holds one item.
  auto second = page_layouts::upsert_block_layout(db(), p, b, page_layouts::JoinBefore::kNewline);
  ASSERT_OK(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(json(*second)["joinBefore"], "newline");
  auto items = page_layouts::get_page_layouts(db(), p);
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], *second);

  EXPECT_EQ(testing::status_text(
                page_layouts::upsert_block_layout(db(), p, "no-such-block", page_layouts::JoinBefore::kSpace)),
            "FOREIGN KEY constraint failed");
  // The layout row disappears with its block, so the page's list is empty again without a separate
  // cleanup.
  ASSERT_OK(blocks::delete_block(db(), b));
  items = page_layouts::get_page_layouts(db(), p);
  ASSERT_OK(items);
  EXPECT_TRUE(items->empty());
}

TEST(JoinBeforeTest, ReadsOnlyTheThreeNames) {
  struct Case {
    const char* name;
    json value;
    // For good values this is the name that comes back, for bad ones the error text, so one
    // comparison serves both.
    std::string want;  // the name read, or the error text
  };
  const Case cases[] = {
      {"space", "space", "space"},
      {"newline", "newline", "newline"},
      {"paragraph", "paragraph", "paragraph"},
      {"one-member object", {{"paragraph", nullptr}}, "paragraph"},
      {"capital letter", "Space", "unknown variant `Space`, expected one of `space`, `newline`, `paragraph`"},
      {"white space", " space", "unknown variant ` space`, expected one of `space`, `newline`, `paragraph`"},
      {"a number", 3, "invalid type: integer `3`, expected string or map"},
      {"null", nullptr, "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads a JSON value, which may be a string or an object with one member whose key is the
    // name. Names must match exactly: "Space" and " space" are both refused.
    auto got = page_layouts::read_join_before(c.value);
    EXPECT_EQ(got.ok() ? std::string(page_layouts::join_before_name(*got)) : got.status().message(), c.want);
    // Plain strings also go through the second reader, which accepts the same three names but
    // words its error differently: "Space" gives "Invalid join_before: Space".
    if (c.value.is_string()) {
      auto text = page_layouts::parse_join_before(c.value.get<std::string>());
      EXPECT_EQ(text.ok() ? std::string(page_layouts::join_before_name(*text)) : text.status().message(),
                got.ok() ? c.want : "Invalid join_before: " + c.value.get<std::string>());
    }
  }
}

TEST_F(BoardsTest, EditorModesNeverShowMindmap) {
  const std::string p = page("Modes");
  auto shown = page_layouts::resolve_page_editor_view_config(db(), p);
  ASSERT_OK(shown);
  // A page without a stored mode gets an answer made up on the spot: outline, with empty id and
  // times. The count below shows that asking does not write a row, so an empty id means that
  // nothing is stored.
  EXPECT_EQ(json(*shown), json({{"createdAt", ""}, {"id", ""}, {"mode", "outline"}, {"pageId", p}, {"updatedAt", ""}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_editor_view_configs"), 0);

  auto prose = page_layouts::set_page_editor_view_mode(db(), p, pages::PageEditorMode::kProse);
  ASSERT_OK(prose);
  EXPECT_EQ(prose->mode, pages::PageEditorMode::kProse);
  EXPECT_EQ(prose->created_at.size(), 19u);  // datetime('now')
  // Setting the mode again changes the row in place, keeping its id and creation time.
  auto again = page_layouts::set_page_editor_view_mode(db(), p, pages::PageEditorMode::kOutline);
  ASSERT_OK(again);
  EXPECT_EQ(again->id, prose->id);
  EXPECT_EQ(again->created_at, prose->created_at);

  // Stored directly as mindmap, it is shown and stored as outline.
  auto mindmap = page_layouts::set_page_editor_view_mode(db(), p, pages::PageEditorMode::kMindmap);
  ASSERT_OK(mindmap);
  // The setter itself lets mindmap through and returns it. The correction happens when the mode is
  // resolved.
  EXPECT_EQ(json(*mindmap)["mode"], "mindmap");
  shown = page_layouts::resolve_page_editor_view_config(db(), p);
  ASSERT_OK(shown);
  EXPECT_EQ(shown->mode, pages::PageEditorMode::kOutline);
  // The row was corrected rather than replaced. Resolving can therefore write, though not for a
  // page that has no row.
  EXPECT_EQ(shown->id, prose->id);
  EXPECT_EQ(text("SELECT mode FROM page_editor_view_configs"), "outline");

  EXPECT_EQ(testing::status_text(
                page_layouts::set_page_editor_view_mode(db(), "no-such-page", pages::PageEditorMode::kProse)),
            "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace tavrin::notes_test
