// Field value reads and writes through HTTP against the real server, side
// by side with hand-written SQL that reads (or writes) the same rows
// directly through SQLite from this process, on a workspace of 10,000
// blocks on 100 pages, each carrying one of 5 supertags; every supertag has
// a number field, a relation to its own blocks, a sum rollup over that
// relation and a workflow field, and every block holds a number, a state
// and a relation to two blocks.
//
// Measured: get_aggregation_bundle of all five supertags (all 10,000
// blocks with their pages, stored values and rollups), batch_compute_rollups
// of 1,000 blocks, and set_field_values_batch of 1,000 updates (numbers and
// workflow moves, each move logged) in one transaction, with one GET
// /health round trip. The summary prints medians, the HTTP/direct ratio,
// the targets (bundle under 300 ms and at most twice its direct reads;
// a batch of 1,000 updates under 100 ms), what change recording costs the
// direct batch, and how many statements each
// operation runs when called in process (a count that must not grow with
// the number of blocks).
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/supertags.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using tavrin::blocks::kBlockColumns;
using tavrin::supertags::kFieldDefinitionColumns;
using tavrin::supertags::kFieldValueColumns;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

// Supertag "tag<k>" (k = 0..4) owns "tag<k>-num", "tag<k>-rel" (to its own
// blocks), "tag<k>-sum" (sum of num over rel) and "tag<k>-flow". Block
// b-<i> (i = 0..9999, zero-padded) lies on page p-<i / 100>, carries
// tag<i % 5>, holds num = i % 17 and a state, and relates to the blocks
// i + 5 and i + 10 (mod 10,000), which carry the same supertag.
constexpr std::string_view kFill = R"sql(
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 4)
INSERT INTO supertags (id, name, parent_id, created_at) SELECT 'tag' || k, 'Kind ' || k, NULL,
  '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position)
  SELECT id || '-num', id, 'Estimate', 'number', '{}', 0 FROM supertags UNION ALL
  SELECT id || '-rel', id, 'Depends on', 'relation', json_object('targetSupertagId', id), 1 FROM supertags UNION ALL
  SELECT id || '-sum', id, 'Total', 'rollup',
    json_object('sourceFieldId', id || '-rel', 'aggregate', 'sum', 'targetFieldId', id || '-num'), 2 FROM supertags
  UNION ALL
  SELECT id || '-flow', id, 'State', 'workflow',
    '{"states":[{"id":"todo"},{"id":"doing"},{"id":"done"}],"transitions":[{"from":"todo","to":"doing"},' ||
    '{"from":"doing","to":"done"},{"from":"done","to":"todo"}]}', 3 FROM supertags;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'p-' || i, 'Sprint ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT printf('b-%05d', i), 'p-' || (i / 100), NULL, 1 + i % 100, 'work item ' || i || ' with a short text',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO block_supertags (block_id, supertag_id)
  SELECT id, 'tag' || (CAST(substr(id, 3) AS INTEGER) % 5) FROM blocks;
INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position)
  SELECT b.id, 'tag' || (i % 5) || '-rel', printf('b-%05d', (i + 5 * d) % 10000), d - 1
  FROM (SELECT id, CAST(substr(id, 3) AS INTEGER) AS i FROM blocks) b, (SELECT 1 AS d UNION ALL SELECT 2);
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'n-' || id, id, 'tag' || (i % 5) || '-num', CAST(i % 17 AS TEXT)
    FROM (SELECT id, CAST(substr(id, 3) AS INTEGER) AS i FROM blocks) UNION ALL
  SELECT 'w-' || id, id, 'tag' || (i % 5) || '-flow', CASE i % 3 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' ELSE 'done' END
    FROM (SELECT id, CAST(substr(id, 3) AS INTEGER) AS i FROM blocks) UNION ALL
  SELECT 'r-' || source_block_id, source_block_id, field_def_id, json_group_array(target_block_id)
    FROM (SELECT * FROM relation_values ORDER BY source_block_id, position) GROUP BY source_block_id, field_def_id;
)sql";

constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM blocks), (SELECT COUNT(*) FROM block_supertags), "
    "(SELECT COUNT(*) FROM relation_values), (SELECT COUNT(*) FROM field_values)";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 10000 || check.int64(1) != 10000 || check.int64(2) != 20000 ||
      check.int64(3) != 30000) {
    die("unexpected workspace shape");
  }
}

