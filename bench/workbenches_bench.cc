// Workbench reads through HTTP against the real server, side by side with
// the same SQL run directly through SQLite from this process, on one
// workbench of 1,000 items over all nine target kinds (a few targets
// deleted), 1,000 notes, 2,000 thought profiles with markers and relations,
// memory entries, and 10,000 events whose payloads are stored as the server
// writes them (compact, keys sorted).
//
// Measured: get_workbench_details (the default 30 events) and
// list_workbench_events (the largest page, 200 events), and one GET /health
// round trip. After the runs a summary prints the medians, the ratio of HTTP
// to direct SQL and the target: at most twice the direct SQL plus one
// /health round trip.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "db/workbenches/workbenches.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
namespace wb = tavrin::workbenches;
using namespace tavrin::bench;

// ---- Workspace ----

// Items: 600 pages (10 of them deleted since), 250 blocks, 40 chains, 40
// saved views, 30 sources, 20 highlights, 10 annotations, 5 whiteboards
// and 5 dashboards; one in fifty pinned, lanes and roles mixed. Notes: one
// of each four types in turn, half tied to an item, a third resolved.
// Every item and note has its thought profile; 300 markers, 300 relations,
// 60 memory entries, 10,000 events with small payloads, one a second.
constexpr std::string_view kFill = R"sql(
CREATE TEMP TABLE n(i INTEGER PRIMARY KEY);
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 9999) INSERT INTO n SELECT i FROM c;
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'tp-' || i, 'Target page ' || i || ' on planning', '2024-01-01T00:00:00+00:00',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch') FROM n WHERE i < 610;
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'tb-' || i, 'tp-0', i, 'A block that says something about item ' || i
    || ', long enough that its title is cut at sixty characters', '2024-01-01T00:00:00+00:00',
    '2024-02-01T00:00:00+00:00' FROM n WHERE i < 250;
INSERT INTO chains (id, name, description, created_at, updated_at)
  SELECT 'tc-' || i, 'Chain ' || i, 'Steps of chain ' || i, '2024-01-01 00:00:00', '2024-03-01 10:00:00'
  FROM n WHERE i < 40;
INSERT INTO saved_views (id, name, query_ast, layout, created_at, updated_at)
  SELECT 'tv-' || i, 'View ' || i, '{}', 'table', '2024-01-01T00:00:00+00:00', '2024-01-05T00:00:00+00:00'
  FROM n WHERE i < 40;
INSERT INTO sources (id, format, title, author, created_at, updated_at)
  SELECT 'ts-' || i, 'pdf', 'Source ' || i, CASE WHEN i % 2 THEN 'Author ' || i END, '2024-01-01T00:00:00+00:00',
    '2024-01-06T00:00:00+00:00' FROM n WHERE i < 30;
INSERT INTO source_locations (id, source_id, created_at)
  SELECT 'tl-' || i, 'ts-' || i, '2024-01-01T00:00:00+00:00' FROM n WHERE i < 20;
INSERT INTO source_highlights (id, source_id, location_id, text, annotation, block_id, created_at, updated_at)
  SELECT 'th-' || i, 'ts-' || i, 'tl-' || i, 'Highlighted passage number ' || i, 'why it matters',
    CASE WHEN i % 2 THEN 'tb-' || i END, '2024-01-01T00:00:00+00:00', '2024-01-07T00:00:00+00:00'
  FROM n WHERE i < 20;
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at)
  SELECT 'ta-' || i, 'comment', 'tb-' || i, 'A comment ' || i, '2024-01-01T00:00:00+00:00',
    '2024-01-08T00:00:00+00:00' FROM n WHERE i < 10;
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'board-' || i, 'Board ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n WHERE i < 10;
INSERT INTO whiteboards (id, page_id, created_at, updated_at)
  SELECT 'tw-' || i, 'board-' || i, '2024-01-01T00:00:00+00:00', '2024-01-09T00:00:00+00:00' FROM n WHERE i < 5;
