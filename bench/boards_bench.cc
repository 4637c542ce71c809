// Board and layout writes through HTTP against the real server, side by
// side with the same writes issued directly through SQLite from this
// process, each in one transaction:
//   - save_mindmap_positions of 5,000 nodes (5,000 upserts);
//   - save_whiteboard_scene of 2,000 elements of which 500 are embeddables
//     linking 400 blocks and 100 pages (the scene update, the old
//     references deleted, 500 existence checks and 500 inserts).
// One GET /health round trip is measured too. The summary prints the
// medians, the ratio of HTTP to direct, and the target: at most twice the
// direct writes plus one /health round trip.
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

#include "common/ids.h"
#include "common/json.h"
#include "db/database.h"
#include "db/handle.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;

constexpr int kNodes = 5000;
constexpr int kElements = 2000;
constexpr int kBlockRefs = 400;
constexpr int kPageRefs = 100;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "boards_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Workspace ----

// Page "mind" holds the 5,000 mindmap nodes; pages "target-1".."target-100"
// hold four blocks each ("t-<page>-<k>"), the 400 blocks and 100 pages a
// scene links; "board" and "board-direct" carry the two whiteboards.
constexpr std::string_view kFill = R"sql(
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('mind', 'Mind', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('board', 'Board', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('board-direct', 'Board direct', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'target-' || i, 'Target ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'node-' || i, 'mind', i, 'idea ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 't-' || (1 + i / 4) || '-' || (i % 4), 'target-' || (1 + i / 4), i % 4, 'target block ' || i,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO whiteboards (id, page_id, scene_json, created_at, updated_at) VALUES
  ('wb', 'board', '[]', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
  ('wb-direct', 'board-direct', '[]', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
)sql";

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-boards-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = tavrin::db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  tavrin::Status st = (*h)->connection().exec(kFill);
  if (!st.ok()) die("fill: " + st.message());
  return w;
}

// The positions of one save: every node, moved a little each run.
json positions(int n) {
  json out = json::array();
  for (int i = 0; i < kNodes; ++i) {
    out.push_back({{"blockId", "node-" + std::to_string(i)}, {"x", (i % 100) * 40.0 + n}, {"y", (i / 100) * 30.0}});
  }
  return out;
}

struct SceneRow {
  std::string element_id;
  bool block;
  std::string target;
};

// A scene of 2,000 elements in the object form: one element in four is an
// embeddable with a link (400 to blocks, 100 to pages, in several link
// forms), the rest drawn shapes with the members a drawing client keeps.
json scene(int n, std::vector<SceneRow>* refs) {
  json elements = json::array();
  int block_refs = 0;
  int page_refs = 0;
  for (int i = 0; i < kElements; ++i) {
    json e = {{"id", "el-" + std::to_string(i)},
              {"x", i * 3.5 + n},
              {"y", i * 1.25},
              {"width", 120},
              {"height", 80},
              {"angle", 0},
              {"strokeColor", "#1e1e1e"},
              {"backgroundColor", "transparent"},
              {"seed", 1000 + i},
              {"version", n + 1},
              {"groupIds", json::array()},
              {"boundElements", nullptr}};
    if (i % 4 == 0 && block_refs < kBlockRefs) {
      const int k = block_refs++;
      const std::string target = "t-" + std::to_string(1 + k / 4) + "-" + std::to_string(k % 4);
      e["type"] = "embeddable";
      e["link"] = k % 2 ? "((block:" + target + "))" : "tavrin://block/" + target;
      if (refs) refs->push_back({e["id"], true, target});
    } else if (i % 4 == 0 && page_refs < kPageRefs) {
      const std::string target = "target-" + std::to_string(1 + page_refs++);
      e["type"] = "embeddable";
      e["link"] = "((page:" + target + "))";
      if (refs) refs->push_back({e["id"], false, target});
    } else {
      e["type"] = i % 3 ? "rectangle" : "text";
      e["text"] = "label " + std::to_string(i);
    }
    elements.push_back(std::move(e));
  }
  return {{"type", "excalidraw"}, {"version", 2}, {"elements", elements}, {"appState", {{"gridSize", nullptr}}}};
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

// Sends one request and reads the reply until the server closes.
std::string http(const std::string& request) {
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
  std::string reply;
  char buffer[16384];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The request for a command, built before the timed part starts: the
// client's own serialisation stays out of the figures.
std::string command_request(const std::string& name, const json& args) {
  std::string body = args.dump();
  return "POST /api/commands/" + name +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void expect_ok(const std::string& name, const std::string& reply) {
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die(name + " failed: " + reply.substr(0, 300));
}

json command(const std::string& name, const json& args) {
  std::string reply = http(command_request(name, args));
  expect_ok(name, reply);
  return json::parse(reply.substr(reply.find("\r\n\r\n") + 4))["data"];
}

void health() {
  std::string reply = http("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("health failed");
}

// ---- The same writes, directly through SQLite ----

class Direct {
 public:
  explicit Direct(const std::filesystem::path& file) {
    auto db = tavrin::db::Database::open(file);  // same pragmas as the server's connection
    if (!db.ok()) die("direct open: " + db.status().message());
    db_ = std::move(*db);
  }
  sqlite3* raw() const { return db_->raw(); }

  // A prepared statement kept for the whole run, reset before each use.
  sqlite3_stmt* stmt(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      die(std::string("prepare: ") + sqlite3_errmsg(raw()) + " in " + sql);
    }
    cache_.emplace(sql, s);
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw()));
  }
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Steps to the end; returns the first column of the last row (0 if none).
  int64_t run(sqlite3_stmt* s) {
    int rc;
    int64_t last = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) last = sqlite3_column_int64(s, 0);
    if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(raw()));
    return last;
  }

 private:
  std::unique_ptr<tavrin::db::Database> db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

void direct_positions(Direct& d, const std::string& page_id, int n) {
  d.exec("BEGIN IMMEDIATE");
  for (int i = 0; i < kNodes; ++i) {
    sqlite3_stmt* s = d.stmt(
        "INSERT INTO page_mindmap_layouts (page_id, block_id, x, y, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
        "ON CONFLICT(page_id, block_id) DO UPDATE SET x = excluded.x, y = excluded.y, updated_at = "
        "excluded.updated_at");
    Direct::text(s, 1, page_id);
    Direct::text(s, 2, "node-" + std::to_string(i));
    sqlite3_bind_double(s, 3, (i % 100) * 40.0 + n);
    sqlite3_bind_double(s, 4, (i / 100) * 30.0);
    d.run(s);
  }
  d.exec("COMMIT");
}

void direct_scene(Direct& d, const std::string& text, const std::vector<SceneRow>& refs) {
  d.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* up = d.stmt("UPDATE whiteboards SET scene_json = ?1, updated_at = ?2 WHERE id = ?3");
  Direct::text(up, 1, text);
  Direct::text(up, 2, "2024-06-01 00:00:00");
  Direct::text(up, 3, "wb-direct");
  d.run(up);
  sqlite3_stmt* clear = d.stmt("DELETE FROM whiteboard_refs WHERE whiteboard_id = ?1");
  Direct::text(clear, 1, "wb-direct");
  d.run(clear);
  for (const SceneRow& r : refs) {
    sqlite3_stmt* exists = d.stmt(r.block ? "SELECT EXISTS(SELECT 1 FROM blocks WHERE id = ?1)"
                                          : "SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?1)");
    Direct::text(exists, 1, r.target);
    if (d.run(exists) != 1) die("missing target " + r.target);
    sqlite3_stmt* ins = d.stmt(r.block ? "INSERT INTO whiteboard_refs (id, whiteboard_id, element_id, ref_type, "
                                         "block_id, depth) VALUES (?1, ?2, ?3, 'block', ?4, 1)"
                                       : "INSERT INTO whiteboard_refs (id, whiteboard_id, element_id, ref_type, "
                                         "page_id, depth) VALUES (?1, ?2, ?3, 'page', ?4, 1)");
    Direct::text(ins, 1, tavrin::new_uuid_v4());
    Direct::text(ins, 2, "wb-direct");
    Direct::text(ins, 3, r.element_id);
    Direct::text(ins, 4, r.target);
    d.run(ins);
  }
  d.exec("COMMIT");
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::map<std::string, std::vector<double>> g_samples_ms;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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

// Each iteration builds its inputs untimed, then runs the HTTP form and the
// direct form one after the other, so both see the same machine load.
void BM_Positions(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const json list = positions(n);
    const std::string request = command_request("save_mindmap_positions", {{"pageId", "mind"}, {"positions", list}});
    auto t0 = Clock::now();
    std::string reply = http(request);
    const double http_ms = since_ms(t0);
    expect_ok("save_mindmap_positions", reply);
    t0 = Clock::now();
    direct_positions(*g_direct, "mind", n);
    g_samples_ms["save_mindmap_positions/direct"].push_back(since_ms(t0));
    g_samples_ms["save_mindmap_positions/http"].push_back(http_ms);
    state.SetIterationTime(http_ms / 1000.0);
    ++n;
  }
}

void BM_Scene(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    std::vector<SceneRow> refs;
    const std::string text = scene(n, &refs).dump();
    const std::string request = command_request("save_whiteboard_scene", {{"id", "wb"}, {"sceneJson", text}});
    auto t0 = Clock::now();
    std::string reply = http(request);
    const double http_ms = since_ms(t0);
    expect_ok("save_whiteboard_scene", reply);
    t0 = Clock::now();
    direct_scene(*g_direct, text, refs);
    g_samples_ms["save_whiteboard_scene/direct"].push_back(since_ms(t0));
    g_samples_ms["save_whiteboard_scene/http"].push_back(http_ms);
    state.SetIterationTime(http_ms / 1000.0);
    ++n;
  }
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
  std::printf("%-24s %10s %10s %8s %10s %s\n", "operation", "http", "direct", "ratio", "budget", "");
  bool all_ok = true;
  for (const char* op : {"save_mindmap_positions", "save_whiteboard_scene"}) {
    const double h = median(g_samples_ms[std::string(op) + "/http"]);
    const double d = median(g_samples_ms[std::string(op) + "/direct"]);
    const double budget = 2.0 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::printf("%-24s %10.3f %10.3f %8.2f %10.3f %s\n", op, h, d, d > 0 ? h / d : 0.0, budget, ok ? "ok" : "OVER");
  }
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
}

int64_t count(Direct& d, const char* sql) {
  return d.run(d.stmt(sql));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "building the workspace...\n");
  Workspace w = build_workspace();
  Server server = start_server(w);
  g_port = server.port;
  Direct direct(w.db_file);
  g_direct = &direct;

  // Check the shapes once (and warm both sides) before measuring.
  command("save_mindmap_positions", {{"pageId", "mind"}, {"positions", positions(0)}});
  if (command("get_mindmap_layouts", {{"pageId", "mind"}}).size() != kNodes) die("positions were not all saved");
  std::vector<SceneRow> refs;
  command("save_whiteboard_scene", {{"id", "wb"}, {"sceneJson", scene(0, &refs).dump()}});
  if (refs.size() != kBlockRefs + kPageRefs) die("the scene does not link 500 targets");
  if (count(direct, "SELECT COUNT(*) FROM whiteboard_refs WHERE whiteboard_id = 'wb'") != kBlockRefs + kPageRefs) {
    die("the server did not record 500 references");
  }
  direct_positions(direct, "mind", 0);
  direct_scene(direct, scene(0, nullptr).dump(), refs);

  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 200);
  add("save_mindmap_positions", BM_Positions, 30);
  add("save_whiteboard_scene", BM_Scene, 30);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  print_summary();
  stop_server(server);
  if (std::getenv("TAVRIN_BENCH_KEEP") != nullptr) {
    std::fprintf(stderr, "workspace kept in %s\n", w.dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
  }
  return 0;
}
