// Workbench items and their target previews: each of the nine target kinds
// read from rows the test writes into their tables, deleted targets, the
// title cut, "changed since last seen", and the item operations with their
// lanes, focus and seen marks.
#include "workbenches_fixture.h"

namespace tavrin::workbenches::testing {
namespace {

// Rows of the other areas' tables, as their own operations would leave them.
constexpr const char* kTargets = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('p1', 'Page one', 'c', '2025-01-01T00:00:01+00:00'), ('p2', 'Holder', 'c', 'u'),
  ('p3', 'Sketch', 'c', 'u'), ('p4', 'Metrics', 'c', 'u');
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES
  ('b1', 'p2', 1, 'Block text', 'c', '2025-01-01T00:00:02+00:00');
INSERT INTO saved_views (id, name, query_ast, layout, created_at, updated_at) VALUES
  ('v1', 'Open tasks', '{}', 'table', 'c', '2025-01-01T00:00:03+00:00');
INSERT INTO chains (id, name, description, created_at, updated_at) VALUES
  ('c1', 'Release', 'Steps to ship', 'c', '2025-01-01 00:00:04');
INSERT INTO sources (id, format, title, author, created_at, updated_at) VALUES
  ('s1', 'pdf', 'Book', NULL, 'c', '2025-01-01T00:00:05+00:00'), ('s2', 'epub', 'Essay', 'Ann', 'c', '2025-01-01T00:00:10+00:00');
INSERT INTO source_locations (id, source_id, created_at) VALUES ('l1', 's2', 'c');
INSERT INTO source_highlights (id, source_id, location_id, text, annotation, block_id, created_at, updated_at) VALUES
  ('h1', 's2', 'l1', 'A quote', 'my note', NULL, 'c', '2025-01-01T00:00:06+00:00'),
  ('h2', 's2', 'l1', 'Linked', '', 'b1', 'c', '2025-01-01T00:00:11+00:00');
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at) VALUES
  ('a1', 'suggestion', 'b1', 'Say it plainly', 'c', '2025-01-01T00:00:07+00:00');
INSERT INTO whiteboards (id, page_id, created_at, updated_at) VALUES ('w1', 'p3', 'c', '2025-01-01T00:00:08+00:00');
INSERT INTO dashboards (id, page_id, created_at, updated_at) VALUES ('d1', 'p4', 'c', '2025-01-01T00:00:09+00:00');
)sql";

// Expected values for one target. They are plain C strings so that a table row stays compact; the
// four link fields go through opt() before comparing, while title, preview and updated_at are
// compared as they stand, so an empty preview is expected as empty text and not as null.
struct PreviewCase {
  const char* type;
  const char* id;
  const char* title;
  const char* preview;
  const char* updated_at;
  const char* page;  // "" for null
  const char* block;
  const char* source;
  const char* location;
  const char* gone;  // SQL that takes the target away
};