INSERT INTO dashboards (id, page_id, created_at, updated_at)
  SELECT 'td-' || i, 'board-' || (5 + i), '2024-01-01T00:00:00+00:00', '2024-01-10T00:00:00+00:00'
  FROM n WHERE i < 5;

INSERT INTO workbenches (id, title, goal, next_action, summary, created_at, updated_at) VALUES
  ('wb', 'Quarterly release', 'Ship it', 'Review the draft', 'Half done', '2024-01-01T00:00:00+00:00',
   '2024-06-01T00:00:00+00:00');
CREATE TEMP TABLE targets(k INTEGER PRIMARY KEY, type TEXT, id TEXT);
INSERT INTO targets(type, id) SELECT 'page', 'tp-' || i FROM n WHERE i < 600;
INSERT INTO targets(type, id) SELECT 'block', 'tb-' || i FROM n WHERE i < 250;
INSERT INTO targets(type, id) SELECT 'chain', 'tc-' || i FROM n WHERE i < 40;
INSERT INTO targets(type, id) SELECT 'saved_view', 'tv-' || i FROM n WHERE i < 40;
INSERT INTO targets(type, id) SELECT 'source', 'ts-' || i FROM n WHERE i < 30;
INSERT INTO targets(type, id) SELECT 'source_highlight', 'th-' || i FROM n WHERE i < 20;
INSERT INTO targets(type, id) SELECT 'annotation', 'ta-' || i FROM n WHERE i < 10;
INSERT INTO targets(type, id) SELECT 'whiteboard', 'tw-' || i FROM n WHERE i < 5;
INSERT INTO targets(type, id) SELECT 'dashboard', 'td-' || i FROM n WHERE i < 5;
INSERT INTO workbench_items (id, workbench_id, target_type, target_id, role, lane, scope, note, position, pinned,
    source, target_updated_at, last_seen_at, created_at, updated_at)
  SELECT 'it-' || k, 'wb', type, id,
    CASE k % 5 WHEN 0 THEN 'focus' WHEN 1 THEN 'reference' WHEN 2 THEN 'input' WHEN 3 THEN 'decision' ELSE 'output' END,
    CASE k % 4 WHEN 0 THEN 'context' WHEN 1 THEN 'focus' WHEN 2 THEN 'decisions' ELSE 'parking' END,
    'exact', CASE WHEN k % 3 = 0 THEN 'read this first' ELSE '' END, k, k % 50 = 0, 'user',
    '2024-01-01T00:00:00+00:00', '2024-04-01T00:00:00+00:00', '2024-04-01T00:00:00+00:00',
    '2024-04-01T00:00:00+00:00'
  FROM targets;
DELETE FROM pages WHERE id IN ('tp-600', 'tp-601', 'tp-602', 'tp-603', 'tp-604', 'tp-605', 'tp-606', 'tp-607',
  'tp-608', 'tp-609');
UPDATE workbench_items SET target_id = 'tp-' || (600 + (CAST(substr(id, 4) AS INTEGER) / 60) % 10)
  WHERE target_type = 'page' AND CAST(substr(id, 4) AS INTEGER) % 60 = 7;
INSERT INTO workbench_notes (id, workbench_id, item_id, title, note_type, content, status, position, created_at,
    updated_at, resolved_at)
  SELECT 'nt-' || i, 'wb', CASE WHEN i % 2 THEN 'it-' || (1 + i % 1000) END, '',
    CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'question' WHEN 2 THEN 'decision' ELSE 'note' END,
    'Note ' || i || ': what we found while looking at the release plan',
    CASE WHEN i % 3 = 0 THEN 'resolved' ELSE 'open' END, i + 1, '2024-05-01T00:00:00+00:00',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1714521600 + i, 'unixepoch'),
    CASE WHEN i % 3 = 0 THEN '2024-05-02T00:00:00+00:00' END
  FROM n WHERE i < 1000;
