// Template copies through HTTP against the real server, side by side with
// the same inserts issued directly through SQLite from this process in one
// transaction: attaching a supertag whose template page holds 200 blocks
// (20 top-level blocks with 9 children each), and generating a template
// field whose option tree holds 1,000 blocks (a root, 9 children, 990
// grandchildren), each on a fresh block of a 2,000-block page.
//
// After the runs a summary prints the medians, the ratio of HTTP to the
// direct inserts and the target: each at most twice its direct inserts plus
// one /health round trip.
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
#include "common/time.h"
#include "db/database.h"
#include "db/handle.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;
namespace db = tavrin::db;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tagging_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Workspace ----

constexpr int kIterations = 40;

// Supertag "tpl" with its template page; supertag "rec" with the template
// field "steps" and its option page; page "work" with blocks t-<n> (to be
// tagged) and r-<n> (tagged with rec, to receive the generated tree).
constexpr std::string_view kFill = R"sql(
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
INSERT INTO supertags (id, name, created_at) VALUES ('tpl', 'Template', '2024-01-01T00:00:00+00:00'),
  ('rec', 'Recipe', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position)
  VALUES ('steps', 'rec', 'Steps', 'template', '{"cardinality":"single"}', 0);
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('sttpl:tpl', 'tpl', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('stfieldtpl:steps', 'Steps', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('work', 'Work', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, meta, created_at, updated_at)
  SELECT 'tt-' || i, 'sttpl:tpl', NULL, i + 1, 'Section ' || i, '{"color":"blue"}',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 179)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'tc-' || i, 'sttpl:tpl', 'tt-' || (i / 9), 1 + i % 9, 'Item ' || i || ' of the section',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  VALUES ('opt', 'stfieldtpl:steps', NULL, 1, 'Full recipe', '2024-01-01T00:00:00+00:00',
    '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'oc-' || i, 'stfieldtpl:steps', 'opt', i + 1, 'Stage ' || i,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 989)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'og-' || i, 'stfieldtpl:steps', 'oc-' || (i / 110), 1 + i % 110, 'Step ' || i || ': stir and wait',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 't-' || i, 'work', NULL, i + 1, 'meeting ' || i, '2024-01-01T00:00:00+00:00',
    '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'r-' || i, 'work', NULL, 1001 + i, 'dish ' || i, '2024-01-01T00:00:00+00:00',
    '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'rec' FROM blocks WHERE id LIKE 'r-%';
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
)sql";

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-tagging-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  tavrin::Status st = (*h)->connection().exec(kFill);
  if (!st.ok()) die("fill: " + st.message());
  db::Stmt check = (*h)->connection().statement(
      "SELECT (SELECT COUNT(*) FROM blocks WHERE page_id = 'sttpl:tpl'), "
      "(SELECT COUNT(*) FROM blocks WHERE page_id = 'stfieldtpl:steps')");
  if (!check.step_row().ok() || check.int64(0) != 200 || check.int64(1) != 1000) die("unexpected workspace shape");
  return w;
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
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

json command(const std::string& name, const json& args) {
  std::string body = args.dump();
  std::string reply = http("POST /api/commands/" + name +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die(name + " failed: " + reply.substr(0, 300));
  return json::parse(reply.substr(reply.find("\r\n\r\n") + 4))["data"];
}

void health() {
  std::string reply = http("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("health failed");
}

// ---- The same inserts, directly through SQLite ----

class Direct {
 public:
  explicit Direct(const std::filesystem::path& file) {
    auto db = db::Database::open(file);  // same pragmas as the server's connection
    if (!db.ok()) die("direct open: " + db.status().message());
    db_ = std::move(*db);
    insert_ = prepare(
        "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?7)");
  }
  sqlite3* raw() const { return db_->raw(); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      die(std::string("prepare: ") + sqlite3_errmsg(raw()));
    }
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw()));
  }
  // One block row; parent "" for none.
  void insert(const std::string& id, const std::string& parent, double pos, const std::string& content,
              const std::string& meta, const std::string& now) {
    sqlite3_reset(insert_);
    auto text = [&](int i, const std::string& v) {
      sqlite3_bind_text(insert_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    text(1, id);
    text(2, "work");
    text(3, parent);
    sqlite3_bind_double(insert_, 4, pos);
    text(5, content);
    text(6, meta);
    text(7, now);
    if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(raw()));
  }

 private:
  std::unique_ptr<db::Database> db_;
  sqlite3_stmt* insert_ = nullptr;
};

// The blocks of the template page and of the option tree, in the order the
// server copies them (parents before children).
struct Source {
  std::string id;
  std::string parent;  // "" for a top-level block
  double pos;
  std::string content;
};
std::vector<Source> g_template;
std::vector<Source> g_option;

void load_sources(const std::filesystem::path& file) {
  auto conn = db::Database::open(file);
  if (!conn.ok()) die("open: " + conn.status().message());
  for (auto [page, out] : {std::pair{"sttpl:tpl", &g_template}, std::pair{"stfieldtpl:steps", &g_option}}) {
    db::Stmt s = (*conn)->prepare_uncached(
        "SELECT id, COALESCE(parent_id, ''), left_pos, content FROM blocks WHERE page_id = ?1 "
        "ORDER BY parent_id IS NOT NULL, length(id), id");
    s.bind(1, page);
    tavrin::Status st = s.for_each_row([&]() -> tavrin::Status {
      out->push_back({s.text(0), s.text(1), s.real(2), s.text(3)});
      return tavrin::Status();
    });
    if (!st.ok()) die("sources: " + st.message());
  }
}

// The rows one attach writes: the tag and 200 copies under the block.
void direct_attach(Direct& d, const std::string& block) {
  const std::string now = tavrin::now_rfc3339();
  d.exec("BEGIN IMMEDIATE");
  d.exec(("INSERT INTO block_supertags (block_id, supertag_id) VALUES ('" + block + "', 'tpl')").c_str());
  std::map<std::string, std::string> ids;
  for (const Source& s : g_template) {
    const std::string id = tavrin::new_uuid_v4();
    ids[s.id] = id;
    d.insert(id, s.parent.empty() ? block : ids[s.parent], s.pos, s.content, R"({"fromSupertagTemplate":"tpl"})", now);
  }
  d.exec("COMMIT");
}

// The rows one generation writes: 1,000 copies and the stored value.
void direct_generate(Direct& d, const std::string& block) {
  const std::string now = tavrin::now_rfc3339();
  d.exec("BEGIN IMMEDIATE");
  std::map<std::string, std::string> ids;
  const std::string generation = tavrin::new_uuid_v4();
  for (const Source& s : g_option) {
    const std::string id = tavrin::new_uuid_v4();
    ids[s.id] = id;
    d.insert(id, s.parent.empty() ? block : ids[s.parent], s.pos, s.content,
             R"({"fromTemplateFieldId":"steps","generatedTemplateRootId":")" + ids["opt"] +
                 R"(","sourceTemplateBlockId":")" + s.id + R"(","templateGenerationId":")" + generation + "\"}",
             now);
  }
  d.exec(("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('" + tavrin::new_uuid_v4() + "', '" +
          block + "', 'steps', '{}')")
             .c_str());
  d.exec("COMMIT");
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::map<std::string, std::vector<double>> g_samples_ms;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each iteration runs the HTTP form and then the direct form on other
// blocks, so both see the same machine load.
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

// Blocks 1.. serve HTTP, blocks 500.. the direct inserts (0 was the warm-up).
void BM_Attach(benchmark::State& state) {
  side_by_side(
      state, "attach_supertag",
      [](int n) {
        json made = command("attach_supertag", {{"blockId", "t-" + std::to_string(1 + n)}, {"supertagId", "tpl"}});
        if (made.size() != 200) die("attach did not create 200 blocks");
      },
      [](int n) { direct_attach(*g_direct, "t-" + std::to_string(500 + n)); });
}

void BM_Generate(benchmark::State& state) {
  side_by_side(
      state, "set_template_field_value",
      [](int n) {
        json r = command("set_template_field_value", {{"blockId", "r-" + std::to_string(1 + n)},
                                                      {"fieldDefId", "steps"},
                                                      {"selectedTemplateBlockIds", {"opt"}}});
        if (!r.contains("Ok") || r["Ok"]["createdBlocks"].size() != 1000) die("generation failed: " + r.dump());
      },
      [](int n) { direct_generate(*g_direct, "r-" + std::to_string(500 + n)); });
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
  std::printf("%-26s %10s %10s %8s %10s %s\n", "operation", "http", "direct", "ratio", "budget", "");
  bool all_ok = true;
  for (const char* op : {"attach_supertag", "set_template_field_value"}) {
    const double h = median(g_samples_ms[std::string(op) + "/http"]);
    const double d = median(g_samples_ms[std::string(op) + "/direct"]);
    const double budget = 2.0 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::printf("%-26s %10.3f %10.3f %8.2f %10.3f %s\n", op, h, d, d > 0 ? h / d : 0.0, budget, ok ? "ok" : "OVER");
  }
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Workspace w = build_workspace();
  load_sources(w.db_file);
  if (g_template.size() != 200 || g_option.size() != 1000) die("sources not read");
  Server server = start_server(w);
  g_port = server.port;
  Direct direct(w.db_file);
  g_direct = &direct;

  // Warm both sides once.
  command("attach_supertag", {{"blockId", "t-0"}, {"supertagId", "tpl"}});
  command("set_template_field_value",
          {{"blockId", "r-0"}, {"fieldDefId", "steps"}, {"selectedTemplateBlockIds", {"opt"}}});
  direct_attach(direct, "t-999");
  direct_generate(direct, "r-999");

  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 200);
  add("attach_supertag", BM_Attach, kIterations);
  add("set_template_field_value", BM_Generate, kIterations);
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
