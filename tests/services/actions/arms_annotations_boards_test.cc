// The arms for annotations, sources, boards, layouts, time entries and AI
// behaviours, run directly through a dispatch context: one table per
// namespace group, each row an action with its input and what it must
// report or refuse; the multi-write arms keep nothing when a later write
// fails.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "services/actions/arms.h"
#include "support/test_db.h"

namespace tavrin::actions {
namespace {

// Parents come before children in the inserts because foreign keys are enforced: several rows
// below expect "FOREIGN KEY constraint failed". Most stamps are the bare text 't', which no real
// clock value equals, so a test can tell a touched row from an untouched one by comparing with
// 't'. The ids are used literally in the tables, so renaming one here means changing each row that
// names it.
constexpr std::string_view kSeed = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('p1', 'Notes', 't', 't'), ('p2', 'Board page', 't', 't'), ('dashpage:x', 'Dash', 't', 't');
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES
  ('b1', 'p1', 1, 'one', 't', 't'), ('b2', 'p1', 2, 'two', 't', 't');
INSERT INTO sources (id, format, title, author, created_at, updated_at) VALUES ('s1', 'pdf', 'Book', 'Ann', 't', 't');
INSERT INTO source_locations (id, source_id, text_quote, created_at) VALUES ('l1', 's1', 'quote', 't');
INSERT INTO source_highlights (id, source_id, location_id, text, created_at, updated_at)
  VALUES ('h1', 's1', 'l1', 'quote', 't', 't');
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at) VALUES ('a1', 'comment', 'b1', 'hi', 't', 't');
INSERT INTO dashboards (id, page_id, created_at, updated_at) VALUES ('d1', 'dashpage:x', 't', 't');
INSERT INTO dashboard_views (id, dashboard_id, name, config, created_at, updated_at)
  VALUES ('v1', 'd1', 'List', '{}', 't', 't');
INSERT INTO whiteboards (id, page_id, scene_json, created_at, updated_at) VALUES ('w1', 'p2', '[]', 't', 't');
INSERT INTO manual_time_entries (id, title, start_at, end_at, created_at, updated_at)
  VALUES ('e1', 'Writing', '2024-01-01T09:00:00+00:00', '2024-01-01T10:00:00+00:00', 't', 't');
INSERT INTO pomodoro_sessions (id, kind, status, planned_sec, started_at, created_at)
  VALUES ('ps1', 'focus', 'completed', 1500, 't', 't');
INSERT INTO ai_behaviors (id, name, prompt_template, enabled, created_at, updated_at) VALUES
  ('ab1', 'Summarise', 'Summarise {{ pageId }}', 1, 't', 't'),
  ('ab_off', 'Off', 'x', 0, 't', 't');
)sql";

// Says in which lists of the result the entity must appear. A success reports it in
// changed_entities whatever the shape; kCreated wants it in created_entities as well, kDeleted in
// deleted_entities, and kChanged wants both of those lists empty.
enum class Shape { kChanged, kCreated, kDeleted };

// Declared ahead because Check names the fixture, ArmCase holds a Check, and the fixture's
// run_cases in turn takes ArmCase rows.
class ArmsTest;
using Check = std::function<void(ArmsTest&, const ActionResult&)>;

// One row of a table, filled by position, so the order of the fields matters to every row. When
// error is set, run_cases compares only the message and moves on; the fields after it are then not
// looked at and may be left out.
struct ArmCase {
  const char* name;
  const char* action;
  // Passed on with its JSON types intact, since several rows turn on the type alone, such as a
  // progress of "40" where a number is wanted.
  json input;
  std::string error;  // the expected error; empty: success
  Shape shape = Shape::kChanged;
  std::string entity_type;
  std::string entity_id;  // empty: any non-empty id
  // Extra checks for this row, run only on success and after the shared ones. It may be left empty
  // or given as nullptr.
  Check check;
};

// GoogleTest builds a new fixture for each TEST_F, so each test starts from the seed again. Rows
// inside one table share the same database and run in order: a row sees what earlier rows wrote or
// deleted.
class ArmsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(db().exec(kSeed)); }

  db::Database& db() { return tdb_.db(); }

  // Finds the arm by a linear search and runs the first entry whose id matches, with no dispatcher
  // in front of it. An id that matches nothing gives "no arm ...", which differs from the messages
  // the rows expect, so a misspelt action fails even in a row that wants a refusal. The default
  // actor "user" is what the tests later find as author and createdBy.
  Result<ActionResult> run(std::string_view action_id, json input, std::string actor = "user") {
    for (const ArmEntry& e : annotation_board_time_arms()) {
      if (e.action_id != action_id) continue;
      ActionInvocation inv;
      inv.action_id = std::string(action_id);
      inv.input = std::move(input);
      inv.actor = std::move(actor);
      // The same id on each run; run_cases expects it back in the result.
      const std::string invocation_id = "inv-1";
      DispatchContext ctx{db(), inv, invocation_id};
      // The context is built from locals of this loop body, so the arm has to be run here, before
      // they go out of scope.
      return run_arm_entry(ctx, e);
    }
    return Status::not_found("no arm " + std::string(action_id));
  }

 public:
  // Public, like text, because the lambdas in the tables reach the fixture through an ArmsTest
  // reference, and a derived test class has no access to protected members that way. A failed
  // query is recorded as a test failure and gives -1, a value that no count can have.
  int64_t count(std::string_view sql) {
    auto n = db::query_int(db(), sql);
    EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }
  std::string text(std::string_view sql) {
    auto t = db::query_texts(db(), sql);
    EXPECT_OK(t);
    return t.ok() && !t->empty() ? (*t)[0] : "<none>";
  }

  // Runs the rows in order against the one database. An ASSERT here returns from run_cases, so the
  // rows after a fatal failure are skipped, while the calling test goes on with the statements
  // that follow its table.
  void run_cases(const std::vector<ArmCase>& cases) {
    for (const ArmCase& c : cases) {
      // Adds the row's name to each failure message; without it a failure would point only at the
      // shared line below.
      SCOPED_TRACE(c.name);
      auto r = run(c.action, c.input);
      if (!c.error.empty()) {
        ASSERT_FALSE(r.ok());
        // The whole message is compared, so changing the wording of an error in an arm breaks the
        // rows that expect it.
        EXPECT_EQ(r.status().message(), c.error);
        continue;
      }
      ASSERT_OK(r);
      EXPECT_TRUE(r->ok);
      EXPECT_EQ(r->action_id, c.action);
      EXPECT_EQ(r->invocation_id, "inv-1");
      EXPECT_TRUE(r->warnings.empty());
      EXPECT_FALSE(r->message);
      // Fatal, because the next line takes the first element.
      ASSERT_EQ(r->changed_entities.size(), 1u);
      const EntityRef& ref = r->changed_entities[0];
      EXPECT_EQ(ref.entity_type, c.entity_type);
      // An id made by the arm can't be known beforehand, so a row leaves entity_id empty and its
      // check compares the reported id with the data or the database instead.
      if (c.entity_id.empty()) {
        EXPECT_FALSE(ref.entity_id.empty());
      } else {
        EXPECT_EQ(ref.entity_id, c.entity_id);
      }
      // True only for a list holding exactly the entity reported as changed. A list with the wrong
      // entity, or with two, gives false just as an empty one does, which is why each list is also
      // tested for emptiness below.
      const auto same = [&](const std::vector<EntityRef>& refs) {
        return refs.size() == 1 && refs[0].entity_type == ref.entity_type && refs[0].entity_id == ref.entity_id;
      };
      EXPECT_EQ(same(r->created_entities), c.shape == Shape::kCreated);
      // Catches what the line above lets through: for a kChanged row with two created entities,
      // same is false as expected, but the list isn't empty and the row fails here.
      EXPECT_EQ(r->created_entities.empty(), c.shape != Shape::kCreated);
      EXPECT_EQ(same(r->deleted_entities), c.shape == Shape::kDeleted);
      EXPECT_EQ(r->deleted_entities.empty(), c.shape != Shape::kDeleted);
      // An empty std::function converts to false; calling one would throw std::bad_function_call.
      if (c.check) c.check(*this, *r);
    }
  }

  testing::TestDb tdb_;
};

