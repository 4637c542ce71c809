// Supertag reads through HTTP against the real server, side by side with
// the same SQL run directly through SQLite from this process, on a
// workspace of 1,000 supertags in three levels (10 roots, 90 children, 900
// grandchildren) with 5 fields each, and 100,000 blocks on 1,000 pages of
// which 50,000 carry a supertag (and a value of its first field); one block
// in a hundred mentions a supertag inline.
//
// Measured: list_supertags (with effective fields), count_supertag_instances,
// get_blocks_by_supertag with descendants for a root of 100 supertags, and
// preview_supertag_deletion, with one GET /health round trip. After the runs
// a summary prints the medians, the ratio of HTTP to direct SQL and the
// target: each at most twice its direct SQL plus one /health round trip.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/json.h"
#include "db/blocks/blocks.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using tavrin::blocks::kBlockColumns;
using tavrin::supertags::kFieldDefinitionColumns;
using tavrin::supertags::kSupertagColumns;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

// Supertag ids: "r<i>" for the roots, "r<i>-c<j>" for their children and
// "r<i>-c<j>-g<k>" for the grandchildren; block b-<n> carries supertag
// number n % 1000 (in creation order) when n is even.
constexpr std::string_view kFill = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO supertags (id, name, parent_id, created_at)
  SELECT 'r' || i, 'Root ' || i, NULL, '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89)
INSERT INTO supertags (id, name, parent_id, created_at)
  SELECT 'r' || (i / 9) || '-c' || (i % 9), 'Area ' || i, 'r' || (i / 9), '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 899)
INSERT INTO supertags (id, name, parent_id, created_at)
  SELECT 'r' || (i / 90) || '-c' || ((i / 10) % 9) || '-g' || (i % 10), 'Topic ' || i,
    'r' || (i / 90) || '-c' || ((i / 10) % 9), '2024-01-01T00:00:00+00:00' FROM n;
CREATE TEMP TABLE tag_order AS SELECT rowid - 1 AS k, id FROM supertags;
WITH RECURSIVE f(p) AS (SELECT 0 UNION ALL SELECT p + 1 FROM f WHERE p < 4)
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position)
  SELECT s.id || '-f' || f.p, s.id, 'Field ' || f.p || ' of ' || s.name,
    CASE f.p WHEN 0 THEN 'text' WHEN 1 THEN 'number' WHEN 2 THEN 'date' WHEN 3 THEN 'select' ELSE 'checkbox' END,
    CASE f.p WHEN 3 THEN '{"options":["low","medium","high"]}' ELSE '{}' END, f.p
  FROM supertags s, f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100), NULL, 1 + i % 100,
    'entry ' || i || ' about planning and reviews'
      || CASE WHEN i % 100 = 7 THEN ' see @@[' || (SELECT id FROM tag_order WHERE k = (i / 100) % 1000) || ']'
         ELSE '' END,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
INSERT INTO block_supertags (block_id, supertag_id)
  SELECT 'b-' || n.i, t.id FROM (SELECT CAST(substr(id, 3) AS INTEGER) AS i FROM blocks) n
  JOIN tag_order t ON t.k = (n.i / 2) % 1000 WHERE n.i % 2 = 0;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || block_id, block_id, supertag_id || '-f0', 'value' FROM block_supertags;
DROP TABLE tag_order;
)sql";

constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM supertags), (SELECT COUNT(*) FROM field_definitions), "
    "(SELECT COUNT(*) FROM blocks), (SELECT COUNT(*) FROM block_supertags)";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 1000 || check.int64(1) != 5000 || check.int64(2) != 100000 ||
      check.int64(3) != 50000) {
    die("unexpected workspace shape");
  }
}

// ---- The same SQL, directly through SQLite ----

// The statements each command runs, in the same order.