// ---- Hand-written SQL, directly through SQLite ----

const std::vector<std::string> kTags = {"tag0", "tag1", "tag2", "tag3", "tag4"};

std::string array_of(const std::vector<std::string>& ids) {
  return json(ids).dump();
}

// The rows the bundle reads: each supertag's family and blocks, the
// blocks' supertags and stored values, their pages, each supertag's fields,
// and for each rollup the relation rows of its blocks and the numbers of
// their targets.
void direct_bundle(Direct& d) {
  std::vector<std::string> ids;
  std::vector<std::string> pages;
  for (const std::string& tag : kTags) {
    d.run("SELECT id, parent_id FROM supertags WHERE id = ?1 OR parent_id = ?1", {tag});
    sqlite3_stmt* s = d.stmt(db::sql<"SELECT ", db::qualified<"b.", kBlockColumns>,
                                     " FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id "
                                     "WHERE bs.supertag_id = ?1 ORDER BY b.page_id, b.left_pos">);
    Direct::text(s, 1, tag);
    d.drain(s, [&](sqlite3_stmt* row) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(row, 0)));
      pages.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)),
                         static_cast<size_t>(sqlite3_column_bytes(row, 1)));
    });
  }
  if (ids.size() != 10000) die("the direct bundle did not read 10,000 blocks");
  const std::string all = array_of(ids);
  d.run("SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))", {all});
  d.run("SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))",
        {all});
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  d.run("SELECT id, title FROM pages WHERE id IN (SELECT value FROM json_each(?1))", {array_of(pages)});
  for (size_t k = 0; k < kTags.size(); ++k) {
    const std::string& tag = kTags[k];
    d.run(db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions WHERE supertag_id = ?1">, {tag});
    std::vector<std::string> own;
    for (size_t i = k; i < ids.size(); i += 5) own.push_back(ids[i]);
    std::vector<std::string> targets;
    d.run(
        "SELECT target_block_id FROM relation_values WHERE field_def_id = ?1 AND source_block_id IN "
        "(SELECT value FROM json_each(?2)) ORDER BY source_block_id, position",
        {tag + "-rel", array_of(own)}, &targets);
    d.run(
        "SELECT block_id, value FROM field_values WHERE field_def_id = ?1 AND block_id IN "
        "(SELECT value FROM json_each(?2))",
        {tag + "-num", array_of(targets)});
  }
}

