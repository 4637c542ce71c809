// Workbenches: lifecycle and change labels, the event log, memory entries in
// step with the workbench (and across reopening the file), notes, thought
// profiles, markers and relations, the details bundle, and how operations
// compose with a caller's transaction.
#include <functional>
#include <map>

#include <sqlite3.h>

#include "db/transaction.h"
#include "workbenches_fixture.h"

namespace tavrin::workbenches::testing {
namespace {

// The title is trimmed on both sides, while the goal is stored with its blanks, in the record as
// well as in the event payload. A test helper or caller that compares goals must therefore not
// trim them.
TEST_F(WorkbenchTest, CreateTrimsTheTitleAndRecordsIt) {
  auto w = create_workbench(db(), "  Launch \t", "  ship it  ", true, "user");
  ASSERT_OK(w);
  EXPECT_EQ(w->title, "Launch");
  EXPECT_EQ(w->goal, "  ship it  ");
  EXPECT_EQ(w->status, "active");
  EXPECT_EQ(w->ai_scope, "workbench");
  EXPECT_TRUE(w->allow_workspace_search);
  EXPECT_TRUE(w->allow_mutations);
  EXPECT_TRUE(w->is_temporary);
  EXPECT_FALSE(w->archived_at.has_value());
  EXPECT_FALSE(w->active_item_id.has_value());
  // Creation uses one time for both columns. Reading the clock once per column could make a new
  // workbench look already changed.
  EXPECT_EQ(w->created_at, w->updated_at);
  json j = *w;
  // Unset optionals must appear in the JSON as keys holding null. Note that operator[] on a
  // missing key of this non-const json also yields null, so this check covers the value and not
  // the presence of the key.
  EXPECT_TRUE(j["archivedAt"].is_null());
  EXPECT_TRUE(j["activeItemId"].is_null());
  EXPECT_EQ(j["allowMutations"], true);

  WorkbenchEvent e = last_event(w->id);
  EXPECT_EQ(e.event_type, "workbench_created");
  EXPECT_EQ(e.actor_type, "user");
  EXPECT_EQ(e.payload.get(), json({{"title", "Launch"}, {"goal", "  ship it  "}}));
  // The raw column shows the written form: compact, with keys in sorted order. The expected value
  // above was built with title first, yet goal comes first in the stored text. The query needs no
  // WHERE because this workbench is the only one so far and has written a single event.
  EXPECT_EQ(one("SELECT payload_json FROM workbench_events"), R"({"goal":"  ship it  ","title":"Launch"})");

  auto before = snapshot();
  // U+3000 is the ideographic space, so what counts as blank goes beyond ASCII. A byte-wise trim
  // that knows only space, tab and newline would accept this title.
  EXPECT_EQ(status_text(create_workbench(db(), " \u3000 ", "", false, "user")), "Workbench title cannot be empty");
  EXPECT_EQ(snapshot(), before);
}

// Labels follow which fields the patch names and not whether a value differs. The three permission
// fields share one label, which appears once however many of them are set, and a patch with only a
// status yields an empty list, since the status has its own keys in the payload.
TEST_F(WorkbenchTest, UpdateLabelsTheFieldGroupsNamed) {
  struct Case {
    const char* name;
    WorkbenchPatch patch;
    std::vector<std::string> labels;
  } cases[] = {
      {"nothing", {}, {}},
      {"status only", {.status = "paused"}, {}},
      {"unchanged title still counts", {.title = "Task"}, {"标题"}},
      {"every text field in table order",
       {.title = "T",
        .description = "d",
        .goal = "g",
        .definition_of_done = "done",
        .next_action = "n",
        .summary = "s"},
       {"标题", "说明", "阶段目标", "完成条件", "下一步动作", "阶段小结"}},
      {"one permission", {.allow_mutations = false}, {"AI 权限"}},
      {"all three permissions once",
       {.ai_scope = "workspace", .allow_workspace_search = false, .allow_mutations = true},
       {"AI 权限"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workbench per case keeps previousStatus at active. With a shared one, the case that
    // pauses it would change what the later cases see.
    std::string id = workbench();
    auto w = update_workbench(db(), id, c.patch, "user");
    ASSERT_OK(w);
    WorkbenchEvent e = last_event(id);
    EXPECT_EQ(e.event_type, "workbench_updated");
    // The comparison is on an ordered JSON array, so the order of the labels is checked too. They
    // come in the table order the case name mentions, whatever order a caller thinks of the fields
    // in.
    EXPECT_EQ(e.payload.get()["changedFields"], json(c.labels));
    EXPECT_EQ(e.payload.get()["previousStatus"], "active");
    // Title and status in the payload are those after the update, read from the returned record;
    // only previousStatus looks back.
    EXPECT_EQ(e.payload.get()["status"], w->status);
    EXPECT_EQ(e.payload.get()["title"], w->title);
  }
}

// archived_at is set on the step into the archived status and cleared on the step out of it.
// Archiving again is still an update with a new updated_at, but it leaves archived_at alone, so
// that column answers when the workbench was first put away since it was last open.
TEST_F(WorkbenchTest, ArchivingKeepsItsFirstTime) {
  std::string id = workbench();
  auto archived = update_workbench(db(), id, {.status = "archived"}, "user");
  ASSERT_OK(archived);
  ASSERT_TRUE(archived->archived_at.has_value());
  EXPECT_EQ(*archived->archived_at, archived->updated_at);
  auto again = update_workbench(db(), id, {.status = "archived"}, "user");
  ASSERT_OK(again);
  EXPECT_EQ(again->archived_at, archived->archived_at);
  // This needs two updates in a row to get different times. Much of the suite leans on that, both
  // for inequality checks like this one and for finding the newest row, so a coarser clock would
  // break these tests.
  EXPECT_NE(again->updated_at, archived->updated_at);

  // The second workbench is created after both archiving updates, so it has the later updated_at
  // and must head the list even when archived ones are included.
  std::string open = workbench("Open");
  auto listed = list_workbenches(db(), false);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, open);
  listed = list_workbenches(db(), true);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, open);  // most recently changed first

  // Setting the status back to active is all it takes to reopen; the caller does not clear
  // archived_at itself.
  auto reopened = update_workbench(db(), id, {.status = "active"}, "user");
  ASSERT_OK(reopened);
  EXPECT_FALSE(reopened->archived_at.has_value());
}

// Two of the cases also carry a next_action, which on success would add a memory entry. The equal
// snapshots show that the refusal takes that side effect with it, whether the update is stopped by
// the title check or by a CHECK constraint of the table.
TEST_F(WorkbenchTest, RefusedUpdatesChangeNothing) {
  std::string id = workbench();
  struct Case {
    const char* name;
    std::string id;
    WorkbenchPatch patch;
    std::string want;
  } cases[] = {
      {"unknown workbench", "nope", {.title = "x"}, "Query returned no rows"},
      {"blank title", id, {.title = "  ", .next_action = "later"}, "Workbench title cannot be empty"},
      {"status outside the set",
       id,
       {.next_action = "x", .status = "done"},
       "CHECK constraint failed: status IN ('active', 'paused', 'completed', 'archived')"},
      {"scope outside the set",
       id,
       {.ai_scope = "everything"},
       "CHECK constraint failed: ai_scope IN ('workbench', 'workspace')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    // The messages are compared in full. For constraint failures they contain the SQL of the
    // constraint, so rewording the CHECK in the schema changes what callers and this test see.
    EXPECT_EQ(status_text(update_workbench(db(), c.id, c.patch, "user")), c.want);
    EXPECT_EQ(snapshot(), before);
  }
}

// The workbench column holds the current text and the memory table holds the earlier ones. An
// update that names next_action or summary trims the text, writes the column and adds an entry
// only if the text is neither blank nor the same as before.
TEST_F(WorkbenchTest, NextActionAndSummaryKeepAHistory) {
  std::string id = workbench();
  auto w = update_workbench(db(), id, {.next_action = "  write the draft  "}, "user");
  ASSERT_OK(w);
  EXPECT_EQ(w->next_action, "write the draft");
  // SQLite gives 1 for a true comparison, so the trailing |1 in the expected row means the entry
  // was stamped with exactly the updated_at of the workbench. The two rows are written as one
  // change with one time.
  EXPECT_EQ(rows("SELECT entry_type, content, created_at = '" + w->updated_at + "' FROM workbench_memory_entries"),
            std::vector<std::string>{"next_action|write the draft|1"});
  // The same text again, with or without blanks, and only blanks add none.
  ASSERT_OK(update_workbench(db(), id, {.next_action = "write the draft"}, "user"));
  ASSERT_OK(update_workbench(db(), id, {.next_action = " write the draft\n"}, "user"));
  auto blank = update_workbench(db(), id, {.next_action = "   "}, "user");
  ASSERT_OK(blank);
  // A blank next action does empty the column, although it adds no entry and leaves the old one in
  // the history. After this step the column is empty while the newest entry still says write the
  // draft, so the column is not simply the newest entry at any moment.
  EXPECT_EQ(blank->next_action, "");
  ASSERT_OK(update_workbench(db(), id, {.summary = "half way"}, "user"));
  EXPECT_EQ(rows("SELECT entry_type, content FROM workbench_memory_entries ORDER BY entry_type"),
            (std::vector<std::string>{"next_action|write the draft", "stage_summary|half way"}));
  // The memory entries of an update write no event of their own.
  EXPECT_EQ(one("SELECT count(*) FROM workbench_events WHERE event_type LIKE 'memory%'"), "0");
}

// The setup puts at least one row into each dependent table: the item and the note bring their
// thought profiles with them, and the marker and the relation hang on those profiles. Without such
// rows the zero counts below would hold even if nothing cascaded.
TEST_F(WorkbenchTest, DeleteCascadesEverything) {
  std::string id = workbench();
  std::string keep = workbench("Other");
  std::string item_id = page_item(id);
  auto note = create_workbench_note(db(), id, item_id, "todo", "x", "user");
  ASSERT_OK(note);
  ASSERT_OK(create_workbench_memory_entry(db(), id, "next_action", "go", "user"));
  // Profile ids are derived and not random: thought:item: or thought:note: followed by the id of
  // the owner. That lets a caller address the profile without looking it up first.
  ASSERT_OK(create_workbench_thought_marker(db(), "thought:item:" + item_id, {.marker_type = "blocked"}, "user"));
  ASSERT_OK(create_workbench_thought_relation(db(), "thought:item:" + item_id, "thought:note:" + note->id, "supports",
                                              "", "user"));
  ASSERT_OK(delete_workbench(db(), id));
  for (const char* table : {"workbench_items", "workbench_notes", "workbench_memory_entries", "workbench_events",
                            "workbench_thought_profiles", "workbench_thought_relations"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(one(std::string("SELECT count(*) FROM ") + table + " WHERE workbench_id = '" + id + "'"), "0");
  }
  // Markers are counted over the whole table, since the surviving workbench never had one.
  EXPECT_EQ(one("SELECT count(*) FROM workbench_thought_markers"), "0");
  EXPECT_EQ(event_types(keep), std::vector<std::string>{"workbench_created"});
  // Deleting an unknown workbench has its own message, unlike the plain Query returned no rows
  // that other operations give for an unknown id.
  EXPECT_EQ(status_text(delete_workbench(db(), id)), "Workbench not found");
}

// ---- Event log ----

TEST_F(WorkbenchTest, EventListClampsItsLimit) {
  // The limit is held between 1 and 200: zero and negative values give one event and 1000 gives
  // 200. With 210 inserted events and the one from creation there are more rows than the upper
  // bound, so the cap itself is what yields 200.
  std::string id = workbench();
  // The fractions run from .100 to .309 and have three digits throughout, so comparing the times
  // as text gives the insertion order. Counting from 0 would not: .9 sorts after .10. The last
  // row, e209, is therefore the newest.
  for (int i = 0; i < 210; ++i)
    sql("INSERT INTO workbench_events (id, workbench_id, event_type, actor_type, "
        "payload_json, created_at) VALUES ('e" +
        std::to_string(i) + "', '" + id + "', 'note_created', 'user', '{}', '2030-01-01T00:00:00." +
        std::to_string(100 + i) + "+00:00')");
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 1}, {-7, 1}, {1, 1}, {2, 2}, {200, 200}, {1000, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto events = list_workbench_events(db(), id, c.limit);
    ASSERT_OK(events);
    EXPECT_EQ(events->size(), c.want);
    EXPECT_EQ((*events)[0].id, "e209");
  }
  // Listing events for an unknown workbench is an empty success and not an error, whereas the
  // details bundle refuses an unknown id.
  auto none = list_workbench_events(db(), "nope", 10);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Checks how stored payload text turns into a record and into reply text. Text that is not one
// complete JSON value becomes null, such as an empty string or {} x. Valid JSON is given in the
// compact, key-sorted form of the writer: 1.50 becomes 1.5, an escaped slash becomes a plain one,
// and of a repeated key the last value stays.
TEST_F(WorkbenchTest, StoredEventsReadBack) {
  std::string id = workbench();
  const std::string item = page_item(id);
  // Rows with and without an item and with long and short payloads follow
  // one another, so a text or item left over from the row before shows.
  const std::string deep_compact = std::string(100, '[') + std::string(100, ']');
  // The blank sits between the innermost brackets, so this text is valid but not compact. It must
  // come out equal to deep_compact, which means the blank has to be noticed even a hundred levels
  // down or else be removed by a full parse and rewrite.
  const std::string deep_spaced = std::string(100, '[') + " " + std::string(100, ']');
  struct Case {
    const char* name;
    std::string stored;
    json want;
    bool with_item = false;
  } cases[] = {
      {"not JSON", "{broken", nullptr, true},
      {"empty", "", nullptr},
      {"nested deeper than the compact check looks", deep_compact, json::parse(deep_compact), true},
      {"the same with a blank", deep_spaced, json::parse(deep_compact)},
      {"unicode and escapes, long", "{\"k\":\"\u00e9\u4e2d\\\"\\\\\\u0001\\t" + std::string(300, 'x') + "\"}",
       json{{"k", "\u00e9\u4e2d\"\\\u0001\t" + std::string(300, 'x')}}, true},
      {"an escaped unicode key, spaced", "{ \"\\u00e9\" : \"\\ud83d\\ude00\" }", json{{"\u00e9", "\U0001F600"}}},
      {"text after the value", "{} x", nullptr},
      {"blanks around it, keys unsorted", " {\"b\": [1, 2], \"a\": null}\n", json{{"a", nullptr}, {"b", {1, 2}}}},
      {"not an object", "\"moved\"", "moved"},
      // Stored exactly as the writer writes it: the reply copies it.
      {"compact, keys sorted", "{\"a\":[1,\"\u00e9\\n\"],\"b\":{}}",
       json{{"a", {1, "\u00e9\n"}}, {"b", json::object()}}},
      // Valid JSON in other forms: the reply holds the writer's form.
      {"escaped slash, a fraction", R"({"a":"\/","n":1.50})", json{{"a", "/"}, {"n", 1.5}}},
      {"a repeated key", R"({"a":1,"a":2})", json{{"a", 2}}},
      {"minus zero", "[-0]", json::array({0})},
  };
  // Serves as the row id before the increment and as the day of the month after it: the first row
  // is e0 on day 01. The padding below keeps two digits, because without it day 9 would sort after
  // day 10 and last_event() would return the wrong row.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Stmt s = db().prepare_uncached(
        "INSERT INTO workbench_events (id, workbench_id, event_type, actor_type, payload_json, created_at, item_id) "
        "VALUES (?1, ?2, 'x', 'ai', ?3, ?4, ?5)");
    // The row is written with plain SQL because the payloads include text that the regular writer
    // would not produce.
    s.bind(1, "e" + std::to_string(n)).bind(2, id).bind(3, c.stored);
    ++n;
    s.bind(4, (n < 10 ? "2999-01-0" : "2999-01-") + std::to_string(n));
    // Alternating rows with and without an item matters for the list check further down, where an
    // item id kept from the previous row would show up on a row that has none.
    s.bind(5, c.with_item ? std::optional<std::string>(item) : std::nullopt);
    ASSERT_OK(s.run());
    WorkbenchEvent e = last_event(id);
    // get() is the parsed value and text the serialized bytes. Both are checked because equal
    // values can still differ in bytes, for instance through blanks or key order.
    EXPECT_EQ(e.payload.get(), c.want);
    EXPECT_EQ(e.payload.text, c.want.dump());  // the bytes a reply carries
    json j = e;
    EXPECT_TRUE(j["actorId"].is_null());
    EXPECT_TRUE(j["mutationId"].is_null());
    EXPECT_EQ(j["payload"], c.want);
    EXPECT_EQ(j["actorType"], "ai");
  }
  // The limit of 50 lies above the number of rows, so nothing is cut off and the size check covers
  // the whole log.
  auto events = list_workbench_events(db(), id, 50);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), std::size(cases) + 2);  // and workbench_created, item_added
  for (size_t k = 0; k < std::size(cases); ++k) {
    // Rows were inserted with rising days and the list is newest first, so position 0 holds the
    // last case. The two events written by the setup come after the cases and are not visited by
    // this loop.
    const Case& c = cases[std::size(cases) - 1 - k];  // newest first
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*events)[k].payload.text, c.want.dump());
    EXPECT_EQ((*events)[k].item_id, c.with_item ? std::optional<std::string>(item) : std::nullopt);
  }
  // The text form exists beside the record form and must match its dump exactly. Anyone who adds a
  // field to the event or changes its null handling has to change both paths, or this comparison
  // fails.
  auto text = list_workbench_events_text(db(), id, 50);
  ASSERT_OK(text);
  EXPECT_EQ(*text, json(*events).dump());
  // Parsing and dumping the text gives the same bytes again, so the reply has sorted keys and no
  // stray blanks, even in payloads copied as they were stored.
  EXPECT_EQ(*text, json::parse(*text).dump());  // the value form of the reply, byte for byte
  auto details = get_workbench_details(db(), id, 50);
  ASSERT_OK(details);
  auto details_text = get_workbench_details_text(db(), id, 50);
  ASSERT_OK(details_text);
  EXPECT_EQ(*details_text, json(*details).dump());
}

