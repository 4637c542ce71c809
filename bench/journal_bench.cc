// The agent journal's cost: one workspace tool call (update_page) run bare
// through the dispatcher and run journaled (preview, change capture, journal
// row, receipt), and the capture of a 1,000-row change (install, the
// UPDATE, reading the changes back) beside the bare UPDATE.
//
// Targets: the journaled call within twice the bare call plus its preview;
// capturing the 1,000-row change under 20 ms.
#include <string>

#include <benchmark/benchmark.h>

#include "agent/journal/change_capture.h"
#include "agent/journal/journal.h"
#include "agent/journal/mutation_preview.h"
#include "common/json.h"
#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/transaction.h"
#include "support/harness.h"

#include <nlohmann/json.hpp>

namespace {

using tavrin::json;
namespace db = tavrin::db;
namespace agent = tavrin::agent;

// The real preview where the tool has one; else a one-record stand-in, so
// the figure shows the journal's own cost.
tavrin::Result<json> preview(db::Database& d, std::string_view tool, std::string_view args) {
  auto real = agent::preview_tool_mutation(d, tool, args);
  if (real.ok()) return real;
  return json{{"toolName", tool}, {"actions", json::array({{{"type", "update"}, {"entity", "page"}, {"id", "p"}}})},
              {"fingerprint", std::string(64, 'f')}};
}

struct Fixture {
  tavrin::bench::Workspace ws = tavrin::bench::build_workspace("");
  agent::TaskConnection conn;
  std::string page_id;
  Fixture() {
    auto opened = db::Database::open(ws.db_file);
    if (!opened.ok()) std::abort();
    conn.db = std::move(*opened);
    page_id = tavrin::pages::create_page(*conn.db, "Bench")->id;
    for (int i = 0; i < 1000; ++i) {
      (void)tavrin::blocks::create_block(*conn.db, page_id, std::nullopt, "block " + std::to_string(i), i, std::nullopt);
    }
    // A table with no triggers of its own, so the capture's cost shows alone.
    (void)conn.db->exec(
        "CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, v REAL, t TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO bench_rows SELECT i, i * 0.1, 'row ' || i FROM n;");
    agent::set_journal_preview_for_testing(preview);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

std::string rename_args(int64_t i) {
  return json{{"pageId", fixture().page_id}, {"title", "Bench " + std::to_string(i)}}.dump();
}

void BM_UpdatePageBare(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t i = 0;
  for (auto _ : state) {
    auto r = agent::dispatch_workspace_tool("update_page", *f.conn.db, json::parse(rename_args(++i)), {});
    if (!r.ok()) state.SkipWithError(r.status().message().c_str());
  }
}
BENCHMARK(BM_UpdatePageBare)->Unit(benchmark::kMicrosecond);

void BM_UpdatePagePreview(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(preview(*f.conn.db, "update_page", rename_args(++i)));
}
BENCHMARK(BM_UpdatePagePreview)->Unit(benchmark::kMicrosecond);

void BM_UpdatePageJournaled(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t i = 0;
  for (auto _ : state) {
    auto r = agent::execute_journaled_workspace_tool("update_page", rename_args(++i), f.conn, {}, nullptr);
    if (!r.ok()) state.SkipWithError(r.status().message().c_str());
  }
}
BENCHMARK(BM_UpdatePageJournaled)->Unit(benchmark::kMicrosecond);

// 1,000 blocks (their full-text and sync triggers fire too) or 1,000 rows of
// a plain table.
constexpr std::string_view kTouchBlocks = "UPDATE blocks SET content = content || '.'";
constexpr std::string_view kTouchRows = "UPDATE bench_rows SET v = v + 0.5, t = t || '.'";

void BM_Update1000Bare(benchmark::State& state) {
  db::Database& d = *fixture().conn.db;
  const std::string_view sql = state.range(0) == 0 ? kTouchBlocks : kTouchRows;
  for (auto _ : state) {
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    (void)d.exec(sql);
    txn->rollback();
  }
}
BENCHMARK(BM_Update1000Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Update1000Captured(benchmark::State& state) {
  db::Database& d = *fixture().conn.db;
  const std::string_view sql = state.range(0) == 0 ? kTouchBlocks : kTouchRows;
  size_t changes = 0;
  for (auto _ : state) {
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    auto triggers = agent::install_change_capture(d);
    (void)d.exec(sql);
    auto read = agent::read_captured_changes(d, *triggers);
    changes = read->size();
    benchmark::DoNotOptimize(agent::captured_changes_text(*read));
    txn->rollback();
  }
  state.counters["changes"] = double(changes);
}
BENCHMARK(BM_Update1000Captured)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CaptureInstallOnly(benchmark::State& state) {
  db::Database& d = *fixture().conn.db;
  for (auto _ : state) {
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    auto triggers = agent::install_change_capture(d);
    (void)agent::read_captured_changes(d, *triggers);
    txn->rollback();
  }
}
BENCHMARK(BM_CaptureInstallOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
