// The agent journal's cost: one representative mutating tool of each
// workspace family run bare through the dispatcher, previewed, and run
// journaled (preview, change capture, journal row, receipt), in turn in
// each iteration so all three see the same load; and the capture of a
// 1,000-row change (install, the UPDATE, reading the changes back as the
// journal's text) beside the bare UPDATE. update_page and the two workbench
// tools are also taken apart step by step (BM_JournalSteps).
//
// Targets: each family's journaled call within twice its bare call plus
// its preview (the table printed at the end gives the medians, wall and
// thread CPU); capturing the 1,000-row change under 20 ms.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/journal/change_capture.h"
#include "agent/journal/journal.h"
#include "agent/journal/mutation_preview.h"
#include "common/json.h"
#include "common/json_text.h"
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
    // The capture triggers are built on a connection's first journaled call
    // and kept once it commits; build them here, so the figures below show
    // the steady state (BM_CaptureBuild shows the first call's cost).
    auto txn = db::Transaction::begin(*conn.db, db::TxnMode::kImmediate);
    tavrin::Status installed = agent::install_change_capture(*conn.db);
    if (!installed.ok() || !agent::read_captured_changes(*conn.db).ok() || !txn->commit().ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// ---- One mutating tool per family ----

// The "id" of a created record: at the top, or in the first member that
// is an object holding one.
std::string id_of(const json& v) {
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end() && it->is_string()) return *it;
    for (const auto& [k, m] : v.items()) {
      if (m.is_object() && m.contains("id") && m["id"].is_string()) return m["id"];
    }
  }
  return {};
}

std::string create(std::string_view tool, const json& args) {
  auto r = agent::dispatch_workspace_tool(tool, *fixture().conn.db, args, {});
  if (!r.ok()) tavrin::bench::die(std::string(tool) + ": " + r.status().message());
  std::string id = id_of(*r);
  if (id.empty()) tavrin::bench::die(std::string(tool) + " answered no id: " + r->dump());
  return id;
}

struct Family {
  std::string family, tool;
  // The arguments of call k; calls 2i (bare) and 2i + 1 (preview and
  // journaled) always differ from the state before them.
  std::function<json(int64_t k)> args;
  bool real_preview = false;
};

std::vector<Family>& families() {
  static auto* list = new std::vector<Family>();
  return *list;
}

