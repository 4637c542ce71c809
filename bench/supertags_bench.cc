// Supertag reads through HTTP against the real server, side by side with
// the same SQL run directly through SQLite from this process, on a
// workspace of 1,000 supertags in three levels (10 roots, 90 children, 900
// grandchildren) with 5 fields each, and 100,000 blocks on 1,000 pages of
// which 50,000 carry a supertag (and a value of its first field); one block
// in a hundred mentions a supertag inline.
//
// Measured: list_supertags (with effective fields), count_supertag_instances,
// get_blocks_by_supertag with descendants for a root of 100 supertags, and
// preview_supertag_deletion, with one GET /health round trip. After the runs
// a summary prints the medians, the ratio of HTTP to direct SQL and the
// target: each at most twice its direct SQL plus one /health round trip.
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
#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;
using tavrin::blocks::kBlockColumns;
using tavrin::supertags::kFieldDefinitionColumns;
using tavrin::supertags::kSupertagColumns;
namespace db = tavrin::db;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "supertags_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Workspace ----

// Supertag ids: "r<i>" for the roots, "r<i>-c<j>" for their children and
// "r<i>-c<j>-g<k>" for the grandchildren; block b-<n> carries supertag
// number n % 1000 (in creation order) when n is even.
constexpr std::string_view kFill = R"sql(
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO supertags (id, name, parent_id, created_at)
  SELECT 'r' || i, 'Root ' || i, NULL, '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89)
INSERT INTO supertags (id, name, parent_id, created_at)
  SELECT 'r' || (i / 9) || '-c' || (i % 9), 'Area ' || i, 'r' || (i / 9), '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 899)
INSERT INTO supertags (id, name, parent_id, created_at)
  SELECT 'r' || (i / 90) || '-c' || ((i / 10) % 9) || '-g' || (i % 10), 'Topic ' || i,
    'r' || (i / 90) || '-c' || ((i / 10) % 9), '2024-01-01T00:00:00+00:00' FROM n;
CREATE TEMP TABLE tag_order AS SELECT rowid - 1 AS k, id FROM supertags;
WITH RECURSIVE f(p) AS (SELECT 0 UNION ALL SELECT p + 1 FROM f WHERE p < 4)
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position)
  SELECT s.id || '-f' || f.p, s.id, 'Field ' || f.p || ' of ' || s.name,
    CASE f.p WHEN 0 THEN 'text' WHEN 1 THEN 'number' WHEN 2 THEN 'date' WHEN 3 THEN 'select' ELSE 'checkbox' END,
    CASE f.p WHEN 3 THEN '{"options":["low","medium","high"]}' ELSE '{}' END, f.p
  FROM supertags s, f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100), NULL, 1 + i % 100,
    'entry ' || i || ' about planning and reviews'
      || CASE WHEN i % 100 = 7 THEN ' see @@[' || (SELECT id FROM tag_order WHERE k = (i / 100) % 1000) || ']'
         ELSE '' END,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
INSERT INTO block_supertags (block_id, supertag_id)
  SELECT 'b-' || n.i, t.id FROM (SELECT CAST(substr(id, 3) AS INTEGER) AS i FROM blocks) n
  JOIN tag_order t ON t.k = (n.i / 2) % 1000 WHERE n.i % 2 = 0;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || block_id, block_id, supertag_id || '-f0', 'value' FROM block_supertags;
DROP TABLE tag_order;
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
)sql";

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-supertags-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  tavrin::Status st = (*h)->connection().exec(kFill);
  if (!st.ok()) die("fill: " + st.message());
  db::Stmt check = (*h)->connection().statement(
      "SELECT (SELECT COUNT(*) FROM supertags), (SELECT COUNT(*) FROM field_definitions), "
      "(SELECT COUNT(*) FROM blocks), (SELECT COUNT(*) FROM block_supertags)");
  if (!check.step_row().ok() || check.int64(0) != 1000 || check.int64(1) != 5000 || check.int64(2) != 100000 ||
      check.int64(3) != 50000) {
    die("unexpected workspace shape");
  }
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

// Sends one request and reads the reply until the server closes, into a
// buffer kept from call to call. The view is valid until the next call.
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

