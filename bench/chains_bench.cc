// Chain paths through HTTP against the real server, side by side with the
// same SQL run directly through SQLite from this process, on a chain of
// 1,000 nodes bound to blocks and 3,000 edges (next, dependency, review and
// output), and two hub chains whose hub node has 100 blocked dependants.
//
// Measured: get_chain of the big chain with every node and edge,
// add_chain_edge with its membership, duplicate and cycle checks,
// set_chain_node_status completing a hub (releasing its 100 dependants)
// and reopening it (blocking them again), one GET /health round trip, and,
// in process, the cycle check over the flow edges of chains of 1,000 and
// 10,000 nodes (three edges per node, every node visited). The summary
// prints medians, the ratio of HTTP to direct SQL, the read target (at most
// twice the direct SQL plus one /health round trip) and the cycle check's
// cost per edge at both sizes (linear: about equal).
//
// Large replies are sensitive to the allocator of the server's connection
// threads: glibc trims and unmaps their arenas after every request, so the
// next one pays the page faults again. Running with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=16777216
// (inherited by the server) shows the figures without that cost.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "db/chains/chains.h"
#include "db/chains/edges.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using tavrin::chains::kChainColumns;
using tavrin::chains::kChainEdgeColumns;
using tavrin::chains::kChainNodeColumns;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

// Blocks cb-0..cb-1201 on one page: cb-0..999 for the big chain, then 101
// for each hub chain. Big chain: node i next to i+1, dependency to i+2,
// review to i+3, and six output edges: 3,000 edges. Hub chains: hub node 0
// active, nodes 1..100 blocked, each a dependency successor of the hub.
// Cycle chains of 1,000 and 10,000 empty nodes: next to i+1, branch to
// i+2, merge to i+3, and an island node with one edge into node 0 (in the
// graph, but unreachable from it).
constexpr std::string_view kFill = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('chain-blocks', 'Chain blocks',
  '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1201)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'cb-' || i, 'chain-blocks', i + 1, 'Step ' || i || ' of the release process, with a few words',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO chains (id, name, description, sort_order, created_at, updated_at) VALUES
  ('big', 'Release', 'A long process', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
  ('hub-http', 'Hub', '', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
  ('hub-direct', 'Hub', '', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
  ('cyc-1000', 'Cycle 1k', '', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
  ('cyc-10000', 'Cycle 10k', '', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO chain_nodes (id, chain_id, block_id, role, status, sort_order, created_at, updated_at)
  SELECT 'big-' || i, 'big', 'cb-' || i, CASE WHEN i = 0 THEN 'root' ELSE 'step' END,
    CASE WHEN i = 0 THEN 'active' ELSE 'pending' END, i, '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at)
  SELECT 'be-' || i || '-' || t.type, 'big', 'big-' || i, 'big-' || (i + t.step), t.type, '', '2024-01-01 00:00:00'
  FROM n JOIN (SELECT 'next' AS type, 1 AS step UNION ALL SELECT 'dependency', 2 UNION ALL SELECT 'review', 3) t
  WHERE i + t.step <= 999;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at)
  SELECT 'be-' || i || '-output', 'big', 'big-' || i, 'big-' || (i + 10), 'output', '', '2024-01-01 00:00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO chain_nodes (id, chain_id, block_id, role, status, sort_order, created_at, updated_at)
  SELECT h.p || i, h.chain, 'cb-' || (h.base + i), CASE WHEN i = 0 THEN 'root' ELSE 'step' END,
    CASE WHEN i = 0 THEN 'active' ELSE 'blocked' END, i, '2024-01-01 00:00:00', '2024-01-01 00:00:00'
  FROM n, (SELECT 'hh-' AS p, 'hub-http' AS chain, 1000 AS base UNION ALL SELECT 'hd-', 'hub-direct', 1101) h;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at)
  SELECT h.p || 'e-' || i, h.chain, h.p || '0', h.p || i, 'dependency', '', '2024-01-01 00:00:00'
  FROM n, (SELECT 'hh-' AS p, 'hub-http' AS chain UNION ALL SELECT 'hd-', 'hub-direct') h;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999),
  c(chain, size) AS (SELECT 'cyc-1000', 1000 UNION ALL SELECT 'cyc-10000', 10000)
INSERT INTO chain_nodes (id, chain_id, status, sort_order, created_at, updated_at)
  SELECT c.chain || '-' || n.i, c.chain, 'empty', n.i, '2024-01-01 00:00:00', '2024-01-01 00:00:00'
  FROM c JOIN n ON n.i < c.size;
INSERT INTO chain_nodes (id, chain_id, status, sort_order, created_at, updated_at)
  SELECT chain || '-island', chain, 'empty', -1, '2024-01-01 00:00:00', '2024-01-01 00:00:00'
  FROM (SELECT 'cyc-1000' AS chain UNION ALL SELECT 'cyc-10000');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999),
  c(chain, size) AS (SELECT 'cyc-1000', 1000 UNION ALL SELECT 'cyc-10000', 10000),
  t(type, step) AS (SELECT 'next', 1 UNION ALL SELECT 'branch', 2 UNION ALL SELECT 'merge', 3)
INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at)
  SELECT c.chain || '-e-' || n.i || '-' || t.type, c.chain, c.chain || '-' || n.i, c.chain || '-' || (n.i + t.step),
    t.type, '', '2024-01-01 00:00:00'
  FROM c JOIN n ON n.i < c.size JOIN t ON n.i + t.step < c.size;
INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at)
  SELECT chain || '-island-e', chain, chain || '-island', chain || '-0', 'next', '', '2024-01-01 00:00:00'
  FROM (SELECT 'cyc-1000' AS chain UNION ALL SELECT 'cyc-10000');
)sql";

constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM chain_nodes WHERE chain_id = 'big'), "
    "(SELECT COUNT(*) FROM chain_edges WHERE chain_id = 'big'), "
    "(SELECT COUNT(*) FROM chain_edges WHERE chain_id = 'cyc-10000')";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 1000 || check.int64(1) != 3000 || check.int64(2) < 29990) {
    die("workspace has " + std::to_string(check.int64(0)) + " nodes and " + std::to_string(check.int64(1)) +
        " edges in the big chain");
  }
}

// ---- The same SQL, directly through SQLite ----

constexpr const char* kNow = "2024-06-01 00:00:00";

void direct_get_chain(Direct& d, const std::string& id) {
  d.run(db::sql<"SELECT ", kChainColumns, " FROM chains WHERE id = ?1">, {id});
  d.run(db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE chain_id = ?1 ORDER BY sort_order ASC">, {id});
  d.run(db::sql<"SELECT ", kChainEdgeColumns, " FROM chain_edges WHERE chain_id = ?1 ORDER BY created_at ASC">, {id});
}

// The statements of add_chain_edge: membership of both ends, the duplicate
// lookup, the class's edges for the cycle check, the insert and its read.
void direct_add_edge(Direct& d, const std::string& chain, const std::string& from, const std::string& to, int n) {
  d.exec("BEGIN IMMEDIATE");
  d.run("SELECT COUNT(*) FROM chain_nodes WHERE id = ?1 AND chain_id = ?2", {from, chain});
  d.run("SELECT COUNT(*) FROM chain_nodes WHERE id = ?1 AND chain_id = ?2", {to, chain});
  sqlite3_stmt* find = d.stmt(db::sql<"SELECT ", kChainEdgeColumns,
                                      " FROM chain_edges WHERE chain_id = ?1 AND from_node_id = ?2 AND to_node_id = ?3 "
                                      "AND edge_type = ?4 LIMIT 1">);
  Direct::text(find, 1, chain);
  Direct::text(find, 2, from);
  Direct::text(find, 3, to);
  Direct::text(find, 4, "branch");
  d.drain(find);
  d.run(
      "SELECT from_node_id, to_node_id FROM chain_edges WHERE chain_id = ?1 AND edge_type IN ('next', 'branch', "
      "'merge')",
      {chain});
  const std::string id = "direct-edge-" + std::to_string(n);
  sqlite3_stmt* ins =
      d.stmt(db::sql<"INSERT INTO chain_edges (", kChainEdgeColumns, ") VALUES (?1, ?2, ?3, ?4, 'branch', '', ?5)">);
  Direct::text(ins, 1, {id});
  Direct::text(ins, 2, chain);
  Direct::text(ins, 3, from);
  Direct::text(ins, 4, to);
  Direct::text(ins, 5, kNow);
  d.drain(ins);
  d.run(db::sql<"SELECT ", kChainEdgeColumns, " FROM chain_edges WHERE id = ?1">, {id});
  d.exec("COMMIT");
}

// The release of a completed node's dependants, as the server states it.
constexpr std::string_view kRelease =
    "UPDATE chain_nodes SET status = r.new_status, updated_at = ?2 FROM (SELECT k.id AS id, CASE "
    "WHEN k.has_merge AND k.merge_open = 0 THEN 'active' WHEN k.status = 'blocked' AND k.has_merge THEN 'blocked' "
    "WHEN k.status = 'blocked' THEN 'pending' ELSE k.status END AS new_status FROM (SELECT n.id AS id, n.status AS "
    "status, (SELECT COUNT(*) FROM chain_edges e JOIN chain_nodes p ON p.id = e.from_node_id WHERE e.to_node_id = "
    "n.id AND e.edge_type = 'dependency' AND p.status <> 'done') AS dep_open, (SELECT COUNT(*) FROM chain_edges e "
    "JOIN chain_nodes p ON p.id = e.from_node_id WHERE e.to_node_id = n.id AND e.edge_type = 'merge' AND p.status <> "
    "'done') AS merge_open, EXISTS (SELECT 1 FROM chain_edges e WHERE e.to_node_id = n.id AND e.edge_type = "
    "'merge') AS has_merge FROM chain_nodes n WHERE n.id IN (SELECT to_node_id FROM chain_edges WHERE from_node_id = "
    "?1 AND edge_type IN ('dependency', 'merge')) AND n.block_id IS NOT NULL AND n.status IN ('blocked', 'pending')) "
    "k WHERE k.dep_open = 0) r WHERE chain_nodes.id = r.id AND r.new_status <> chain_nodes.status";
constexpr std::string_view kCascade =
    "WITH RECURSIVE reach(id) AS ("
    "SELECT e.to_node_id FROM chain_edges e JOIN chain_nodes t ON t.id = e.to_node_id WHERE e.from_node_id = ?1 "
    "AND e.edge_type IN ('dependency', 'merge') AND t.status NOT IN ('blocked', 'empty') AND EXISTS (SELECT 1 FROM "
    "chain_edges q JOIN chain_nodes p ON p.id = q.from_node_id WHERE q.to_node_id = t.id AND q.edge_type IN "
    "('dependency', 'merge') AND p.status <> 'done') "
    "UNION SELECT e.to_node_id FROM reach r JOIN chain_edges e ON e.from_node_id = r.id JOIN chain_nodes t ON t.id = "
    "e.to_node_id WHERE e.edge_type IN ('dependency', 'merge') AND t.status NOT IN ('blocked', 'empty')) "
    "UPDATE chain_nodes SET status = 'blocked', updated_at = ?2 WHERE id IN (SELECT id FROM reach)";
constexpr std::string_view kNodeById = db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE id = ?1">;

// The statements of set_chain_node_status to "done" (or, reopening, to
// "active") on a node of a chain without template.
void direct_set_status(Direct& d, const std::string& node, bool complete) {
  d.run(kNodeById, {node});
  d.exec("BEGIN IMMEDIATE");
  d.run(kNodeById, {node});
  d.run(
      "SELECT COUNT(*) FROM chain_edges e JOIN chain_nodes p ON p.id = e.from_node_id WHERE e.to_node_id = ?1 "
      "AND e.edge_type IN ('dependency', 'merge') AND p.status <> 'done'",
      {node});
  sqlite3_stmt* set = d.stmt("UPDATE chain_nodes SET status = ?2, updated_at = ?3 WHERE id = ?1");
  Direct::text(set, 1, node);
  Direct::text(set, 2, complete ? "done" : "active");
  Direct::text(set, 3, kNow);
  d.drain(set);
  if (complete) {
    d.run(kRelease, {node, kNow});
    d.run(
        "SELECT cn.chain_id, cn.template_node_id, c.template_version_id, c.parameter_values_json FROM chain_nodes cn "
        "JOIN chains c ON c.id = cn.chain_id WHERE cn.id = ?1",
        {node});
    d.run(
        "SELECT cn.chain_id, c.parameter_values_json FROM chain_nodes cn JOIN chains c ON c.id = cn.chain_id "
        "WHERE cn.id = ?1",
        {node});
    d.run(
        "SELECT id, to_node_id, condition_json, is_default, priority FROM chain_edges WHERE from_node_id = ?1 "
        "AND origin = 'template' AND edge_type IN ('next', 'branch') ORDER BY priority DESC",
        {node});
  } else {
    d.run(kCascade, {node, kNow});
  }
  d.run(kNodeById, {node});
  d.exec("COMMIT");
}

int64_t count_status(Direct& d, const std::string& chain, const char* status) {
  sqlite3_stmt* s = d.stmt("SELECT COUNT(*) FROM chain_nodes WHERE chain_id = ?1 AND status = ?2");
  Direct::text(s, 1, chain);
  Direct::text(s, 2, status);
  return d.scalar(s);
}

// ---- Runs ----

Direct* g_direct = nullptr;

void BM_GetChain(benchmark::State& state) {
  side_by_side(
      state, "get_chain",
      [](int) {
        std::string_view body = command_body("get_chain", {{"chainId", "big"}});
        benchmark::DoNotOptimize(body);
      },
      [](int) { direct_get_chain(*g_direct, "big"); });
}

// A new forward branch edge each time (no cycle, no duplicate), so every
// call runs the whole check over the chain's flow edges.
void BM_AddEdge(benchmark::State& state) {
  side_by_side(
      state, "add_chain_edge",
      [](int n) {
        const int from = n % 980;
        command_body("add_chain_edge", {{"chainId", "big"},
                                        {"fromNodeId", "big-" + std::to_string(from)},
                                        {"toNodeId", "big-" + std::to_string(from + 7)},
                                        {"edgeType", "branch"}});
      },
      [](int n) {
        const int from = n % 980;
        direct_add_edge(*g_direct, "big", "big-" + std::to_string(from), "big-" + std::to_string(from + 11), n);
      });
}

// Completing the hub releases its 100 blocked dependants; reopening it
// blocks them again. Each is timed on its own; the opposite move puts the
// hub back between samples.
void BM_Status(benchmark::State& state) {
  for (auto _ : state) {
    for (bool complete : {true, false}) {
      const std::string op = complete ? "set_status_done" : "set_status_reopen";
      auto t0 = Clock::now();
      command_body("set_chain_node_status", {{"nodeId", "hh-0"}, {"status", complete ? "done" : "active"}});
      const double http_ms = since_ms(t0);
      t0 = Clock::now();
      direct_set_status(*g_direct, "hd-0", complete);
      record(op + "/direct", since_ms(t0));
      record(op + "/http", http_ms);
      if (complete) state.SetIterationTime(http_ms / 1000.0);
    }
  }
}

void BM_CycleCheck(benchmark::State& state, std::string chain) {
  const std::string op = "cycle_check_" + chain;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = tavrin::chains::would_create_cycle(g_direct->database(), chain, chain + "-0", chain + "-island",
                                                tavrin::chains::EdgeClass::kFlow);
    const double ms = since_ms(t0);
    if (!r.ok() || *r) die("cycle check of " + chain + " did not walk the whole chain");
    record(op, ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void print_summary() {
  bool all_ok = print_table(
      {.op_width = 20,
       .budgets_as_text = true,
       .rows = {{"get_chain"}, {"add_chain_edge", false}, {"set_status_done", false}, {"set_status_reopen", false}}});
  const double small = median("cycle_check_cyc-1000");
  const double large = median("cycle_check_cyc-10000");
  // Edges walked: about three per node, plus the island's.
  const double per_edge_small = small * 1e6 / 2995.0, per_edge_large = large * 1e6 / 29995.0;
  const bool linear = per_edge_large <= 2.0 * per_edge_small;
  all_ok = all_ok && linear;
  std::printf("cycle check   1,000 nodes %8.3f ms (%.0f ns per edge)\n", small, per_edge_small);
  std::printf("cycle check  10,000 nodes %8.3f ms (%.0f ns per edge), x%.1f for x10 nodes: %s\n", large, per_edge_large,
              small > 0 ? large / small : 0.0, linear ? "linear" : "NOT linear");
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("chains_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  g_direct = &direct;

  // Check the shapes once and warm both sides before measuring.
  json details = command("get_chain", {{"chainId", "big"}});
  if (details["nodes"].size() != 1000 || details["edges"].size() != 3000) die("the big chain is not 1,000 x 3,000");
  command("set_chain_node_status", {{"nodeId", "hh-0"}, {"status", "done"}});
  direct_set_status(direct, "hd-0", true);
  if (count_status(direct, "hub-http", "pending") != 100 || count_status(direct, "hub-direct", "pending") != 100) {
    die("completing a hub did not release its 100 dependants");
  }
  command("set_chain_node_status", {{"nodeId", "hh-0"}, {"status", "active"}});
  direct_set_status(direct, "hd-0", false);
  if (count_status(direct, "hub-http", "blocked") != 100 || count_status(direct, "hub-direct", "blocked") != 100) {
    die("reopening a hub did not block its 100 dependants");
  }
  direct_get_chain(direct, "big");

  add("health", health_runs, 200);
  add("get_chain", BM_GetChain, 150);
  add("add_chain_edge", BM_AddEdge, 200);
  add("set_chain_node_status", BM_Status, 100);
  for (const char* chain : {"cyc-1000", "cyc-10000"}) {
    benchmark::RegisterBenchmark(("would_create_cycle/" + std::string(chain)).c_str(), BM_CycleCheck, chain)
        ->Iterations(chain == std::string("cyc-1000") ? 200 : 40)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return session.run(print_summary);
}