// Row order matters in two ways: the test keeps its item ids in the same order, so index k names
// the same target in both, and row 0 is used again at the end as an item whose target is gone. The
// updated_at values all differ, so a preview that took its time from the wrong row would show. The
// chain's time has a space and no offset, and must come back in that stored form.
const PreviewCase kPreviews[] = {
    {"page", "p1", "Page one", "", "2025-01-01T00:00:01+00:00", "p1", "", "", "", "DELETE FROM pages WHERE id='p1'"},
    {"block", "b1", "Block text", "Block text", "2025-01-01T00:00:02+00:00", "p2", "b1", "", "",
     "DELETE FROM blocks WHERE id='b1'"},
    {"saved_view", "v1", "Open tasks", "table", "2025-01-01T00:00:03+00:00", "", "", "", "", "DELETE FROM saved_views"},
    {"chain", "c1", "Release", "Steps to ship", "2025-01-01 00:00:04", "", "", "", "", "DELETE FROM chains"},
    {"source", "s1", "Book", "", "2025-01-01T00:00:05+00:00", "", "", "s1", "", "DELETE FROM sources WHERE id='s1'"},
    {"source", "s2", "Essay", "Ann", "2025-01-01T00:00:10+00:00", "", "", "s2", "",
     "DELETE FROM sources WHERE id='s2'"},
    {"source_highlight", "h1", "A quote", "my note", "2025-01-01T00:00:06+00:00", "", "", "s2", "l1",
     "DELETE FROM source_highlights WHERE id='h1'"},
    {"source_highlight", "h2", "Linked", "", "2025-01-01T00:00:11+00:00", "", "b1", "s2", "l1",
     "DELETE FROM source_highlights"},
    {"annotation", "a1", "suggestion", "Say it plainly", "2025-01-01T00:00:07+00:00", "p2", "b1", "", "",
     "DELETE FROM annotations"},
    // A whiteboard whose page row is gone reads as missing.
    {"whiteboard", "w1", "Sketch", "Whiteboard", "2025-01-01T00:00:08+00:00", "p3", "", "", "",
     "PRAGMA foreign_keys=OFF; DELETE FROM pages WHERE id='p3'; PRAGMA foreign_keys=ON"},
    {"dashboard", "d1", "Metrics", "Dashboard", "2025-01-01T00:00:09+00:00", "p4", "", "", "",
     "DELETE FROM dashboards"},
};

// Turns the table's "" into nullopt. It reads the first character at once, so the pointer must not
// be null, and an expected value that is present but empty cannot be written this way.
std::optional<std::string> opt(const char* s) {
  return *s ? std::optional<std::string>(s) : std::nullopt;
}

// Looks an item up by id, since the list has an order of its own (pinned items, then lanes) that
// need not match the order of adding. The pointer points into the caller's vector and holds only
// until that vector is changed or reassigned; null means no such item.
const WorkbenchItem* find_item(const std::vector<WorkbenchItem>& items, const std::string& id) {
  for (const auto& i : items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// Runs in two rounds over the same items: first with the targets in place, then with all of them
// gone. In both rounds the list must agree with the single read, so the two ways of building a
// preview cannot drift apart unnoticed.
TEST_F(WorkbenchTest, PreviewsOfEveryTargetKind) {
  // The target rows must be there before the items, because adding an item for a target that does
  // not exist is refused.
  sql(kTargets);
  std::string id = workbench();
  std::vector<std::string> item_ids;
  for (const PreviewCase& c : kPreviews) {
    SCOPED_TRACE(std::string(c.type) + " " + c.id);
    WorkbenchItem i = item(id, c.type, c.id);
    // Pushed once per table row, even if the add failed and item() returned a default item, so
    // item_ids[k] keeps matching kPreviews[k].
    item_ids.push_back(i.id);
    const WorkbenchTargetPreview& p = i.target;
    EXPECT_EQ(p.target_type, c.type);
    EXPECT_EQ(p.target_id, c.id);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.preview, c.preview);
    EXPECT_EQ(p.updated_at, c.updated_at);
    EXPECT_EQ(p.page_id, opt(c.page));
    EXPECT_EQ(p.block_id, opt(c.block));
    EXPECT_EQ(p.source_id, opt(c.source));
    EXPECT_EQ(p.location_id, opt(c.location));
    EXPECT_TRUE(p.exists);
    // A new item counts as seen at the moment it is created, and the target times are all in
    // January 2025, earlier than that moment, so nothing has changed since.
    EXPECT_FALSE(p.changed_since_last_seen);
    // The item keeps its own record of the target's time, separate from the one in the preview.
    // Right after adding, both carry the target's stored text.
    EXPECT_EQ(i.target_updated_at, c.updated_at);
    EXPECT_EQ(last_event(id).payload.get()["targetTitle"], c.title);
  }
  // The list reads every target with one statement per type; it must give
  // what the single read gives.
  auto listed = list_workbench_items(db(), id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), item_ids.size());
  for (const std::string& item_id : item_ids) {
    auto single = get_workbench_item(db(), item_id);
    ASSERT_OK(single);
    const WorkbenchItem* in_list = find_item(*listed, item_id);
    ASSERT_NE(in_list, nullptr);
    // Comparing the JSON forms covers every field the conversion writes, the nested target
    // included, without naming them one by one.
    EXPECT_EQ(json(*in_list), json(*single));
  }

  for (const PreviewCase& c : kPreviews) sql(c.gone);
  listed = list_workbench_items(db(), id);
  ASSERT_OK(listed);
  for (size_t k = 0; k < item_ids.size(); ++k) {
    SCOPED_TRACE(std::string(kPreviews[k].type) + " " + kPreviews[k].id + " deleted");
    auto single = get_workbench_item(db(), item_ids[k]);
    ASSERT_OK(single);
    const WorkbenchItem* in_list = find_item(*listed, item_ids[k]);
    ASSERT_NE(in_list, nullptr);
    EXPECT_EQ(json(*in_list), json(*single));
    // Type and id come from the item and survive the target; everything else falls back to fixed
    // values. For k = 0 that means "page" and "p1" with the placeholder title, null times and
    // links, and no change reported, although the target did disappear after it was last seen.
    EXPECT_EQ(json(single->target), json({{"targetType", kPreviews[k].type},
                                          {"targetId", kPreviews[k].id},
                                          {"title", "已删除的对象"},
                                          {"preview", ""},
                                          {"updatedAt", nullptr},
                                          {"pageId", nullptr},
                                          {"blockId", nullptr},
                                          {"sourceId", nullptr},
                                          {"locationId", nullptr},
                                          {"exists", false},
                                          {"changedSinceLastSeen", false}}));
  }
  // An item whose target is gone still marks seen, without a target time.
  auto seen = mark_workbench_item_seen(db(), item_ids[0]);
  ASSERT_OK(seen);
  // This item recorded the page's time, 2025-01-01T00:00:01+00:00, when it was added. Marking it
  // seen replaces that with null, as there is no target left to read a time from.
  EXPECT_FALSE(seen->target_updated_at.has_value());
  // Removal must not depend on the target being readable; the event then carries the placeholder
  // title instead of "Page one".
  ASSERT_OK(remove_workbench_item(db(), item_ids[0], "user"));
  EXPECT_EQ(last_event(id).payload.get()["targetTitle"], "已删除的对象");
}