// Rows an import or an older file may hold: the text of the list and of the
// bundle is still the records' value form byte for byte, and a row the
// records cannot read fails both forms with the records' error.
TEST_F(WorkbenchTest, EventTextOfOddRows) {
  // SQLite columns may hold a value of another storage class than the declared one, such as a blob
  // in a text column. These rows use that to reach the text path with input that the regular
  // writers do not create.
  std::string id = workbench();
  const std::string item = page_item(id);
  struct Row {
    const char* name;
    std::string values;  // id, event_type, actor_id, payload_json, mutation_id, created_at
  } rows[] = {
      {"escapes in the type", "'o1', 'say \"hi\"\n', NULL, '{}', NULL, '2999-01-01'"},
      {"a blob type not UTF-8", "'o2', X'ff61', 'someone', '{\"a\":1}', 'm1', '2999-01-02'"},
      {"blob payload and time", "'o3', 'x', NULL, CAST('{\"a\":[true]}' AS BLOB), NULL, CAST('2999-01-03' AS BLOB)"},
      {"a blob payload that is not compact", "'o4', 'x', NULL, CAST('{ }' AS BLOB), NULL, '2999-01-04'"},
      {"an empty blob payload", "'o5', '\u00e9', '', X'', '', '2999-01-05'"},
  };
  // Laid down as an import does, unrecorded: change recording writes JSON,
  // which holds no blob.
  auto imported = [&](const std::string& insert) {
    // The flag is raised only around the one insert and put back in the same script. Left on, it
    // would also keep later writes of this test from being recorded.
    sql("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';" + insert +
        ";UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording'");
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The column list starts with the six values each row supplies and ends with the three the
    // test fills in, so the row strings can be pasted in unchanged. Changing the order here means
    // changing them in the table above as well.
    imported(
        "INSERT INTO workbench_events (id, event_type, actor_id, payload_json, mutation_id, created_at, "
        "workbench_id, item_id, actor_type) VALUES (" +
        r.values + ", '" + id + "', '" + item + "', 'user')");
  }
  auto events = list_workbench_events(db(), id, 50);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), std::size(rows) + 2);
  // Keyed by id so that the payload checks do not depend on where a row lands in the list. SQLite
  // sorts blobs after text, so the row with a blob time need not stand where its characters
  // suggest.
  std::map<std::string, std::string> payloads;
  for (const WorkbenchEvent& e : *events) payloads[e.id] = e.payload.text;
  EXPECT_EQ(payloads["o3"], R"({"a":[true]})");
  EXPECT_EQ(payloads["o4"], "{}");    // written again
  EXPECT_EQ(payloads["o5"], "null");  // empty: not JSON
  auto text = list_workbench_events_text(db(), id, 50);
  ASSERT_OK(text);
  // A plain dump() throws on bytes that are not UTF-8, and the event type of o2 contains the byte
  // ff. The replace handler puts U+FFFD in its place, and the text path must do the same. The
  // other arguments are the defaults, so the output is as compact as elsewhere.
  EXPECT_EQ(*text, json(*events).dump(-1, ' ', false, json::error_handler_t::replace));
  auto details = get_workbench_details(db(), id, 50);
  ASSERT_OK(details);
  auto details_text = get_workbench_details_text(db(), id, 50);
  ASSERT_OK(details_text);
  EXPECT_EQ(*details_text, json(*details).dump(-1, ' ', false, json::error_handler_t::replace));

  // Between readable rows, so some of the text is written before it fails.
  imported(
      "INSERT INTO workbench_events (id, workbench_id, event_type, actor_type, payload_json, created_at) "
      "VALUES (NULL, '" +
      id + "', 'x', 'user', '{}', '2999-01-03T12')");
  // The id is NULL, which SQLite admits in a primary key that is neither INTEGER nor declared NOT
  // NULL. Its time falls after that of o2 and before those of o4 and o5, so a newest-first read
  // passes good rows before it meets this one. The half-built text must then be dropped and the
  // error returned.
  const std::string want = "Invalid column type Null at index: 0, name: id";
  EXPECT_EQ(status_text(list_workbench_events(db(), id, 50)), want);
  EXPECT_EQ(status_text(list_workbench_events_text(db(), id, 50)), want);
  EXPECT_EQ(status_text(get_workbench_details(db(), id, 50)), want);
  EXPECT_EQ(status_text(get_workbench_details_text(db(), id, 50)), want);
}

