// Note store paths through HTTP against the real server, side by side with
// the same SQL run directly through SQLite from this process, on a
// workspace of 100,000 blocks on 1,000 pages (one page of 10,000 blocks
// made of five subtrees of 2,000).
//
// Measured: create_block, get_page_blocks of the 10,000-block page,
// get_block_subtree of a 2,000-block subtree, move_block, search_all, and
// one GET /health round trip. After the runs a summary prints the medians,
// the ratio of HTTP to direct SQL, and the targets: a read at most twice its
// direct SQL plus one /health round trip, search_all under 20 ms.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "db/blocks/blocks.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using tavrin::blocks::kBlockColumns;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

// Page "big" holds five subtrees of 2,000 blocks: a root, 40 children and
// 1,959 grandchildren spread over the children. The other 999 pages hold
// 90 blocks each, one in three a child of the block before it, and the last
// page 90 more to make 100,000. One block in ten carries a supertag and a
// field value, so reads do enrich.
constexpr std::string_view kFill = R"sql(
CREATE TEMP TABLE words(wi INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words(w) VALUES ('garden'),('project'),('meeting'),('review'),('quarterly'),('budget'),('design'),
  ('research'),('travel'),('reading'),('kitchen'),('invoice'),('holiday'),('planning'),('customer'),('release'),
  ('weekly'),('notes'),('library'),('morning');
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('big', 'Big page', '2024-01-01T00:00:00+00:00',
  '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < 4),
  n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'big-' || k || '-' || i, 'big',
    CASE WHEN i = 0 THEN NULL WHEN i <= 40 THEN 'big-' || k || '-0' ELSE 'big-' || k || '-' || (((i - 41) % 40) + 1) END,
    CASE WHEN i = 0 THEN k + 1 ELSE i END,
    (SELECT w FROM words WHERE words.wi = 1 + (i * 7 + k) % 20) || ' item ' || k || '.' || i || ' about '
      || (SELECT w FROM words WHERE words.wi = 1 + (i * 13 + 3) % 20) || ' and some more words to read',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM s, n ORDER BY k, i;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89909)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (1 + i / 90),
    CASE WHEN i % 3 = 2 THEN 'b-' || (i - 1) ELSE NULL END,
    1 + i % 90,
    (SELECT w FROM words WHERE words.wi = 1 + (i * 11) % 20) || ' entry ' || i || ' on '
      || (SELECT w FROM words WHERE words.wi = 1 + (i * 17 + 5) % 20) || ' with a few more words',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'pad-' || i, 'page-999', 100 + i, 'padding ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('task', 'Task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('status', 'task', 'Status', 'text');
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'task' FROM blocks WHERE rowid % 10 = 0;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || id, id, 'status', 'open' FROM blocks WHERE rowid % 10 = 0;
DROP TABLE words;
)sql";

constexpr std::string_view kCheck = "SELECT COUNT(*), COUNT(DISTINCT page_id) FROM blocks";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 100000 || check.int64(1) != 1000) {
    die("workspace has " + std::to_string(check.int64(0)) + " blocks on " + std::to_string(check.int64(1)) + " pages");
  }
}

// ---- The same SQL, directly through SQLite ----

std::string json_ids(const std::vector<std::string>& ids) {
  return json(ids).dump();
}

// The two enrichment reads every multi-block read ends with.
void direct_enrich(Direct& d, const std::vector<std::string>& ids) {
  const std::string arr = json_ids(ids);
  sqlite3_stmt* tags =
      d.stmt("SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))");
  Direct::text(tags, 1, arr);
  d.drain(tags);
  sqlite3_stmt* values = d.stmt(
      "SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))");
  Direct::text(values, 1, arr);
  d.drain(values);
}

