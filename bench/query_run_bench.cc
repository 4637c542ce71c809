// Query runs through HTTP against the real server, side by side with
// hand-written SQL that returns the same ids, run directly through SQLite
// from this process, on a workspace of 100,000 blocks on 1,000 pages (50 of
// them journal pages), in trees of ten: a root, four children and five
// grandchildren. One block in four is a Task (with status, priority, due
// and points), one in four a Project, one in forty a Bug (a child of
// Task); one in fifty mentions Tavrin; there are page and block links and
// chains of "supports" relations.
//
// Measured: 20 representative queries through run_query (text contains,
// tag with field comparisons, date ranges, nested and/or/not, ancestor and
// page, parent, links, relations, a regular expression), each run missing
// the result cache (an untimed toggle_collapse between runs changes the
// database); two of them answered from the cache; and one GET /health round
// trip. Every query's ids are checked against its SQL once before timing.
// The summary prints medians, the ratio of HTTP to SQL and the targets:
// each query within 1.5 times its SQL plus one /health round trip, a cache
// hit within twice a /health round trip.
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
#include "db/database.h"
#include "db/handle.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;
namespace db = tavrin::db;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "query_run_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Workspace ----

// Block b-<i> sits on page-<i / 100>; i % 10 == 0 is a root, 1..4 its
// children, 5..9 children of the block i - 4. Every block has its own
// updated_at (a permutation of minutes), so "most recently updated first"
// orders both sides alike.
constexpr std::string_view kFill = R"sql(
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
CREATE TEMP TABLE words(wi INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words VALUES (0,'planning'),(1,'review'),(2,'design'),(3,'budget'),(4,'launch'),(5,'notes'),
  (6,'meeting'),(7,'research'),(8,'draft'),(9,'ideas');
INSERT INTO supertags (id, name, parent_id, created_at) VALUES
  ('st-task', 'Task', NULL, '2024-01-01T00:00:00+00:00'),
  ('st-project', 'Project', NULL, '2024-01-01T00:00:00+00:00'),
  ('st-bug', 'Bug', 'st-task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, position) VALUES
  ('fd-status', 'st-task', 'status', 'text', 0), ('fd-priority', 'st-task', 'priority', 'select', 1),
  ('fd-due', 'st-task', 'due', 'date', 2), ('fd-points', 'st-task', 'points', 'number', 3);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO pages (id, title, is_journal, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, i % 20 = 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100),
    CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 < 5 THEN 'b-' || (i - i % 10) ELSE 'b-' || (i - 4) END,
    i % 100,
    'entry ' || i || ' about ' || (SELECT w FROM words WHERE wi = i % 10) || ' and '
      || (SELECT w FROM words WHERE wi = (i / 10) % 10)
      || CASE WHEN i % 50 = 0 THEN ' for Tavrin' ELSE '' END,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + ((i * 7919) % 100000) * 60, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + ((i * 7907) % 100000) * 61, 'unixepoch')
  FROM n;
INSERT INTO block_supertags (block_id, supertag_id)
  SELECT id, CASE WHEN n % 4 = 0 THEN 'st-task' ELSE 'st-project' END
  FROM (SELECT id, CAST(substr(id, 3) AS INTEGER) AS n FROM blocks) WHERE n % 4 IN (0, 1);
INSERT INTO block_supertags (block_id, supertag_id)
  SELECT id, 'st-bug' FROM (SELECT id, CAST(substr(id, 3) AS INTEGER) AS n FROM blocks) WHERE n % 40 = 2;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-s-' || bs.block_id, bs.block_id, 'fd-status',
    CASE (CAST(substr(bs.block_id, 3) AS INTEGER) / 4) % 3 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' ELSE 'done' END
  FROM block_supertags bs WHERE bs.supertag_id = 'st-task';
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-p-' || bs.block_id, bs.block_id, 'fd-priority',
    'P' || ((CAST(substr(bs.block_id, 3) AS INTEGER) / 4) % 5)
  FROM block_supertags bs WHERE bs.supertag_id = 'st-task';
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-d-' || bs.block_id, bs.block_id, 'fd-due',
    date('2024-01-01', '+' || ((CAST(substr(bs.block_id, 3) AS INTEGER) / 4) % 366) || ' days')
  FROM block_supertags bs WHERE bs.supertag_id = 'st-task';
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-n-' || bs.block_id, bs.block_id, 'fd-points', (CAST(substr(bs.block_id, 3) AS INTEGER) / 4) % 13
  FROM block_supertags bs WHERE bs.supertag_id = 'st-task';
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type)
  SELECT 'l-' || i, 'b-' || i, CASE WHEN i % 100 = 3 THEN 'page-7' END,
    CASE WHEN i % 100 = 5 THEN 'b-' || (i + 1) END, CASE WHEN i % 100 = 3 THEN 'wiki' ELSE 'block' END
  FROM n WHERE i % 100 IN (3, 5);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, updated_at)
  SELECT 'r-' || i, 'b-' || i, 'b-' || (i - 1), 'supports', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n WHERE i % 10 BETWEEN 1 AND 9 AND i % 1000 < 100;