// Actions run by automation pass their own actor; the tables keep "system".
TEST_F(WorkbenchTest, UnknownActorsAreStoredAsSystem) {
  // An actor name outside the known ones is not refused but stored as system. The source of an
  // item, here hook, is mapped in the same way. The value ai is known and stays, as the note at
  // the end shows.
  auto w = create_workbench(db(), "Auto", "", false, "automation");
  ASSERT_OK(w);
  auto i = add_workbench_item(db(), w->id, {.target_type = "page", .target_id = page("P")}, "automation", "hook");
  ASSERT_OK(i);
  EXPECT_EQ(i->source, "system");
  // The two rows are the creation and the added item. Both expected values are equal, so the order
  // of the query has no influence on the result.
  EXPECT_EQ(rows("SELECT actor_type FROM workbench_events ORDER BY created_at"),
            (std::vector<std::string>{"system", "system"}));
  ASSERT_OK(create_workbench_note(db(), w->id, std::nullopt, "note", "x", "ai"));
  EXPECT_EQ(last_event(w->id).actor_type, "ai");
}

// ---- Memory entries ----

TEST_F(WorkbenchTest, MemoryEntriesKeepTheWorkbenchInStep) {
  // Here the path runs the other way round from an update of the workbench: the entry is written
  // first-hand and the matching column follows it. next_action entries feed next_action,
  // stage_summary entries feed summary. Unlike entries made by an update, these do write events.
  std::string id = workbench();
  auto first = create_workbench_memory_entry(db(), id, "next_action", "  draft  ", "user");
  ASSERT_OK(first);
  EXPECT_EQ(first->content, "draft");
  EXPECT_EQ(first->created_at, first->updated_at);
  auto w = get_workbench(db(), id);
  EXPECT_EQ(w->next_action, "draft");
  // Adding an entry counts as a change of the workbench and moves its updated_at to the time of
  // the entry, which also moves it up in the list of workbenches.
  EXPECT_EQ(w->updated_at, first->created_at);
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "memory_entry_created");
  EXPECT_FALSE(e.item_id.has_value());
  EXPECT_EQ(e.payload.get(), json({{"entryId", first->id}, {"entryType", "next_action"}}));

  auto second = create_workbench_memory_entry(db(), id, "next_action", "review", "user");
  ASSERT_OK(second);
  auto summary = create_workbench_memory_entry(db(), id, "stage_summary", "started", "user");
  ASSERT_OK(summary);
  // Editing an older entry leaves the column on the newest one's text.
  auto edited = update_workbench_memory_entry(db(), first->id, " drafted ", "user");
  ASSERT_OK(edited);
  EXPECT_EQ(edited->content, "drafted");
  EXPECT_EQ(edited->created_at, first->created_at);
  EXPECT_EQ(get_workbench(db(), id)->next_action, "review");
  // The payload names the entry and its type but leaves out its text, for an edit just as for a
  // creation.
  EXPECT_EQ(last_event(id).payload.get(), json({{"entryId", first->id}, {"entryType", "next_action"}}));
  auto listed = list_workbench_memory_entries(db(), id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, summary->id);
  EXPECT_EQ((*listed)[2].id, first->id);  // an update does not move it

  // Deleting the newest falls back to the next newest; the last one empties.
  ASSERT_OK(delete_workbench_memory_entry(db(), second->id, "user"));
  // The column gets the text of the remaining entry as it is now, so drafted and not the original
  // draft. The fallback reads the table again and does not use a remembered earlier value.
  EXPECT_EQ(get_workbench(db(), id)->next_action, "drafted");
  ASSERT_OK(delete_workbench_memory_entry(db(), summary->id, "user"));
  // Each type is tracked on its own: the deleted entry was the only stage_summary, so summary
  // becomes empty although a next_action entry is still there.
  EXPECT_EQ(get_workbench(db(), id)->summary, "");
  EXPECT_EQ(last_event(id).event_type, "memory_entry_deleted");
  EXPECT_EQ(last_event(id).payload.get()["entryType"], "stage_summary");
}