// The type is tested first because get<std::string> throws on a value that isn't a string, and a
// null stamp should fail the expectation rather than end the test with an exception.
bool is_rfc3339(const json& v) {
  return v.is_string() && parse_rfc3339(v.get<std::string>()).has_value();
}

// Inserting into a set reports a repeated id through the false in second, and the id is printed. A
// repeat would otherwise go unnoticed, since run stops at the first match.
TEST_F(ArmsTest, EveryArmIsListedOnce) {
  std::set<std::string_view> ids;
  for (const ArmEntry& e : annotation_board_time_arms()) EXPECT_TRUE(ids.insert(e.action_id).second) << e.action_id;
  // An exact count, so adding or removing an arm in this group has to be matched here.
  EXPECT_EQ(ids.size(), 39u);
  // These two ids must not be in this group's list; the sum is zero only if both are absent.
  EXPECT_EQ(ids.count("prompts.update") + ids.count("actions.batch"), 0u);
}

// The row order matters: a1 has its status and content changed before the delete row removes it,
// so a new row that needs a1 must go before that one. A blockId of the wrong type, here the number
// 7, is reported with the same message as an absent one.
TEST_F(ArmsTest, Annotations) {
  run_cases({
      {"create without author or kind: the actor, a comment, the anchors as range",
       "annotations.create",
       {{"blockId", "b1"}, {"content", "note"}, {"anchorStart", 2}, {"anchorEnd", 5}},
       "",
       Shape::kCreated,
       "annotations",
       "",
       [](ArmsTest& t, const ActionResult& r) {
         // The input names no author, so the arm takes the actor, which run sets to "user".
         EXPECT_EQ(r.data["author"], "user");
         EXPECT_EQ(r.data["kind"], "comment");
         // A comment starts as "open", while the suggestion in the next row starts as "pending":
         // the first status follows from the kind.
         EXPECT_EQ(r.data["status"], "open");
         // The input calls these anchorStart and anchorEnd; the annotation returns them as
         // rangeStart and rangeEnd.
         EXPECT_EQ(r.data["rangeStart"], 2);
         EXPECT_EQ(r.data["rangeEnd"], 5);
         EXPECT_EQ(r.data["id"], r.changed_entities[0].entity_id);
       }},
      {"a suggestion with an author; anchors beyond 32 bits keep their low bits",
       "annotations.create",
       {{"annotationType", "suggestion"},
        {"blockId", "b2"},
        {"content", "fix"},
        {"editType", "replace"},
        {"original", "two"},
        {"suggested", "2"},
        {"anchorStart", 4294967296 + 1},
        {"anchorEnd", 4294967296 + 3},
        {"createdBy", "agent"}},
       "",
       Shape::kCreated,
       "annotations",
       "",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(r.data["author"], "agent");
         EXPECT_EQ(r.data["status"], "pending");
         // 4294967296 is 2^32, so the anchors 2^32 + 1 and 2^32 + 3 become 1 and 3 when only the
         // low 32 bits are kept. Such a value is neither refused nor clamped.
         EXPECT_EQ(r.data["rangeStart"], 1);
         EXPECT_EQ(r.data["rangeEnd"], 3);
       }},
      {"blockId missing", "annotations.create", {{"content", "x"}}, "Missing action input: blockId"},
      {"blockId of another type", "annotations.create", {{"blockId", 7}, {"content", "x"}},
       "Missing action input: blockId"},
      {"content missing", "annotations.create", {{"blockId", "b1"}}, "Missing action input: content"},
      {"unknown block", "annotations.create", {{"blockId", "nope"}, {"content", "x"}},
       "FOREIGN KEY constraint failed"},
      {"status", "annotations.updateStatus", {{"id", "a1"}, {"status", "resolved"}}, "", Shape::kChanged,
       "annotations", "a1",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["status"], "resolved"); }},
      {"status of an unknown id", "annotations.updateStatus", {{"id", "zz"}, {"status", "x"}},
       "Query returned no rows"},
      {"content", "annotations.updateContent", {{"id", "a1"}, {"content", "edited"}}, "", Shape::kChanged,
       "annotations", "a1",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["content"], "edited"); }},
      {"content missing", "annotations.updateContent", {{"id", "a1"}}, "Missing action input: content"},
      {"delete", "annotations.delete", {{"id", "a1"}}, "", Shape::kDeleted, "annotations", "a1",
       [](ArmsTest& t, const ActionResult& r) {
         // A delete answers no data; the id is found only in the entity lists. The next row
         // deletes an id that was never stored and still expects success, with that id reported as
         // deleted.
         EXPECT_TRUE(r.data.is_null());
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM annotations WHERE id = 'a1'"), 0);
       }},
      {"delete of an id naming nothing", "annotations.delete", {{"id", "gone"}}, "", Shape::kDeleted,
       "annotations", "gone"},
  });
}