// The limit counts characters and not bytes, and the ellipsis comes on top of the sixty characters
// kept. Blocks and highlights are both checked, because each takes its title from its own text.
TEST_F(WorkbenchTest, LongTitlesAreCutAtSixtyCharacters) {
  sql("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 'c', 'u');"
      "INSERT INTO sources (id, format, title, created_at, updated_at) VALUES ('s', 'web', 'S', 'c', 'u');"
      "INSERT INTO source_locations (id, source_id, created_at) VALUES ('l', 's', 'c');");
  const std::string sixty(60, 'a');
  // Each of these characters takes three bytes in UTF-8, so thirty of them make 90 bytes. A limit
  // counted in bytes would cut this text, and could cut it in the middle of a character.
  std::string chinese;
  for (int i = 0; i < 30; ++i) chinese += "字";
  // The edge lies between sixty and sixty-one. With 30 + 30 + 1 Chinese characters, the last one
  // is dropped and "…" takes its place; at exactly sixty nothing is added.
  struct Case {
    const char* name;
    std::string text;
    std::string title;
  } cases[] = {
      {"sixty", sixty, sixty},
      {"sixty-one", sixty + "b", sixty + "…"},
      {"thirty Chinese characters (90 bytes)", chinese, chinese},
      {"sixty-one Chinese characters", chinese + chinese + "尾", chinese + chinese + "…"},
      {"empty", "", ""},
  };
  // All cases share one database, so the counter gives each its own ids: b0 and h0, then b1 and
  // h1, and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    db::Stmt block = db().prepare_uncached(
        "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES (?1, 'p', 1, ?2, 'c', "
        "'u')");
    block.bind(1, "b" + id).bind(2, c.text);
    ASSERT_OK(block.run());
    db::Stmt highlight = db().prepare_uncached(
        "INSERT INTO source_highlights (id, source_id, location_id, text, created_at, updated_at) "
        "VALUES (?1, 's', 'l', ?2, 'c', 'u')");
    highlight.bind(1, "h" + id).bind(2, c.text);
    ASSERT_OK(highlight.run());
    auto b = resolve_workbench_target(db(), "block", "b" + id);
    ASSERT_OK(b);
    // There are two layers to check: the outer result says whether the lookup worked, the inner
    // optional whether the target exists.
    ASSERT_TRUE(b->has_value());
    EXPECT_EQ((*b)->title, c.title);
    EXPECT_EQ((*b)->preview, c.text);  // the whole content
    auto h = resolve_workbench_target(db(), "source_highlight", "h" + id);
    ASSERT_OK(h);
    ASSERT_TRUE(h->has_value());
    EXPECT_EQ((*h)->title, c.title);
  }
}