// The whole reply body, or death when the command did not answer 200.
std::string_view command_body(const std::string& name, const json& args) {
  std::string body = args.dump();
  std::string_view reply = http("POST /api/commands/" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die(name + " failed: " + std::string(reply.substr(0, 300)));
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

json command(const std::string& name, const json& args) {
  return json::parse(command_body(name, args))["data"];
}

void health() {
  std::string_view reply = http("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("health failed");
}

// ---- The same SQL, directly through SQLite ----

class Direct {
 public:
  explicit Direct(const std::filesystem::path& file) {
    auto db = db::Database::open(file);  // same pragmas as the server's connection
    if (!db.ok()) die("direct open: " + db.status().message());
    db_ = std::move(*db);
  }
  sqlite3* raw() const { return db_->raw(); }

  // A prepared statement kept for the whole run, reset before each use.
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
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Steps to the end, reading every column by its type and copying texts
  // out, as the server's row mapping does.
  size_t drain(sqlite3_stmt* s, std::vector<std::string>* first_column = nullptr) {
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      const int n = sqlite3_column_count(s);
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(s, i)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(s, i)); break;
          case SQLITE_NULL: break;
          default: {
            const unsigned char* p = sqlite3_column_text(s, i);
            std::string v(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
            if (i == 0 && first_column) first_column->push_back(v);
            benchmark::DoNotOptimize(v);
          }
        }
      }
    }
    if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(raw()));
    return rows;
  }
  size_t run(std::string_view sql, const std::vector<std::string>& params = {},
             std::vector<std::string>* first_column = nullptr) {
    sqlite3_stmt* s = stmt(sql);
    for (size_t i = 0; i < params.size(); ++i) text(s, static_cast<int>(i + 1), params[i]);
    return drain(s, first_column);
  }

 private:
  std::unique_ptr<db::Database> db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The statements each command runs, in the same order.