// The rows for h1 change its status and annotation before one deletes it. Each arm reads its own
// key: the last row passes "id" where sources.deleteHighlight wants "highlightId" and is refused,
// although h1 is gone by then, because the input is checked first.
TEST_F(ArmsTest, Sources) {
  run_cases({
      {"metadata: title trimmed, blank author cleared, year trimmed",
       "sources.updateMetadata",
       {{"sourceId", "s1"}, {"title", "  Deep Work \u3000"}, {"author", "   "}, {"year", " 2016 "}},
       "",
       Shape::kChanged,
       "sources",
       "s1",
       [](ArmsTest& t, const ActionResult& r) {
         // The title ends in a space and U+3000, the ideographic space, so trimming has to know
         // Unicode white space and not only the ASCII kind.
         EXPECT_EQ(r.data["title"], "Deep Work");
         // The seed gave this source the author "Ann". A blank author is stored as null rather
         // than as an empty string or the old value.
         EXPECT_TRUE(r.data["author"].is_null());
         EXPECT_EQ(r.data["year"], "2016");
         // Reads the table too, so that a trimmed title which was only returned and not stored
         // would be noticed.
         EXPECT_EQ(t.text("SELECT title FROM sources WHERE id = 's1'"), "Deep Work");
       }},
      {"metadata without a title", "sources.updateMetadata", {{"sourceId", "s1"}}, "Missing action input: title"},
      {"metadata of an unknown source", "sources.updateMetadata", {{"sourceId", "zz"}, {"title", "x"}},
       "Query returned no rows"},
      {"progress", "sources.updateProgress", {{"sourceId", "s1"}, {"progress", 42.5}, {"readingStatus", "reading"}},
       "", Shape::kChanged, "sources", "s1",
       [](ArmsTest& t, const ActionResult& r) {
         // Progress keeps its fraction. The following row gives "40" as text and is refused as
         // missing, so numbers in strings are not converted.
         EXPECT_EQ(r.data["progress"], 42.5);
         EXPECT_EQ(r.data["readingStatus"], "reading");
       }},
      {"progress given as text", "sources.updateProgress", {{"sourceId", "s1"}, {"progress", "40"}},
       "Missing action input: progress"},
      {"highlight with the defaults: yellow, no annotation, raw, one time stamp",
       "sources.createHighlight",
       {{"sourceId", "s1"}, {"textQuote", " passage "}, {"pageNumber", 12}},
       "",
       Shape::kCreated,
       "source_highlights",
       "",
       [](ArmsTest& t, const ActionResult& r) {
         // The answer holds two objects because one action writes two rows: the location and the
         // highlight that points to it.
         const json& h = r.data["highlight"];
         const json& l = r.data["location"];
         // The entity reported is the highlight; the location appears in the data only.
         EXPECT_EQ(h["id"], r.changed_entities[0].entity_id);
         EXPECT_EQ(h["color"], "yellow");
         EXPECT_EQ(h["annotation"], "");
         EXPECT_EQ(h["status"], "raw");
         // The quote keeps its outer spaces, unlike the title in the metadata row.
         EXPECT_EQ(h["text"], " passage ");
         EXPECT_EQ(h["locationId"], l["id"]);
         EXPECT_EQ(l["positionJson"], "{}");
         EXPECT_EQ(l["pageNumber"], 12);
         // Both rows carry the same stamp, so the time is read once for the whole action; two
         // clock readings could differ.
         EXPECT_EQ(h["createdAt"], l["createdAt"]);
         EXPECT_TRUE(is_rfc3339(h["createdAt"]));
       }},
      {"highlight of an unknown source stores nothing", "sources.createHighlight",
       {{"sourceId", "zz"}, {"textQuote", "q"}}, "FOREIGN KEY constraint failed", Shape::kCreated, "", "",
       nullptr},
      {"highlight without a quote", "sources.createHighlight", {{"sourceId", "s1"}},
       "Missing action input: textQuote"},
      {"highlight status", "sources.updateHighlightStatus", {{"highlightId", "h1"}, {"status", "processed"}}, "",
       Shape::kChanged, "source_highlights", "h1",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["status"], "processed"); }},
      {"highlight annotation", "sources.updateHighlightAnnotation", {{"highlightId", "h1"}, {"annotation", "why"}},
       "", Shape::kChanged, "source_highlights", "h1",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["annotation"], "why"); }},
      {"highlight annotation of an unknown id", "sources.updateHighlightAnnotation",
       {{"highlightId", "zz"}, {"annotation", "why"}}, "Query returned no rows"},
      {"delete highlight", "sources.deleteHighlight", {{"highlightId", "h1"}}, "", Shape::kDeleted,
       "source_highlights", "h1",
       [](ArmsTest& t, const ActionResult& r) {
         // The seeded highlight was there until this row, so a count of 0 means this delete
         // removed it.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM source_highlights WHERE id = 'h1'"), 0);
       }},
      {"delete highlight reads highlightId", "sources.deleteHighlight", {{"id", "h1"}},
       "Missing action input: highlightId"},
  });
  // The refused highlight left no location behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_locations WHERE source_id = 'zz'"), 0);
}

