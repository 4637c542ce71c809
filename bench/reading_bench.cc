// Annotation and semantic-relation reads through HTTP against the real
// server, side by side with the same SQL run directly through SQLite from
// this process, on a workspace of 10,000 blocks on 100 pages carrying
// 100,000 annotations (ten per block: comments and suggestions in several
// states, some ranged, some outdated) and 100,000 semantic relations (each
// block related to ten others at distances 1, 2, 3, 5, ... 89 around a
// ring, so neighbourhoods overlap and cycles abound).
//
// Measured: list_all_annotations (one filtered page of 50), get_annotation
// _counts of one page's 100 blocks, get_semantic_relation_graph at depth 5
// (limit 500), and one GET /health round trip. For information the
// recursive query that walks every (block, depth) pair is timed too. The
// summary prints medians, the HTTP/direct ratio, the target (at most twice
// the direct SQL plus one /health round trip) and how many edge rows the
// walk read against the edges it found (each edge once).
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "db/annotations/annotations.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

constexpr std::string_view kFill = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100), 1 + i % 100,
    'Claim ' || i || ' about reading, notes and the arguments between them, with a few more words',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('topic', 'Topic', '2024-01-01T00:00:00+00:00');
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'topic' FROM blocks WHERE rowid % 10 = 0;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO annotations (id, kind, status, block_id, content, edit_type, original, suggested, range_start, range_end,
    author, outdated, created_at, updated_at)
  SELECT 'a-' || i, CASE WHEN i % 3 = 0 THEN 'suggestion' ELSE 'comment' END,
    CASE WHEN i % 3 = 0 THEN (CASE WHEN i % 7 = 0 THEN 'accepted' ELSE 'pending' END)
         ELSE (CASE WHEN i % 5 = 0 THEN 'resolved' ELSE 'open' END) END,
    'b-' || (i % 10000), 'Annotation ' || i || ' on this block',
    CASE WHEN i % 3 = 0 THEN 'replace' END, CASE WHEN i % 3 = 0 THEN 'Claim' END,
    CASE WHEN i % 3 = 0 THEN 'Thesis' END, CASE WHEN i % 4 = 0 THEN 0 END, CASE WHEN i % 4 = 0 THEN 5 END,
    'me', CASE WHEN i % 11 = 0 THEN 1 ELSE 0 END,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (i * 7919) % 10000000, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (i * 7919) % 10000000, 'unixepoch')
  FROM n;
CREATE TEMP TABLE offsets(k INTEGER PRIMARY KEY, d INTEGER);
INSERT INTO offsets VALUES (0, 1), (1, 2), (2, 3), (3, 5), (4, 8), (5, 13), (6, 21), (7, 34), (8, 55), (9, 89);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, description, origin,
    created_at, updated_at)
  SELECT 'r-' || i || '-' || o.k, 'b-' || i, 'b-' || ((i + o.d) % 10000),
    CASE (i + o.k) % 6 WHEN 0 THEN 'supports' WHEN 1 THEN 'contradicts' WHEN 2 THEN 'evidence_for'
      WHEN 3 THEN 'derived_from' WHEN 4 THEN 'supplements' ELSE 'related_to' END,
    'because', 'manual', '2024-01-01T00:00:00+00:00',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + ((i * 10 + o.k) * 7919) % 10000000, 'unixepoch')
  FROM n, offsets o;
DROP TABLE offsets;
)sql";

// check_workspace reads the three counts by position, so their order has to stay the same in both.
constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM blocks), (SELECT COUNT(*) FROM annotations), "
    "(SELECT COUNT(*) FROM semantic_relations)";

// Demands exact counts, as the fill is fixed: 10,000 blocks, ten annotations for each, and 10,000
// blocks times ten offsets for the relations.
void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 10000 || check.int64(1) != 100000 || check.int64(2) != 100000) {
    die("the workspace does not have the expected rows");
  }
}

// ---- The same SQL, directly through SQLite ----