// An unsupported type is an error both when resolving and when adding. A supported type with an
// unknown id is an error only when adding; resolving it succeeds with an empty optional, which
// lets callers tell "gone" from "failed".
TEST_F(WorkbenchTest, UnsupportedAndMissingTargets) {
  std::string id = workbench();
  // Type names are matched exactly, case included: "page" and "block" are supported, "Page" and
  // "BLOCK" are not. The empty type gets the same message, which then ends after the colon and
  // space.
  for (const char* type : {"Page", "BLOCK", "note", ""}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(status_text(resolve_workbench_target(db(), type, "x")),
              std::string("Unsupported workbench target type: ") + type);
    auto before = snapshot();
    EXPECT_EQ(status_text(add_workbench_item(db(), id, {.target_type = type, .target_id = "x"}, "user", "user")),
              std::string("Unsupported workbench target type: ") + type);
    EXPECT_EQ(snapshot(), before);
  }
  auto before = snapshot();
  EXPECT_EQ(status_text(add_workbench_item(db(), id, {.target_type = "chain", .target_id = "nope"}, "user", "user")),
            "chain target not found: nope");
  // Neither the workbench nor the chain exists here. The error expected is the one for the
  // workbench, so that check has to come before the target is resolved.
  EXPECT_EQ(status_text(add_workbench_item(db(), "nope", {.target_type = "chain", .target_id = "x"}, "user", "user")),
            "Query returned no rows");
  EXPECT_EQ(snapshot(), before);
  auto missing = resolve_workbench_target(db(), "page", "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

// Both times are read as instants, whatever form each is stored in.
TEST_F(WorkbenchTest, ChangedSinceLastSeen) {
  std::string id = workbench();
  // One item serves all the cases. Each case overwrites the page's time and the item's seen time
  // directly, and the flag must follow on the next read with no other operation in between.
  WorkbenchItem i = item(id, "page", page("Watched"));
  // The flag is set when the target's instant is strictly later than the seen one. For example,
  // 11:00 at +02:00 is 09:00 UTC, so it is before 10:00 UTC although its text sorts after it. A
  // time in SQLite's form has no offset and counts as UTC; as text its space would sort before the
  // "T" and hide a later change. "zz" is no time at all, so the texts are compared, and "z" sorts
  // after "2".
  struct Case {
    const char* name;
    const char* target_updated;
    const char* last_seen;  // nullptr for never seen
    bool want;
  } cases[] = {
      {"changed later", "2025-01-02T08:00:00+00:00", "2025-01-01T10:00:00+00:00", true},
      {"changed before", "2025-01-01T08:00:00+00:00", "2025-01-01T10:00:00+00:00", false},
      {"same text", "2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00+00:00", false},
      {"same instant, other offset", "2025-01-01T12:00:00+02:00", "2025-01-01T10:00:00+00:00", false},
      {"earlier instant that sorts later as text", "2025-01-01T11:00:00+02:00", "2025-01-01T10:00:00+00:00", false},
      {"SQLite's form, later", "2025-01-01 12:00:00", "2025-01-01T10:00:00+00:00", true},
      {"SQLite's form, earlier", "2025-01-01 09:59:59", "2025-01-01T10:00:00+00:00", false},
      {"fractions count", "2025-01-01T10:00:00.5+00:00", "2025-01-01T10:00:00.25+00:00", true},
      {"never seen", "2025-01-01T10:00:00+00:00", nullptr, true},
      {"no timestamp: compared as text", "zz", "2025-01-01T10:00:00+00:00", true},
      {"far future", "2999-01-01 00:00:00", "2025-01-01T10:00:00+00:00", true},
      {"far past", "0001-01-01T00:00:00+00:00", "2025-01-01T10:00:00+00:00", false},
      {"both in the last year", "9999-12-31T23:59:59.5+00:00", "9999-12-31T23:59:59+00:00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Stmt page = db().prepare_uncached("UPDATE pages SET updated_at = ?1 WHERE id = ?2");
    page.bind(1, c.target_updated).bind(2, i.target_id);
    ASSERT_OK(page.run());
    // Written by SQL because marking the item seen would store the current time instead of the one
    // the case needs.
    db::Stmt seen = db().prepare_uncached("UPDATE workbench_items SET last_seen_at = ?1 WHERE id = ?2");
    seen.bind(1, c.last_seen ? std::optional<std::string>(c.last_seen) : std::nullopt).bind(2, i.id);
    ASSERT_OK(seen.run());
    auto got = get_workbench_item(db(), i.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->target.changed_since_last_seen, c.want);
    auto listed = list_workbench_items(db(), id);
    ASSERT_OK(listed);
    // The workbench holds this one item, so index 0 is it. List and single read must both work out
    // the flag in the same way.
    EXPECT_EQ((*listed)[0].target.changed_since_last_seen, c.want);
  }
}

// ---- Items ----

TEST_F(WorkbenchTest, ANewItemStandsAtTheEndOfItsLane) {
  std::string id = workbench();
  // Kept from before the first add, to show further down that adding an item moves the workbench's
  // own time forward.
  const std::string created = get_workbench(db(), id)->updated_at;
  WorkbenchItem first = item(id, "page", page("One"));
  EXPECT_EQ(first.position, 1.0);
  EXPECT_EQ(first.role, "reference");
  EXPECT_EQ(first.lane, "context");
  EXPECT_EQ(first.scope, "exact");
  EXPECT_EQ(first.note, "");
  EXPECT_EQ(first.state, "open");
  EXPECT_FALSE(first.pinned);
  EXPECT_EQ(first.source, "user");
  // One add uses a single timestamp throughout: the item's created, updated and seen times, the
  // workbench's updated time and the thought profile's created time are all the same text.
  EXPECT_EQ(first.last_seen_at, first.created_at);
  EXPECT_EQ(first.updated_at, first.created_at);
  EXPECT_EQ(get_workbench(db(), id)->updated_at, first.created_at);
  EXPECT_NE(first.created_at, created);
  // Adding an item also creates its thought profile, whose id is built from the item's id and can
  // therefore be looked up without a search.
  auto profile = get_workbench_thought_profile(db(), "thought:item:" + first.id);
  ASSERT_OK(profile);
  EXPECT_EQ(profile->item_id, first.id);
  EXPECT_EQ(profile->created_at, first.created_at);
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "item_added");
  EXPECT_EQ(e.item_id, first.id);
  EXPECT_EQ(e.payload.get(), json({{"targetType", "page"},
                                   {"targetId", first.target_id},
                                   {"targetTitle", "One"},
                                   {"lane", "context"},
                                   {"role", "reference"}}));

  WorkbenchItem second = item(id, "page", page("Two"));
  EXPECT_EQ(second.position, 2.0);
  ASSERT_OK(update_workbench_item(db(), second.id, {.position = 2.5}, "user"));
  // The new position is the highest in the lane plus one, not the number of items plus one: 2.5
  // gives 3.5, where counting two items would give 3. Lanes are numbered separately, so the first
  // parked item starts at 1 again.
  EXPECT_EQ(item(id, "page", page("Three")).position, 3.5);
  EXPECT_EQ(item(id, "page", page("Parked"), "parking").position, 1.0);

  // The same target again fails and changes nothing, and so does a lane
  // outside its set; another workbench may hold the same target.
  const std::string fourth = page("Four");
  // The snapshot includes the pages table, so the page for the second refused add has to be
  // created before it is taken.
  auto before = snapshot();
  EXPECT_EQ(
      status_text(add_workbench_item(db(), id, {.target_type = "page", .target_id = first.target_id}, "user", "user")),
      "UNIQUE constraint failed: workbench_items.workbench_id, workbench_items.target_type, "
      "workbench_items.target_id");
  // Only the first 30 characters are compared, up to and including the space after "lane"; the
  // rest of the message is left open.
  EXPECT_EQ(status_text(add_workbench_item(db(), id, {.target_type = "page", .target_id = fourth, .lane = "archive"},
                                           "user", "user"))
                .substr(0, 30),
            "CHECK constraint failed: lane ");
  EXPECT_EQ(snapshot(), before);
  item(workbench("Other"), "page", first.target_id);
}

TEST_F(WorkbenchTest, UpdatingAnItem) {
  std::string id = workbench();
  WorkbenchItem i = item(id, "page", page("Doc"));
  // A patch field that is not set leaves the stored value alone. Editing an item is not the same
  // as looking at its target, so the seen time and the recorded target time stay too.
  auto updated = update_workbench_item(db(), i.id, {.note = "read twice"}, "user");
  ASSERT_OK(updated);
  EXPECT_EQ(updated->note, "read twice");
  EXPECT_EQ(updated->lane, i.lane);
  EXPECT_EQ(updated->position, i.position);
  EXPECT_EQ(updated->last_seen_at, i.last_seen_at);
  EXPECT_EQ(updated->target_updated_at, i.target_updated_at);
  EXPECT_NE(updated->updated_at, i.updated_at);
  EXPECT_EQ(get_workbench(db(), id)->updated_at, updated->updated_at);
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "item_updated");
  // The payload reports what the patch set, not what the item now holds: lane is null here
  // although the item sits in "context". A change of note shows up in none of these fields.
  EXPECT_EQ(
      e.payload.get(),
      json({{"targetTitle", "Doc"}, {"lane", nullptr}, {"role", nullptr}, {"state", nullptr}, {"pinned", nullptr}}));

  updated = update_workbench_item(db(), i.id,
                                  {.role = "input", .state = "in_progress", .lane = "focus", .pinned = true}, "user");
  ASSERT_OK(updated);
  EXPECT_TRUE(updated->pinned);
  EXPECT_EQ(
      last_event(id).payload.get(),
      json({{"targetTitle", "Doc"}, {"lane", "focus"}, {"role", "input"}, {"state", "in_progress"}, {"pinned", true}}));

  // Each want is the start of the message, since a failed CHECK goes on to quote the rest of its
  // condition. The first case has an empty patch, so an unknown item is an error even when there
  // is nothing to change.
  struct Case {
    const char* name;
    std::string item;
    WorkbenchItemPatch patch;
    std::string want;
  } cases[] = {
      {"unknown item", "nope", {}, "Query returned no rows"},
      {"lane outside the set", i.id, {.lane = "archive"}, "CHECK constraint failed: lane IN"},
      {"state outside the set", i.id, {.state = "done"}, "CHECK constraint failed: state IN"},
      {"role outside the set", i.id, {.role = "owner"}, "CHECK constraint failed: role IN"},
      {"scope outside the set", i.id, {.scope = "all"}, "CHECK constraint failed: scope IN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    EXPECT_EQ(status_text(update_workbench_item(db(), c.item, c.patch, "user")).substr(0, c.want.size()), c.want);
    // A refused patch must leave no trace: no event, and no new time on the workbench or the item.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(WorkbenchTest, RemovingItemsAndTheFocus) {
  std::string id = workbench();
  WorkbenchItem focused = item(id, "page", page("Focus"));
  WorkbenchItem other = item(id, "page", page("Other"));
  // Attached before the removal, to check later that the note outlives its item and merely loses
  // the link.
  auto note = create_workbench_note(db(), id, focused.id, "todo", "about it", "user");
  ASSERT_OK(note);

  auto w = set_workbench_focus(db(), id, focused.id, "user");
  ASSERT_OK(w);
  EXPECT_EQ(w->active_item_id, focused.id);
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "focus_changed");
  EXPECT_EQ(e.item_id, focused.id);
  EXPECT_EQ(e.payload.get(), json({{"itemId", focused.id}, {"targetTitle", "Focus"}}));

  // Removing another item leaves the workbench row as it was.
  const std::string row = one("SELECT * FROM workbenches");
  ASSERT_OK(remove_workbench_item(db(), other.id, "user"));
  // Unlike adding or updating an item, removing one that is not in focus does not touch the
  // workbench's updated time.
  EXPECT_EQ(one("SELECT * FROM workbenches"), row);
  e = last_event(id);
  EXPECT_EQ(e.event_type, "item_removed");
  // The item row is gone, so the event cannot refer to it; the payload's target type, id and title
  // are what still tells which item it was.
  EXPECT_FALSE(e.item_id.has_value());
  EXPECT_EQ(e.payload.get(), json({{"targetType", "page"}, {"targetId", other.target_id}, {"targetTitle", "Other"}}));

  ASSERT_OK(remove_workbench_item(db(), focused.id, "user"));
  auto after = get_workbench(db(), id);
  ASSERT_OK(after);
  // Removing the focused item clears the focus as well, and this time the workbench row does get a
  // new updated time.
  EXPECT_FALSE(after->active_item_id.has_value());
  EXPECT_NE(after->updated_at, w->updated_at);
  // Its note stays without an item; its events stay with none.
  EXPECT_FALSE(get_workbench_note(db(), note->id)->item_id.has_value());
  EXPECT_EQ(one("SELECT count(*) FROM workbench_events WHERE item_id IS NOT NULL"), "0");
  // Two adds and two removals make four. The history stays complete after the items are gone, with
  // just the item links emptied.
  EXPECT_EQ(one("SELECT count(*) FROM workbench_events WHERE event_type IN ('item_added', 'item_removed')"), "4");
  EXPECT_EQ(one("SELECT count(*) FROM workbench_thought_profiles WHERE item_id IS NOT NULL"), "0");
  EXPECT_EQ(status_text(remove_workbench_item(db(), focused.id, "user")), "Query returned no rows");
}

TEST_F(WorkbenchTest, FocusStaysInsideItsWorkbench) {
  std::string id = workbench();
  std::string other = workbench("Other");
  WorkbenchItem foreign = item(other, "page", page("Elsewhere"));
  // An absent item means "clear the focus". In the last case there is thus no item to look up, and
  // the unknown workbench is refused by a foreign key instead of by the "no rows" error of a
  // failed lookup.
  struct Case {
    const char* name;
    std::string workbench;
    std::optional<std::string> item;
    std::string want;
  } cases[] = {
      {"item of another workbench", id, foreign.id, "Item does not belong to workbench"},
      {"unknown item", id, std::string("nope"), "Query returned no rows"},
      {"unknown workbench", "nope", std::nullopt, "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    EXPECT_EQ(status_text(set_workbench_focus(db(), c.workbench, c.item, "user")), c.want);
    EXPECT_EQ(snapshot(), before);
  }
  // The focus is set first so that the clearing after it has something to clear.
  ASSERT_OK(set_workbench_focus(db(), other, foreign.id, "user"));
  auto cleared = set_workbench_focus(db(), other, std::nullopt, "user");
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->active_item_id.has_value());
  WorkbenchEvent e = last_event(other);
  EXPECT_FALSE(e.item_id.has_value());
  EXPECT_EQ(e.payload.get(), json({{"itemId", nullptr}, {"targetTitle", nullptr}}));
}

TEST_F(WorkbenchTest, MarkingSeen) {
  std::string id = workbench();
  WorkbenchItem i = item(id, "page", page("Doc"));
  // A date far ahead makes the target look changed, which proves the flag was on before the item
  // is marked.
  sql("UPDATE pages SET updated_at = '2200-01-01T00:00:00+00:00' WHERE id = '" + i.target_id + "'");
  ASSERT_TRUE(get_workbench_item(db(), i.id)->target.changed_since_last_seen);
  // Moved back to the past before marking. The seen time is the current time, so with a target
  // dated 2200 the flag would stay on even afterwards.
  sql("UPDATE pages SET updated_at = '2001-01-01T00:00:00+00:00' WHERE id = '" + i.target_id + "'");
  const std::string row = one("SELECT * FROM workbenches");
  const auto events = event_types(id);
  auto seen = mark_workbench_item_seen(db(), i.id);
  ASSERT_OK(seen);
  EXPECT_EQ(seen->last_seen_at, seen->updated_at);
  // Marking seen also refreshes the item's record of the target time, which until now held the
  // value from when the item was added.
  EXPECT_EQ(seen->target_updated_at, "2001-01-01T00:00:00+00:00");
  EXPECT_FALSE(seen->target.changed_since_last_seen);
  // Looking at an item is not a change to the workbench: its row keeps its old time and no event
  // is written.
  EXPECT_EQ(one("SELECT * FROM workbenches"), row);
  EXPECT_EQ(event_types(id), events);
  EXPECT_EQ(status_text(mark_workbench_item_seen(db(), "nope")), "Query returned no rows");
}

TEST_F(WorkbenchTest, ListingPutsPinnedItemsFirst) {
  std::string id = workbench();
  WorkbenchItem context = item(id, "page", page("C"));
  WorkbenchItem parked = item(id, "page", page("P"), "parking");
  WorkbenchItem decided = item(id, "page", page("D"), "decisions");
  WorkbenchItem context2 = item(id, "page", page("C2"));
  ASSERT_OK(update_workbench_item(db(), parked.id, {.pinned = true}, "user"));
  auto listed = list_workbench_items(db(), id);
  ASSERT_OK(listed);
  std::vector<std::string> order;
  for (const auto& i : *listed) order.push_back(i.id);
  // The pinned item leads although its lane is "parking". The rest go by lane and then by
  // position, so the second context item comes before the decision that was added earlier than it.
  EXPECT_EQ(order, (std::vector<std::string>{parked.id, context.id, context2.id, decided.id}));
  // An unknown workbench gives an empty list and not an error, so callers cannot use the list to
  // find out whether a workbench exists.
  auto none = list_workbench_items(db(), "nope");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(WorkbenchTest, PageInWorkbenchIsAllOrNothing) {
  std::string id = workbench();
  auto made = create_page_in_workbench(db(), "Report", id, "outputs", "user");
  ASSERT_OK(made);
  EXPECT_EQ(made->page.title, "Report");
  EXPECT_EQ(made->item.target_id, made->page.id);
  EXPECT_EQ(made->item.target_type, "page");
  // Here the item gets the role "output", where a plain add without a role gives "reference".
  EXPECT_EQ(made->item.role, "output");
  EXPECT_EQ(made->item.lane, "outputs");
  EXPECT_EQ(made->item.target.title, "Report");
  json j = *made;
  EXPECT_EQ(j["page"]["id"], made->page.id);
  EXPECT_EQ(j["item"]["id"], made->item.id);

  // One failure comes from the workbench and one from the lane. In both, the page must not be left
  // behind without its item; the snapshot covers the pages table and would show it.
  for (auto [workbench_id, lane] : {std::pair<std::string, std::string>{"nope", "outputs"}, {id, "attic"}}) {
    SCOPED_TRACE(workbench_id + " " + lane);
    auto before = snapshot();
    EXPECT_FALSE(create_page_in_workbench(db(), "Lost", workbench_id, lane, "user").ok());
    EXPECT_EQ(snapshot(), before);
    // Autocommit being on means the failed call has ended its transaction. If it were still open,
    // later calls on this connection would run inside it.
    EXPECT_TRUE(db().autocommit());
  }
}

}  // namespace
}  // namespace tavrin::workbenches::testing