// Lets the location be stored and then makes the highlight insert fail, which bad input alone
// can't do as directly. The trigger is TEMP, so it exists only on this connection, the one the arm
// writes through, and goes away with it.
TEST_F(ArmsTest, HighlightKeepsNoLocationWhenTheHighlightFails) {
  ASSERT_OK(db().exec(
      "CREATE TEMP TRIGGER refuse_highlight BEFORE INSERT ON source_highlights "
      "BEGIN SELECT RAISE(ABORT, 'highlight refused'); END"));
  auto r = run("sources.createHighlight", {{"sourceId", "s1"}, {"textQuote", "q"}});
  ASSERT_FALSE(r.ok());
  // The trigger's own text comes back, which proves that the highlight insert was reached and that
  // the run didn't stop at an earlier check.
  EXPECT_EQ(r.status().message(), "highlight refused");
  // The one left is the seeded l1. RAISE(ABORT) undoes only the statement that fired it, so the
  // location written before it disappears only if the arm's writes share a transaction or
  // savepoint that is rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_locations"), 1);
}

// Inputs are built up from one valid half-hour range, so each variant differs from a good one only
// in the keys set on it. The rows on e1 depend on their order: rename, change the times, then
// delete.
TEST_F(ArmsTest, TimeEntriesAndPomodoro) {
  const json range = {{"startAt", "2024-02-01T09:00:00+00:00"}, {"endAt", "2024-02-01T09:30:00+00:00"}};
  json with_id = range;
  // json::update merges keys into the object and overwrites those already there; startAt and endAt
  // stay.
  with_id.update({{"id", "e2"}, {"title", "Reading"}, {"blockId", "b1"}});
  json without_id = range;
  without_id["title"] = "Fresh";
  // Well-formed times in the wrong order, 10:00 to 09:00, so the order is the only reason to
  // refuse them.
  json backwards = {{"title", "Bad"}, {"startAt", "2024-02-01T10:00:00+00:00"}, {"endAt", "2024-02-01T09:00:00+00:00"}};
  json update = range;
  update.update({{"id", "e1"}, {"title", "Renamed"}, {"pageId", "p1"}});
  json update_unknown = update;
  update_unknown["id"] = "nope";
  json time_only = range;
  // Has no title on purpose: changing the times must not need one, and must leave the stored title
  // alone.
  time_only["id"] = "e1";
  json time_unknown = range;
  time_unknown["id"] = "nope";
  // Neither value is a time, yet the row expects the message about order and not one about format.
  // "b" sorts after "a", so the pair is backwards as plain text too.
  json time_backwards = {{"id", "e1"}, {"startAt", "b"}, {"endAt", "a"}};
  run_cases({
      {"create with an id keeps it; data has snake_case keys", "timeEntries.createManual", with_id, "",
       Shape::kCreated, "manual_time_entries", "e2",
       [](ArmsTest& t, const ActionResult& r) {
         // The answer uses the column names, block_id and page_id, where the input and the answers
         // of other arms use camelCase such as blockId.
         EXPECT_EQ(r.data["block_id"], "b1");
         EXPECT_TRUE(r.data["page_id"].is_null());
         // A new entry gets one stamp for both columns.
         EXPECT_EQ(r.data["created_at"], r.data["updated_at"]);
         EXPECT_TRUE(is_rfc3339(r.data["created_at"]));
         EXPECT_EQ(t.text("SELECT title FROM manual_time_entries WHERE id = 'e2'"), "Reading");
       }},
      {"create without an id makes a UUID", "timeEntries.createManual", without_id, "", Shape::kCreated,
       "manual_time_entries", "",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["id"].get<std::string>().size(), 36u); }},
      {"create with the end before the start", "timeEntries.createManual", backwards,
       "end_at must be after start_at"},
      {"create without endAt", "timeEntries.createManual", {{"title", "x"}, {"startAt", "a"}},
       "Missing action input: endAt"},
      {"update", "timeEntries.updateManual", update, "", Shape::kChanged, "manual_time_entries", "e1",
       [](ArmsTest& t, const ActionResult& r) {
         // The seeded title was "Writing". The row for the times relies on this new title, so it
         // has to stay after this one.
         EXPECT_EQ(r.data["title"], "Renamed");
         EXPECT_EQ(r.data["page_id"], "p1");
       }},
      {"update of an unknown entry", "timeEntries.updateManual", update_unknown,
       "Manual time entry not found: nope"},
      {"update times", "timeEntries.updateManualTime", time_only, "", Shape::kChanged, "manual_time_entries", "e1",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["title"], "Renamed"); }},
      {"update times of an unknown entry", "timeEntries.updateManualTime", time_unknown,
       "Manual time entry not found: nope"},
      {"update times backwards", "timeEntries.updateManualTime", time_backwards, "end_at must be after start_at"},
      {"delete", "timeEntries.deleteManual", {{"id", "e1"}}, "", Shape::kDeleted, "manual_time_entries", "e1",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM manual_time_entries WHERE id = 'e1'"), 0);
       }},
      {"delete session", "pomodoro.deleteSession", {{"id", "ps1"}}, "", Shape::kDeleted, "pomodoro_sessions", "ps1",
       [](ArmsTest& t, const ActionResult& r) {
         // The whole table is counted, which works because the seed holds just this one session.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM pomodoro_sessions"), 0);
       }},
  });
  // Nothing was stored by the refused writes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_time_entries WHERE title = 'Bad'"), 0);
}