// The calls return different result types, so each case wraps its call in a function that gives
// only the Status. They run inside the loop, after the snapshot is taken, and not while the table
// is built.
TEST_F(WorkbenchTest, RefusedMemoryEntriesWriteNothing) {
  std::string id = workbench();
  auto entry = create_workbench_memory_entry(db(), id, "next_action", "go", "user");
  ASSERT_OK(entry);
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"type summary", [&] { return create_workbench_memory_entry(db(), id, "summary", "x", "user").status(); },
       "Invalid workbench memory entry type"},
      {"type in capitals", [&] { return create_workbench_memory_entry(db(), id, "NEXT_ACTION", "x", "user").status(); },
       "Invalid workbench memory entry type"},
      {"blank content", [&] { return create_workbench_memory_entry(db(), id, "next_action", " \n ", "user").status(); },
       "Workbench memory entry cannot be empty"},
      {"unknown workbench wins over the type",
       [&] { return create_workbench_memory_entry(db(), "nope", "bad", "x", "user").status(); },
       "Query returned no rows"},
      {"blank update", [&] { return update_workbench_memory_entry(db(), entry->id, "  ", "user").status(); },
       "Workbench memory entry cannot be empty"},
      {"unknown entry on update", [&] { return update_workbench_memory_entry(db(), "nope", "x", "user").status(); },
       "Query returned no rows"},
      {"unknown entry on delete", [&] { return delete_workbench_memory_entry(db(), "nope", "user"); },
       "Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    EXPECT_EQ(c.call().message(), c.want);
    EXPECT_EQ(snapshot(), before);
  }
}

// Opening the file copies a next action or summary into memory only for a
// workbench that has no entry of that type: entries made since and
// deletions made since stay as they are.
TEST_F(WorkbenchTest, ReopeningKeepsMemoryEntriesAsTheyWere) {
  // A is given three entries and loses one, B ends with none, and the legacy row has column text
  // without an entry. Together they cover the states that reopening must tell apart: entries
  // present, nothing left to copy, and something still to copy.
  std::string a = workbench("A");
  ASSERT_OK(update_workbench(db(), a, {.next_action = "first", .summary = "begun"}, "user"));
  ASSERT_OK(update_workbench(db(), a, {.next_action = "second"}, "user"));
  // Its first next action deleted: the column keeps the newest text.
  ASSERT_OK(delete_workbench_memory_entry(db(), one("SELECT id FROM workbench_memory_entries WHERE content = 'first'"),
                                          "user"));
  // A workbench whose only entry was deleted has an empty column.
  std::string b = workbench("B");
  auto only = create_workbench_memory_entry(db(), b, "stage_summary", "gone", "user");
  ASSERT_OK(only);
  ASSERT_OK(delete_workbench_memory_entry(db(), only->id, "user"));
  // One written before memory entries existed: column text but no entry.
  sql("INSERT INTO workbenches (id, title, next_action, summary, created_at, updated_at) VALUES "
      "('legacy', 'L', ' call back ', '', 'c', '2024-05-01T00:00:00+00:00')");
  const std::string query =
      "SELECT id, workbench_id, entry_type, content, created_at, updated_at FROM workbench_memory_entries "
      "ORDER BY workbench_id, entry_type, created_at";
  auto before = rows(query);
  // What is left are the entries second and begun, both belonging to A. The legacy workbench adds
  // nothing yet, because the plain insert bypasses the operations that write entries.
  ASSERT_EQ(before.size(), 2u);

  reopen();
  auto after = rows(query);
  EXPECT_EQ(after.size(), 3u);
  // The first two rows must be unchanged in every selected column, ids and times included. This
  // relies on the generated id of A sorting before the word legacy, which puts the copied row
  // last.
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), before);
  // The copied entry has a fixed id built from the type and the workbench id, trimmed text, and
  // both times taken from updated_at of the workbench; its created_at, the letter c, is not used.
  // The empty summary yields no entry, hence three rows and not four.
  EXPECT_EQ(after.back(),
            "memory:next:legacy|legacy|next_action|call back|2024-05-01T00:00:00+00:00|"
            "2024-05-01T00:00:00+00:00");
  EXPECT_EQ(get_workbench(db(), a)->next_action, "second");

  // The copied entry deleted while a newer one stays: it never comes back.
  ASSERT_OK(create_workbench_memory_entry(db(), "legacy", "next_action", "call again", "user"));
  // This separates two possible rules. If reopening copied whenever the fixed id was absent, the
  // deleted entry would return here. Because another next_action entry exists, nothing is copied.
  ASSERT_OK(delete_workbench_memory_entry(db(), "memory:next:legacy", "user"));
  before = rows(query);
  reopen();
  EXPECT_EQ(rows(query), before);
  EXPECT_EQ(get_workbench(db(), "legacy")->next_action, "call again");
}

