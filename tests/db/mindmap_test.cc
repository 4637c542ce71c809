// Mindmap layouts: positions saved all or nothing, visuals, settings, the
// viewport and snapshots, and the readers of the three input records in
// their keyed and positional forms.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

using namespace mindmap_layouts;

// Runs the mindmap storage functions against the fixture's database and checks both what they
// return and what the tables hold. The database tests start from one page with two top-level
// blocks, save through the library and read back through it, using raw SQL where a stored value
// has to be aged or damaged. Stored times are checked by their form or against a planted old
// value, since the current time can't be predicted. The reader test needs no database: it runs a
// table of JSON values through the deserializers and compares the record or the message.
bool is_sqlite_time(const std::string& t) {
  static const std::regex kForm(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  // regex_match must cover the whole string, so a fraction of a second or a "T" between date and
  // time is refused. Only the shape counts: 2000-99-99 99:99:99 would pass.
  return std::regex_match(t, kForm);
}

class MindmapTest : public NotesTest {
 protected:
  void SetUp() override {
    // The page comes first because both blocks are created on it, and both must exist before a
    // position can be saved for them.
    page_ = page("Map");
    a_ = block(page_, std::nullopt, "a", 1);
    b_ = block(page_, std::nullopt, "b", 2);
  }
  // Keying by block id makes comparisons independent of the order in which rows are read. A failed
  // read is recorded as a test failure and yields an empty map; a fatal gtest assertion can't be
  // used here because the method returns a value.
  std::map<std::string, std::pair<double, double>> positions() {
    std::map<std::string, std::pair<double, double>> out;
    auto got = get_mindmap_layouts(db(), page_);
    EXPECT_OK(got);
    if (got.ok()) {
      for (const auto& l : *got) out[l.block_id] = {l.x, l.y};
    }
    return out;
  }
  std::string page_, a_, b_;
};

TEST_F(MindmapTest, PositionsAreUpsertedAllOrNothing) {
  // An empty list is a valid save that writes nothing.
  ASSERT_OK(save_mindmap_positions(db(), page_, {}));
  EXPECT_TRUE(positions().empty());

  ASSERT_OK(save_mindmap_positions(db(), page_, {{a_, 10, 20}, {b_, 1.5, -2}}));
  // Stored times have a resolution of one second, so two quick saves could look alike. Planting an
  // old time on both rows lets the checks below tell which row the next save touched.
  sql("UPDATE page_mindmap_layouts SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_OK(save_mindmap_positions(db(), page_, {{b_, 3, 4}, {b_, 5, 6}}));  // the later wins
  // b_ ends at (5, 6), not (3, 4), and a_ keeps (10, 20) although the second list left it out: a
  // save updates the listed blocks and doesn't replace the page's whole set.
  EXPECT_EQ(positions(), (std::map<std::string, std::pair<double, double>>{{a_, {10.0, 20.0}}, {b_, {5.0, 6.0}}}));
  auto layouts = get_mindmap_layouts(db(), page_);
  ASSERT_OK(layouts);
  ASSERT_EQ(layouts->size(), 2u);
  for (const auto& l : *layouts) {
    EXPECT_EQ(l.page_id, page_);
    // a_ was not in the second save, so it keeps the planted time, while b_ must have a new one.
    if (l.block_id == a_) EXPECT_EQ(l.updated_at, "2000-01-01 00:00:00");
    if (l.block_id == b_) EXPECT_TRUE(is_sqlite_time(l.updated_at) && l.updated_at != "2000-01-01 00:00:00");
  }
  // No row order is assumed here. The expected JSON takes its values from the record itself, so
  // the check is about key names and number of keys.
  const MindmapLayout& l0 = (*layouts)[0];
  EXPECT_EQ(
      json(l0),
      json({{"blockId", l0.block_id}, {"pageId", page_}, {"updatedAt", l0.updated_at}, {"x", l0.x}, {"y", l0.y}}));

  // The two valid entries stand before the bad one on purpose: without a rollback, a_ and b_ would
  // already be at (0, 0) when the third fails.
  Status st = save_mindmap_positions(db(), page_, {{a_, 0, 0}, {b_, 0, 0}, {"no-such-block", 0, 0}});
  EXPECT_EQ(st.message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(positions(), (std::map<std::string, std::pair<double, double>>{{a_, {10.0, 20.0}}, {b_, {5.0, 6.0}}}));
  // Autocommit is on only outside a transaction, so this shows that the failed save left none open
  // to swallow later writes.
  EXPECT_TRUE(db().autocommit());

  // Any existing block may get a position on any page.
  const std::string other = page("Other");
  ASSERT_OK(save_mindmap_positions(db(), other, {{a_, 7, 7}}));
}

TEST_F(MindmapTest, VisualsSettingsAndViewport) {
  MindmapNodeVisual visual{page_, a_, "{\"color\":\"red\"}", true, "x"};
  ASSERT_OK(save_mindmap_visual(db(), visual));
  auto visuals = get_mindmap_visuals(db(), page_);
  ASSERT_OK(visuals);
  ASSERT_EQ(visuals->size(), 1u);
  EXPECT_EQ((*visuals)[0].style_json, visual.style_json);
  EXPECT_TRUE((*visuals)[0].locked);
  // The caller passed "x" as the time, yet the stored value has SQLite's form, so the save sets
  // the time itself.
  EXPECT_TRUE(is_sqlite_time((*visuals)[0].updated_at));
  visual.locked = false;
  // The second save for the same page and block overwrites the lock, which the raw query then
  // reads as the integer 0.
  ASSERT_OK(save_mindmap_visual(db(), visual));
  EXPECT_EQ(count("SELECT locked FROM page_mindmap_node_visuals"), 0);
  sql("UPDATE page_mindmap_node_visuals SET locked = 'yes'");
  EXPECT_FALSE(get_mindmap_visuals(db(), page_).ok());  // a stored lock that is no integer fails the read

  auto settings = get_mindmap_settings(db(), page_);
  ASSERT_OK(settings);
  // The result has two layers: the status says whether the read worked, and the optional inside it
  // is empty when the page has nothing stored.
  EXPECT_FALSE(settings->has_value());
  ASSERT_OK(save_mindmap_settings(db(), page_, "{\"layout\":\"tree\"}"));
  // Settings are kept as plain text without being parsed, and the later save replaces the earlier
  // one.
  ASSERT_OK(save_mindmap_settings(db(), page_, "not json"));
  settings = get_mindmap_settings(db(), page_);
  ASSERT_OK(settings);
  EXPECT_EQ(settings->value_or(""), "not json");

  auto viewport = get_mindmap_viewport(db(), page_);
  ASSERT_OK(viewport);
  EXPECT_FALSE(viewport->has_value());
  ASSERT_OK(save_mindmap_viewport(db(), {page_, 1, 0, -20.5, std::nullopt, ""}));
  viewport = get_mindmap_viewport(db(), page_);
  ASSERT_OK(viewport);
  ASSERT_TRUE(viewport->has_value());
  EXPECT_EQ(json(**viewport)["focusBlockId"], nullptr);
  EXPECT_EQ((*viewport)->pan_y, -20.5);
  EXPECT_TRUE(is_sqlite_time((*viewport)->updated_at));
  // Saving again replaces the page's viewport: zoom goes from 1 to 2 and the focus from none to
  // b_.
  ASSERT_OK(save_mindmap_viewport(db(), {page_, 2, 3, 4, b_, "t"}));
  viewport = get_mindmap_viewport(db(), page_);
  ASSERT_OK(viewport);
  EXPECT_EQ((*viewport)->focus_block_id, b_);
  EXPECT_EQ((*viewport)->zoom, 2.0);
  // Deleting the focused block must clear the focus without removing the viewport; the read below
  // still finds the row.
  ASSERT_OK(blocks::delete_block(db(), b_));
  viewport = get_mindmap_viewport(db(), page_);
  ASSERT_OK(viewport);
  EXPECT_FALSE((*viewport)->focus_block_id.has_value());

  EXPECT_EQ(save_mindmap_viewport(db(), {"no-such-page", 1, 0, 0, std::nullopt, ""}).message(),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(save_mindmap_visual(db(), {page_, "no-such-block", "{}", false, ""}).message(),
            "FOREIGN KEY constraint failed");
}

TEST_F(MindmapTest, SnapshotsAndPageDeletion) {
  // Neither the empty name nor the malformed JSON is refused; both come back as given.
  auto first = create_mindmap_snapshot(db(), page_, "", "{broken");
  ASSERT_OK(first);
  EXPECT_EQ(first->name, "");
  EXPECT_EQ(first->state_json, "{broken");
  EXPECT_TRUE(is_sqlite_time(first->created_at));
  // Snapshots made within the same second would share a time, so the first is aged to make the
  // newest-first order below certain.
  sql("UPDATE page_mindmap_snapshots SET created_at = '2000-01-01 00:00:00'");
  auto second = create_mindmap_snapshot(db(), page_, "Later", "{}");
  ASSERT_OK(second);
  auto listed = list_mindmap_snapshots(db(), page_);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The whole record is compared, so what creation returns must equal a later read. The older one
  // is matched by id alone, since its time was changed by SQL.
  EXPECT_EQ((*listed)[0], *second);
  EXPECT_EQ((*listed)[1].id, first->id);

  auto deleted = delete_mindmap_snapshot(db(), first->id);
  ASSERT_OK(deleted);
  EXPECT_TRUE(*deleted);
  // The value tells whether a row was removed, so repeating the deletion gives false with an OK
  // status rather than an error.
  deleted = delete_mindmap_snapshot(db(), first->id);
  ASSERT_OK(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(testing::status_text(create_mindmap_snapshot(db(), "no-such-page", "x", "{}")),
            "FOREIGN KEY constraint failed");

  // These four saves, together with the remaining snapshot "Later", put a row in each of the five
  // tables, so every zero count below follows from deleting the page.
  ASSERT_OK(save_mindmap_positions(db(), page_, {{a_, 1, 1}}));
  ASSERT_OK(save_mindmap_visual(db(), {page_, a_, "{}", false, ""}));
  ASSERT_OK(save_mindmap_settings(db(), page_, "{}"));
  ASSERT_OK(save_mindmap_viewport(db(), {page_, 1, 0, 0, a_, ""}));
  ASSERT_OK(pages::delete_page(db(), page_));
  for (const char* table : {"page_mindmap_layouts", "page_mindmap_node_visuals", "page_mindmap_settings",
                            "page_mindmap_viewports", "page_mindmap_snapshots"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
}

// Each input record from a JSON value: the record read (as its JSON form,
// or the positions as a list of triples) or the reader's message.
TEST(MindmapReaderTest, KeyedAndPositionalForms) {
  enum class Kind { kViewport, kVisual, kPosition, kPositions };
  struct Case {
    const char* name;
    Kind kind;
    json input;
    json want;  // a value read, or the error text as a string
  };
  // focusBlockId is left out, so the plain object case also shows that an absent focus reads as
  // null. Numbers are compared by value in nlohmann/json, which makes 1 and 1.0 equal.
  const json vp = {{"pageId", "p"}, {"zoom", 1}, {"panX", 0}, {"panY", -20.5}, {"updatedAt", ""}};
  const json vp_read = {{"focusBlockId", nullptr}, {"pageId", "p"},   {"panX", 0.0},
                        {"panY", -20.5},           {"updatedAt", ""}, {"zoom", 1.0}};
  const json vis = {{"pageId", "p"}, {"blockId", "b"}, {"styleJson", "{}"}, {"locked", true}, {"updatedAt", "x"}};
  // Both helpers take the JSON by value, so vp and vis stay unchanged and calls can be nested to
  // drop or set several keys.
  const auto without = [](json j, const char* key) {
    j.erase(key);
    return j;
  };
  const auto with = [](json j, const char* key, json v) {
    j[key] = std::move(v);
    return j;
  };
  // The keyed form skips unknown keys and names the first missing field, pageId before zoom. The
  // positional form goes by count: a viewport array of 5 is refused even though focus is optional,
  // so a null has to hold its place, and too many elements give a different message from too few.
  const Case cases[] = {
      {"viewport object", Kind::kViewport, vp, vp_read},
      {"viewport with focus", Kind::kViewport, with(vp, "focusBlockId", "f"), with(vp_read, "focusBlockId", "f")},
      {"viewport, unknown key skipped", Kind::kViewport, with(vp, "zoomLevel", json::array({1, {{"a", 2}}})), vp_read},
      {"viewport, no updatedAt", Kind::kViewport, without(vp, "updatedAt"), "missing field `updatedAt`"},
      {"viewport, no pageId nor zoom", Kind::kViewport, without(without(vp, "pageId"), "zoom"),
       "missing field `pageId`"},
      {"viewport, zoom as text", Kind::kViewport, with(vp, "zoom", "1"), "invalid type: string \"1\", expected f64"},
      {"viewport, focus a number", Kind::kViewport, with(vp, "focusBlockId", 5),
       "invalid type: integer `5`, expected a string"},
      {"viewport, keys are case-sensitive", Kind::kViewport, with(without(vp, "panX"), "panx", 0),
       "missing field `panX`"},
      {"viewport array of 6", Kind::kViewport, json::array({"p", 1, 0, -20.5, nullptr, ""}), vp_read},
      {"viewport array of 5", Kind::kViewport, json::array({"p", 1, 0, -20.5, ""}),
       "invalid length 5, expected struct MindmapViewport with 6 elements"},
      {"viewport array of 7", Kind::kViewport, json::array({"p", 1, 0, 0, nullptr, "", 1}),
       "invalid length 7, expected fewer elements in array"},
      {"viewport null", Kind::kViewport, nullptr, "invalid type: null, expected struct MindmapViewport"},
      {"viewport a string", Kind::kViewport, "p", "invalid type: string \"p\", expected struct MindmapViewport"},

      {"visual object", Kind::kVisual, vis, vis},
      {"visual, locked as 0", Kind::kVisual, with(vis, "locked", 0), "invalid type: integer `0`, expected a boolean"},
      {"visual, no locked", Kind::kVisual, without(vis, "locked"), "missing field `locked`"},
      {"visual, no updatedAt", Kind::kVisual, without(vis, "updatedAt"), "missing field `updatedAt`"},
      {"visual, style as object", Kind::kVisual, with(vis, "styleJson", json::object()),
       "invalid type: map, expected a string"},
      {"visual array of 5", Kind::kVisual, json::array({"p", "b", "{}", true, "x"}), vis},
      {"visual array of 4", Kind::kVisual, json::array({"p", "b", "{}", true}),
       "invalid length 4, expected struct MindmapNodeVisual with 5 elements"},
      {"visual a number", Kind::kVisual, 1, "invalid type: integer `1`, expected struct MindmapNodeVisual"},

      {"position object, integers",
       Kind::kPosition,
       {{"blockId", "b"}, {"x", 10}, {"y", 2.5}},
       json::array({"b", 10.0, 2.5})},
      {"position array", Kind::kPosition, json::array({"b", -1, 0}), json::array({"b", -1.0, 0.0})},
      {"position, no y", Kind::kPosition, {{"blockId", "b"}, {"x", 1}}, "missing field `y`"},
      {"position, x as bool",
       Kind::kPosition,
       {{"blockId", "b"}, {"x", true}, {"y", 1}},
       "invalid type: boolean `true`, expected f64"},
      {"position empty array", Kind::kPosition, json::array(),
       "invalid length 0, expected struct MindmapPositionInput with 3 elements"},
      {"position array of 4", Kind::kPosition, json::array({"b", 1, 2, 3}),
       "invalid length 4, expected fewer elements in array"},

      {"positions, both forms", Kind::kPositions,
       json::array({{{"blockId", "a"}, {"x", 1}, {"y", 2}}, json::array({"b", 3, 4})}),
       json::array({json::array({"a", 1.0, 2.0}), json::array({"b", 3.0, 4.0})})},
      {"positions empty", Kind::kPositions, json::array(), json::array()},
      {"positions, second lacks y", Kind::kPositions,
       json::array({{{"blockId", "a"}, {"x", 1}, {"y", 2}}, {{"blockId", "b"}, {"x", 1}}}), "missing field `y`"},
      {"positions an object", Kind::kPositions, json::object(), "invalid type: map, expected a sequence"},
      {"positions null", Kind::kPositions, nullptr, "invalid type: null, expected a sequence"},
  };
  const auto triple = [](const MindmapPositionInput& p) { return json::array({p.block_id, p.x, p.y}); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got;
    switch (c.kind) {
      case Kind::kViewport: {
        auto r = deserialize_mindmap_viewport(c.input);
        got = r.ok() ? json(*r) : json(r.status().message());
        break;
      }
      case Kind::kVisual: {
        auto r = deserialize_mindmap_node_visual(c.input);
        got = r.ok() ? json(*r) : json(r.status().message());
        break;
      }
      case Kind::kPosition: {
        auto r = deserialize_mindmap_position_input(c.input);
        got = r.ok() ? triple(*r) : json(r.status().message());
        break;
      }
      case Kind::kPositions: {
        auto r = deserialize_mindmap_positions(c.input);
        // A default json is null, so without this an empty but successful list would compare null
        // with [] and fail.
        got = json::array();
        if (r.ok()) {
          for (const auto& p : *r) got.push_back(triple(p));
        } else {
          got = r.status().message();
        }
        break;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tavrin::notes_test
