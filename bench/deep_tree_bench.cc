// Deleting and moving in deep and wide trees, called on the note store's
// operations directly, in a workspace of 20,000 other blocks on 200 pages
// with the sync change log recording.
//
// Measured: delete_block of the root of a 1,000-deep and a 10,000-deep
// chain, of a 10,000-wide tree (a root and 9,999 children) and of a
// 2,000-block subtree shaped as an ordinary outline (a root, 40 children,
// 1,959 grandchildren); delete_page of a page holding a 10,000-deep chain
// or a 10,000-wide tree; move_block at the bottom of a 10,000-deep chain,
// refused (the chain's root under its last block) and allowed (a free
// block under the last one).
// One block in ten of every tree carries a supertag, a field value and a
// link, so each deletion also removes dependent rows. The summary prints
// the medians and the target: a 10,000-block deletion under 1 s.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/schema/open.h"
#include "support/harness.h"

namespace {

using namespace tavrin::bench;

// 200 pages of 100 blocks, one in three a child of the block before it;
// one block in ten tagged with a field value.
constexpr std::string_view kFill = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100), CASE WHEN i % 3 = 2 THEN 'b-' || (i - 1) ELSE NULL END, 1 + i % 100,
    'entry ' || i || ' with a few words', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('task', 'Task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('status', 'task', 'Status', 'text');
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'task' FROM blocks WHERE rowid % 10 = 0;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || id, id, 'status', 'open' FROM blocks WHERE rowid % 10 = 0;
)sql";

// One tree on page ?1, ids ?1 || '-' || i for i in [0, ?2): block i hangs
// under the block given by the CASE of the shape, and one block in ten
// gets a supertag, a field value and a link to page-0. Recording is off
// while the tree is built, as it would be after a sync brought it in.
constexpr std::string_view kTreeRows =
    "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) "
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
    "SELECT ?1 || '-' || i, ?1, CASE WHEN i = 0 THEN NULL "
    "WHEN ?3 = 'deep' THEN ?1 || '-' || (i - 1) "
    "WHEN ?3 = 'wide' OR i <= 40 THEN ?1 || '-0' "
    "ELSE ?1 || '-' || (((i - 41) % 40) + 1) END, "
    "i, 'tree block ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n";
constexpr std::string_view kTreeDependents[] = {
    "INSERT INTO block_supertags (block_id, supertag_id) "
    "SELECT id, 'task' FROM blocks WHERE page_id = ?1 AND left_pos % 10 = 0",
    "INSERT INTO field_values (id, block_id, field_def_id, value) "
    "SELECT 'fv-' || id, id, 'status', 'open' FROM blocks WHERE page_id = ?1 AND left_pos % 10 = 0",
    "INSERT INTO links (id, source_block_id, target_page_id, link_type) "
    "SELECT 'ln-' || id, id, 'page-0', 'wiki' FROM blocks WHERE page_id = ?1 AND left_pos % 10 = 0",
};

tavrin::db::Database* g_db = nullptr;
std::map<std::string, std::vector<double>> g_samples_ms;
std::map<std::string, std::string> g_failures;

void exec(std::string_view sql) {
  tavrin::Status st = g_db->exec(sql);
  if (!st.ok()) die(std::string(sql.substr(0, 80)) + ": " + st.message());
}

void run(std::string_view sql, const std::string& page, int64_t n, const std::string& shape) {
  tavrin::db::Stmt stmt = g_db->prepare_uncached(sql);
  stmt.bind(1, page);
  if (sql.find("?2") != std::string_view::npos) stmt.bind(2, n).bind(3, shape);
  tavrin::Status st = stmt.run();
  if (!st.ok()) die("tree: " + st.message());
}

// A fresh page holding one tree of `n` blocks; returns the page id (the
// root block is page + "-0").
std::string build_tree(const std::string& name, int64_t n, const std::string& shape) {
  static int serial = 0;
  const std::string page = name + "-" + std::to_string(serial++);
  exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording'; BEGIN");
  {
    tavrin::db::Stmt stmt = g_db->prepare_uncached(
        "INSERT INTO pages (id, title, created_at, updated_at) VALUES (?1, ?1, '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00')");
    stmt.bind(1, page);
    if (!stmt.run().ok()) die("page");
  }
  run(kTreeRows, page, n, shape);
  for (std::string_view sql : kTreeDependents) run(sql, page, n, shape);
  exec("COMMIT; UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording'");
  return page;
}

int64_t count_blocks_of(const std::string& page) {
  tavrin::db::Stmt stmt = g_db->prepare_uncached("SELECT COUNT(*) FROM blocks WHERE page_id = ?1");
  stmt.bind(1, page);
  if (!stmt.step_row().ok()) die("count");
  return stmt.int64(0);
}

