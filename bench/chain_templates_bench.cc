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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.h"
#include "db/chains/chains.h"
#include "db/database.h"
#include "db/handle.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;
using tavrin::chains::kChainColumns;
using tavrin::chains::kChainEdgeColumns;
using tavrin::chains::kChainNodeColumns;
namespace db = tavrin::db;

constexpr int kNodes = 200;
constexpr int kEdges = 400;
constexpr int kSwapped = 20;  // nodes that differ between the two versions

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "chain_templates_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-templates-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = tavrin::db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  return w;
}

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

// ---- The server and an HTTP/1.1 client (one connection per request) ----

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server start_server(const Workspace& w) {
  std::string binary;
  if (const char* env = std::getenv("TAVRIN_SERVER_BINARY")) {
    binary = env;
  } else {
    binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrin-server").string();
  }
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::string log = (w.dir / "server.log").string();
    std::freopen(log.c_str(), "w", stderr);
    ::close(out[0]);
    ::close(out[1]);
    std::string dir = w.dir.string();
    ::execl(binary.c_str(), binary.c_str(), "--host", "127.0.0.1", "--port", "0", "--app-data-dir", dir.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  json ready = json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.contains("port")) die("no ready record from " + binary + ": " + line);
  return Server{pid, ready["port"].get<int>()};
}

void stop_server(const Server& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

int g_port = 0;

std::string_view http(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("connect failed");
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    sent += static_cast<size_t>(n);
  }
  static std::string buffer(8 << 20, '\0');
  size_t got = 0;
  while (true) {
    if (got == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), got);
}

std::string_view command_body(const std::string& name, const json& args) {
  std::string body = args.dump();
  std::string_view reply = http("POST /api/commands/" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0)
    die(name + " failed: " + std::string(reply.substr(reply.find("\r\n\r\n") + 4, 300)));
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

json command(const std::string& name, const json& args) {
  return json::parse(command_body(name, args))["data"];
}

void health() {
  std::string_view reply = http("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("health failed");
}

// ---- The same writes, directly through SQLite ----

class Direct {
 public:
  explicit Direct(const std::filesystem::path& file) {
    auto db = tavrin::db::Database::open(file);
    if (!db.ok()) die("direct open: " + db.status().message());
    db_ = std::move(*db);
  }
  sqlite3* raw() const { return db_->raw(); }
  sqlite3_stmt* stmt(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(raw(), key.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      die(std::string("prepare: ") + sqlite3_errmsg(raw()) + " in " + key);
    }
    cache_.emplace(key, s);
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw()));
  }
  // Binds the texts in order, steps to the end reading every column.
  size_t run(std::string_view sql, const std::vector<std::string>& args) {
    sqlite3_stmt* s = stmt(sql);
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
    }
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* p = sqlite3_column_text(s, i);
        if (p != nullptr) {
          std::string v(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
          benchmark::DoNotOptimize(v);
        }
      }
    }
    if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(raw()) + " in " + std::string(sql));
    return rows;
  }

 private:
  std::unique_ptr<tavrin::db::Database> db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

constexpr const char* kNow = "2024-06-01 00:00:00";
constexpr const char* kRfcNow = "2024-06-01T00:00:00+00:00";

void direct_get_chain(Direct& d, const std::string& id) {
  d.run(db::sql<"SELECT ", kChainColumns, " FROM chains WHERE id = ?1">, {id});
  d.run(db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE chain_id = ?1 ORDER BY sort_order ASC">, {id});
  d.run(db::sql<"SELECT ", kChainEdgeColumns, " FROM chain_edges WHERE chain_id = ?1 ORDER BY created_at ASC">, {id});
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
  int e = 0;
  for (int i = 1; e < kEdges; ++i) {
    for (int step : {1, 2, 3}) {
      if (i - step < 0 || e >= kEdges) continue;
      d.run(
          "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at, "
          "template_edge_id, origin, condition_json, priority, is_default) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, "
          "?1, 'template', '{}', 0, 0)",
          {c + "-e" + std::to_string(e++), c, c + "-n" + std::to_string(i - step), c + "-n" + std::to_string(i),
           edge_type(step), kNow});
    }
  }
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
  int e = 0;
  for (int i = 1; e < kEdges; ++i) {
    for (int step : {1, 2, 3}) {
      if (i - step < 0 || e >= kEdges) continue;
      d.run(
          "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at, "
          "template_edge_id, origin, condition_json, priority, is_default) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, "
          "?1, 'template', '{}', 0, 0)",
          {c + "-u" + std::to_string(n) + "-" + std::to_string(e++), c, c + "-n" + std::to_string(i - step),
           c + "-n" + std::to_string(i), edge_type(step), kNow});
    }
  }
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
std::map<std::string, std::vector<double>> g_samples_ms;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <typename H, typename D>
void side_by_side(benchmark::State& state, const std::string& op, H&& over_http, D&& direct) {
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    over_http(n);
    const double http_ms = since_ms(t0);
    t0 = Clock::now();
    direct(n);
    g_samples_ms[op + "/direct"].push_back(since_ms(t0));
    g_samples_ms[op + "/http"].push_back(http_ms);
    state.SetIterationTime(http_ms / 1000.0);
    ++n;
  }
}

void BM_Health(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    health();
    const double ms = since_ms(t0);
    g_samples_ms["health"].push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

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

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

void print_summary() {
  const double rtt = median(g_samples_ms["health"]);
  std::printf("\nMedians over the runs above (ms); /health round trip %.3f ms\n", rtt);
  std::printf("%-30s %10s %10s %8s %10s %s\n", "operation", "http", "direct", "ratio", "budget", "");
  bool all_ok = true;
  for (const char* op : {"create_chain_from_template", "apply_chain_template_upgrade"}) {
    const double h = median(g_samples_ms[std::string(op) + "/http"]);
    const double d = median(g_samples_ms[std::string(op) + "/direct"]);
    const double budget = 2.0 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::printf("%-30s %10.3f %10.3f %8.2f %10.3f %s\n", op, h, d, d > 0 ? h / d : 0.0, budget, ok ? "ok" : "OVER");
  }
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Workspace w = build_workspace();
  Server server = start_server(w);
  g_port = server.port;
  Direct direct(w.db_file);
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

  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 200);
  add("create_chain_from_template", BM_Create, 40);
  add("apply_chain_template_upgrade", BM_Upgrade, 40);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  print_summary();
  stop_server(server);
  std::error_code ec;
  std::filesystem::remove_all(w.dir, ec);
  return 0;
}
