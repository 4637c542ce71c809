// Actions against the real server and in this process, on a workspace of
// 100 pages.
//
// Over HTTP: execute_action of blocks.create beside the create_block
// command it wraps, and batches of 10 and 100 blocks.create children beside
// the same inserts issued directly through SQLite in one transaction. When
// the server has no blocks.create arm, the HTTP runs use dry runs instead
// (validation, the log row and its commit) and say so.
//
// In this process: the executor running a blocks.create arm that calls the
// block operation, beside that operation run alone, both on the
// benchmark's own connection to the same file, so the executor's own cost
// (validation, log row, savepoint, finishing update, automation follow-up)
// shows without the HTTP round trip.
//
// Targets: an action within 1.5 times the command it wraps plus one /health
// round trip; a batch linear in its children (the cost per child of a
// 100-child batch at most 1.5 times that of a 10-child one).
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "db/blocks/blocks.h"
#include "db/transaction.h"
#include "services/actions/executor.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace actions = tavrin::actions;
namespace db = tavrin::db;
using namespace tavrin::bench;

constexpr std::string_view kFill = R"sql(
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM c;
)sql";

constexpr std::string_view kCheck = "SELECT COUNT(*) FROM pages WHERE id LIKE 'page-%'";

void check_workspace(db::Stmt& s) {
  if (!s.step_row().ok() || s.int64(0) != 100) die("the workspace does not hold 100 pages");
}

Direct* g_direct = nullptr;
bool g_arm_present = false;  // the server runs blocks.create for real

std::string page_of(int n) { return "page-" + std::to_string(1 + n % 100); }

json create_input(int n) {
  return {{"pageId", page_of(n)}, {"content", "action block " + std::to_string(n)}, {"leftPos", 1000.0 + n}};
}

json invocation(int n) {
  json inv = {{"actionId", "blocks.create"}, {"input", create_input(n)}};
  if (!g_arm_present) inv["dryRun"] = true;
  return inv;
}

json batch_of(int children, int n) {
  json list = json::array();
  for (int k = 0; k < children; ++k) list.push_back(invocation(n * children + k));
  return {{"actionId", "actions.batch"}, {"input", {{"actions", std::move(list)}}}};
}

// The inserts a batch of blocks.create makes, issued directly in one
// transaction.
void direct_inserts(int children, int n, std::string_view tag) {
  g_direct->exec("BEGIN IMMEDIATE");
  for (int k = 0; k < children; ++k) {
    sqlite3_stmt* ins = g_direct->stmt(
        "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, meta, created_at, updated_at) "
        "VALUES (?1, ?2, NULL, ?3, ?4, '{}', '2024-06-01T00:00:00+00:00', '2024-06-01T00:00:00+00:00')");
    const int i = n * children + k;
    Direct::text(ins, 1, std::string(tag) + "-" + std::to_string(i));
    Direct::text(ins, 2, page_of(i));
    sqlite3_bind_double(ins, 3, 1000.0 + i);
    Direct::text(ins, 4, "direct block " + std::to_string(i));
    g_direct->drain(ins);
  }
  g_direct->exec("COMMIT");
}

void BM_Action(benchmark::State& state) {
  side_by_side(
      state, "blocks.create",
      [](int n) { benchmark::DoNotOptimize(command_body("execute_action", invocation(n))); },
      [](int n) { benchmark::DoNotOptimize(command_body("create_block", create_input(n))); });
}

template <int kChildren>
void BM_Batch(benchmark::State& state) {
  const std::string op = "batch" + std::to_string(kChildren);
  side_by_side(
      state, op, [](int n) { benchmark::DoNotOptimize(command_body("execute_action", batch_of(kChildren, n))); },
      [&op](int n) { direct_inserts(kChildren, n, op); });
}

// ---- In this process ----

tavrin::Result<actions::ActionResult> bench_create_arm(actions::DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(tavrin::blocks::Block b,
                          tavrin::blocks::create_block(ctx.db, in["pageId"].get<std::string>(), std::nullopt,
                                                       in["content"].get<std::string>(),
                                                       in["leftPos"].get<double>(), std::nullopt));
  return actions::created_action_result(ctx, {{"id", b.id}}, "blocks", b.id);
}
constexpr actions::ArmEntry kBenchArms[] = {{"blocks.create", bench_create_arm}};

void BM_InProcess(benchmark::State& state) {
  actions::ScopedArmTablesForTesting arms({kBenchArms});
  db::Database& conn = g_direct->database();
  side_by_side(
      state, "executor",
      [&conn](int n) {
        actions::ActionInvocation inv;
        inv.action_id = "blocks.create";
        inv.input = create_input(n);
        auto r = actions::execute_action(conn, std::move(inv));
        if (!r.ok()) die("executor: " + r.status().message());
      },
      [&conn](int n) {
        auto b = tavrin::blocks::create_block(conn, page_of(n), std::nullopt, "direct block " + std::to_string(n),
                                              1000.0 + n, std::nullopt);
        if (!b.ok()) die("create_block: " + b.status().message());
      },
      [](int) {}, "inproc");
}

void print_summary() {
  const double rtt = median("health");
  const std::string mode = g_arm_present ? "" : " (dry runs: this server has no blocks.create arm)";
  std::printf("\nMedians over the runs above (ms); /health round trip %.3f ms%s\n", rtt, mode.c_str());
  std::printf("%-28s %10s %10s %8s %10s\n", "operation", "action", "beside", "ratio", "budget");
  const double a = median("blocks.create/http"), c = median("blocks.create/direct");
  const double budget = 1.5 * c + rtt;
  const bool action_ok = a <= budget;
  std::printf("%-28s %10.3f %10.3f %8.2f %10.3f %s\n", "execute_action vs create_block", a, c, a / c, budget,
              action_ok ? "ok" : "OVER");
  for (const char* op : {"batch10", "batch100"}) {
    const double m = median(std::string(op) + "/http"), d = median(std::string(op) + "/direct");
    std::printf("%-28s %10.3f %10.3f %8.2f %10s\n", (std::string(op) + " vs direct inserts").c_str(), m, d, m / d,
                "-");
  }
  const double per10 = median("batch10/http") / 10, per100 = median("batch100/http") / 100;
  const bool linear = per100 <= 1.5 * per10;
  std::printf("%-28s %10.3f %10.3f %8.2f %10s %s\n", "per child: 100 vs 10", per100, per10, per100 / per10, "1.50",
              linear ? "ok" : "OVER");
  const double e = median("executor/inproc"), o = median("executor/direct");
  std::printf("%-28s %10.3f %10.3f %8.2f %10s\n", "in process: executor vs op", e, o, e / o, "-");
  print_targets(action_ok && linear);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("actions_bench", kFill, kCheck, check_workspace);
  g_direct = &session.direct();
  // Probe whether the server runs blocks.create, and warm both sides.
  const json probe_args = {{"actionId", "blocks.create"}, {"input", create_input(100000)}};
  const std::string probe(http(command_request("execute_action", probe_args.dump())));
  g_arm_present = probe.compare(0, 12, "HTTP/1.1 200") == 0;
  if (!g_arm_present && probe.find("Unknown action: blocks.create") == std::string_view::npos) {
    die("unexpected answer: " + std::string(probe));
  }
  command("create_block", create_input(100001));

  add("health", health_runs, 200);
  add("blocks.create", BM_Action, 200);
  add("batch10", BM_Batch<10>, 50);
  add("batch100", BM_Batch<100>, 20);
  add("in_process", BM_InProcess, 200);
  return session.run(print_summary);
}