INSERT INTO workbench_thought_profiles (id, workbench_id, item_id, note_id, content_type, thinking_state,
    impact_scope, detail_json, created_at, updated_at)
  SELECT 'thought:item:' || id, 'wb', id, NULL, NULL, 'capturing', 'current_task',
    CASE WHEN position % 10 = 0 THEN '{"argument":"worth a closer look","sources":["a","b"]}' ELSE '{}' END,
    created_at, updated_at FROM workbench_items;
INSERT INTO workbench_thought_profiles (id, workbench_id, item_id, note_id, content_type, thinking_state,
    impact_scope, created_at, updated_at)
  SELECT 'thought:note:' || id, 'wb', NULL, id, 'idea', 'exploring', 'current_task', created_at, updated_at
  FROM workbench_notes;
INSERT INTO workbench_thought_markers (id, profile_id, marker_type, reason, related_profile_id, status,
    metadata_json, created_at, updated_at)
  SELECT 'mk-' || i, 'thought:item:it-' || (1 + i), 'blocked', 'waiting on legal',
    'thought:note:nt-' || i, CASE WHEN i % 4 = 0 THEN 'resolved' ELSE 'active' END, '{"ticket":42}',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch')
  FROM n WHERE i < 300;
INSERT INTO workbench_thought_relations (id, workbench_id, source_profile_id, target_profile_id, relation_type,
    description, created_at, updated_at)
  SELECT 'rl-' || i, 'wb', 'thought:note:nt-' || i, 'thought:item:it-' || (1 + i), 'supports', 'see the numbers',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch')
  FROM n WHERE i < 300;
INSERT INTO workbench_memory_entries (id, workbench_id, entry_type, content, created_at, updated_at)
  SELECT 'me-' || i, 'wb', CASE WHEN i % 2 THEN 'stage_summary' ELSE 'next_action' END, 'Memory ' || i,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch')
  FROM n WHERE i < 60;
INSERT INTO workbench_events (id, workbench_id, item_id, event_type, actor_type, payload_json, created_at)
  SELECT 'ev-' || i, 'wb', CASE WHEN i % 3 = 0 THEN 'it-' || (1 + i % 1000) END,
    CASE i % 3 WHEN 0 THEN 'item_updated' WHEN 1 THEN 'note_created' ELSE 'thought_updated' END,
    CASE WHEN i % 5 = 0 THEN 'ai' ELSE 'user' END,
    json_object('content', 'Note text number ' || i, 'noteId', 'nt-' || (i % 1000), 'noteType', 'todo'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch')
  FROM n;
DROP TABLE targets;
DROP TABLE n;
)sql";

// Four scalar subqueries give one row whose columns 0 to 3 are read by position in
// check_workspace, so their order and the checks there must change together. The counts cover
// whole tables with no workbench filter, which works because kFill inserts a single workbench,
// 'wb'.
constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM workbench_items), (SELECT COUNT(*) FROM workbench_notes), "
    "(SELECT COUNT(*) FROM workbench_events), (SELECT COUNT(*) FROM workbench_thought_profiles)";

// The query is made only of scalar subqueries, so it yields one row even on empty tables; a wrong
// fill therefore shows up in the numbers, not as a missing row. The row has to be stepped to
// before any column is read, which the short-circuit || ensures.
void check_workspace(db::Stmt& check) {
  // The 2,000 profiles are one for each of the 1,000 items plus one for each of the 1,000 notes.
  // Deleted targets go unnoticed here, since their items are still counted; main checks those
  // through the server's reply.
  if (!check.step_row().ok() || check.int64(0) != 1000 || check.int64(1) != 1000 || check.int64(2) != 10000 ||
      check.int64(3) != 2000) {
    die("the workbench does not have 1,000 items, 1,000 notes, 10,000 events and 2,000 profiles");
  }
}

// ---- The same SQL, directly through SQLite ----