// ---- Notes ----

TEST_F(WorkbenchTest, NotesRecordWhatTheyAre) {
  std::string id = workbench();
  std::string item_id = page_item(id);
  struct Case {
    const char* type;
    const char* event;
    const char* content_type;
  } cases[] = {{"todo", "note_created", "action"},
               {"question", "note_created", "question"},
               {"decision", "decision_recorded", "decision"},
               {"note", "note_created", "idea"}};
  // Positions are floating point and start at 1 in a new workbench. The increment inside the check
  // is safe because the gtest macros evaluate their arguments once, so the four notes are expected
  // at 1, 2, 3 and 4.
  double position = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto n = create_workbench_note(db(), id, item_id, c.type, "  about it ", "user");
    ASSERT_OK(n);
    EXPECT_EQ(n->position, ++position);
    EXPECT_EQ(n->content, "about it");
    EXPECT_EQ(n->status, "open");
    EXPECT_EQ(n->title, "");
    EXPECT_EQ(n->item_id, item_id);
    WorkbenchEvent e = last_event(id);
    EXPECT_EQ(e.event_type, c.event);
    EXPECT_EQ(e.item_id, item_id);
    EXPECT_EQ(e.payload.get(), json({{"noteId", n->id}, {"noteType", c.type}, {"content", "about it"}}));
    auto profile = get_workbench_thought_profile(db(), "thought:note:" + n->id);
    ASSERT_OK(profile);
    EXPECT_EQ(profile->content_type, c.content_type);
    // The profile bears the time of its note, which shows that the two are created together and
    // not on first access.
    EXPECT_EQ(profile->created_at, n->created_at);
  }
  // The highest position deleted is reused by the next note.
  auto listed = list_workbench_notes(db(), id);
  ASSERT_OK(listed);
  // All four notes are open, so the list is purely by position and back() is the one at 4.
  ASSERT_OK(delete_workbench_note(db(), listed->back().id, "user"));
  EXPECT_EQ(last_event(id).event_type, "note_deleted");
  EXPECT_EQ(last_event(id).item_id, item_id);
  EXPECT_EQ(one("SELECT count(*) FROM workbench_thought_profiles WHERE id = 'thought:note:" + listed->back().id + "'"),
            "0");
  auto next = create_workbench_note(db(), id, std::nullopt, "note", "again", "user");
  ASSERT_OK(next);
  // The next position is one above the highest that remains: with 4 gone, 3 + 1 gives 4 again.
  // Positions order the notes that exist now and do not identify a note over time.
  EXPECT_EQ(next->position, 4.0);
  EXPECT_FALSE(next->item_id.has_value());
}

// Content and status are separate optionals, and a nullopt leaves that field as it was.
// resolved_at belongs to the resolved status alone: it is set on entering it, kept when resolved
// is sent again, and cleared by any other status, dismissed included.
TEST_F(WorkbenchTest, NoteStatusAndResolvedTime) {
  std::string id = workbench();
  auto a = create_workbench_note(db(), id, std::nullopt, "todo", "a", "user");
  auto b = create_workbench_note(db(), id, std::nullopt, "todo", "b", "user");
  ASSERT_OK(a);
  ASSERT_OK(b);
  auto resolved = update_workbench_note(db(), a->id, std::nullopt, std::string("resolved"), "user");
  ASSERT_OK(resolved);
  ASSERT_TRUE(resolved->resolved_at.has_value());
  EXPECT_EQ(resolved->content, "a");
  EXPECT_EQ(last_event(id).payload.get(), json({{"noteId", a->id}, {"status", "resolved"}}));
  auto again = update_workbench_note(db(), a->id, std::string(" a2 "), std::string("resolved"), "user");
  ASSERT_OK(again);
  EXPECT_EQ(again->resolved_at, resolved->resolved_at);
  EXPECT_EQ(again->content, "a2");
  // Open notes list first, each group by position.
  auto listed = list_workbench_notes(db(), id);
  ASSERT_OK(listed);
  // Note a has the lower position but is resolved, so b comes first. Sorting by position alone
  // would give a.
  EXPECT_EQ((*listed)[0].id, b->id);
  for (const char* status : {"dismissed", "open"}) {
    SCOPED_TRACE(status);
    auto n = update_workbench_note(db(), a->id, std::nullopt, std::string(status), "user");
    ASSERT_OK(n);
    EXPECT_FALSE(n->resolved_at.has_value());
  }
}

// Shows the order of the checks as well as their messages. The unknown workbench case passes blank
// content and still gets the lookup error, so the workbench is looked up before the content is
// examined.
TEST_F(WorkbenchTest, RefusedNotesWriteNothing) {
  std::string id = workbench();
  std::string other = workbench("Other");
  std::string foreign_item = page_item(other);
  auto note = create_workbench_note(db(), id, std::nullopt, "note", "x", "user");
  ASSERT_OK(note);
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"item of another workbench",
       [&] { return create_workbench_note(db(), id, foreign_item, "todo", "x", "user").status(); },
       "Item does not belong to workbench"},
      {"unknown item",
       [&] { return create_workbench_note(db(), id, std::string("nope"), "todo", "x", "user").status(); },
       "Query returned no rows"},
      {"unknown workbench",
       [&] { return create_workbench_note(db(), "nope", std::nullopt, "todo", "", "user").status(); },
       "Query returned no rows"},
      {"blank content", [&] { return create_workbench_note(db(), id, std::nullopt, "todo", " ", "user").status(); },
       "Workbench note cannot be empty"},
      {"type outside the set",
       [&] { return create_workbench_note(db(), id, std::nullopt, "idea", "x", "user").status(); },
       "CHECK constraint failed: note_type IN ('todo', 'question', 'decision', 'note')"},
      {"blank update",
       [&] { return update_workbench_note(db(), note->id, std::string("\t"), std::nullopt, "user").status(); },
       "Workbench note cannot be empty"},
      {"status outside the set",
       [&] { return update_workbench_note(db(), note->id, std::nullopt, std::string("done"), "user").status(); },
       "CHECK constraint failed: status IN ('open', 'resolved', 'dismissed')"},
      {"unknown note", [&] { return delete_workbench_note(db(), "nope", "user"); }, "Query returned no rows"},
  };
  // The type and status cases are stopped by the table and not by a check up front, so the failure
  // can come after other work of the operation. The snapshot shows that none of it stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    EXPECT_EQ(c.call().message(), c.want);
    EXPECT_EQ(snapshot(), before);
  }
}

// ---- Thought profiles ----