DROP TABLE words;
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
)sql";

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-query-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  tavrin::Status st = (*h)->connection().exec(kFill);
  if (!st.ok()) die("fill: " + st.message());
  st = (*h)->connection().exec("ANALYZE");
  if (!st.ok()) die("analyze: " + st.message());
  db::Stmt check = (*h)->connection().statement(
      "SELECT (SELECT COUNT(*) FROM blocks), (SELECT COUNT(DISTINCT updated_at) FROM blocks), "
      "(SELECT COUNT(*) FROM block_supertags)");
  if (!check.step_row().ok() || check.int64(0) != 100000 || check.int64(1) != 100000 || check.int64(2) != 52500) {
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

std::string command_request(const std::string& name, const std::string& body) {
  return "POST /api/commands/" + name +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The whole reply body, or death when the command did not answer 200.
std::string_view send_command(const std::string& request) {
  std::string_view reply = http(request);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("command failed: " + std::string(reply.substr(0, 300)));
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

json command(const std::string& name, const json& args) {
  return json::parse(send_command(command_request(name, args.dump())))["data"];
}

void health() {
  std::string_view reply = http("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("health failed");
}

// ---- The same ids, directly through SQLite ----

class Direct {
 public:
  explicit Direct(const std::filesystem::path& file) {
    auto db = db::Database::open(file);  // same pragmas and regexp as the server's connection
    if (!db.ok()) die("direct open: " + db.status().message());
    db_ = std::move(*db);
  }
  sqlite3* raw() const { return db_->raw(); }

  // Prepared once for the whole run; the ids of column 0, as texts.
  std::vector<std::string> ids(const std::string& sql, const std::vector<std::string>& params) {
    auto it = cache_.find(sql);
    sqlite3_stmt* s = nullptr;
    if (it != cache_.end()) {
      s = it->second;
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    } else {
      if (sqlite3_prepare_v3(raw(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        die(std::string("prepare: ") + sqlite3_errmsg(raw()) + " in " + sql);
      }
      cache_.emplace(sql, s);
    }
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_TRANSIENT);
    }
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(raw()) + " in " + sql);
    return out;
  }

 private:
  std::unique_ptr<db::Database> db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// ---- The queries ----

struct QueryCase {
  const char* name;
  const char* dsl;  // query text, or the tree's JSON when it starts with '{'
  const char* sql;  // hand-written, ?1.. bound to `params`
  std::vector<std::string> params;
};

// What a developer would write for each, with the same meaning: the text
// search is the trigram index or an escaped LIKE, field values are matched
// by field name, and every statement orders by updated_at under the limit.
const std::vector<QueryCase>& query_cases() {
  static const std::vector<QueryCase> cases = {
      {"contains_rare",
       "content contains \"Tavrin\"",
       "SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
       "OR content LIKE ?2 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 500",
       {"\"Tavrin\"", "%Tavrin%"}},
      {"contains_common",
       "content contains \"planning and\"",
       "SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
       "OR content LIKE ?2 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 500",
       {"\"planning and\"", "%planning and%"}},
      {"starts_with",
       "content starts_with \"entry 99\"",
       "SELECT id FROM blocks WHERE content LIKE ?1 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 500",
       {"entry 99%"}},
      {"tag",
       "#Task",
       "SELECT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id WHERE bs.supertag_id = ?1 "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task"}},
      {"tag_and_field_eq",
       "#Task and status = \"done\"",
       "SELECT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id AND bs.supertag_id = ?1 "
       "WHERE b.id IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id "
       "WHERE fd.name = ?2 AND fv.value = ?3) ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "status", "done"}},
      {"tag_and_field_in",
       "#Task and priority in [P0, P1]",
       "SELECT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id AND bs.supertag_id = ?1 "
       "WHERE b.id IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id "
       "WHERE fd.name = ?2 AND fv.value IN (?3, ?4)) ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "priority", "P0", "P1"}},
      {"field_number_gt",
       "points > 11",
       "SELECT b.id FROM blocks b WHERE b.id IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd "
       "ON fd.id = fv.field_def_id WHERE fd.name = ?1 AND CAST(fv.value AS REAL) > 11.0) "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"points"}},
      {"tag_with_descendants",
       "#Task*",
       "SELECT DISTINCT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id "
       "WHERE bs.supertag_id IN (?1, ?2) ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "st-bug"}},
      {"field_date_eq",
       "due = 2024-03-01",
       "SELECT b.id FROM blocks b WHERE b.id IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd "
       "ON fd.id = fv.field_def_id WHERE fd.name = ?1 AND fv.value = ?2) ORDER BY b.updated_at DESC LIMIT 500",
       {"due", "2024-03-01"}},
      {"date_range_field",
       R"({"op":"date_range","field_id":"due","range":{"from":{"kind":"absolute","value":"2024-03-01"},)"
       R"("to":{"kind":"absolute","value":"2024-03-10"}}})",
       "SELECT b.id FROM blocks b WHERE b.id IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd "
       "ON fd.id = fv.field_def_id WHERE fd.name = ?1 AND fv.value BETWEEN ?2 AND ?3) "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"due", "2024-03-01", "2024-03-10"}},
      {"date_range_created",
       R"({"op":"date_range","field_id":"created_at","range":{"from":{"kind":"absolute","value":"2024-02-01"},)"
       R"("to":{"kind":"absolute","value":"2024-02-03"}}})",
       "SELECT id FROM blocks WHERE created_at BETWEEN ?1 AND ?2 ORDER BY updated_at DESC LIMIT 500",
       {"2024-02-01", "2024-02-03"}},
      {"created_after",
       "created_at > 2024-03-05",
       "SELECT id FROM blocks WHERE created_at > ?1 ORDER BY updated_at DESC LIMIT 500",
       {"2024-03-05"}},
      {"tag_and_not_field",
       "#Task and not status = \"done\"",
       "SELECT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id AND bs.supertag_id = ?1 "
       "WHERE b.id NOT IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd ON fd.id = "
       "fv.field_def_id WHERE fd.name = ?2 AND fv.value = ?3) ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "status", "done"}},
      {"or_and_contains",
       "(#Task or #Project) and content contains \"design and budget\"",
       "SELECT b.id FROM blocks b WHERE b.id IN (SELECT block_id FROM block_supertags WHERE supertag_id IN (?1, ?2)) "
       "AND (b.rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?3) OR b.content LIKE ?4 ESCAPE '\\') "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "st-project", "\"design and budget\"", "%design and budget%"}},
      {"not_tag",
       "not #Task",
       "SELECT id FROM blocks WHERE id NOT IN (SELECT block_id FROM block_supertags WHERE supertag_id = ?1) "
       "ORDER BY updated_at DESC LIMIT 500",
       {"st-task"}},
      {"page",
       "page = [[Page 7]]",
       "SELECT b.id FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.title = ?1 "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"Page 7"}},
      {"journal_and_tag",
       "page is journal and #Project",
       "SELECT b.id FROM blocks b JOIN pages p ON p.id = b.page_id JOIN block_supertags bs ON bs.block_id = b.id "
       "WHERE p.is_journal = 1 AND bs.supertag_id = ?1 ORDER BY b.updated_at DESC LIMIT 500",
       {"st-project"}},
      {"ancestor",
       "ancestor: content contains \"Tavrin\"",
       "WITH RECURSIVE d(id) AS (SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE "
       "blocks_fts MATCH ?1) OR content LIKE ?2 ESCAPE '\\' UNION SELECT b.id FROM blocks b JOIN d ON b.parent_id = "
       "d.id) SELECT b.id FROM d JOIN blocks b ON b.id = d.id ORDER BY b.updated_at DESC LIMIT 500",
       {"\"Tavrin\"", "%Tavrin%"}},
      {"regex",
       "content matches /entry \\d+7 about research/",
       "SELECT id FROM blocks WHERE regexp(?1, content) ORDER BY updated_at DESC LIMIT 500",
       {"entry \\d+7 about research"}},
      {"relation_depth_3",
       "relation+3 \"supports\" ((b-50))",
       "WITH RECURSIVE w(id, depth) AS (SELECT source_block_id, 1 FROM semantic_relations WHERE target_block_id = ?1 "
       "AND relation_type_id = ?2 UNION SELECT r.source_block_id, w.depth + 1 FROM w JOIN semantic_relations r ON "
       "r.target_block_id = w.id WHERE w.depth < 3 AND r.relation_type_id = ?2) "
       "SELECT DISTINCT b.id FROM w JOIN blocks b ON b.id = w.id ORDER BY b.updated_at DESC LIMIT 500",
       {"b-50", "supports"}},
  };
  return cases;
}

json tree_of(const QueryCase& c) {
  if (c.dsl[0] == '{') return json::parse(c.dsl);
  return command("parse_query", {{"dsl", c.dsl}});
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::map<std::string, std::vector<double>> g_samples_ms;
std::map<std::string, size_t> g_counts;
std::string g_toggle;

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

// Each iteration changes the database (untimed), runs the HTTP form, then
// the hand-written SQL, so both see the same machine load.
void BM_Query(benchmark::State& state, const QueryCase* c, std::string request) {
  for (auto _ : state) {
    send_command(g_toggle);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(send_command(request));
    const double http_ms = since_ms(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(g_direct->ids(c->sql, c->params));
    g_samples_ms[std::string(c->name) + "/direct"].push_back(since_ms(t0));
    g_samples_ms[std::string(c->name) + "/http"].push_back(http_ms);
    state.SetIterationTime(http_ms / 1000.0);
  }
}

// The same request again and again with nothing changed in between.
void BM_CacheHit(benchmark::State& state, const QueryCase* c, std::string request) {
  send_command(g_toggle);
  send_command(request);
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(send_command(request));
    const double ms = since_ms(t0);
    g_samples_ms[std::string(c->name) + "/hit"].push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

void print_summary(const std::vector<std::string>& hit_names) {
  const double rtt = median(g_samples_ms["health"]);
  std::printf("\nMedians over the runs above (ms); /health round trip %.3f ms\n", rtt);
  std::printf("%-22s %6s %10s %10s %8s %10s %s\n", "query", "ids", "http", "sql", "ratio", "budget", "");
  bool all_ok = true;
  for (const QueryCase& c : query_cases()) {
    const double h = median(g_samples_ms[std::string(c.name) + "/http"]);
    const double d = median(g_samples_ms[std::string(c.name) + "/direct"]);
    const double budget = 1.5 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::printf("%-22s %6zu %10.3f %10.3f %8.2f %10.3f %s\n", c.name, g_counts[c.name], h, d, d > 0 ? h / d : 0.0,
                budget, ok ? "ok" : "OVER");
  }
  for (const std::string& name : hit_names) {
    const double h = median(g_samples_ms[name + "/hit"]);
    const bool ok = h <= 2.0 * rtt;
    all_ok = all_ok && ok;
    std::printf("%-22s %6zu %10.3f %10s %8.2f %10.3f %s  (cache hit; ratio to /health)\n", name.c_str(), g_counts[name],
                h, "-", rtt > 0 ? h / rtt : 0.0, 2.0 * rtt, ok ? "ok" : "OVER");
  }
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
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
  g_toggle = command_request("toggle_collapse", json{{"id", "b-99999"}}.dump());

  // Check that both sides return the same ids, in the same order, once.
  std::vector<std::pair<const QueryCase*, std::string>> requests;
  for (const QueryCase& c : query_cases()) {
    const std::string request = command_request("run_query", json{{"ast", tree_of(c)}}.dump());
    send_command(g_toggle);
    json got = json::parse(send_command(request))["data"]["block_ids"];
    std::vector<std::string> want = direct.ids(c.sql, c.params);
    if (got != json(want)) {
      die(std::string(c.name) + ": HTTP gave " + std::to_string(got.size()) + " ids, SQL " +
          std::to_string(want.size()) + (got.size() == want.size() ? " (same count, other ids or order)" : ""));
    }
    if (want.empty()) die(std::string(c.name) + " finds nothing");
    g_counts[c.name] = want.size();
    requests.emplace_back(&c, request);
  }

  auto add = [](const std::string& name, auto fn, int iterations) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 300);
  for (const auto& [c, request] : requests) {
    add(
        c->name, [c = c, request = request](benchmark::State& s) { BM_Query(s, c, request); }, 30);
  }
  std::vector<std::string> hit_names;
  for (const char* name : {"contains_rare", "not_tag"}) {
    for (const auto& [c, request] : requests) {
      if (std::string(c->name) != name) continue;
      hit_names.push_back(name);
      add(
          std::string(name) + "_cache_hit",
          [c = c, request = request](benchmark::State& s) { BM_CacheHit(s, c, request); }, 300);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  print_summary(hit_names);
  stop_server(server);
  if (std::getenv("TAVRIN_BENCH_KEEP") != nullptr) {
    std::fprintf(stderr, "workspace kept in %s\n", w.dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
  }
  return 0;
}