// Sets the same block's preference again and again. The accepted range is 0 to 4294967295, which
// is 2^32 - 1, and the JSON type counts as well: 25.0 is refused though its value is whole, and
// "1500" because it is text.
TEST_F(ArmsTest, FocusSecondsMustBeAnUnsigned32BitInteger) {
  struct Case {
    const char* name;
    json focus;
    bool ok;
  } cases[] = {
      {"1500", 1500, true},       {"zero", 0, true},
      {"largest", 4294967295u, true}, {"negative", -1, false},
      {"fraction", 1.5, false},   {"whole float", 25.0, false},
      {"too large", 4294967296, false}, {"text", "1500", false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value goes in as JSON and not as a C++ integer, so that a fraction, a text or a null
    // reaches the arm unchanged.
    auto r = run("pomodoro.setBlockPref", {{"blockId", "b1"}, {"focusSec", c.focus}});
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      // A value that is present but unfit gets the same message as an absent key.
      EXPECT_EQ(r.status().message(), "Missing action input: focusSec");
      continue;
    }
    ASSERT_OK(r);
    // This arm answers a bare success flag, so the stored value has to be read from the table
    // below.
    EXPECT_EQ(r->data, json({{"success", true}}));
    EXPECT_EQ(r->changed_entities[0].entity_type, "block_pomodoro_prefs");
    // The preference is identified by its block, not by an id of its own.
    EXPECT_EQ(r->changed_entities[0].entity_id, "b1");
    // Each accepted case overwrites the one before: 1500, then 0, then 4294967295. The comparison
    // uses 64 bits because the largest doesn't fit a signed 32-bit integer.
    EXPECT_EQ(count("SELECT focus_sec FROM block_pomodoro_prefs WHERE block_id = 'b1'"), c.focus.get<int64_t>());
  }
}

// Deleting what isn't there differs between the arms: dashboards.delete succeeds for an unknown
// id, while whiteboards.delete answers "Query returned no rows", which the last row gets by
// deleting w1 a second time. When d1 is deleted it still holds the view "Board" added by an
// earlier row, so the delete must work on a dashboard that has views.
TEST_F(ArmsTest, Boards) {
  run_cases({
      {"dashboard: page and dashboard", "dashboards.create", {{"title", "Weekly"}}, "", Shape::kCreated,
       "dashboards", "",
       [](ArmsTest& t, const ActionResult& r) {
         // Creating a dashboard also creates its page and returns both; the entity reported is the
         // dashboard, and the page is found only in the data.
         EXPECT_EQ(r.data["dashboard"]["id"], r.changed_entities[0].entity_id);
         EXPECT_EQ(r.data["page"]["title"], "Weekly");
         EXPECT_EQ(r.data["dashboard"]["pageId"], r.data["page"]["id"]);
       }},
      {"view", "dashboards.createView", {{"dashboardId", "d1"}, {"name", "Board"}, {"config", "{\"a\":1}"}}, "",
       Shape::kCreated, "dashboard_views", "",
       [](ArmsTest& t, const ActionResult& r) {
         // The configuration is a string holding JSON and comes back as the same text, not as a
         // parsed object.
         EXPECT_EQ(r.data["config"], "{\"a\":1}");
         EXPECT_EQ(r.data["dashboardId"], "d1");
       }},
      {"view without config", "dashboards.createView", {{"dashboardId", "d1"}, {"name", "Board"}},
       "Missing action input: config"},
      {"view on an unknown dashboard", "dashboards.createView", {{"dashboardId", "zz"}, {"name", "n"}, {"config", ""}},
       "FOREIGN KEY constraint failed"},
      {"update view without a name changes the configuration", "dashboards.updateView",
       {{"id", "v1"}, {"config", "{\"b\":2}"}}, "", Shape::kChanged, "dashboard_views", "v1",
       [](ArmsTest& t, const ActionResult& r) {
         // An update of a view returns no data, so name and configuration are read from the table,
         // joined into one text to check both at once.
         EXPECT_TRUE(r.data.is_null());
         EXPECT_EQ(t.text("SELECT name || ' ' || config FROM dashboard_views WHERE id = 'v1'"), "List {\"b\":2}");
       }},
      {"update view with a name changes both", "dashboards.updateView",
       {{"id", "v1"}, {"config", "{}"}, {"name", "Renamed"}}, "", Shape::kChanged, "dashboard_views", "v1",
       [](ArmsTest& t, const ActionResult& r) {
         // The row before left the view as List with {"b":2}; both parts have to change here.
         EXPECT_EQ(t.text("SELECT name || ' ' || config FROM dashboard_views WHERE id = 'v1'"), "Renamed {}");
       }},
      {"delete view", "dashboards.deleteView", {{"id", "v1"}}, "", Shape::kDeleted, "dashboard_views", "v1"},
      {"delete dashboard", "dashboards.delete", {{"id", "d1"}}, "", Shape::kDeleted, "dashboards", "d1",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM dashboards WHERE id = 'd1'"), 0);
       }},
      {"delete dashboard naming nothing", "dashboards.delete", {{"id", "gone"}}, "", Shape::kDeleted, "dashboards",
       "gone"},
      {"whiteboard: an ordinary page and the board's id", "whiteboards.create", {{"title", "Sketch"}}, "",
       Shape::kCreated, "whiteboards", "",
       [](ArmsTest& t, const ActionResult& r) {
         // Unlike the dashboard answer, the board's id is at the top level, with the page next to
         // it.
         EXPECT_EQ(r.data["id"], r.changed_entities[0].entity_id);
         EXPECT_EQ(r.data["page"]["title"], "Sketch");
         const std::string page = r.data["page"]["id"];
         // Checks the link in the stored row, since the answer alone would not show that the board
         // belongs to the page it names.
         EXPECT_EQ(t.text("SELECT page_id FROM whiteboards WHERE id = '" + r.data["id"].get<std::string>() + "'"),
                   page);
         // The page of a board is stored with is_system at 0, as a page of the user's own would
         // be.
         EXPECT_EQ(t.count("SELECT is_system FROM pages WHERE id = '" + page + "'"), 0);
       }},
      {"whiteboard without a title", "whiteboards.create", json::object(), "Missing action input: title"},
      {"scene", "whiteboards.saveScene", {{"id", "w1"}, {"sceneJson", "{\"elements\":[]}"}}, "", Shape::kChanged,
       "whiteboards", "w1",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_TRUE(r.data.is_null());
         // The seed's scene was [], and the new one is stored exactly as the text that was sent.
         EXPECT_EQ(t.text("SELECT scene_json FROM whiteboards WHERE id = 'w1'"), "{\"elements\":[]}");
       }},
      {"delete whiteboard", "whiteboards.delete", {{"id", "w1"}}, "", Shape::kDeleted, "whiteboards", "w1"},
      {"delete whiteboard naming nothing", "whiteboards.delete", {{"id", "w1"}}, "Query returned no rows"},
  });
}