TEST_F(WorkbenchTest, ThoughtUpdateTakesWhatIsGiven) {
  // A patch field that is absent leaves its column alone, so absent and blank mean different
  // things here. Only fields that may be NULL can be cleared with a blank; thinking_state cannot,
  // as the refused updates show.
  std::string id = workbench();
  std::string item_id = page_item(id, "Plan");
  const std::string profile = "thought:item:" + item_id;
  auto fresh = get_workbench_thought_profile(db(), profile);
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->thinking_state, "capturing");
  EXPECT_EQ(fresh->impact_scope, "current_task");
  EXPECT_FALSE(fresh->content_type.has_value());
  EXPECT_EQ(fresh->detail_version, 1);
  EXPECT_EQ(fresh->detail.get(), json::object());

  auto set = update_workbench_thought(db(), profile,
                                      {.content_type = "idea",
                                       .thinking_state = "exploring",
                                       .confidence = "high",
                                       .detail = JsonValue(json{{"b", 1}, {"a", {2}}})},
                                      "user");
  ASSERT_OK(set);
  EXPECT_EQ(set->content_type, "idea");
  EXPECT_EQ(set->confidence, "high");
  // The detail was built with b before a and is stored with sorted keys, so equal details have
  // equal text in the table.
  EXPECT_EQ(one("SELECT detail_json FROM workbench_thought_profiles WHERE id = '" + profile + "'"),
            R"({"a":[2],"b":1})");
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "thought_updated");
  EXPECT_EQ(e.item_id, item_id);
  EXPECT_EQ(e.payload.get()["targetTitle"], "Plan");
  EXPECT_EQ(e.payload.get()["thinkingState"], "exploring");
  // The event carries the complete profile as it was before the change, so a reader of the log can
  // see the old values without replaying earlier events.
  EXPECT_EQ(e.payload.get()["before"], json(*fresh));
  // Editing a thought moves the time of the workbench to that of the profile. Changing the status
  // of a marker does not, as the marker test checks.
  EXPECT_EQ(get_workbench(db(), id)->updated_at, set->updated_at);

  // An empty patch rewrites the same values at a new time; a blank label
  // clears its column; detail null is a value.
  auto same = update_workbench_thought(db(), profile, {}, "user");
  ASSERT_OK(same);
  EXPECT_EQ(same->content_type, "idea");
  EXPECT_NE(same->updated_at, set->updated_at);
  EXPECT_EQ(last_event(id).payload.get()["before"]["updatedAt"], set->updated_at);
  // JsonValue() is JSON null and not an absent field. The patch has to keep these apart, or there
  // would be no way to set a detail to null while the empty patch above leaves it unchanged.
  auto cleared =
      update_workbench_thought(db(), profile, {.content_type = "", .confidence = "  ", .detail = JsonValue()}, "user");
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->content_type.has_value());
  EXPECT_FALSE(cleared->confidence.has_value());
  EXPECT_TRUE(cleared->detail.get().is_null());
  EXPECT_EQ(cleared->detail_version, 1);

  // A stored detail that is not JSON reads as {} and is rewritten so.
  sql("UPDATE workbench_thought_profiles SET detail_json = 'nope' WHERE id = '" + profile + "'");
  // Reading alone repairs only the returned record; the column keeps the bad text until the next
  // update writes the fallback back, even if that update names no field.
  EXPECT_EQ(get_workbench_thought_profile(db(), profile)->detail.get(), json::object());
  ASSERT_OK(update_workbench_thought(db(), profile, {}, "user"));
  EXPECT_EQ(one("SELECT detail_json FROM workbench_thought_profiles WHERE id = '" + profile + "'"), "{}");
}

TEST_F(WorkbenchTest, ThoughtEventsNameTheItemTarget) {
  std::string id = workbench();
  std::string page_id = page("Gone soon");
  WorkbenchItem i = item(id, "page", page_id);
  auto note = create_workbench_note(db(), id, std::nullopt, "question", "why?", "user");
  ASSERT_OK(note);
  // The item outlives its page. The title in a thought event is looked up when the event is
  // written, so after this step the fixed label for a deleted object takes its place.
  ASSERT_OK(pages::delete_page(db(), page_id));
  ASSERT_OK(update_workbench_thought(db(), "thought:item:" + i.id, {.urgency = "now"}, "user"));
  EXPECT_EQ(last_event(id).payload.get()["targetTitle"], "已删除的对象");
  ASSERT_OK(update_workbench_thought(db(), "thought:note:" + note->id, {.urgency = "soon"}, "user"));
  WorkbenchEvent e = last_event(id);
  // The thought belongs to a note without an item, so the event has neither an item id nor a
  // target title. Null here means no target at all, which differs from the label for a target that
  // is gone.
  EXPECT_FALSE(e.item_id.has_value());
  EXPECT_TRUE(e.payload.get()["targetTitle"].is_null());

  auto listed = list_workbench_thought_profiles(db(), id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "thought:note:" + note->id);  // updated last
  auto none = list_workbench_thought_profiles(db(), "nope");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Thought labels are not trimmed before storage: a leading blank makes idea fail the constraint.
// The word high is a legal confidence but not a legal urgency, so the two sets must not be mixed
// up.
TEST_F(WorkbenchTest, RefusedThoughtUpdatesChangeNothing) {
  std::string id = workbench();
  const std::string profile = "thought:item:" + page_item(id);
  struct Case {
    const char* name;
    std::string profile;
    WorkbenchThoughtPatch patch;
    std::string want;
  } cases[] = {
      {"unknown profile", "nope", {}, "Query returned no rows"},
      {"blank thinking state", profile, {.thinking_state = ""}, "CHECK constraint failed: thinking_state IN"},
      {"untrimmed content type", profile, {.content_type = " idea"}, "CHECK constraint failed: content_type IS NULL"},
      {"urgency outside the set", profile, {.urgency = "high"}, "CHECK constraint failed: urgency IS NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    // Only the start of the message is compared, because the rest of it lists the whole set of
    // allowed values.
    EXPECT_EQ(status_text(update_workbench_thought(db(), c.profile, c.patch, "user")).substr(0, c.want.size()), c.want);
    EXPECT_EQ(snapshot(), before);
  }
}

// ---- Markers ----

TEST_F(WorkbenchTest, MarkersAndTheirStatus) {
  // A marker needs only its type; the other fields start empty and the status starts as active.
  // Adding and resolving write events for the item behind the profile.
  std::string id = workbench();
  std::string item_id = page_item(id, "Spec");
  const std::string profile = "thought:item:" + item_id;
  auto m = create_workbench_thought_marker(db(), profile, {.marker_type = "blocked"}, "user");
  ASSERT_OK(m);
  EXPECT_EQ(m->status, "active");
  EXPECT_EQ(m->subtype, "");
  EXPECT_EQ(m->reason, "");
  EXPECT_EQ(m->resume_condition, "");
  EXPECT_EQ(m->created_at, m->updated_at);
  EXPECT_FALSE(m->resolved_at.has_value());
  EXPECT_FALSE(m->notified_at.has_value());
  EXPECT_EQ(m->metadata.get(), json::object());
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "thought_marker_added");
  EXPECT_EQ(e.item_id, item_id);
  EXPECT_EQ(e.payload.get(),
            json({{"profileId", profile}, {"markerId", m->id}, {"markerType", "blocked"}, {"targetTitle", "Spec"}}));
  // Taken after the marker was added, so that it isolates the status changes below, which must
  // leave this time alone.
  const std::string workbench_time = get_workbench(db(), id)->updated_at;

  struct Case {
    const char* status;
    bool resolved;
  } cases[] = {{"resolved", true}, {"active", false}, {"dismissed", true}, {"dismissed", true}};
  std::optional<std::string> previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = resolve_workbench_thought_marker(db(), m->id, c.status, "user");
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->resolved_at.has_value(), c.resolved);
    if (c.resolved) {
      EXPECT_EQ(r->resolved_at, r->updated_at);  // a second dismiss moves it
      // For the first and third step the previous value is empty, so this is met by any time. Only
      // the last step compares two real times and shows that the second dismiss moved it.
      EXPECT_NE(r->resolved_at, previous);
    }
    previous = r->resolved_at;
    EXPECT_EQ(last_event(id).payload.get()["status"], c.status);
  }
  EXPECT_EQ(get_workbench(db(), id)->updated_at, workbench_time);

  auto before = snapshot();
  // The status is matched with its case, so a capital letter is enough to be refused by the
  // constraint.
  EXPECT_EQ(status_text(resolve_workbench_thought_marker(db(), m->id, "Resolved", "user")),
            "CHECK constraint failed: status IN ('active', 'resolved', 'dismissed')");
  EXPECT_EQ(status_text(resolve_workbench_thought_marker(db(), "nope", "resolved", "user")), "Query returned no rows");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(WorkbenchTest, MarkerMetadataAndRelatedThoughts) {
  std::string id = workbench();
  std::string other = workbench("Other");
  std::string item_id = page_item(id);
  const std::string profile = "thought:item:" + item_id;
  auto note = create_workbench_note(db(), id, std::nullopt, "note", "n", "user");
  ASSERT_OK(note);
  const std::string note_profile = "thought:note:" + note->id;
  const std::string foreign = "thought:item:" + page_item(other);

  struct Case {
    const char* name;
    JsonValue metadata;
    std::string stored;
  } cases[] = {{"default", JsonValue::empty_object(), "{}"},
               {"null", JsonValue(), "null"},
               {"a string", JsonValue(json("later")), "\"later\""},
               {"keys sorted", JsonValue(json{{"z", 1}, {"a", true}}), R"({"a":true,"z":1})"}};
  // Metadata may be any JSON value, not just an object, and null is stored as the text null. Only
  // leaving it at the default gives {}. The value of remind_at is kept as given, without being
  // read as a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = create_workbench_thought_marker(
        db(), note_profile, {.marker_type = "review_due", .remind_at = "tomorrow", .metadata = c.metadata}, "user");
    ASSERT_OK(m);
    EXPECT_EQ(m->metadata, c.metadata);
    EXPECT_EQ(m->remind_at, "tomorrow");
    EXPECT_EQ(one("SELECT metadata_json FROM workbench_thought_markers WHERE id = '" + m->id + "'"), c.stored);
    WorkbenchEvent e = last_event(id);
    EXPECT_FALSE(e.item_id.has_value());
    EXPECT_TRUE(e.payload.get()["targetTitle"].is_null());
  }

  auto before = snapshot();
  // A related thought has to exist and to lie in the same workbench. Both refusals leave the
  // database as it was.
  EXPECT_EQ(status_text(create_workbench_thought_marker(
                db(), profile, {.marker_type = "conflicted", .related_profile_id = foreign}, "user")),
            "Related thought must belong to the same workbench");
  EXPECT_EQ(status_text(create_workbench_thought_marker(
                db(), profile, {.marker_type = "conflicted", .related_profile_id = "nope"}, "user")),
            "Query returned no rows");
  EXPECT_EQ(status_text(create_workbench_thought_marker(db(), profile, {.marker_type = "stuck"}, "user")),
            "CHECK constraint failed: marker_type IN ('blocked', 'shelved', 'overturned', 'conflicted', "
            "'review_due')");
  EXPECT_EQ(snapshot(), before);

  // A marker may point at its own profile, which a thought relation may not.
  auto self =
      create_workbench_thought_marker(db(), profile, {.marker_type = "shelved", .related_profile_id = profile}, "user");
  ASSERT_OK(self);
  auto related = create_workbench_thought_marker(
      db(), profile, {.marker_type = "conflicted", .related_profile_id = note_profile}, "user");
  ASSERT_OK(related);
  // Every status and the note's markers too, newest first.
  ASSERT_OK(resolve_workbench_thought_marker(db(), self->id, "resolved", "user"));
  auto listed = list_workbench_thought_markers(db(), id);
  ASSERT_OK(listed);
  // Four markers from the loop on the thought of the note plus the two on the thought of the item.
  // The refused ones above left nothing.
  ASSERT_EQ(listed->size(), 6u);
  // self was resolved after related was created, yet related still comes first, so the order
  // follows creation and not the last change.
  EXPECT_EQ((*listed)[0].id, related->id);
  // The related note goes: the marker stays without it.
  ASSERT_OK(delete_workbench_note(db(), note->id, "user"));
  auto kept = get_workbench_thought_marker(db(), related->id);
  ASSERT_OK(kept);
  EXPECT_FALSE(kept->related_profile_id.has_value());
  // The item goes: its profile's markers go with it.
  ASSERT_OK(remove_workbench_item(db(), item_id, "user"));
  // The list is empty only because deleting the note had already removed the four markers on its
  // own thought. So a marker goes with the profile it sits on, but merely loses its link when the
  // related profile goes.
  listed = list_workbench_thought_markers(db(), id);
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