void direct_get_block(Direct& d, const std::string& id) {
  sqlite3_stmt* s = d.stmt(db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE id = ?1">.data());
  Direct::text(s, 1, id);
  d.drain(s);
  sqlite3_stmt* tags = d.stmt("SELECT supertag_id FROM block_supertags WHERE block_id = ?1");
  Direct::text(tags, 1, id);
  d.drain(tags);
  sqlite3_stmt* values = d.stmt("SELECT field_def_id, value FROM field_values WHERE block_id = ?1");
  Direct::text(values, 1, id);
  d.drain(values);
}

void direct_page_blocks(Direct& d, const std::string& page_id) {
  for (const char* sql :
       {db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE page_id = ?1 ORDER BY left_pos ASC">.data(),
        "SELECT bs.block_id, bs.supertag_id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id "
        "WHERE b.page_id = ?1",
        "SELECT fv.block_id, fv.field_def_id, fv.value FROM blocks b JOIN field_values fv ON fv.block_id = b.id "
        "WHERE b.page_id = ?1"}) {
    sqlite3_stmt* s = d.stmt(sql);
    Direct::text(s, 1, page_id);
    d.drain(s);
  }
}

void direct_subtree(Direct& d, const std::string& id) {
  sqlite3_stmt* s = d.stmt(db::sql<"WITH RECURSIVE subtree AS (SELECT ", kBlockColumns,
                                   ", printf('%015.5f', left_pos) as sort_path, 0 as depth FROM blocks WHERE id = ?1 "
                                   "UNION ALL SELECT ", db::qualified<"b.", kBlockColumns>,
                                   ", s.sort_path || '/' || printf('%015.5f', b.left_pos), s.depth + 1 "
                                   "FROM blocks b INNER JOIN subtree s ON b.parent_id = s.id WHERE s.depth < 1024) "
                                   "SELECT ", kBlockColumns, " FROM subtree ORDER BY sort_path">.data());
  Direct::text(s, 1, id);
  std::vector<std::string> ids;
  if (d.drain(s, &ids) != 2000) die("subtree is not 2,000 blocks");
  direct_enrich(d, ids);
}

void direct_create(Direct& d, const std::string& page_id, const std::string& content, int n) {
  d.exec("BEGIN IMMEDIATE");
  const std::string id = "direct-" + std::to_string(n);
  sqlite3_stmt* ins =
      d.stmt(db::sql<"INSERT INTO blocks (", kBlockColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?8)">.data());
  Direct::text(ins, 1, id);
  Direct::text(ins, 2, page_id);
  sqlite3_bind_null(ins, 3);
  sqlite3_bind_double(ins, 4, 1000.0 + n);
  Direct::text(ins, 5, content);
  Direct::text(ins, 6, "{}");
  Direct::text(ins, 7, "2024-06-01T00:00:00+00:00");
  Direct::text(ins, 8, "2024-06-01T00:00:00+00:00");
  d.drain(ins);
  for (const char* sql :
       {"DELETE FROM links WHERE source_block_id = ?1", "DELETE FROM block_tags WHERE block_id = ?1"}) {
    sqlite3_stmt* s = d.stmt(sql);
    Direct::text(s, 1, id);
    d.drain(s);
  }
  direct_get_block(d, id);
  d.exec("COMMIT");
}

void direct_move(Direct& d, const std::string& id, const std::string& parent, double pos) {
  d.exec("BEGIN IMMEDIATE");
  for (const std::string& key : {id, parent}) {
    sqlite3_stmt* s = d.stmt("SELECT page_id FROM blocks WHERE id = ?1");
    Direct::text(s, 1, key);
    d.drain(s);
  }
  sqlite3_stmt* up = d.stmt(
      "WITH RECURSIVE up(id, depth) AS (SELECT ?2, 0 UNION ALL "
      "SELECT b.parent_id, up.depth + 1 FROM up JOIN blocks b ON b.id = up.id "
      "WHERE b.parent_id IS NOT NULL AND up.depth < 1024) "
      "SELECT EXISTS(SELECT 1 FROM up WHERE id = ?1)");
  Direct::text(up, 1, id);
  Direct::text(up, 2, parent);
  d.drain(up);
  sqlite3_stmt* mv = d.stmt("UPDATE blocks SET parent_id = ?1, left_pos = ?2, updated_at = ?3 WHERE id = ?4");
  Direct::text(mv, 1, parent);
  sqlite3_bind_double(mv, 2, pos);
  Direct::text(mv, 3, "2024-06-01T00:00:00+00:00");
  Direct::text(mv, 4, id);
  d.drain(mv);
  d.exec("COMMIT");
}

// Queries for search_all, each as the server sends it to the index: words
// of three or more characters as prefix phrases; the short word of the
// last one through LIKE.
struct SearchQuery {
  std::string text;
  std::string match;
  std::string like;  // JSON array of patterns, empty for none
};
const std::vector<SearchQuery>& search_queries() {
  static const std::vector<SearchQuery> q = {
      {"garden budget", "\"garden\"* AND \"budget\"*", ""},
      {"library", "\"library\"*", ""},
      {"entry 4711", "\"entry\"* AND \"4711\"*", ""},
      {"weekly notes", "\"weekly\"* AND \"notes\"*", ""},
      {"garden 7", "\"garden\"*", "[\"%7%\"]"},
  };
  return q;
}

void direct_search(Direct& d, const SearchQuery& q) {
  sqlite3_stmt* s;
  if (q.like.empty()) {
    s = d.stmt(
        "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
        "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 LIMIT ?2");
  } else {
    s = d.stmt(
        "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
        "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 "
        "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2");
    Direct::text(s, 3, q.like);
  }
  Direct::text(s, 1, q.match);
  sqlite3_bind_int(s, 2, 50);
  d.drain(s);
}

// ---- Runs ----

Direct* g_direct = nullptr;

void BM_CreateBlock(benchmark::State& state) {
  side_by_side(
      state, "create_block",
      [](int n) {
        std::string_view b =
            command_body("create_block", {{"pageId", "page-" + std::to_string(1 + n % 900)},
                                          {"content", "new block " + std::to_string(n) + " about planning"},
                                          {"leftPos", 1000.0 + n}});
        benchmark::DoNotOptimize(b);
      },
      [](int n) {
        direct_create(*g_direct, "page-" + std::to_string(1 + n % 900),
                      "new block " + std::to_string(n) + " about planning", n);
      });
}

void BM_PageBlocks(benchmark::State& state) {
  side_by_side(
      state, "get_page_blocks",
      [](int) {
        std::string_view blocks = command_body("get_page_blocks", {{"pageId", "big"}});
        benchmark::DoNotOptimize(blocks);
      },
      [](int) { direct_page_blocks(*g_direct, "big"); });
}

void BM_Subtree(benchmark::State& state) {
  side_by_side(
      state, "get_block_subtree",
      [](int n) {
        std::string_view blocks =
            command_body("get_block_subtree", {{"rootBlockId", "big-" + std::to_string(n % 5) + "-0"}});
        benchmark::DoNotOptimize(blocks);
      },
      [](int n) { direct_subtree(*g_direct, "big-" + std::to_string(n % 5) + "-0"); });
}

// Moves one block back and forth between two parents on its page (the
// direct form moves another block on another page the same way).
void BM_MoveBlock(benchmark::State& state) {
  side_by_side(
      state, "move_block",
      [](int n) {
        command_body("move_block", {{"id", "b-5"}, {"newParentId", n % 2 ? "b-3" : "b-0"}, {"newLeftPos", 50.0 + n}});
      },
      [](int n) { direct_move(*g_direct, "b-95", n % 2 ? "b-93" : "b-90", 50.0 + n); });
}

// The slowest shape: one short word that no block holds, so the whole
// table is scanned with LIKE (the trigram index cannot serve it). Shown for
// information; the target is about the mix above.
void BM_SearchShortMiss(benchmark::State& state) {
  static const SearchQuery kQuery{"zq", "", "[]"};
  side_by_side(
      state, "search_all_short_miss",
      [](int) {
        std::string_view hits = command_body("search_all", {{"query", kQuery.text}});
        benchmark::DoNotOptimize(hits);
      },
      [](int) {
        sqlite3_stmt* s = g_direct->stmt(
            "SELECT b.id, b.content, b.page_id, p.title FROM blocks b JOIN pages p ON b.page_id = p.id "
            "WHERE b.content LIKE ?1 ESCAPE '\\' AND p.is_system = 0 "
            "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2");
        Direct::text(s, 1, "%zq%");
        sqlite3_bind_int(s, 2, 50);
        Direct::text(s, 3, kQuery.like);
        g_direct->drain(s);
      });
}

void BM_Search(benchmark::State& state) {
  side_by_side(
      state, "search_all",
      [](int n) {
        const SearchQuery& q = search_queries()[n % search_queries().size()];
        std::string_view hits = command_body("search_all", {{"query", q.text}});
        benchmark::DoNotOptimize(hits);
      },
      [](int n) { direct_search(*g_direct, search_queries()[n % search_queries().size()]); });
}

void print_summary() {
  const bool met = print_table({.op_width = 20,
                                .budgets_as_text = true,
                                .rows = {{"create_block", false},
                                         {"get_page_blocks"},
                                         {"get_block_subtree"},
                                         {"move_block", false},
                                         {"search_all", true, 20.0}}});
  print_targets(met);
  std::printf("%-20s %10.3f %10.3f  (one short word, no hit: a full scan; not a target)\n", "search_all_short",
              median("search_all_short_miss/http"), median("search_all_short_miss/direct"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("notes_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  g_direct = &direct;
  // Check the shapes once and warm both sides (page cache, statement
  // caches) before measuring.
  if (command("get_page_blocks", {{"pageId", "big"}}).size() != 10000) die("the big page is not 10,000 blocks");
  for (int k = 0; k < 5; ++k) {
    if (command("get_block_subtree", {{"rootBlockId", "big-" + std::to_string(k) + "-0"}}).size() != 2000) {
      die("a subtree is not 2,000 blocks");
    }
  }
  for (const SearchQuery& q : search_queries()) {
    if (command("search_all", {{"query", q.text}}).empty()) die("no hits for " + q.text);
  }
  direct_page_blocks(direct, "big");

  add("health", health_runs, 200);
  add("create_block", BM_CreateBlock, 200);
  add("get_page_blocks", BM_PageBlocks, 40);
  add("get_block_subtree", BM_Subtree, 100);
  add("move_block", BM_MoveBlock, 200);
  add("search_all", BM_Search, 200);
  add("search_all_short_miss", BM_SearchShortMiss, 40);
  return session.run(print_summary);
}