// The server's statements, spelled out.
constexpr std::string_view kWorkbench = db::sql<"SELECT ", wb::kWorkbenchColumns, " FROM workbenches WHERE id=?1">;
// direct_details reads the target type and id of these rows by position, as columns 2 and 3, so a
// change in the order of wb::kItemColumns must be carried over there.
constexpr std::string_view kItems = db::sql<"SELECT ", wb::kItemColumns,
                                            " FROM workbench_items WHERE workbench_id=?1 "
                                            "ORDER BY pinned DESC,lane,position">;
// The comparison status='open' evaluates to 1 or 0, so descending order puts open notes first and
// position orders them within each group. In this workspace that is 666 open notes, then the 334
// resolved ones (i = 0, 3, ..., 999).
constexpr std::string_view kNotes = db::sql<"SELECT ", wb::kNoteColumns,
                                            " FROM workbench_notes WHERE workbench_id=?1 "
                                            "ORDER BY status='open' DESC,position">;
// The id breaks ties between entries created in the same second, which keeps the order fixed.
constexpr std::string_view kMemory =
    db::sql<"SELECT ", wb::kMemoryEntryColumns,
            " FROM workbench_memory_entries WHERE workbench_id=?1 ORDER BY created_at DESC,id DESC">;
constexpr std::string_view kProfiles =
    db::sql<"SELECT ", wb::kProfileColumns,
            " FROM workbench_thought_profiles WHERE workbench_id=?1 ORDER BY updated_at DESC">;
// Markers are selected through the profile they belong to rather than by a workbench column, hence
// the subquery. It still takes the workbench id as ?1, so direct_by_workbench can run it like the
// others.
constexpr std::string_view kMarkers =
    db::sql<"SELECT ", wb::kMarkerColumns,
            " FROM workbench_thought_markers WHERE profile_id IN "
            "(SELECT id FROM workbench_thought_profiles WHERE workbench_id=?1) ORDER BY created_at DESC">;
constexpr std::string_view kRelations =
    db::sql<"SELECT ", wb::kRelationColumns,
            " FROM workbench_thought_relations WHERE workbench_id=?1 ORDER BY created_at DESC">;
// Both benchmarks share this statement: direct_details binds 30 to ?2 and BM_Events 200. The
// timestamps are text of fixed width, so text order is time order, and the fill spaces events one
// second apart, so there are no ties: the page starts at ev-9999 and goes down.
constexpr std::string_view kEvents = db::sql<"SELECT ", wb::kEventColumns,
                                             " FROM workbench_events WHERE workbench_id=?1 "
                                             "ORDER BY created_at DESC LIMIT ?2">;

// Pairs a target_type value, as stored in workbench_items, with the query that looks up targets of
// that kind. Each query takes one parameter, a JSON array of ids.
struct TargetQuery {
  std::string_view type;
  std::string_view sql;
};
// json_each turns the array bound to ?1 into rows, so the SQL text stays the same however many ids
// there are. An id whose row is gone simply returns nothing. Blocks and highlights are cut to 60
// characters plus an ellipsis. The LEFT JOIN keeps an annotation whose block is missing, while
// whiteboards and dashboards need their page to exist, since the title comes from it. Column
// counts differ between the queries, which is fine because direct_details drains the rows without
// reading them.
const std::array<TargetQuery, 9> kTargetQueries = {{
    {"page", "SELECT title,'',updated_at,id,id FROM pages WHERE id IN (SELECT value FROM json_each(?1))"},
    {"block",
     "SELECT CASE WHEN length(content)>60 THEN substr(content,1,60)||'…' ELSE content END,content,updated_at,"
     "page_id,id,id FROM blocks WHERE id IN (SELECT value FROM json_each(?1))"},
    {"saved_view", "SELECT name,layout,updated_at,id FROM saved_views WHERE id IN (SELECT value FROM json_each(?1))"},
    {"chain", "SELECT name,description,updated_at,id FROM chains WHERE id IN (SELECT value FROM json_each(?1))"},
    {"source",
     "SELECT title,COALESCE(author,''),updated_at,id,id FROM sources WHERE id IN (SELECT value FROM json_each(?1))"},
    {"source_highlight",
     "SELECT CASE WHEN length(text)>60 THEN substr(text,1,60)||'…' ELSE text END,annotation,updated_at,"
     "source_id,location_id,block_id,id FROM source_highlights WHERE id IN (SELECT value FROM json_each(?1))"},
    {"annotation",
     "SELECT a.kind,a.content,a.updated_at,a.block_id,b.page_id,a.id FROM annotations a LEFT JOIN blocks b ON "
     "b.id=a.block_id WHERE a.id IN (SELECT value FROM json_each(?1))"},
    {"whiteboard",
     "SELECT p.title,'Whiteboard',w.updated_at,w.page_id,w.id FROM whiteboards w JOIN pages p ON p.id=w.page_id "
     "WHERE w.id IN (SELECT value FROM json_each(?1))"},
    {"dashboard",
     "SELECT p.title,'Dashboard',d.updated_at,d.page_id,d.id FROM dashboards d JOIN pages p ON p.id=d.page_id "
     "WHERE d.id IN (SELECT value FROM json_each(?1))"},
}};