void direct_list_supertags(Direct& d) {
  d.run("PRAGMA table_info(supertags)");
  d.run(db::sql<"SELECT ", kSupertagColumns, " FROM supertags ORDER BY pinned DESC, name COLLATE NOCASE, created_at">);
  if (d.run(db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions">) != 5000) {
    die("not 5,000 field definitions");
  }
}

void direct_count_instances(Direct& d) {
  d.run("SELECT supertag_id, COUNT(*) FROM block_supertags GROUP BY supertag_id");
}

void direct_blocks_by_supertag(Direct& d, const std::string& root) {
  std::vector<std::string> family;
  d.run(
      "WITH RECURSIVE down(id) AS (SELECT id FROM supertags WHERE id = ?1 UNION "
      "SELECT s.id FROM supertags s JOIN down ON s.parent_id = down.id) "
      "SELECT s.id, s.parent_id FROM down JOIN supertags s ON s.id = down.id ORDER BY s.name, s.id",
      {root}, &family);
  if (family.size() != 100) die("the root's family is not 100 supertags");
  std::vector<std::string> ids;
  d.run(db::sql<"SELECT DISTINCT ", db::qualified<"b.", kBlockColumns>,
                " FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id "
                "WHERE bs.supertag_id IN (SELECT value FROM json_each(?1)) ORDER BY b.id">,
        {json(family).dump()}, &ids);
  const std::string arr = json(ids).dump();
  d.run("SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))", {arr});
  d.run("SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))",
        {arr});
}

void direct_preview(Direct& d, const std::string& id, const std::string& parent) {
  d.run("PRAGMA table_info(supertags)");
  d.run(db::sql<"SELECT ", kSupertagColumns, " FROM supertags WHERE id = ?1">, {id});
  d.run("SELECT COUNT(*) FROM block_supertags WHERE supertag_id = ?1", {id});
  d.run("SELECT COUNT(*) FROM supertags WHERE parent_id = ?1", {id});
  d.run("SELECT COUNT(*) FROM field_definitions WHERE supertag_id = ?1", {id});
  d.run(
      "SELECT COUNT(*) FROM field_values WHERE field_def_id IN (SELECT id FROM field_definitions WHERE "
      "supertag_id = ?1)",
      {id});
  d.run("SELECT COUNT(*) FROM blocks WHERE instr(content, ?1) > 0", {"@@[" + id + "]"});
  d.run("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'saved_views'");
  d.run(
      "SELECT COUNT(*) FROM (SELECT id FROM supertag_views WHERE supertag_id = ?1 "
      "UNION ALL SELECT id FROM saved_views WHERE scope = 'supertag' AND scope_id = ?1)",
      {id});
  d.run(
      "SELECT c.name FROM supertags c WHERE c.parent_id = ?1 AND EXISTS (SELECT 1 FROM supertags o "
      "WHERE o.name = c.name AND o.id <> ?1 AND o.parent_id IS ?2)",
      {id, parent});
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::filesystem::path g_direct_file;

void BM_ListSupertags(benchmark::State& state) {
  side_by_side(
      state, "list_supertags", [](int) { benchmark::DoNotOptimize(command_body("list_supertags", json::object())); },
      [](int) { direct_list_supertags(*g_direct); });
}

// The server's own work for list_supertags, in this process on its own
// connection: the two statements, the inheritance and the reply text,
// without HTTP. Shown for information beside the HTTP and SQL figures.
void BM_ListSupertagsInProcess(benchmark::State& state) {
  static auto conn = db::Database::open(g_direct_file);
  if (!conn.ok()) die("in-process open: " + conn.status().message());
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto text = tavrin::supertags::read_supertag_listing_text(**conn);
    if (!text.ok()) die("read_supertag_listing_text: " + text.status().message());
    benchmark::DoNotOptimize(*text);
    const double ms = since_ms(t0);
    record("list_supertags/in_process", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_CountInstances(benchmark::State& state) {
  side_by_side(
      state, "count_supertag_instances",
      [](int) { benchmark::DoNotOptimize(command_body("count_supertag_instances", json::object())); },
      [](int) { direct_count_instances(*g_direct); });
}

void BM_BlocksBySupertag(benchmark::State& state) {
  side_by_side(
      state, "get_blocks_by_supertag",
      [](int n) {
        benchmark::DoNotOptimize(command_body(
            "get_blocks_by_supertag", {{"supertagId", fmt::format("r{}", n % 10)}, {"includeDescendants", true}}));
      },
      [](int n) { direct_blocks_by_supertag(*g_direct, fmt::format("r{}", n % 10)); });
}

// A middle supertag: ten children, fields with values, inline anchors.
void BM_Preview(benchmark::State& state) {
  side_by_side(
      state, "preview_supertag_deletion",
      [](int n) {
        benchmark::DoNotOptimize(command_body("preview_supertag_deletion", {{"id", fmt::format("r{}-c3", n % 10)}}));
      },
      [](int n) { direct_preview(*g_direct, fmt::format("r{}-c3", n % 10), fmt::format("r{}", n % 10)); });
}

void print_summary() {
  print_targets(print_table({.op_width = 26,
                             .rows = {{"list_supertags"},
                                      {"count_supertag_instances"},
                                      {"get_blocks_by_supertag"},
                                      {"preview_supertag_deletion"}}}));
  std::printf("%-26s %10.3f  (in process, no HTTP: read, inheritance and reply text; not a target)\n", "list_supertags",
              median("list_supertags/in_process"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("supertags_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  g_direct = &direct;
  g_direct_file = session.workspace().db_file;

  // Check the shapes once and warm both sides before measuring.
  json list = command("list_supertags", json::object());
  if (list.size() != 1000) die("list_supertags is not 1,000 supertags");
  for (const json& s : list) {
    const size_t depth = s["parentId"].is_null() ? 1 : (std::string(s["id"]).find("-g") != std::string::npos ? 3 : 2);
    if (s["fields"].size() != 5 * depth) die("wrong effective fields for " + std::string(s["id"]));
  }
  if (command("count_supertag_instances", json::object()).size() != 1000) die("not every supertag is counted");
  if (command("get_blocks_by_supertag", {{"supertagId", "r0"}, {"includeDescendants", true}}).size() != 5000) {
    die("the blocks of a root's family are not 5,000");
  }
  json preview = command("preview_supertag_deletion", {{"id", "r0-c3"}});
  if (preview["childCount"] != 10 || preview["instanceCount"] != 50 || preview["fieldValueCount"] != 50) {
    die("unexpected preview " + preview.dump());
  }
  direct_list_supertags(direct);
  direct_blocks_by_supertag(direct, "r0");

  add("health", health_runs, 200);
  add("list_supertags", BM_ListSupertags, 60);
  add("list_supertags_in_process", BM_ListSupertagsInProcess, 60);
  add("count_supertag_instances", BM_CountInstances, 200);
  add("get_blocks_by_supertag", BM_BlocksBySupertag, 60);
  add("preview_supertag_deletion", BM_Preview, 100);
  return session.run(print_summary);
}