// Each trigger blocks the later write of an action that makes two, and the test then looks for
// traces of the earlier one. The first fires only for an UPDATE that sets name, so writing config
// by itself would still pass.
TEST_F(ArmsTest, MultiWriteBoardArmsKeepNothingOnFailure) {
  ASSERT_OK(db().exec(
      "CREATE TEMP TRIGGER refuse_rename BEFORE UPDATE OF name ON dashboard_views "
      "BEGIN SELECT RAISE(ABORT, 'rename refused'); END;"
      "CREATE TEMP TRIGGER refuse_board BEFORE INSERT ON whiteboards "
      "BEGIN SELECT RAISE(ABORT, 'board refused'); END;"));
  auto view = run("dashboards.updateView", {{"id", "v1"}, {"config", "{\"new\":1}"}, {"name", "X"}});
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.status().message(), "rename refused");
  // The seed's value. The new configuration must be gone although nothing refused that part of the
  // change.
  EXPECT_EQ(text("SELECT config FROM dashboard_views WHERE id = 'v1'"), "{}");

  // Taken before the run, so the check after it needs no fixed number of pages.
  const int64_t pages = count("SELECT COUNT(*) FROM pages");
  auto board = run("whiteboards.create", {{"title", "Sketch"}});
  ASSERT_FALSE(board.ok());
  EXPECT_EQ(board.status().message(), "board refused");
  // A whiteboard needs a page to point to, so the page is written first; an equal count shows that
  // it was undone along with the refused board.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), pages);
}

// Some rows give two faults at once to fix the order of the checks: mode "grid" without a pageId
// must be refused for the mode, and join "Space" without a page for the join. Mode names are
// matched by case, so "Prose" is not "prose". Of the deletes that name nothing, the one for
// snapshots succeeds and the one for projections is refused.
TEST_F(ArmsTest, LayoutsAndViews) {
  run_cases({
      {"mindmap mode is remembered as outline", "pageViews.setEditorMode", {{"mode", "mindmap"}, {"pageId", "p1"}},
       "", Shape::kChanged, "page_editor_view_configs", "",
       [](ArmsTest& t, const ActionResult& r) {
         // The input asked for "mindmap". Both the answer and the stored row say "outline", so a
         // caller must not expect to read back the mode it sent.
         EXPECT_EQ(r.data["mode"], "outline");
         EXPECT_EQ(r.data["id"], r.changed_entities[0].entity_id);
         EXPECT_EQ(t.text("SELECT mode FROM page_editor_view_configs WHERE page_id = 'p1'"), "outline");
       }},
      {"prose", "pageViews.setEditorMode", {{"mode", "prose"}, {"pageId", "p1"}}, "", Shape::kChanged,
       "page_editor_view_configs", "",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["mode"], "prose"); }},
      {"a mode in another case", "pageViews.setEditorMode", {{"mode", "Prose"}, {"pageId", "p1"}},
       "Invalid mode: Prose"},
      {"the mode is checked before the page", "pageViews.setEditorMode", {{"mode", "grid"}},
       "Invalid mode: grid"},
      {"mode without a page", "pageViews.setEditorMode", {{"mode", "prose"}}, "Missing action input: pageId"},
      {"block join", "pageLayouts.upsertBlock", {{"joinBefore", "paragraph"}, {"pageId", "p1"}, {"blockId", "b2"}},
       "", Shape::kChanged, "page_prose_layout_items", "",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(r.data["joinBefore"], "paragraph");
         EXPECT_EQ(r.data["id"], r.changed_entities[0].entity_id);
       }},
      {"an unknown join is refused before the missing page", "pageLayouts.upsertBlock", {{"joinBefore", "Space"}},
       "Invalid join_before: Space"},
      {"viewport reported with the action's own time", "mindmaps.saveViewport",
       {{"pageId", "p1"}, {"zoom", 1.5}, {"panX", 10}, {"panY", -4}, {"focusBlockId", "b1"}}, "", Shape::kChanged,
       "page_mindmap_viewports", "p1",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(r.data["zoom"], 1.5);
         // The input was the integer -4. nlohmann::json compares numbers by value across integer
         // and float, so this holds whichever of the two the answer uses.
         EXPECT_EQ(r.data["panY"], -4.0);
         EXPECT_EQ(r.data["focusBlockId"], "b1");
         EXPECT_TRUE(is_rfc3339(r.data["updatedAt"]));
         // A page has one viewport, and it is reported under the page's id.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM page_mindmap_viewports WHERE page_id = 'p1'"), 1);
       }},
      {"viewport without panY", "mindmaps.saveViewport", {{"pageId", "p1"}, {"zoom", 1}, {"panX", 0}},
       "Missing action input: panY"},
      {"visual with locked given as 1 is unlocked", "mindmaps.saveVisual",
       {{"pageId", "p1"}, {"blockId", "b1"}, {"styleJson", "{}"}, {"locked", 1}}, "", Shape::kChanged,
       "page_mindmap_node_visuals", "b1",
       [](ArmsTest& t, const ActionResult& r) {
         // Only the type is off: the number 1 is not taken as true, and the row isn't refused
         // either, so the node is saved as unlocked.
         EXPECT_EQ(r.data["locked"], false);
         EXPECT_TRUE(is_rfc3339(r.data["updatedAt"]));
         EXPECT_EQ(t.count("SELECT locked FROM page_mindmap_node_visuals WHERE block_id = 'b1'"), 0);
       }},
      {"settings", "mindmaps.saveSettings", {{"pageId", "p1"}, {"settingsJson", "{\"dir\":\"lr\"}"}}, "",
       Shape::kChanged, "page_mindmap_settings", "p1",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_TRUE(r.data.is_null()); }},
      {"snapshot", "mindmaps.createSnapshot", {{"pageId", "p1"}, {"name", "v1"}, {"stateJson", "{}"}}, "",
       Shape::kCreated, "page_mindmap_snapshots", "",
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["name"], "v1"); }},
      {"snapshot delete naming nothing", "mindmaps.deleteSnapshot", {{"id", "gone"}}, "", Shape::kDeleted,
       "page_mindmap_snapshots", "gone"},
      {"projection made on demand is reported as changed", "projections.getOrCreate", {{"sourcePageId", "p1"}}, "",
       Shape::kChanged, "markdown_projections", "",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(r.data["sourcePageId"], "p1");
         // Counts the whole table, so this row must stay ahead of the one that adds a standalone
         // projection.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM markdown_projections"), 1);
       }},
      {"standalone projection", "projections.createStandalone", {{"sourcePageId", "p2"}}, "", Shape::kCreated,
       "markdown_projections", ""},
      {"projection of an unknown page", "projections.getOrCreate", {{"sourcePageId", "zz"}},
       "FOREIGN KEY constraint failed"},
      {"projection delete naming nothing", "projections.delete", {{"id", "gone"}}, "Query returned no rows"},
      {"projection source of an unknown id", "projections.updateSource", {{"projectionId", "zz"}, {"source", "#"}},
       "Query returned no rows"},
  });
  // The projection made on demand, edited and deleted by id.
  const std::string id = text("SELECT id FROM markdown_projections WHERE source_page_id = 'p1'");
  run_cases({
      {"projection source", "projections.updateSource", {{"projectionId", id}, {"source", "# Title"}}, "",
       Shape::kChanged, "markdown_projections", id,
       [](ArmsTest& t, const ActionResult& r) { EXPECT_EQ(r.data["source"], "# Title"); }},
      {"projection delete", "projections.delete", {{"id", id}}, "", Shape::kDeleted, "markdown_projections", id,
       [](ArmsTest& t, const ActionResult& r) {
         // Deleting a projection must leave its source page in place.
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'p1'"), 1);
       }},
  });
}

