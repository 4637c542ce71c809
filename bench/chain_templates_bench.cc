// Chain templates through HTTP against the real server, side by side with
// the same writes issued directly through SQLite in one transaction from
// this process, on a template of 200 nodes (each with default content, so
// each gets a block) and 400 edges.
//
// Measured: create_executable_chain_from_template of the template (chain,
// hidden page, 200 nodes, 200 blocks, 400 edges, the reply with every node
// and edge); apply_chain_template_upgrade of such a chain, alternating
// between two versions that share 180 nodes (each run archives 20 nodes,
// brings 20 back, re-applies 180 and rebuilds the 400 template edges); one
// GET /health round trip. The direct side runs, in one IMMEDIATE
// transaction, one insert per node, block and edge (or one update per kept
// node and one insert per edge), then reads the chain back with the three
// statements of get_chain. The summary prints medians, the ratios and the
// target: at most twice the direct writes plus one /health round trip.
// Statements per node stay constant: the server side issues a fixed number
// per node and per edge, whatever the template's size.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <string>

#include <benchmark/benchmark.h>

#include "common/json.h"
#include "db/chains/chains.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using tavrin::chains::kChainColumns;
using tavrin::chains::kChainEdgeColumns;
using tavrin::chains::kChainNodeColumns;
namespace db = tavrin::db;
using namespace tavrin::bench;

constexpr int kNodes = 200;
constexpr int kEdges = 400;
constexpr int kSwapped = 20;  // nodes that differ between the two versions

// Node i ("k<i>", id "t<i>" or, in the second version, "u<i>" for the last
// kSwapped nodes) follows i-1 by a next edge, i-2 by a dependency edge and
// i-3 by a review edge, until there are kEdges edges.
const char* edge_type(int step) {
  return step == 1 ? "next" : step == 2 ? "dependency" : "review";
}

json template_doc(bool second) {
  json nodes = json::array(), edges = json::array();
  for (int i = 0; i < kNodes; ++i) {
    const bool swapped = second && i >= kNodes - kSwapped;
    nodes.push_back({{"id", (swapped ? "u" : "t") + std::to_string(i)},
                     {"key", "k" + std::to_string(i)},
                     {"name", "Step " + std::to_string(i)},
                     {"role", i == 0 ? "root" : "step"},
                     {"defaultContent", "Step " + std::to_string(i) + " for {{params.project}}"}});
  }
  for (int i = 1; edges.size() < kEdges; ++i) {
    for (int step : {1, 2, 3}) {
      if (i - step < 0 || edges.size() >= kEdges) continue;
      edges.push_back(
          {{"from", "k" + std::to_string(i - step)}, {"to", "k" + std::to_string(i)}, {"edgeType", edge_type(step)}});
    }
  }
  while (edges.size() > kEdges) edges.erase(edges.end() - 1);
  return {{"version", 1},
          {"parameters", json::array({{{"id", "p"}, {"key", "project"}, {"name", "Project"}, {"type", "text"}}})},
          {"nodes", nodes},
          {"edges", edges}};
}

// ---- The same writes, directly through SQLite ----

constexpr const char* kNow = "2024-06-01 00:00:00";
constexpr const char* kRfcNow = "2024-06-01T00:00:00+00:00";