void direct_list_supertags(Direct& d) {
  d.run("PRAGMA table_info(supertags)");
  d.run(db::sql<"SELECT ", kSupertagColumns, " FROM supertags ORDER BY pinned DESC, name COLLATE NOCASE, created_at">);
  if (d.run(db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions">) != 5000) {
    die("not 5,000 field definitions");
  }
}

void direct_count_instances(Direct& d) {
  d.run("SELECT supertag_id, COUNT(*) FROM block_supertags GROUP BY supertag_id");
}

void direct_blocks_by_supertag(Direct& d, const std::string& root) {
  std::vector<std::string> family;
  d.run(
      "WITH RECURSIVE down(id) AS (SELECT id FROM supertags WHERE id = ?1 UNION "
      "SELECT s.id FROM supertags s JOIN down ON s.parent_id = down.id) "
      "SELECT s.id, s.parent_id FROM down JOIN supertags s ON s.id = down.id ORDER BY s.name, s.id",
      {root}, &family);
  if (family.size() != 100) die("the root's family is not 100 supertags");
  std::vector<std::string> ids;
  d.run(db::sql<"SELECT DISTINCT ", db::qualified<"b.", kBlockColumns>,
                " FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id "
                "WHERE bs.supertag_id IN (SELECT value FROM json_each(?1)) ORDER BY b.id">,
        {json(family).dump()}, &ids);
  const std::string arr = json(ids).dump();
  d.run("SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))", {arr});
  d.run("SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))",
        {arr});
}

void direct_preview(Direct& d, const std::string& id, const std::string& parent) {
  d.run("PRAGMA table_info(supertags)");
  d.run(db::sql<"SELECT ", kSupertagColumns, " FROM supertags WHERE id = ?1">, {id});
  d.run("SELECT COUNT(*) FROM block_supertags WHERE supertag_id = ?1", {id});
  d.run("SELECT COUNT(*) FROM supertags WHERE parent_id = ?1", {id});
  d.run("SELECT COUNT(*) FROM field_definitions WHERE supertag_id = ?1", {id});
  d.run(
      "SELECT COUNT(*) FROM field_values WHERE field_def_id IN (SELECT id FROM field_definitions WHERE "
      "supertag_id = ?1)",
      {id});
  d.run("SELECT COUNT(*) FROM blocks WHERE instr(content, ?1) > 0", {"@@[" + id + "]"});
  d.run("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'saved_views'");
  d.run(
      "SELECT COUNT(*) FROM (SELECT id FROM supertag_views WHERE supertag_id = ?1 "
      "UNION ALL SELECT id FROM saved_views WHERE scope = 'supertag' AND scope_id = ?1)",
      {id});
  d.run(
      "SELECT c.name FROM supertags c WHERE c.parent_id = ?1 AND EXISTS (SELECT 1 FROM supertags o "
      "WHERE o.name = c.name AND o.id <> ?1 AND o.parent_id IS ?2)",
      {id, parent});
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::filesystem::path g_direct_file;
std::map<std::string, std::vector<double>> g_samples_ms;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each iteration runs the HTTP form and then the direct form, so both see
// the same machine load; the benchmark's own time is the HTTP one.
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

void BM_ListSupertags(benchmark::State& state) {
  side_by_side(
      state, "list_supertags", [](int) { benchmark::DoNotOptimize(command_body("list_supertags", json::object())); },
      [](int) { direct_list_supertags(*g_direct); });
}

// The server's own work for list_supertags, in this process on its own
// connection: the two statements, the inheritance and the reply text,
// without HTTP. Shown for information beside the HTTP and SQL figures.
void BM_ListSupertagsInProcess(benchmark::State& state) {
  static auto conn = db::Database::open(g_direct_file);
  if (!conn.ok()) die("in-process open: " + conn.status().message());
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto listing = tavrin::supertags::read_supertag_listing(**conn);
    if (!listing.ok()) die("read_supertag_listing: " + listing.status().message());
    std::string text = tavrin::supertags::supertag_listing_text(*listing);
    benchmark::DoNotOptimize(text);
    const double ms = since_ms(t0);
    g_samples_ms["list_supertags/in_process"].push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_CountInstances(benchmark::State& state) {
  side_by_side(
      state, "count_supertag_instances",
      [](int) { benchmark::DoNotOptimize(command_body("count_supertag_instances", json::object())); },
      [](int) { direct_count_instances(*g_direct); });
}

void BM_BlocksBySupertag(benchmark::State& state) {
  side_by_side(
      state, "get_blocks_by_supertag",
      [](int n) {
        benchmark::DoNotOptimize(command_body(
            "get_blocks_by_supertag", {{"supertagId", "r" + std::to_string(n % 10)}, {"includeDescendants", true}}));
      },
      [](int n) { direct_blocks_by_supertag(*g_direct, "r" + std::to_string(n % 10)); });
}

// A middle supertag: ten children, fields with values, inline anchors.
void BM_Preview(benchmark::State& state) {
  side_by_side(
      state, "preview_supertag_deletion",
      [](int n) {
        benchmark::DoNotOptimize(
            command_body("preview_supertag_deletion", {{"id", "r" + std::to_string(n % 10) + "-c3"}}));
      },
      [](int n) { direct_preview(*g_direct, "r" + std::to_string(n % 10) + "-c3", "r" + std::to_string(n % 10)); });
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
  for (const char* op :
       {"list_supertags", "count_supertag_instances", "get_blocks_by_supertag", "preview_supertag_deletion"}) {
    const double h = median(g_samples_ms[std::string(op) + "/http"]);
    const double d = median(g_samples_ms[std::string(op) + "/direct"]);
    const double budget = 2.0 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::printf("%-26s %10.3f %10.3f %8.2f %10.3f %s\n", op, h, d, d > 0 ? h / d : 0.0, budget, ok ? "ok" : "OVER");
  }
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
  std::printf("%-26s %10.3f  (in process, no HTTP: read, inheritance and reply text; not a target)\n", "list_supertags",
              median(g_samples_ms["list_supertags/in_process"]));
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
  g_direct_file = w.db_file;

  // Check the shapes once and warm both sides before measuring.
  json list = command("list_supertags", json::object());
  if (list.size() != 1000) die("list_supertags is not 1,000 supertags");
  for (const json& s : list) {
    const size_t depth = s["parentId"].is_null() ? 1 : (std::string(s["id"]).find("-g") != std::string::npos ? 3 : 2);
    if (s["fields"].size() != 5 * depth) die("wrong effective fields for " + std::string(s["id"]));
  }
  if (command("count_supertag_instances", json::object()).size() != 1000) die("not every supertag is counted");
  if (command("get_blocks_by_supertag", {{"supertagId", "r0"}, {"includeDescendants", true}}).size() != 5000) {
    die("the blocks of a root's family are not 5,000");
  }
  json preview = command("preview_supertag_deletion", {{"id", "r0-c3"}});
  if (preview["childCount"] != 10 || preview["instanceCount"] != 50 || preview["fieldValueCount"] != 50) {
    die("unexpected preview " + preview.dump());
  }
  direct_list_supertags(direct);
  direct_blocks_by_supertag(direct, "r0");

  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 200);
  add("list_supertags", BM_ListSupertags, 60);
  add("list_supertags_in_process", BM_ListSupertagsInProcess, 60);
  add("count_supertag_instances", BM_CountInstances, 200);
  add("get_blocks_by_supertag", BM_BlocksBySupertag, 60);
  add("preview_supertag_deletion", BM_Preview, 100);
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