// Covers storing and editing behaviours; running them is tested separately below. The last row
// repeats the delete of ab1 and expects the same answer as the first time.
TEST_F(ArmsTest, AiBehaviors) {
  run_cases({
      {"create with only the required keys takes the defaults and the actor", "aiBehaviors.create",
       {{"name", "Digest"}, {"promptTemplate", "Digest {{pageId}}"}}, "", Shape::kCreated, "ai_behaviors", "",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(r.data["id"], r.changed_entities[0].entity_id);
         EXPECT_EQ(r.data["description"], "");
         EXPECT_EQ(r.data["toolMode"], true);
         EXPECT_EQ(r.data["enabled"], true);
         EXPECT_EQ(r.data["conversationMode"], "default");
         // No author is given, so it is the actor passed by run.
         EXPECT_EQ(r.data["createdBy"], "user");
         EXPECT_EQ(r.data["createdAt"], r.data["updatedAt"]);
       }},
      {"create without a template", "aiBehaviors.create", {{"name", "Digest"}},
       "Missing action input: promptTemplate"},
      {"create without a name", "aiBehaviors.create", {{"promptTemplate", "x"}}, "Missing action input: name"},
      {"update only enabled; a null name keeps the name", "aiBehaviors.update",
       {{"id", "ab1"}, {"enabled", false}, {"name", nullptr}}, "", Shape::kChanged, "ai_behaviors", "ab1",
       [](ArmsTest& t, const ActionResult& r) {
         EXPECT_EQ(r.data["enabled"], false);
         // The input has name as null, which counts as not given: it neither clears the name nor
         // causes a refusal.
         EXPECT_EQ(r.data["name"], "Summarise");
         // An update leaves the creation stamp at the seeded 't' and moves only updatedAt.
         EXPECT_EQ(r.data["createdAt"], "t");
         EXPECT_NE(r.data["updatedAt"], "t");
       }},
      {"update of an unknown behaviour", "aiBehaviors.update", {{"id", "zz"}, {"name", "x"}},
       "Query returned no rows"},
      {"delete", "aiBehaviors.delete", {{"id", "ab1"}}, "", Shape::kDeleted, "ai_behaviors", "ab1"},
      {"delete again", "aiBehaviors.delete", {{"id", "ab1"}}, "", Shape::kDeleted, "ai_behaviors", "ab1"},
  });
}

// Each case must be refused before the first write. The disabled behaviour comes with a usable
// inline template and is still refused, so the template is no fallback for it. A template of the
// wrong type, the number 5, counts as none, and a null input is handled like an empty object.
TEST_F(ArmsTest, AiBehaviorRunRefusalsWriteNothing) {
  struct Case {
    const char* name;
    json input;
    std::string error;
  } cases[] = {
      {"unknown behaviour", {{"behaviorId", "zz"}}, "Query returned no rows"},
      {"disabled behaviour", {{"behaviorId", "ab_off"}, {"promptTemplate", "x"}}, "AI behavior is disabled: ab_off"},
      {"no behaviour and no template", {{"pageId", "p1"}}, "Missing action input: behaviorId or promptTemplate"},
      {"a template of another type", {{"promptTemplate", 5}}, "Missing action input: behaviorId or promptTemplate"},
      {"no input", nullptr, "Missing action input: behaviorId or promptTemplate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("aiBehaviors.run", c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
  // The seed leaves these three tables empty and no case may write, so one sum is enough: counts
  // can't be negative, and it is 0 only if each of them is 0.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM ai_conversations) + (SELECT COUNT(*) FROM ai_messages) + "
                  "(SELECT COUNT(*) FROM ai_behavior_runs)"),
            0);
}