void direct_get_chain(Direct& d, const std::string& id) {
  d.run(db::sql<"SELECT ", kChainColumns, " FROM chains WHERE id = ?1">, {id});
  d.run(db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE chain_id = ?1 ORDER BY sort_order ASC">, {id});
  d.run(db::sql<"SELECT ", kChainEdgeColumns, " FROM chain_edges WHERE chain_id = ?1 ORDER BY created_at ASC">, {id});
}

// One insert per template edge of chain `c`, ids `prefix`<n>.
void insert_template_edges(Direct& d, const std::string& c, const std::string& prefix) {
  int e = 0;
  for (int i = 1; e < kEdges; ++i) {
    for (int step : {1, 2, 3}) {
      if (i - step < 0 || e >= kEdges) continue;
      d.run(
          "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at, "
          "template_edge_id, origin, condition_json, priority, is_default) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, "
          "?1, 'template', '{}', 0, 0)",
          {prefix + std::to_string(e++), c, c + "-n" + std::to_string(i - step), c + "-n" + std::to_string(i),
           edge_type(step), kNow});
    }
  }
}

// The chain row, its hidden page, one block and one node per template
// node, one edge per template edge, in one transaction.
std::string direct_create(Direct& d, int n) {
  const std::string c = "dc-" + std::to_string(n);
  d.exec("BEGIN IMMEDIATE");
  d.run(
      "INSERT INTO chains (id, name, description, sort_order, created_at, updated_at, template_id, "
      "parameter_values_json) VALUES (?1, 'Direct', '', 0, ?2, ?2, 'bench', '{\"project\":\"Apollo\"}')",
      {c, kNow});
  d.run("INSERT INTO pages (id, title, is_system, created_at, updated_at) VALUES (?1, 'Direct', 1, ?2, ?2)",
        {"chainpage:" + c, kRfcNow});
  d.run("UPDATE chains SET page_id = ?1 WHERE id = ?2", {"chainpage:" + c, c});
  for (int i = 0; i < kNodes; ++i) {
    const std::string node = c + "-n" + std::to_string(i), block = c + "-b" + std::to_string(i);
    d.run(
        "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, "
        "updated_at) VALUES (?1, ?2, NULL, ?3, ?4, 0, 0, '{}', ?5, ?5)",
        {block, "chainpage:" + c, std::to_string(i + 1), "Step " + std::to_string(i) + " for Apollo", kRfcNow});
    d.run(
        "INSERT INTO chain_nodes (id, chain_id, block_id, role, status, required, skippable, allowed_supertags, "
        "sort_order, created_at, updated_at, template_node_id, origin) VALUES (?1, ?2, ?3, 'step', 'pending', 0, "
        "0, '[]', ?4, ?5, ?5, ?6, 'template')",
        {node, c, block, std::to_string(i), kNow, "t" + std::to_string(i)});
  }
  insert_template_edges(d, c, c + "-e");
  d.run("UPDATE chains SET current_node_id = ?1, updated_at = ?2 WHERE id = ?3", {c + "-n0", kNow, c});
  direct_get_chain(d, c);
  d.exec("COMMIT");
  return c;
}

// One update per kept node, the swapped nodes archived, the template
// edges rebuilt, the chain moved and the upgrade recorded.
void direct_upgrade(Direct& d, const std::string& c, const std::string& version_id, int n) {
  d.exec("BEGIN IMMEDIATE");
  d.run("SELECT template_node_id, id, status, block_id FROM chain_nodes WHERE chain_id = ?1 AND origin = 'template'",
        {c});
  for (int i = 0; i < kNodes; ++i) {
    const std::string node = c + "-n" + std::to_string(i);
    if (i >= kNodes - kSwapped) {
      d.run("UPDATE chain_nodes SET status = 'archived', updated_at = ?2 WHERE id = ?1", {node, kNow});
    } else {
      d.run(
          "UPDATE chain_nodes SET role = 'step', required = 0, skippable = 0, allowed_supertags = '[]', "
          "updated_at = ?2 WHERE id = ?1",
          {node, kNow});
    }
  }
  d.run("DELETE FROM chain_edges WHERE chain_id = ?1 AND origin = 'template'", {c});
  insert_template_edges(d, c, c + "-u" + std::to_string(n) + "-");
  d.run("UPDATE chains SET template_version_id = ?2, updated_at = ?3 WHERE id = ?1", {c, version_id, kNow});
  d.run(
      "INSERT INTO chain_template_upgrades (id, chain_id, from_version_id, to_version_id, diff_json, status, "
      "created_at) VALUES (?1, ?2, NULL, ?3, '{}', 'applied', ?4)",
      {c + "-up-" + std::to_string(n), c, version_id, kNow});
  direct_get_chain(d, c);
  d.exec("COMMIT");
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::string g_template, g_v1, g_v2, g_upgraded_chain, g_direct_chain;

void BM_Create(benchmark::State& state) {
  side_by_side(
      state, "create_chain_from_template",
      [](int) {
        std::string_view body = command_body("create_executable_chain_from_template",
                                             {{"templateId", g_template}, {"parameters", {{"project", "Apollo"}}}});
        benchmark::DoNotOptimize(body);
      },
      [](int n) { direct_create(*g_direct, 1000 + n); });
}

void BM_Upgrade(benchmark::State& state) {
  side_by_side(
      state, "apply_chain_template_upgrade",
      [](int n) {
        command_body("apply_chain_template_upgrade",
                     {{"chainId", g_upgraded_chain}, {"toVersionId", n % 2 == 0 ? g_v2 : g_v1}});
      },
      [](int n) { direct_upgrade(*g_direct, g_direct_chain, n % 2 == 0 ? g_v2 : g_v1, n); });
}

void print_summary() {
  print_targets(
      print_table({.op_width = 30, .rows = {{"create_chain_from_template"}, {"apply_chain_template_upgrade"}}}));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The templates and chains are made through the server: the workspace starts empty.
  Session session("chain_templates_bench", "");
  Direct& direct = session.direct();
  g_direct = &direct;

  json t = command("create_template", {{"config", template_doc(false)}, {"name", "Bench {{params.project}}"}});
  g_template = t["id"];
  g_v1 = "template-version:" + g_template + ":1";
  g_v2 = command("publish_chain_template_version", {{"templateId", g_template}, {"config", template_doc(true)}})["id"];
  command("publish_chain_template_version", {{"templateId", g_template}, {"config", template_doc(false)}});
  direct.run(
      "INSERT OR IGNORE INTO chain_templates (id, name, config, created_at, updated_at) VALUES ('bench', 'B', "
      "'{}', ?1, ?1)",
      {kNow});
  json made = command("create_executable_chain_from_template",
                      {{"templateId", g_template}, {"parameters", {{"project", "Apollo"}}}});
  if (made["nodes"].size() != kNodes || made["edges"].size() != kEdges) die("the chain is not 200 x 400");
  g_upgraded_chain = made["chain"]["id"];
  json up = command("apply_chain_template_upgrade", {{"chainId", g_upgraded_chain}, {"toVersionId", g_v1}});
  if (up["nodes"].size() != kNodes || up["edges"].size() != kEdges) die("the upgrade did not keep the shape");
  g_direct_chain = direct_create(direct, 0);

  add("health", health_runs, 200);
  add("create_chain_from_template", BM_Create, 40);
  add("apply_chain_template_upgrade", BM_Upgrade, 40);
  return session.run(print_summary);
}