// Times `op` on a tree built fresh for each iteration (outside the timing).
template <typename Op>
void timed_on_trees(benchmark::State& state, const std::string& label, const std::string& shape, Op&& op) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    const std::string page = build_tree(label, n, shape);
    auto t0 = Clock::now();
    tavrin::Status st = op(page);
    const double ms = since_ms(t0);
    state.SetIterationTime(ms / 1000.0);
    if (!st.ok()) {
      g_failures[label] = st.message() + " after " + std::to_string(static_cast<int64_t>(ms)) + " ms";
      state.SkipWithError(st.message().c_str());
      break;
    }
    if (count_blocks_of(page) != 0) die(label + " left blocks behind");
    g_samples_ms[label].push_back(ms);
  }
}

void BM_DeleteBlock(benchmark::State& state, const char* shape) {
  const std::string label = fmt::format("delete_block/{}/{}", shape, state.range(0));
  timed_on_trees(state, label, shape,
                 [](const std::string& page) { return tavrin::blocks::delete_block(*g_db, page + "-0"); });
}

void BM_DeletePage(benchmark::State& state, const char* shape) {
  const std::string label = fmt::format("delete_page/{}/{}", shape, state.range(0));
  timed_on_trees(state, label, shape, [](const std::string& page) { return tavrin::pages::delete_page(*g_db, page); });
}

// The check walks up from the new parent, 10,000 rows here, whatever the
// answer. The refused move writes nothing; the allowed one alternates the
// free block between the bottom of the chain and the top level.
void BM_MoveCheck(benchmark::State& state, bool refused) {
  const int64_t n = state.range(0);
  static std::string page;
  if (page.empty()) page = build_tree("move", n, "deep");
  const std::string root = page + "-0";
  const std::string bottom = page + "-" + std::to_string(n - 1);
  const std::string free_block = page + "-free";
  {
    tavrin::db::Stmt stmt = g_db->prepare_uncached(
        "INSERT OR IGNORE INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
        "VALUES (?1, ?2, 99.0, 'free', 't', 't')");
    stmt.bind(1, free_block).bind(2, page);
    if (!stmt.run().ok()) die("free block");
  }
  const std::string label = fmt::format("move_block/{}/{}", refused ? "refused" : "allowed", n);
  for (auto _ : state) {
    auto t0 = Clock::now();
    tavrin::Status st = refused ? tavrin::blocks::move_block(*g_db, root, bottom, 1.0)
                                : tavrin::blocks::move_block(*g_db, free_block, bottom, 1.0);
    const double ms = since_ms(t0);
    state.SetIterationTime(ms / 1000.0);
    if (st.ok() == refused) {
      g_failures[label] = refused ? "the move under its own descendant was accepted" : st.message();
      state.SkipWithError("wrong answer");
      break;
    }
    g_samples_ms[label].push_back(ms);
    if (!refused && !tavrin::blocks::move_block(*g_db, free_block, std::nullopt, 99.0).ok()) die("move back");
  }
}

void print_summary() {
  std::printf("\nMedians over the runs above (ms)\n");
  bool all_ok = true;
  for (const auto& [label, samples] : g_samples_ms) {
    const bool target = label.find("/10000") != std::string::npos && label.rfind("delete", 0) == 0;
    const double m = median(samples);
    const bool ok = !target || m < 1000.0;
    all_ok = all_ok && ok;
    std::printf("%-32s %10.3f  (%zu runs)%s\n", label.c_str(), m, samples.size(),
                target ? (ok ? "  target < 1000: ok" : "  target < 1000: OVER") : "");
  }
  for (const auto& [label, why] : g_failures) {
    all_ok = false;
    std::printf("%-32s FAILED: %s\n", label.c_str(), why.c_str());
  }
  print_targets(all_ok);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_program("deep_tree_bench");
  const std::filesystem::path dir = make_temp_dir();
  auto handle = tavrin::db::schema::open_database(dir, dir / "tavrin.db");
  if (!handle.ok()) die("open: " + handle.status().message());
  g_db = &(*handle)->connection();
  fill(*g_db, kFill);

  auto with_size = [](benchmark::internal::Benchmark* b, int64_t n, int iterations) {
    b->Arg(n)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  with_size(benchmark::RegisterBenchmark("delete_block/deep", BM_DeleteBlock, "deep"), 1000, 3);
  with_size(benchmark::RegisterBenchmark("delete_block/deep", BM_DeleteBlock, "deep"), 10000, 5);
  with_size(benchmark::RegisterBenchmark("delete_block/wide", BM_DeleteBlock, "wide"), 10000, 5);
  with_size(benchmark::RegisterBenchmark("delete_block/outline", BM_DeleteBlock, "outline"), 2000, 20);
  with_size(benchmark::RegisterBenchmark("delete_page/deep", BM_DeletePage, "deep"), 10000, 5);
  with_size(benchmark::RegisterBenchmark("delete_page/wide", BM_DeletePage, "wide"), 10000, 5);
  with_size(benchmark::RegisterBenchmark("move_block/refused", BM_MoveCheck, true), 10000, 50);
  with_size(benchmark::RegisterBenchmark("move_block/allowed", BM_MoveCheck, false), 10000, 50);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  print_summary();
  handle->reset();  // closes the connection before its files go
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