// The rows batch_compute_rollups reads for 1,000 blocks of one supertag.
void direct_rollups(Direct& d, const std::vector<std::string>& blocks) {
  d.run(db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions WHERE supertag_id = ?1">, {"tag0"});
  std::vector<std::string> targets;
  d.run(
      "SELECT target_block_id FROM relation_values WHERE field_def_id = 'tag0-rel' AND source_block_id IN "
      "(SELECT value FROM json_each(?1)) ORDER BY source_block_id, position",
      {array_of(blocks)}, &targets);
  d.run(
      "SELECT block_id, value FROM field_values WHERE field_def_id = 'tag0-num' AND block_id IN "
      "(SELECT value FROM json_each(?1))",
      {array_of(targets)});
}

// The same 1,000 writes in one transaction: each number an upsert, each
// workflow move a read of the previous state, an upsert and an event.
// Without `capture` the transaction turns change recording off for its own
// writes (the triggers still run their guard), which shows what the capture
// triggers cost the batch; the server always records.
void direct_batch(Direct& d, const std::string& block, const std::vector<std::pair<std::string, std::string>>& updates,
                  int round, bool capture = true) {
  d.exec("BEGIN IMMEDIATE");
  if (!capture) d.exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording'");
  d.run(db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions WHERE id = ?1">, {"tag1-num"});
  d.run(db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions WHERE id = ?1">, {"tag1-flow"});
  int n = 0;
  for (const auto& [field, value] : updates) {
    const std::string id = "direct-" + std::to_string(round) + "-" + std::to_string(n++);
    if (field == "tag1-flow") {
      d.run("SELECT value FROM field_values WHERE block_id = ?1 AND field_def_id = ?2", {block, field});
    }
    d.run(db::sql<"INSERT INTO field_values (id, block_id, field_def_id, value) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT(block_id, field_def_id) DO UPDATE SET value = ?4 RETURNING ",
                  kFieldValueColumns>,
          {id, block, field, value});
    if (field == "tag1-flow") {
      d.run(
          "INSERT INTO workflow_transition_events (id, block_id, field_def_id, from_state_id, to_state_id, actor, "
          "note, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'user', 'x', '2024-01-01T00:00:00Z')",
          {id, block, field, "todo", value});
    }
  }
  if (!capture) d.exec("UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording'");
  d.exec("COMMIT");
}

// ---- Statement counts, in process ----

int g_statements = 0;

int count_statements(unsigned, void*, void*, void*) {
  ++g_statements;
  return 0;
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::filesystem::path g_file;
std::vector<std::string> g_rollup_blocks;  // 1,000 blocks of tag0
std::vector<std::pair<std::string, std::string>> g_updates;
json g_updates_json;

void BM_Bundle(benchmark::State& state) {
  side_by_side(
      state, "get_aggregation_bundle",
      [](int) {
        benchmark::DoNotOptimize(command_body("get_aggregation_bundle", {{"supertagIds", kTags}}));
      },
      [](int) { direct_bundle(*g_direct); });
}

// The server's own work for the bundle, in this process on its own
// connection: the reads, the rollups and the reply text, without HTTP.
void BM_BundleInProcess(benchmark::State& state) {
  static auto conn = db::Database::open(g_file);
  if (!conn.ok()) die("in-process open: " + conn.status().message());
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bundle = tavrin::supertags::get_aggregation_bundle(**conn, kTags, true);
    if (!bundle.ok()) die("get_aggregation_bundle: " + bundle.status().message());
    std::string text = tavrin::supertags::aggregation_bundle_text(*bundle);
    benchmark::DoNotOptimize(text);
    const double ms = since_ms(t0);
    record("get_aggregation_bundle/in_process", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_Rollups(benchmark::State& state) {
  side_by_side(
      state, "batch_compute_rollups",
      [](int) {
        benchmark::DoNotOptimize(
            command_body("batch_compute_rollups", {{"blockIds", g_rollup_blocks}, {"supertagId", "tag0"}}));
      },
      [](int) { direct_rollups(*g_direct, g_rollup_blocks); });
}

// Two blocks of tag1 take turns, the server writing one and the direct
// form the other, so neither side's rows grow on the other's.
void BM_Batch(benchmark::State& state) {
  side_by_side(
      state, "set_field_values_batch",
      [](int) {
        benchmark::DoNotOptimize(
            command_body("set_field_values_batch", {{"blockId", "b-00001"}, {"updates", g_updates_json}}));
      },
      [](int n) { direct_batch(*g_direct, "b-00006", g_updates, n); });
}

// The direct batch with and without change recording, on a third block.
void BM_BatchCapture(benchmark::State& state) {
  side_by_side(
      state, "capture_triggers", [](int n) { direct_batch(*g_direct, "b-00011", g_updates, 100000 + n); },
      [](int n) { direct_batch(*g_direct, "b-00011", g_updates, 200000 + n, /*capture=*/false); }, [](int) {},
      "recorded");
}

// Statements one call runs on a fresh in-process connection, and the same
// with ten times fewer blocks asked for where the operation takes a list.
void print_statement_counts() {
  auto conn = db::Database::open(g_file);
  if (!conn.ok()) die("count open: " + conn.status().message());
  sqlite3_trace_v2((*conn)->raw(), SQLITE_TRACE_STMT, count_statements, nullptr);
  auto measure = [&](auto&& call) {
    g_statements = 0;
    call();
    return g_statements;
  };
  const int bundle = measure([&] { (void)tavrin::supertags::get_aggregation_bundle(**conn, kTags, true); });
  const int bundle_one = measure([&] { (void)tavrin::supertags::get_aggregation_bundle(**conn, {"tag0"}, true); });
  std::vector<std::string> hundred(g_rollup_blocks.begin(), g_rollup_blocks.begin() + 100);
  const int rollups = measure([&] { (void)tavrin::supertags::batch_compute_rollups(**conn, g_rollup_blocks, "tag0"); });
  const int rollups_100 = measure([&] { (void)tavrin::supertags::batch_compute_rollups(**conn, hundred, "tag0"); });
  std::printf(
      "statements per call: bundle of 5 supertags (10,000 blocks) %d, of 1 supertag (2,000 blocks) %d; "
      "batch_compute_rollups of 1,000 blocks %d, of 100 blocks %d\n",
      bundle, bundle_one, rollups, rollups_100);
}

void print_summary() {
  const double rtt = median("health");
  std::printf("\nMedians over the runs above (ms); /health round trip %.3f ms\n", rtt);
  std::printf("%-26s %10s %10s %8s %s\n", "operation", "http", "direct", "ratio", "target");
  bool all_ok = true;
  auto row = [&](const char* op, double limit_ms, bool within_twice) {
    const double h = median(std::string(op) + "/http");
    const double d = median(std::string(op) + "/direct");
    bool ok = h <= limit_ms && (!within_twice || h <= 2.0 * d);
    all_ok = all_ok && ok;
    std::string target = "< " + std::to_string(static_cast<int>(limit_ms)) + " ms";
    if (within_twice) target += " and <= 2x direct";
    std::printf("%-26s %10.3f %10.3f %8.2f %s: %s\n", op, h, d, d > 0 ? h / d : 0.0, target.c_str(),
                ok ? "ok" : "NOT met");
  };
  row("get_aggregation_bundle", 300, true);
  row("batch_compute_rollups", 1e9, false);
  row("set_field_values_batch", 100, false);
  print_targets(all_ok);
  const double recorded = median("capture_triggers/recorded");
  const double unrecorded = median("capture_triggers/direct");
  std::printf("%-26s %10.3f ms direct with change recording, %.3f without: the capture triggers cost %.3f ms (%.0f%%)\n",
              "set_field_values_batch", recorded, unrecorded, recorded - unrecorded,
              recorded > 0 ? 100.0 * (recorded - unrecorded) / recorded : 0.0);
  std::printf("%-26s %10.3f  (in process, no HTTP: reads, rollups and reply text; not a target)\n",
              "get_aggregation_bundle", median("get_aggregation_bundle/in_process"));
  print_statement_counts();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("field_values_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  g_direct = &direct;
  g_file = session.workspace().db_file;
  for (int i = 0; i < 5000; i += 5) {
    char id[16];
    std::snprintf(id, sizeof(id), "b-%05d", i);
    g_rollup_blocks.push_back(id);
  }
  // Numbers and workflow moves in turn; the batch does not check
  // transitions, so any listed state will do.
  const char* states[] = {"todo", "doing", "done"};
  g_updates_json = json::array();
  for (int i = 0; i < 1000; ++i) {
    const bool flow = i % 2 == 1;
    std::string field = flow ? "tag1-flow" : "tag1-num";
    std::string value = flow ? states[i % 3] : std::to_string(i);
    g_updates.emplace_back(field, value);
    g_updates_json.push_back({{"fieldDefId", field}, {"value", value}});
  }

  // Check the shapes once and warm both sides before measuring.
  json bundle = command("get_aggregation_bundle", {{"supertagIds", kTags}});
  if (bundle["blocks"].size() != 10000 || bundle["pages"].size() != 100 || bundle["truncated"] != false) {
    die("unexpected bundle shape");
  }
  // b-00000 relates to b-00005 (num 5) and b-00010 (num 10).
  bool found = false;
  for (const json& v : bundle["fieldValues"]["b-00000"]) {
    if (v["fieldDefId"] == "tag0-sum") found = v["value"] == "15" && v["id"] == "computed-b-00000-tag0-sum";
  }
  if (!found) die("unexpected rollup in " + bundle["fieldValues"]["b-00000"].dump());
  json rollups = command("batch_compute_rollups", {{"blockIds", g_rollup_blocks}, {"supertagId", "tag0"}});
  if (rollups.size() != 1000 || rollups["b-00000"][0]["value"] != "15") die("unexpected rollup batch");
  direct_bundle(direct);
  direct_rollups(direct, g_rollup_blocks);

  add("health", health_runs, 200);
  add("get_aggregation_bundle", BM_Bundle, 30);
  add("get_aggregation_bundle_in_process", BM_BundleInProcess, 30);
  add("batch_compute_rollups", BM_Rollups, 100);
  add("set_field_values_batch", BM_Batch, 50);
  add("capture_triggers", BM_BatchCapture, 30);
  return session.run(print_summary);
}