// Runs one statement to its end for the workbench 'wb'. Only ?1 is bound, so this suits the
// statements that take nothing but the workbench id; kEvents also needs its limit and is bound by
// its callers.
void direct_by_workbench(Direct& d, std::string_view sql) {
  sqlite3_stmt* s = d.stmt(sql);
  Direct::text(s, 1, "wb");
  d.drain(s);
}

// Issues the reads behind one details bundle: the workbench, its items, one lookup per target
// kind, the five other lists and the latest events. With all nine kinds present that makes 1 + 1 +
// 9 + 5 + 1 = 17 statements. The items must be read to the end first, because the lookups are
// built from the ids found in them.
void direct_details(Direct& d) {
  direct_by_workbench(d, kWorkbench);
  // Slot k holds the ids for kTargetQueries[k], so both arrays need the same length and order.
  std::array<std::vector<std::string>, 9> ids;
  sqlite3_stmt* items = d.stmt(kItems);
  Direct::text(items, 1, "wb");
  d.drain(items, [&](sqlite3_stmt* s) {
    // SQLite owns this text and may release it at the next step, so the view is used only within
    // this callback, and the ids kept for later are copied into strings.
    std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                          static_cast<size_t>(sqlite3_column_bytes(s, 2)));
    // The types in the table are distinct, so an item lands in at most one slot. An item of a type
    // not listed there would be dropped silently and its target never looked up, so a new target
    // kind needs an entry in kTargetQueries and a larger array size in both places.
    for (size_t k = 0; k < kTargetQueries.size(); ++k) {
      if (kTargetQueries[k].type == type) {
        ids[k].emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)),
                            static_cast<size_t>(sqlite3_column_bytes(s, 3)));
      }
    }
  });
  for (size_t k = 0; k < kTargetQueries.size(); ++k) {
    // A kind without items costs no query. In this workspace no slot is empty: they range from 600
    // page ids down to 5 whiteboards and 5 dashboards.
    if (ids[k].empty()) continue;
    sqlite3_stmt* s = d.stmt(kTargetQueries[k].sql);
    // All ids of a kind travel as one text parameter, in the order the items came back. The five
    // whiteboards, for example, are items it-991 to it-995 in mixed lanes, and become
    // ["tw-1","tw-3","tw-2","tw-0","tw-4"].
    Direct::text(s, 1, json(ids[k]).dump());
    d.drain(s);
  }
  // These lists depend on nothing read before them. Here they return 1,000 notes, 60 memory
  // entries, 2,000 profiles, 300 markers and 300 relations.
  for (std::string_view sql : {kNotes, kMemory, kProfiles, kMarkers, kRelations}) direct_by_workbench(d, sql);
  sqlite3_stmt* events = d.stmt(kEvents);
  Direct::text(events, 1, "wb");
  // Has to equal the number of events the server returns when no limit is given, which main checks
  // as the size of recentEvents; otherwise the two sides would do different work.
  sqlite3_bind_int(events, 2, 30);
  d.drain(events);
}

