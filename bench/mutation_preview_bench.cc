// The preview of a proposed set of 100 edits (50 replacements and 50
// deletions, each completed from its block's current text) on a page of
// 1,000 blocks, in this process on its own connection: the argument
// rewriting, one block read per edit, the guard over the targets and the
// fingerprint. Target: under 200 ms.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/journal/mutation_preview.h"
#include "common/json.h"
#include "db/schema/open.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using namespace tavrin::bench;

constexpr std::string_view kFill = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('page-1', 'Page', '2024-01-01', '2024-01-01');
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'block-' || i, 'page-1', i, 'Text of block ' || i, '2024-01-01', '2024-01-01' FROM c;
)sql";

tavrin::db::Database* g_db = nullptr;
std::string g_args;

void preview_runs(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto preview = tavrin::agent::preview_tool_mutation(*g_db, "propose_edits", g_args);
    const double ms = since_ms(t0);
    if (!preview.ok() || (*preview)["actions"].size() != 100) die("the preview failed");
    record("preview", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_program("mutation_preview_bench");
  Workspace w = build_workspace(kFill);
  auto handle = tavrin::db::schema::open_database(w.dir, w.db_file);
  if (!handle.ok()) die(handle.status().message());
  g_db = &(*handle)->connection();

  json actions = json::array();
  for (int i = 1; i <= 100; ++i) {
    const std::string id = "block-" + std::to_string(i * 7);
    if (i % 2) {
      actions.push_back({{"tool", "edit_block"}, {"args", {{"blockId", id}, {"content", "new text " + id}}}});
    } else {
      actions.push_back({{"type", "delete"}, {"blockId", id}});
    }
  }
  g_args = json{{"actions", actions}}.dump();

  add("propose_edits/100", preview_runs, 30);
  benchmark::RunSpecifiedBenchmarks();
  const double ms = median("preview");
  std::printf("\npreview of 100 proposed edits: median %.2f ms (target < 200 ms)\n", ms);
  print_targets(ms < 200.0);
  remove_workspace(w);
  return 0;
}