std::string column_text(sqlite3_stmt* s, int i) {
  // The column must not be NULL, as there is no check for it. The ids and timestamps read through
  // it come from rows where they are set.
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                     static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// The filtered page: open comments and pending suggestions of the whole
// workspace, the second page of 50.
const json kFilter = {{"statuses", {"open", "pending"}}, {"limit", 50}, {"offset", 50}};

// Both totals in one read, then the page: row ids sorted, then only the
// rows of the page joined with their blocks and pages.
constexpr std::string_view kListTotals =
    "SELECT COALESCE(SUM(CASE WHEN +a.status IN (SELECT value FROM json_each(?1)) AND a.outdated = 0 "
    "AND b.id IS NOT NULL THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN b.id IS NULL AND +a.status IN "
    "(SELECT value FROM json_each(?2)) AND a.outdated = 0 THEN 1 ELSE 0 END), 0) "
    "FROM annotations a LEFT JOIN blocks b ON a.block_id = b.id";
// The inner query sorts and cuts row ids alone, so contents and titles are fetched for 50 rows
// only. The order is stated again outside because a join does not keep that of a subquery. The
// plus before a.status keeps SQLite from using an index on that column.
constexpr std::string_view kListPage =
    db::sql<"SELECT ", db::qualified<"a.", tavrin::annotations::kAnnotationColumns>,
            ", b.id IS NULL AS is_orphan, substr(b.content, 1, 200) AS b_content, b.page_id, p.title AS page_title "
            "FROM annotations a JOIN (SELECT a.rowid AS rid FROM annotations a LEFT JOIN blocks b ON a.block_id = b.id "
            "WHERE +a.status IN (SELECT value FROM json_each(?1)) AND a.outdated = 0 AND b.id IS NOT NULL "
            "ORDER BY a.created_at DESC LIMIT ?2 OFFSET ?3) page ON a.rowid = page.rid "
            "LEFT JOIN blocks b ON a.block_id = b.id LEFT JOIN pages p ON b.page_id = p.id "
            "ORDER BY a.created_at DESC">;

void direct_list(Direct& d) {
  // The same JSON array is bound for both totals: the first counts annotations whose block exists,
  // the second those whose block is gone.
  const std::string statuses = kFilter["statuses"].dump();
  sqlite3_stmt* totals = d.stmt(kListTotals);
  Direct::text(totals, 1, statuses);
  Direct::text(totals, 2, statuses);
  d.drain(totals);
  sqlite3_stmt* page = d.stmt(kListPage);
  Direct::text(page, 1, statuses);
  // Limit and offset are written out again here and have to agree with kFilter, or the two sides
  // read different pages.
  sqlite3_bind_int(page, 2, 50);
  sqlite3_bind_int(page, 3, 50);
  json ids = json::array();
  // Column 3 is taken as the block id, so this depends on the order of kAnnotationColumns. It
  // cannot be NULL, since the page keeps only annotations whose block was found.
  d.drain(page, [&](sqlite3_stmt* s) { ids.push_back(column_text(s, 3)); });
  sqlite3_stmt* tags =
      d.stmt("SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))");
  Direct::text(tags, 1, ids.dump());
  d.drain(tags);
}

// Blocks 5000 to 5099 are exactly those of page-50, as the fill assigns pages by i / 100.
std::vector<std::string> page_block_ids() {
  std::vector<std::string> ids;
  for (int i = 5000; i < 5100; ++i) ids.push_back("b-" + std::to_string(i));
  return ids;
}

void direct_counts(Direct& d) {
  // The filter is on the block alone, so a block with nothing open still gets a row. b-5000
  // carries annotations 5000, 15000, ... 95000: all are multiples of 5, so its comments are
  // resolved and count 0, while 15000, 45000 and 75000 are pending suggestions and count 3.
  sqlite3_stmt* s = d.stmt(
      "SELECT block_id, "
      "SUM(CASE WHEN kind = 'comment' AND status = 'open' THEN 1 ELSE 0 END) AS comment_count, "
      "SUM(CASE WHEN kind = 'suggestion' AND status = 'pending' THEN 1 ELSE 0 END) AS suggestion_count, "
      "SUM(CASE WHEN (kind = 'comment' AND status = 'open') OR (kind = 'suggestion' AND status = 'pending') "
      "THEN 1 ELSE 0 END) AS unresolved_count "
      "FROM annotations WHERE block_id IN (SELECT value FROM json_each(?1)) GROUP BY block_id");
  Direct::text(s, 1, json(page_block_ids()).dump());
  if (d.drain(s) != 100) die("counts are not 100 rows");
}

// The walk as the server runs it: one statement per level, the edges of
// the last level's blocks among themselves, then the newest 500 read whole.
constexpr const char* kWalkLevel =
    "SELECT r.id, r.source_block_id, r.target_block_id, r.updated_at FROM semantic_relations r "
    "WHERE r.source_block_id IN (SELECT value FROM json_each(?1)) "
    "AND r.target_block_id NOT IN (SELECT value FROM json_each(?2)) "
    "UNION ALL "
    "SELECT r.id, r.source_block_id, r.target_block_id, r.updated_at FROM semantic_relations r "
    "WHERE r.target_block_id IN (SELECT value FROM json_each(?1)) "
    "AND r.source_block_id NOT IN (SELECT value FROM json_each(?2)) "
    "AND r.source_block_id NOT IN (SELECT value FROM json_each(?1))";
// The level queries read the edges of blocks being expanded; the blocks found last are never
// expanded, so the edges between them are still missing. The plus keeps an index on the target out
// of play, so the lookup goes through the source.
constexpr const char* kEdgesWithin =
    "SELECT r.id, r.source_block_id, r.target_block_id, r.updated_at FROM semantic_relations r "
    "WHERE r.source_block_id IN (SELECT value FROM json_each(?1)) "
    "AND +r.target_block_id IN (SELECT value FROM json_each(?1))";
// The order is set here because an IN list carries none. The inner joins drop a relation whose
// type or either block is missing.
constexpr const char* kRelationsByIds =
    "SELECT r.id, r.source_block_id, sb.page_id, sb.content, r.target_block_id, tb.page_id, tb.content, "
    "r.relation_type_id, t.name, t.forward_label, t.inverse_label, t.color, t.icon, t.is_symmetric, r.description, "
    "r.confidence, r.origin, r.created_at, r.updated_at FROM semantic_relations r "
    "JOIN semantic_relation_types t ON t.id = r.relation_type_id "
    "JOIN blocks sb ON sb.id = r.source_block_id "
    "JOIN blocks tb ON tb.id = r.target_block_id WHERE r.id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY r.updated_at DESC";

const std::string kGraphStart = "b-5000";
// The longest offset is 89, so five steps from b-5000 stay within 445 positions on either side of
// the ring.
constexpr uint32_t kGraphDepth = 5;
constexpr size_t kGraphLimit = 500;

// rows_read counts rows as the queries return them and distinct_edges counts unique ids. They are
// equal only if no edge was returned twice.
struct WalkStats {
  size_t rows_read = 0;
  size_t distinct_edges = 0;
  size_t nodes = 0;
};

WalkStats direct_graph(Direct& d) {
  struct Edge {
    std::string id, updated_at;
  };
  WalkStats stats;
  // seen holds every block found, so none enters a frontier twice. expanded holds only those whose
  // edges have been read; passing seen to the query instead would lose the edges between two
  // blocks of the same frontier.
  std::unordered_set<std::string> seen = {kGraphStart};
  std::vector<std::string> frontier = {kGraphStart}, expanded;
  std::vector<Edge> edges;
  // Builds the row callback for drain. With a null next it only records edges, as the final read
  // must not discover further blocks.
  auto take = [&](std::vector<std::string>* next) {
    // next is captured by value because it is a parameter of take and is gone once take returns; a
    // reference to it would dangle.
    return [&, next](sqlite3_stmt* s) {
      edges.push_back({column_text(s, 0), column_text(s, 3)});
      if (next == nullptr) return;
      // Both ends are offered, as either may be the new one; the end already in the frontier is in
      // seen and is turned away.
      for (int i : {1, 2}) {
        std::string end = column_text(s, i);
        if (seen.insert(end).second) next->push_back(std::move(end));
      }
    };
  };
  // The first level reads the 20 edges of b-5000, ten each way. On the next, the edge from b-5000
  // to b-5001 is rejected because b-5000 is expanded, and an edge between two frontier blocks,
  // such as b-5001 to b-5002, comes only from the first half of the union. UNION ALL removes
  // nothing itself, so these conditions are what keep each edge to one row.
  for (uint32_t level = 0; level < kGraphDepth && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    sqlite3_stmt* s = d.stmt(kWalkLevel);
    Direct::text(s, 1, json(frontier).dump());
    Direct::text(s, 2, json(expanded).dump());
    stats.rows_read += d.drain(s, take(&next));
    // Must follow the query: with the frontier already in expanded, the first half would drop the
    // edges inside it.
    expanded.insert(expanded.end(), frontier.begin(), frontier.end());
    frontier = std::move(next);
  }
  // The frontier is empty here only if the walk ran out of new blocks before the depth limit; then
  // all edges have been read already.
  if (!frontier.empty()) {
    sqlite3_stmt* s = d.stmt(kEdgesWithin);
    Direct::text(s, 1, json(frontier).dump());
    stats.rows_read += d.drain(s, take(nullptr));
  }
  std::unordered_set<std::string> distinct;
  for (const Edge& e : edges) distinct.insert(e.id);
  stats.distinct_edges = distinct.size();
  stats.nodes = seen.size();
  // The timestamps share one format and offset, so comparing them as text orders them by time. The
  // id settles ties, which makes the choice of the newest 500 the same on each run.
  auto newer = [](const Edge& a, const Edge& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
  };
  if (edges.size() > kGraphLimit) {
    // Only moves the 500 newest to the front, in no particular order, which is cheaper than a full
    // sort; kRelationsByIds sorts them afterwards. The size check above keeps the middle position
    // inside the vector.
    std::nth_element(edges.begin(), edges.begin() + kGraphLimit, edges.end(), newer);
    edges.resize(kGraphLimit);
  }
  json ids = json::array();
  for (const Edge& e : edges) ids.push_back(e.id);
  sqlite3_stmt* s = d.stmt(kRelationsByIds);
  Direct::text(s, 1, ids.dump());
  d.drain(s);
  return stats;
}

// The recursive query over (block, depth) pairs, deduplicated by UNION on
// the pair only: a block met at several depths is expanded at each.
constexpr const char* kPairWalk =
    "WITH RECURSIVE nodes(id, depth) AS (SELECT ?1, 0 UNION "
    "SELECT CASE WHEN r.source_block_id = n.id THEN r.target_block_id ELSE r.source_block_id END, n.depth + 1 "
    "FROM nodes n JOIN semantic_relations r ON r.source_block_id = n.id OR r.target_block_id = n.id "
    "WHERE n.depth < ?2) "
    "SELECT r.id, r.updated_at FROM semantic_relations r WHERE r.source_block_id IN (SELECT id FROM nodes) "
    "AND r.target_block_id IN (SELECT id FROM nodes) ORDER BY r.updated_at DESC LIMIT ?3";

// The depth bound is what ends the recursion on this ring. Going from b-5000 to b-5001 and back
// yields the pair (b-5000, 2), which differs from (b-5000, 0), so the start is expanded again.
void direct_pair_walk(Direct& d) {
  sqlite3_stmt* s = d.stmt(kPairWalk);
  Direct::text(s, 1, kGraphStart);
  sqlite3_bind_int(s, 2, static_cast<int>(kGraphDepth));
  sqlite3_bind_int(s, 3, static_cast<int>(kGraphLimit));
  d.drain(s);
}

// ---- Runs ----

Direct* g_direct = nullptr;

void BM_ListAnnotations(benchmark::State& state) {
  side_by_side(
      state, "list_all_annotations",
      [](int) {
        // The filter goes out as a string holding JSON, not as a nested object. DoNotOptimize
        // keeps the otherwise unused reply from being optimised away.
        benchmark::DoNotOptimize(command_body("list_all_annotations", {{"filter", kFilter.dump()}}));
      },
      [](int) { direct_list(*g_direct); });
}

void BM_AnnotationCounts(benchmark::State& state) {
  side_by_side(
      state, "get_annotation_counts",
      [](int) {
        benchmark::DoNotOptimize(command_body("get_annotation_counts", {{"blockIds", page_block_ids()}}));
      },
      [](int) { direct_counts(*g_direct); });
}

void BM_Graph(benchmark::State& state) {
  side_by_side(
      state, "get_semantic_relation_graph",
      [](int) {
        benchmark::DoNotOptimize(command_body(
            "get_semantic_relation_graph",
            {{"blockId", kGraphStart}, {"maxDepth", kGraphDepth}, {"limit", static_cast<int>(kGraphLimit)}}));
      },
      [](int) { direct_graph(*g_direct); });
}

// There is no HTTP counterpart, so this records its own time instead of going through
// side_by_side. print_summary looks it up under the same name, "pair_walk".
void BM_PairWalk(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    direct_pair_walk(*g_direct);
    const double ms = since_ms(t0);
    record("pair_walk", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void print_summary(const WalkStats& walk) {
  // The names have to match those passed to side_by_side, under which the timings are kept.
  bool all_ok = print_table(
      {.op_width = 30, .rows = {{"list_all_annotations"}, {"get_annotation_counts"}, {"get_semantic_relation_graph"}}});
  std::printf("graph walk at depth %u: %zu blocks, %zu edge rows read for %zu distinct edges (%s)\n", kGraphDepth,
              walk.nodes, walk.rows_read, walk.distinct_edges,
              walk.rows_read == walk.distinct_edges ? "each edge once" : "EDGES READ MORE THAN ONCE");
  // The verdict needs more than the timings: a walk that read any edge twice fails it too. The
  // pair walk below has no influence on it.
  all_ok = all_ok && walk.rows_read == walk.distinct_edges;
  std::printf("%-30s %10s %10.3f  (the (block, depth) recursive query; for information)\n", "pair_walk", "-",
              median("pair_walk"));
  print_targets(all_ok);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("reading_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  // The benchmark functions take only a State and reach the connection through this pointer, so it
  // is set before the run. The session outlives their use of it.
  g_direct = &direct;

  // Check the shapes once and warm both sides before measuring.
  json page = command("list_all_annotations", {{"filter", kFilter.dump()}});
  // About 74,000 of the 100,000 annotations are open or pending and not outdated, so a total under
  // 1,000 means the filter or the fill went wrong.
  if (page["items"].size() != 50 || page["total"].get<int>() < 1000) die("unexpected annotation page");
  if (command("get_annotation_counts", {{"blockIds", page_block_ids()}}).size() != 100) die("unexpected counts");
  // No limit is sent here, so the check below expects the server to apply 500 on its own; the
  // timed call sends it explicitly.
  json graph = command("get_semantic_relation_graph", {{"blockId", kGraphStart}, {"maxDepth", kGraphDepth}});
  if (graph.size() != kGraphLimit) die("the graph has " + std::to_string(graph.size()) + " edges");
  // The workspace is fixed, so a single walk gives the counts for the summary, outside the timed
  // runs.
  const WalkStats walk = direct_graph(direct);
  direct_list(direct);

  add("health", health_runs, 200);
  add("list_all_annotations", BM_ListAnnotations, 60);
  add("get_annotation_counts", BM_AnnotationCounts, 200);
  add("get_semantic_relation_graph", BM_Graph, 100);
  add("pair_walk", BM_PairWalk, 5);
  return session.run([&] { print_summary(walk); });
}