// Reads the newest events of the workbench and insists on a full page, so limit must not exceed
// the 10,000 events of the fill.
void direct_events(Direct& d, int limit) {
  sqlite3_stmt* events = d.stmt(kEvents);
  Direct::text(events, 1, "wb");
  sqlite3_bind_int(events, 2, limit);
  if (d.drain(events) != static_cast<size_t>(limit)) die("the event page is short");
}

// ---- Runs ----

Direct* g_direct = nullptr;

// The run number is ignored on both sides: these are reads that always ask for the same workbench,
// so no run needs a fresh row. The lambdas capture nothing and reach the direct connection through
// g_direct, which main must set before the benchmarks run.
void BM_Details(benchmark::State& state) {
  side_by_side(
      state, "get_workbench_details",
      [](int) {
        // DoNotOptimize keeps the reply from being treated as an unused result. Its contents are
        // not examined here; main checks the shape of the bundle once beforehand.
        benchmark::DoNotOptimize(command_body("get_workbench_details", {{"workbenchId", "wb"}}));
      },
      [](int) { direct_details(*g_direct); });
}

// The limit of 200 is written on both sides and must stay equal for the ratio to compare the same
// work. The direct side verifies its page size on each run, the HTTP side only once, in main.
void BM_Events(benchmark::State& state) {
  side_by_side(
      state, "list_workbench_events",
      [](int) {
        benchmark::DoNotOptimize(command_body("list_workbench_events", {{"workbenchId", "wb"}, {"limit", 200}}));
      },
      [](int) { direct_events(*g_direct, 200); });
}

// The row names repeat the strings used in BM_Details, BM_Events and main, so a rename has to
// reach all of them. Both names are 21 characters long, which fits the width of 24.
void print_summary() {
  print_targets(print_table({.op_width = 24, .rows = {{"get_workbench_details"}, {"list_workbench_events"}}}));
}

}  // namespace

// The steps depend on their order: the library takes its own flags out of argv first, the session
// provides the filled workspace and the direct connection, the shapes are checked, and only then
// are the benchmarks added and run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("workbenches_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  // The pointer refers to an object obtained from session, so it is good only while session lives,
  // which is until main returns.
  g_direct = &direct;

  // Check the shapes once and warm both sides before measuring.
  json details = command("get_workbench_details", {{"workbenchId", "wb"}});
  // The 2,000 thoughts are the profiles of items and notes together. No limit is passed, so the 30
  // events confirm the server's default, the same number that direct_details binds.
  if (details["items"].size() != 1000 || details["notes"].size() != 1000 || details["thoughts"].size() != 2000 ||
      details["recentEvents"].size() != 30) {
    die("the details bundle does not hold the whole workbench");
  }
  size_t deleted = 0;
  // Each comparison adds 1 for a target reported as missing. The fill points the items whose
  // number leaves 7 when divided by 60 (it-7, it-67, ..., it-547) at the deleted pages tp-600 to
  // tp-609, so 10 are expected.
  for (const json& item : details["items"]) deleted += item["target"]["exists"] == false;
  // The bounds accept 1 to 20. Zero would mean that the missing-target case is not being exercised
  // at all.
  if (deleted == 0 || deleted > 20) die("unexpected number of deleted targets: " + std::to_string(deleted));
  if (command("list_workbench_events", {{"workbenchId", "wb"}, {"limit", 200}}).size() != 200) {
    die("the event page is not 200 events");
  }
  // This also runs kEvents, though with 30 rows rather than the 200 that BM_Events asks for.
  direct_details(direct);

  // The target allows for one /health round trip, so that is measured in the same session as the
  // two commands, although it has no row of its own in print_summary.
  add("health", health_runs, 200);
  add("get_workbench_details", BM_Details, 100);
  add("list_workbench_events", BM_Events, 200);
  // The result of the run becomes the exit status of the process.
  return session.run(print_summary);
}