void build_families() {
  Fixture& f = fixture();
  const std::string page = f.page_id;
  db::Database& d = *f.conn.db;
  std::vector<std::string> blocks;
  auto page_blocks = tavrin::blocks::get_page_blocks(d, page);
  if (!page_blocks.ok()) tavrin::bench::die(page_blocks.status().message());
  for (const auto& b : *page_blocks) {
    blocks.push_back(b.id);
    if (blocks.size() == 4) break;
  }
  const std::string relation = create("create_semantic_relation", {{"sourceBlockId", blocks[0]},
                                                                    {"targetBlockId", blocks[1]},
                                                                    {"relationTypeId", "supports"},
                                                                    {"description", "first"}});
  const std::string view = create("create_saved_view", {{"name", "View"}, {"scope", "global"}, {"layout", "list"},
                                                        {"queryAst", {{"op", "all"}}}});
  const std::string chain = create("create_chain", {{"name", "Chain"}});
  const std::string node = create("add_block_to_chain", {{"chainId", chain}, {"blockId", blocks[2]}});
  const std::string annotation =
      create("create_annotation", {{"kind", "comment"}, {"blockId", blocks[3]}, {"content", "a comment"}});
  const std::string board_page = tavrin::pages::create_page(d, "Board")->id;
  const std::string board = create("create_whiteboard", {{"pageId", board_page}});
  const std::string workbench = create("create_workbench", {{"title", "Bench"}});
  const std::string item =
      create("add_workbench_item", {{"workbenchId", workbench}, {"targetType", "block"}, {"targetId", blocks[0]}});
  auto two = [](int64_t k, const char* a, const char* b) { return k % 2 ? b : a; };
  auto rename = [page](int64_t k) { return json{{"pageId", page}, {"title", "Bench " + std::to_string(k)}}; };
  families() = {
      {"pages, tags, fields", "update_page", rename},
      {"traits, relations", "update_semantic_relation",
       [=](int64_t k) {
         return json{{"relationId", relation},
                     {"relationTypeId", two(k, "supports", "related_to")},
                     {"description", "because " + std::to_string(k)}};
       }},
      {"queries, views", "update_saved_view",
       [=](int64_t k) {
         return json{{"id", view},       {"name", "View " + std::to_string(k)}, {"scope", "global"},
                     {"layout", "list"}, {"queryAst", {{"op", "all"}}}};
       }},
      {"chains", "set_chain_node_status",
       [=](int64_t k) { return json{{"nodeId", node}, {"status", two(k, "active", "pending")}}; }},
      {"annotations, sources", "update_annotation_status",
       [=](int64_t k) { return json{{"annotationId", annotation}, {"status", two(k, "resolved", "open")}}; }},
      {"assets, boards", "update_whiteboard_scene",
       [=](int64_t k) {
         return json{{"whiteboardId", board},
                     {"scene", {{"elements", json::array({{{"id", "e1"}, {"type", "text"},
                                                           {"text", "note " + std::to_string(k)}}})}}}};
       }},
      {"workbenches", "update_workbench",
       [=](int64_t k) { return json{{"workbenchId", workbench}, {"summary", "summary " + std::to_string(k)}}; }},
      {"workbench thoughts", "update_workbench_thought",
       [=](int64_t k) {
         return json{{"profileId", "thought:item:" + item}, {"confidence", two(k, "low", "high")}};
       }},
      {"batch, journal", "batch_mutate",
       [=](int64_t k) {
         return json{{"operations", json::array({{{"tool", "update_page"}, {"args", rename(k)}}})}};
       }},
  };
  for (Family& fam : families()) {
    fam.real_preview = agent::preview_tool_mutation(d, fam.tool, fam.args(1).dump()).ok();
  }
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Times `fn` into "<tool>/<side>" (wall, microseconds) and "<tool>/<side>_cpu".
template <typename F>
double timed(const std::string& tool, const char* side, F&& fn) {
  auto t0 = tavrin::bench::Clock::now();
  const double c0 = cpu_ms();
  fn();
  const double us = tavrin::bench::since_ms(t0) * 1000.0;
  tavrin::bench::record(tool + "/" + side, us);
  tavrin::bench::record(tool + "/" + side + "_cpu", (cpu_ms() - c0) * 1000.0);
  return us;
}

void family_runs(benchmark::State& state, const Family& fam) {
  Fixture& f = fixture();
  int64_t i = 0;
  for (auto _ : state) {
    const json bare_args = fam.args(2 * i), args = fam.args(2 * i + 1);
    const std::string text = args.dump();
    ++i;
    timed(fam.tool, "bare", [&] {
      auto r = agent::dispatch_workspace_tool(fam.tool, *f.conn.db, bare_args, {});
      if (!r.ok()) tavrin::bench::die(fam.tool + " bare: " + r.status().message());
    });
    timed(fam.tool, "preview", [&] { benchmark::DoNotOptimize(preview(*f.conn.db, fam.tool, text)); });
    const double us = timed(fam.tool, "journaled", [&] {
      auto r = agent::execute_journaled_workspace_tool(fam.tool, text, f.conn, {}, nullptr);
      if (!r || r->failed) tavrin::bench::die(fam.tool + " journaled: " + (r ? r->text : "no workspace tool"));
    });
    state.SetIterationTime(us / 1e6);
  }
}

// A journaled call taken apart with the public steps, in one committed
// transaction: what each costs, and the sizes of what it records.
void journal_steps(benchmark::State& state, const Family& fam) {
  Fixture& f = fixture();
  const std::string key = "steps " + fam.tool;
  int64_t i = 1'000'000;
  size_t changes = 0, change_bytes = 0, row_bytes = 0;
  for (auto _ : state) {
    const json args = fam.args(++i);
    const std::string text = args.dump();
    db::Database& d = *f.conn.db;
    const double total = timed(key, "total", [&] {
      std::optional<db::Transaction> txn;
      json shown, result;
      agent::CapturedText captured;
      timed(key, "begin", [&] { txn.emplace(std::move(*db::Transaction::begin(d, db::TxnMode::kImmediate))); });
      timed(key, "preview", [&] { shown = *preview(d, fam.tool, text); });
      timed(key, "capture on", [&] { (void)agent::install_change_capture(d); });
      timed(key, "tool", [&] { result = *agent::dispatch_workspace_tool(fam.tool, d, args, {}); });
      timed(key, "capture read", [&] { captured = *agent::read_captured_changes_text(d); });
      timed(key, "journal row", [&] {
        json receipt = agent::build_mutation_receipt("m", fam.tool, shown, result, *agent::build_verification(fam.tool, result), true);
        const std::string preview_text = tavrin::jsontext::compact(shown), result_text = tavrin::jsontext::compact(result),
                          receipt_text = tavrin::jsontext::compact(receipt);
        row_bytes = preview_text.size() + result_text.size() + receipt_text.size() + captured.text.size();
        (void)agent::insert_agent_mutation(d, "bench-" + std::to_string(i), fam.tool, text, preview_text, result_text,
                                           receipt_text, captured.text, "2026-01-01T00:00:00Z");
      });
      changes = captured.count;
      change_bytes = captured.text.size();
      timed(key, "commit", [&] { (void)txn->commit(); });
    });
    state.SetIterationTime(total / 1e6);
  }
  state.counters["changes"] = double(changes);
  state.counters["change_bytes"] = double(change_bytes);
  state.counters["row_bytes"] = double(row_bytes);
}

// The families taken apart: the cheapest family's first tool and the two
// workbench ones.
bool taken_apart(const Family& fam) {
  return fam.tool == "update_page" || fam.tool == "update_workbench" || fam.tool == "update_workbench_thought";
}

void print_steps() {
  using tavrin::bench::median;
  for (const Family& fam : families()) {
    const std::string key = "steps " + fam.tool;
    if (!taken_apart(fam) || median(key + "/total") <= 0) continue;
    std::printf("\n%s taken apart (medians, us: wall / cpu)\n", fam.tool.c_str());
    for (const char* step : {"begin", "preview", "capture on", "tool", "capture read", "journal row", "commit", "total"}) {
      const std::string k = key + "/" + step;
      std::printf("  %-14s %8.1f %8.1f\n", step, median(k), median(k + "_cpu"));
    }
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool print_families() {
  using tavrin::bench::median;
  bool all = true;
  std::printf("\n%-22s %-26s %8s %8s %8s %8s %8s %8s %6s  %s\n", "family", "tool (medians, us)", "bare", "cpu",
              "preview", "cpu", "journal", "cpu", "ratio", "target: journal <= 2x (bare + preview)");
  for (const Family& fam : families()) {
    const std::string& t = fam.tool;
    if (median(t + "/journaled") <= 0) continue;  // filtered out of this run
    const double bare = median(t + "/bare"), prev = median(t + "/preview"), jour = median(t + "/journaled");
    const double ratio = jour / (bare + prev);
    const bool met = ratio <= 2.0;
    all = all && met;
    std::printf("%-22s %-26s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %5.2fx  %s%s\n", fam.family.c_str(), t.c_str(), bare,
                median(t + "/bare_cpu"), prev, median(t + "/preview_cpu"), jour, median(t + "/journaled_cpu"), ratio,
                met ? "met" : "MISSED", fam.real_preview ? "" : " (stand-in preview)");
  }
  return all;
}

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
  size_t changes = 0, bytes = 0;
  for (auto _ : state) {
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    (void)agent::install_change_capture(d);
    (void)d.exec(sql);
    auto read = agent::read_captured_changes_text(d);
    changes = read->count;
    bytes = read->text.size();
    txn->rollback();
  }
  state.counters["changes"] = double(changes);
  state.counters["text_bytes"] = double(bytes);
}
BENCHMARK(BM_Update1000Captured)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CaptureInstallOnly(benchmark::State& state) {
  db::Database& d = *fixture().conn.db;
  for (auto _ : state) {
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    (void)agent::install_change_capture(d);
    (void)agent::read_captured_changes(d);
    txn->rollback();
  }
}
BENCHMARK(BM_CaptureInstallOnly)->Unit(benchmark::kMicrosecond);

// The build of the capture triggers over every captured table: what the
// first journaled call on a connection pays, and the next call again when
// a rolled-back call took the build with it.
void BM_CaptureBuild(benchmark::State& state) {
  db::Database& d = *fixture().conn.db;
  for (auto _ : state) {
    auto txn = db::Transaction::begin(d, db::TxnMode::kImmediate);
    (void)d.exec("DELETE FROM temp.agent_capture_state");
    tavrin::Status installed = agent::install_change_capture(d);
    if (!installed.ok()) state.SkipWithError(installed.message().c_str());
    (void)agent::read_captured_changes(d);
    txn->rollback();
  }
}
BENCHMARK(BM_CaptureBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::set_program("journal_bench");
  build_families();
  for (const Family& fam : families()) {
    benchmark::RegisterBenchmark(("BM_Journaled/" + fam.tool).c_str(),
                                 [&fam](benchmark::State& st) { family_runs(st, fam); })
        ->UseManualTime()
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const Family& fam : families()) {
    if (!taken_apart(fam)) continue;
    benchmark::RegisterBenchmark(("BM_JournalSteps/" + fam.tool).c_str(),
                                 [&fam](benchmark::State& st) { journal_steps(st, fam); })
        ->UseManualTime()
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond);
  }
  const std::string load_before = load_average();
  benchmark::RunSpecifiedBenchmarks();
  const bool met = print_families();
  print_steps();
  std::printf("load average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  tavrin::bench::print_targets(met);
  return 0;
}