// A run calls no model: it records the conversation, the rendered prompt
// as its next user message and the run as "queued", and answers the run.
TEST_F(ArmsTest, AiBehaviorRunIsRecordedAsQueued) {
  // The conversation already has a message with seq 1, so the run's prompt has to become seq 2.
  ASSERT_OK(db().exec("INSERT INTO ai_conversations (id, title, created_at, updated_at) VALUES ('c1', 'Kept', 't', 't');"
                      "INSERT INTO ai_messages (id, conversation_id, seq, role, content, created_at) "
                      "VALUES ('m1', 'c1', 1, 'user', 'earlier', 't');"));
  // The behaviour's template wins over the inline one; the input's modes win
  // over the behaviour's; an existing conversation keeps its title.
  const json input = {{"behaviorId", "ab1"},      {"promptTemplate", "ignored"}, {"pageId", "p1"},
                      {"conversationId", "c1"},  {"toolMode", false},           {"conversationMode", "mirror"}};
  auto r = run("aiBehaviors.run", input, "automation");
  ASSERT_OK(r);
  const std::string run_id = r->data["runId"];
  EXPECT_EQ(run_id.size(), 36u);
  // Compares the whole object, so an extra key in the answer fails as well as a missing or wrong
  // one. The prompt is the seeded "Summarise {{ pageId }}" with p1 put in.
  EXPECT_EQ(r->data, json({{"runId", run_id},
                           {"behaviorId", "ab1"},
                           {"conversationId", "c1"},
                           {"renderedPrompt", "Summarise p1"},
                           {"status", "queued"},
                           {"toolMode", false},
                           {"conversationMode", "mirror"}}));
  ASSERT_EQ(r->created_entities.size(), 1u);
  EXPECT_EQ(r->created_entities[0].entity_type, "ai_behavior_runs");
  EXPECT_EQ(r->created_entities[0].entity_id, run_id);
  // Only the run is reported, though the action also adds a message and touches the conversation.
  EXPECT_EQ(r->changed_entities.size(), 1u);
  // In SQL, joining a NULL with || makes the whole text NULL, so the two columns expected to be
  // NULL are turned into 1 by IS NULL first.
  EXPECT_EQ(text("SELECT behavior_id || '|' || conversation_id || '|' || trigger_action_id || '|' || "
                 "rendered_prompt || '|' || status || '|' || (error_message IS NULL) || '|' || "
                 "(finished_at IS NULL) FROM ai_behavior_runs WHERE id = '" + run_id + "'"),
            "ab1|c1|aiBehaviors.run|Summarise p1|queued|1|1");
  // There is one run in the table at this point, so the query needs no WHERE. Comparing parsed
  // JSON ignores spacing and the order of keys.
  EXPECT_EQ(json::parse(text("SELECT input_json FROM ai_behavior_runs")), input);  // its modes were given
  // The inner query sorts by seq so that group_concat receives the messages in that order.
  EXPECT_EQ(text("SELECT group_concat(seq || ':' || role || ':' || content, ',') FROM "
                 "(SELECT * FROM ai_messages WHERE conversation_id = 'c1' ORDER BY seq)"),
            "1:user:earlier,2:user:Summarise p1");
  // The update stamp moves, but the page stays NULL although the input named p1: an existing
  // conversation isn't tied to the page of a later run.
  EXPECT_EQ(text("SELECT title || '|' || (updated_at <> 't') || '|' || (page_id IS NULL) FROM ai_conversations "
                 "WHERE id = 'c1'"),
            "Kept|1|1");

  // An inline message: the default title and modes, a new conversation
  // holding the context block, the stored input carrying the resolved modes.
  auto inline_run = run("aiBehaviors.run", {{"message", "Hi {{ contextBlockId }}"}, {"contextBlockId", "b1"}});
  ASSERT_OK(inline_run);
  const json& q = inline_run->data;
  EXPECT_EQ(q["renderedPrompt"], "Hi b1");
  // Uses at because it throws for an absent key, so the key has to be there with a null value.
  EXPECT_TRUE(q.at("behaviorId").is_null());
  EXPECT_EQ(q["toolMode"], true);
  EXPECT_EQ(q["conversationMode"], "default");
  const std::string conversation = q["conversationId"];
  EXPECT_EQ(conversation.size(), 36u);
  EXPECT_EQ(text("SELECT title || '|' || context_block_id FROM ai_conversations WHERE id = '" + conversation + "'"),
            "Automation AI behavior|b1");
  // A new conversation starts its messages at seq 1.
  EXPECT_EQ(text("SELECT seq || ':' || content FROM ai_messages WHERE conversation_id = '" + conversation + "'"),
            "1:Hi b1");
  const json inline_input =
      json::parse(text("SELECT input_json FROM ai_behavior_runs WHERE id = '" + q["runId"].get<std::string>() + "'"));
  // The input had neither mode, so these were added when the run was stored; the record shows what
  // the run was queued with, not just what was sent.
  EXPECT_EQ(inline_input["toolMode"], true);
  EXPECT_EQ(inline_input["conversationMode"], "default");
  EXPECT_EQ(count("SELECT behavior_id IS NULL FROM ai_behavior_runs WHERE id = '" + q["runId"].get<std::string>() +
                  "'"),
            1);

  // Without a behaviour the input's title names the conversation; the
  // template sees the whole input, the time and unknown paths as written.
  auto titled = run("aiBehaviors.run", {{"promptTemplate", "{{ message }} at {{now}}: {{missing.path}}"},
                                        {"message", "abc"},
                                        {"title", "Morning digest"}});
  ASSERT_OK(titled);
  EXPECT_EQ(text("SELECT title FROM ai_conversations WHERE id = '" +
                 titled->data["conversationId"].get<std::string>() + "'"),
            "Morning digest");
  const std::string p = titled->data["renderedPrompt"];
  // Fatal, because the slice below relies on both ends being there; on a shorter text the unsigned
  // subtraction could wrap round.
  ASSERT_TRUE(p.starts_with("abc at ") && p.ends_with(": {{missing.path}}")) << p;
  // Cuts out the time: "abc at " is 7 characters and ": {{missing.path}}" is 18. A prompt of 45
  // characters would leave 45 - 7 - 18 = 20 for the stamp.
  EXPECT_TRUE(is_rfc3339(p.substr(7, p.size() - 7 - 18))) << p;
  // One run each for the behaviour, the inline message and the titled template; none of them has
  // moved on from "queued".
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_behavior_runs WHERE status = 'queued'"), 3);
}

}  // namespace
}  // namespace tavrin::actions