// ---- Relations ----

TEST_F(WorkbenchTest, RelationsStayInOneWorkbench) {
  // A relation joins two thought profiles, and its direction matters. Its events are filed under
  // the item of the source profile, so a relation that starts from a note without an item has no
  // item id.
  std::string id = workbench();
  std::string item_id = page_item(id);
  const std::string a = "thought:item:" + item_id;
  auto note = create_workbench_note(db(), id, std::nullopt, "note", "n", "user");
  ASSERT_OK(note);
  const std::string b = "thought:note:" + note->id;
  const std::string foreign = "thought:item:" + page_item(workbench("Other"));

  auto r = create_workbench_thought_relation(db(), a, b, "supports", "because", "user");
  ASSERT_OK(r);
  EXPECT_EQ(r->workbench_id, id);
  EXPECT_EQ(r->description, "because");
  EXPECT_EQ(r->created_at, r->updated_at);
  WorkbenchEvent e = last_event(id);
  EXPECT_EQ(e.event_type, "thought_relation_added");
  EXPECT_EQ(e.item_id, item_id);
  EXPECT_EQ(
      e.payload.get(),
      json({{"relationId", r->id}, {"sourceProfileId", a}, {"targetProfileId", b}, {"relationType", "supports"}}));
  // The unique key covers source, target and type. The reverse direction and the same pair with
  // another type are therefore separate relations, and only an exact repeat is refused.
  auto reverse = create_workbench_thought_relation(db(), b, a, "supports", "", "user");
  ASSERT_OK(reverse);
  EXPECT_FALSE(last_event(id).item_id.has_value());  // from a note's thought
  ASSERT_OK(create_workbench_thought_relation(db(), a, b, "opposes", "", "user"));

  struct Case {
    const char* name;
    std::string source, target, type, want;
  } cases[] = {
      {"to itself", a, a, "supports", "CHECK constraint failed: source_profile_id <> target_profile_id"},
      {"twice", a, b, "supports",
       "UNIQUE constraint failed: workbench_thought_relations.source_profile_id, "
       "workbench_thought_relations.target_profile_id, workbench_thought_relations.relation_type"},
      {"across workbenches", a, foreign, "supports", "Thought relations must stay inside one workbench"},
      {"unknown source", "nope", b, "supports", "Query returned no rows"},
      {"unknown target", a, "nope", "supports", "Query returned no rows"},
      {"type outside the set", a, b, "likes", "CHECK constraint failed: relation_type IN"},
  };
  // Full messages and shortened ones share this loop: cutting the result to the length of want
  // makes a complete text compare almost as before and lets the long list of relation types be
  // left out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    EXPECT_EQ(status_text(create_workbench_thought_relation(db(), c.source, c.target, c.type, "", "user"))
                  .substr(0, c.want.size()),
              c.want);
    EXPECT_EQ(snapshot(), before);
  }

  ASSERT_OK(delete_workbench_thought_relation(db(), r->id, "user"));
  e = last_event(id);
  EXPECT_EQ(e.event_type, "thought_relation_removed");
  // The event for a removal has no item id, although the source thought belongs to an item, and
  // its payload holds just the relation id. To learn what was joined, one has to find the earlier
  // event with the same id.
  EXPECT_FALSE(e.item_id.has_value());
  EXPECT_EQ(e.payload.get(), json({{"relationId", r->id}}));
  auto before = snapshot();
  EXPECT_EQ(status_text(delete_workbench_thought_relation(db(), r->id, "user")), "Query returned no rows");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(get_workbench_thought_profile(db(), a).ok());

  // Removing the item takes its relations, without an event of their own.
  auto listed = list_workbench_thought_relations(db(), id);
  ASSERT_OK(listed);
  // Left over are the reverse relation and the one of type opposes. The thought of the item is an
  // end of both, once as target and once as source, so removing the item has to clear both
  // directions.
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_OK(remove_workbench_item(db(), item_id, "user"));
  listed = list_workbench_thought_relations(db(), id);
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
  // The single event is from the explicit delete above. Code that follows relations through the
  // log must treat a removed item as the end of its relations.
  EXPECT_EQ(one("SELECT count(*) FROM workbench_events WHERE event_type = 'thought_relation_removed'"), "1");
}

// ---- Details ----

TEST_F(WorkbenchTest, DetailsOfAFreshWorkbench) {
  // Even with nothing added, the bundle succeeds with empty lists and the creation event. An
  // unknown id is an error in both forms, so an empty bundle always stands for an existing
  // workbench.
  std::string id = workbench();
  auto d = get_workbench_details(db(), id, 30);
  ASSERT_OK(d);
  EXPECT_EQ(d->workbench.id, id);
  EXPECT_TRUE(d->items.empty());
  EXPECT_TRUE(d->notes.empty());
  EXPECT_TRUE(d->memory_entries.empty());
  EXPECT_TRUE(d->thoughts.empty());
  EXPECT_TRUE(d->thought_markers.empty());
  EXPECT_TRUE(d->thought_relations.empty());
  ASSERT_EQ(d->recent_events.size(), 1u);
  EXPECT_EQ(d->recent_events[0].event_type, "workbench_created");
  auto text = get_workbench_details_text(db(), id, 30);
  ASSERT_OK(text);
  EXPECT_EQ(*text, json(*d).dump());
  EXPECT_EQ(status_text(get_workbench_details(db(), "nope", 30)), "Query returned no rows");
  EXPECT_EQ(status_text(get_workbench_details_text(db(), "nope", 30)), "Query returned no rows");
}

// Callback for sqlite3_trace_v2. The second argument is the context pointer given at registration,
// here the address of an int; the event code and the statement are not needed.
int count_statements(unsigned, void* counter, void*, void*) {
  ++*static_cast<int*>(counter);
  return 0;
}

// The bundle costs the same statements for three items as for thirty, of
// every target type, as a record and as text; the text is the record's.
TEST_F(WorkbenchTest, DetailsReadAFixedNumberOfStatements) {
  // The targets are inserted with SQL and short fixed ids, so the items below can name a block, a
  // chain and a whiteboard directly. No item has a page as its target at first, which matters for
  // the count later.
  std::string id = workbench();
  sql("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('bp', 'Board page', 't', 't');"
      "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('bb', 'bp', 1, 'c', 't', "
      "'t');"
      "INSERT INTO chains (id, name, created_at, updated_at) VALUES ('ch', 'Chain', 't', 't');"
      "INSERT INTO whiteboards (id, page_id, created_at, updated_at) VALUES ('wb', 'bp', 't', 't');");
  // Counts the statements that start to run, so reusing a prepared statement still counts. Tracing
  // is switched off before the lambda returns, because the callback holds the address of the local
  // n, which would dangle on the next statement.
  auto statements = [&](bool as_text) {
    int n = 0;
    sqlite3_trace_v2(db().raw(), SQLITE_TRACE_STMT, count_statements, &n);
    Status st =
        as_text ? get_workbench_details_text(db(), id, 30).status() : get_workbench_details(db(), id, 30).status();
    sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr);
    EXPECT_OK(st);
    return n;
  };
  item(id, "block", "bb");
  item(id, "chain", "ch");
  item(id, "whiteboard", "wb");
  // The baseline for three items. It is measured and not written as a number, so the bundle may
  // gain a statement without breaking the test, as long as the count does not grow with the number
  // of items.
  const int few = statements(false);
  EXPECT_EQ(statements(true), few);
  // Twenty-seven pages bring the items to thirty. Each also gets a note, a marker, a relation and
  // a detail, so a query run once per row in any of these lists would raise the count well beyond
  // the one extra statement.
  for (int i = 0; i < 27; ++i) {
    WorkbenchItem added = item(id, "page", page("P" + std::to_string(i)));
    auto note = create_workbench_note(db(), id, added.id, "note", "n", "user");
    ASSERT_OK(note);
    ASSERT_OK(create_workbench_thought_marker(
        db(), "thought:item:" + added.id, {.marker_type = "blocked", .metadata = JsonValue(json{{"n", i}})}, "user"));
    ASSERT_OK(create_workbench_thought_relation(db(), "thought:note:" + note->id, "thought:item:" + added.id,
                                                "supports", "", "user"));
    ASSERT_OK(
        update_workbench_thought(db(), "thought:item:" + added.id, {.detail = JsonValue(json{{"i", i}})}, "user"));
  }
  ASSERT_OK(create_workbench_memory_entry(db(), id, "next_action", "go", "user"));
  // The chain item now points at nothing. A missing target must not cost a further lookup.
  sql("DELETE FROM chains");
  EXPECT_EQ(statements(false), few + 1);  // one statement more: the pages
  EXPECT_EQ(statements(true), few + 1);
  auto d = get_workbench_details(db(), id, 30);
  ASSERT_OK(d);
  EXPECT_EQ(d->items.size(), 30u);
  EXPECT_EQ(d->notes.size(), 27u);
  // One thought for each of the 30 items and one for each of the 27 notes, which makes 57.
  EXPECT_EQ(d->thoughts.size(), 57u);
  EXPECT_EQ(d->thought_markers.size(), 27u);
  EXPECT_EQ(d->thought_relations.size(), 27u);
  // The log is far longer than this, so 30 is the limit passed in and not the number of events.
  EXPECT_EQ(d->recent_events.size(), 30u);
  auto text = get_workbench_details_text(db(), id, 30);
  ASSERT_OK(text);
  EXPECT_EQ(*text, json(*d).dump());
}

TEST_F(WorkbenchTest, DetailsEventLimit) {
  std::string id = workbench();
  // The same text is used 210 times on purpose. Direct creation adds an entry each time, whereas
  // an update of the workbench skips text that has not changed.
  for (int i = 0; i < 210; ++i) ASSERT_OK(create_workbench_memory_entry(db(), id, "next_action", "n", "user"));
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 1}, {30, 30}, {1000, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto d = get_workbench_details(db(), id, c.limit);
    ASSERT_OK(d);
    // The bundle uses the same bounds as the event list: 0 is raised to 1 and 1000 is lowered to
    // 200.
    EXPECT_EQ(d->recent_events.size(), c.want);
    EXPECT_EQ(d->memory_entries.size(), 210u);  // only the events are limited
  }
}

// ---- Transactions ----

// Inside a caller's transaction an operation joins as a savepoint: its own
// failure leaves the caller's earlier writes alone, and the caller's
// rollback takes everything.
TEST_F(WorkbenchTest, OperationsJoinTheCallersTransaction) {
  std::string id = workbench();
  {
    auto outer = db::Transaction::begin(db(), db::TxnMode::kImmediate, "outer");
    ASSERT_OK(outer);
    ASSERT_OK(create_workbench_note(db(), id, std::nullopt, "note", "kept", "user"));
    // The first 23 characters are exactly the words CHECK constraint failed. The failed note is
    // undone by itself, and the kept note written before it in the same transaction survives.
    EXPECT_EQ(status_text(create_workbench_note(db(), id, std::nullopt, "bogus", "x", "user")).substr(0, 23),
              "CHECK constraint failed");
    // Autocommit being off shows that the failure did not end the outer transaction. Had it done
    // so, the commit below would have nothing left to commit.
    EXPECT_FALSE(db().autocommit());
    ASSERT_OK(outer->commit());
  }
  EXPECT_EQ(rows("SELECT content FROM workbench_notes"), std::vector<std::string>{"kept"});
  {
    auto outer = db::Transaction::begin(db(), db::TxnMode::kImmediate, "outer");
    ASSERT_OK(outer);
    // The block ends without a commit, so the destructor of outer rolls back. The creation had
    // already succeeded, but inside a caller's transaction that success is only provisional.
    ASSERT_OK(create_workbench(db(), "Temp", "", true, "user"));
  }
  // Autocommit is on again, so no transaction or savepoint stays open, and the count of one is the
  // workbench from the start of the test.
  EXPECT_TRUE(db().autocommit());
  EXPECT_EQ(one("SELECT count(*) FROM workbenches"), "1");
}

}  // namespace
}  // namespace tavrin::workbenches::testing
