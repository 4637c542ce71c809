// Note store paths through HTTP against the real server, side by side with
// the same SQL run directly through SQLite from this process, on a
// workspace of 100,000 blocks on 1,000 pages (one page of 10,000 blocks
// made of five subtrees of 2,000).
//
// Measured: create_block, get_page_blocks of the 10,000-block page,
// get_block_subtree of a 2,000-block subtree, move_block, search_all, and
// one GET /health round trip. After the runs a summary prints the medians,
// the ratio of HTTP to direct SQL, and the targets: a read at most twice its
// direct SQL plus one /health round trip, search_all under 20 ms.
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

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;
using tavrin::blocks::kBlockColumns;
namespace db = tavrin::db;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "notes_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Workspace ----

// Page "big" holds five subtrees of 2,000 blocks: a root, 40 children and
// 1,959 grandchildren spread over the children. The other 999 pages hold
// 90 blocks each, one in three a child of the block before it, and the last
// page 90 more to make 100,000. One block in ten carries a supertag and a
// field value, so reads do enrich.
constexpr std::string_view kFill = R"sql(
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
CREATE TEMP TABLE words(wi INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words(w) VALUES ('garden'),('project'),('meeting'),('review'),('quarterly'),('budget'),('design'),
  ('research'),('travel'),('reading'),('kitchen'),('invoice'),('holiday'),('planning'),('customer'),('release'),
  ('weekly'),('notes'),('library'),('morning');
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('big', 'Big page', '2024-01-01T00:00:00+00:00',
  '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < 4),
  n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'big-' || k || '-' || i, 'big',
    CASE WHEN i = 0 THEN NULL WHEN i <= 40 THEN 'big-' || k || '-0' ELSE 'big-' || k || '-' || (((i - 41) % 40) + 1) END,
    CASE WHEN i = 0 THEN k + 1 ELSE i END,
    (SELECT w FROM words WHERE words.wi = 1 + (i * 7 + k) % 20) || ' item ' || k || '.' || i || ' about '
      || (SELECT w FROM words WHERE words.wi = 1 + (i * 13 + 3) % 20) || ' and some more words to read',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM s, n ORDER BY k, i;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89909)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (1 + i / 90),
    CASE WHEN i % 3 = 2 THEN 'b-' || (i - 1) ELSE NULL END,
    1 + i % 90,
    (SELECT w FROM words WHERE words.wi = 1 + (i * 11) % 20) || ' entry ' || i || ' on '
      || (SELECT w FROM words WHERE words.wi = 1 + (i * 17 + 5) % 20) || ' with a few more words',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'pad-' || i, 'page-999', 100 + i, 'padding ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('task', 'Task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('status', 'task', 'Status', 'text');
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'task' FROM blocks WHERE rowid % 10 = 0;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || id, id, 'status', 'open' FROM blocks WHERE rowid % 10 = 0;
DROP TABLE words;
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
)sql";

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-notes-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = tavrin::db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  tavrin::Status st = (*h)->connection().exec(kFill);
  if (!st.ok()) die("fill: " + st.message());
  tavrin::db::Stmt check = (*h)->connection().statement("SELECT COUNT(*), COUNT(DISTINCT page_id) FROM blocks");
  if (!check.step_row().ok() || check.int64(0) != 100000 || check.int64(1) != 1000) {
    die("workspace has " + std::to_string(check.int64(0)) + " blocks on " + std::to_string(check.int64(1)) + " pages");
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

// Sends one request and reads the reply until the server closes. The view
// is valid until the next call.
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
  // Received straight into a buffer kept from call to call, so the
  // client's own copying stays out of the figures.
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

// The whole reply body, or death when the command did not answer 200. The
// timed runs stop here: parsing the reply is the client's work.
std::string_view command_body(const std::string& name, const json& args) {
  std::string body = args.dump();
  std::string_view reply = http("POST /api/commands/" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die(name + " failed: " + std::string(reply.substr(0, 300)));
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

// The reply's `data`, for checks outside the timed runs.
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

 private:
  std::unique_ptr<tavrin::db::Database> db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

std::string json_ids(const std::vector<std::string>& ids) {
  return json(ids).dump();
}

// The two enrichment reads every multi-block read ends with.
void direct_enrich(Direct& d, const std::vector<std::string>& ids) {
  const std::string arr = json_ids(ids);
  sqlite3_stmt* tags =
      d.stmt("SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))");
  Direct::text(tags, 1, arr);
  d.drain(tags);
  sqlite3_stmt* values = d.stmt(
      "SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))");
  Direct::text(values, 1, arr);
  d.drain(values);
}

void direct_get_block(Direct& d, const std::string& id) {
  sqlite3_stmt* s = d.stmt(db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE id = ?1">.data());
  Direct::text(s, 1, id);
  d.drain(s);
  sqlite3_stmt* tags = d.stmt("SELECT supertag_id FROM block_supertags WHERE block_id = ?1");
  Direct::text(tags, 1, id);
  d.drain(tags);
  sqlite3_stmt* values = d.stmt("SELECT field_def_id, value FROM field_values WHERE block_id = ?1");
  Direct::text(values, 1, id);
  d.drain(values);
}

void direct_page_blocks(Direct& d, const std::string& page_id) {
  for (const char* sql :
       {db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE page_id = ?1 ORDER BY left_pos ASC">.data(),
        "SELECT bs.block_id, bs.supertag_id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id "
        "WHERE b.page_id = ?1",
        "SELECT fv.block_id, fv.field_def_id, fv.value FROM blocks b JOIN field_values fv ON fv.block_id = b.id "
        "WHERE b.page_id = ?1"}) {
    sqlite3_stmt* s = d.stmt(sql);
    Direct::text(s, 1, page_id);
    d.drain(s);
  }
}

void direct_subtree(Direct& d, const std::string& id) {
  sqlite3_stmt* s = d.stmt(db::sql<"WITH RECURSIVE subtree AS (SELECT ", kBlockColumns,
                                   ", printf('%015.5f', left_pos) as sort_path, 0 as depth FROM blocks WHERE id = ?1 "
                                   "UNION ALL SELECT ", db::qualified<"b.", kBlockColumns>,
                                   ", s.sort_path || '/' || printf('%015.5f', b.left_pos), s.depth + 1 "
                                   "FROM blocks b INNER JOIN subtree s ON b.parent_id = s.id WHERE s.depth < 1024) "
                                   "SELECT ", kBlockColumns, " FROM subtree ORDER BY sort_path">.data());
  Direct::text(s, 1, id);
  std::vector<std::string> ids;
  if (d.drain(s, &ids) != 2000) die("subtree is not 2,000 blocks");
  direct_enrich(d, ids);
}

void direct_create(Direct& d, const std::string& page_id, const std::string& content, int n) {
  d.exec("BEGIN IMMEDIATE");
  const std::string id = "direct-" + std::to_string(n);
  sqlite3_stmt* ins =
      d.stmt(db::sql<"INSERT INTO blocks (", kBlockColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?8)">.data());
  Direct::text(ins, 1, id);
  Direct::text(ins, 2, page_id);
  sqlite3_bind_null(ins, 3);
  sqlite3_bind_double(ins, 4, 1000.0 + n);
  Direct::text(ins, 5, content);
  Direct::text(ins, 6, "{}");
  Direct::text(ins, 7, "2024-06-01T00:00:00+00:00");
  Direct::text(ins, 8, "2024-06-01T00:00:00+00:00");
  d.drain(ins);
  for (const char* sql :
       {"DELETE FROM links WHERE source_block_id = ?1", "DELETE FROM block_tags WHERE block_id = ?1"}) {
    sqlite3_stmt* s = d.stmt(sql);
    Direct::text(s, 1, id);
    d.drain(s);
  }
  direct_get_block(d, id);
  d.exec("COMMIT");
}

void direct_move(Direct& d, const std::string& id, const std::string& parent, double pos) {
  d.exec("BEGIN IMMEDIATE");
  for (const std::string& key : {id, parent}) {
    sqlite3_stmt* s = d.stmt("SELECT page_id FROM blocks WHERE id = ?1");
    Direct::text(s, 1, key);
    d.drain(s);
  }
  sqlite3_stmt* up = d.stmt(
      "WITH RECURSIVE up(id, depth) AS (SELECT ?2, 0 UNION ALL "
      "SELECT b.parent_id, up.depth + 1 FROM up JOIN blocks b ON b.id = up.id "
      "WHERE b.parent_id IS NOT NULL AND up.depth < 1024) "
      "SELECT EXISTS(SELECT 1 FROM up WHERE id = ?1)");
  Direct::text(up, 1, id);
  Direct::text(up, 2, parent);
  d.drain(up);
  sqlite3_stmt* mv = d.stmt("UPDATE blocks SET parent_id = ?1, left_pos = ?2, updated_at = ?3 WHERE id = ?4");
  Direct::text(mv, 1, parent);
  sqlite3_bind_double(mv, 2, pos);
  Direct::text(mv, 3, "2024-06-01T00:00:00+00:00");
  Direct::text(mv, 4, id);
  d.drain(mv);
  d.exec("COMMIT");
}

// Queries for search_all, each as the server sends it to the index: words
// of three or more characters as prefix phrases; the short word of the
// last one through LIKE.
struct SearchQuery {
  std::string text;
  std::string match;
  std::string like;  // JSON array of patterns, empty for none
};
const std::vector<SearchQuery>& search_queries() {
  static const std::vector<SearchQuery> q = {
      {"garden budget", "\"garden\"* AND \"budget\"*", ""},
      {"library", "\"library\"*", ""},
      {"entry 4711", "\"entry\"* AND \"4711\"*", ""},
      {"weekly notes", "\"weekly\"* AND \"notes\"*", ""},
      {"garden 7", "\"garden\"*", "[\"%7%\"]"},
  };
  return q;
}

void direct_search(Direct& d, const SearchQuery& q) {
  sqlite3_stmt* s;
  if (q.like.empty()) {
    s = d.stmt(
        "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
        "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 LIMIT ?2");
  } else {
    s = d.stmt(
        "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
        "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 "
        "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2");
    Direct::text(s, 3, q.like);
  }
  Direct::text(s, 1, q.match);
  sqlite3_bind_int(s, 2, 50);
  d.drain(s);
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::map<std::string, std::vector<double>> g_samples_ms;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each iteration runs the HTTP form and then the direct form of one
// operation, so both see the same machine load; the benchmark's own time
// is the HTTP one, and both samples are kept for the summary.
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

void BM_CreateBlock(benchmark::State& state) {
  side_by_side(
      state, "create_block",
      [](int n) {
        std::string_view b =
            command_body("create_block", {{"pageId", "page-" + std::to_string(1 + n % 900)},
                                          {"content", "new block " + std::to_string(n) + " about planning"},
                                          {"leftPos", 1000.0 + n}});
        benchmark::DoNotOptimize(b);
      },
      [](int n) {
        direct_create(*g_direct, "page-" + std::to_string(1 + n % 900),
                      "new block " + std::to_string(n) + " about planning", n);
      });
}

void BM_PageBlocks(benchmark::State& state) {
  side_by_side(
      state, "get_page_blocks",
      [](int) {
        std::string_view blocks = command_body("get_page_blocks", {{"pageId", "big"}});
        benchmark::DoNotOptimize(blocks);
      },
      [](int) { direct_page_blocks(*g_direct, "big"); });
}

void BM_Subtree(benchmark::State& state) {
  side_by_side(
      state, "get_block_subtree",
      [](int n) {
        std::string_view blocks =
            command_body("get_block_subtree", {{"rootBlockId", "big-" + std::to_string(n % 5) + "-0"}});
        benchmark::DoNotOptimize(blocks);
      },
      [](int n) { direct_subtree(*g_direct, "big-" + std::to_string(n % 5) + "-0"); });
}

// Moves one block back and forth between two parents on its page (the
// direct form moves another block on another page the same way).
void BM_MoveBlock(benchmark::State& state) {
  side_by_side(
      state, "move_block",
      [](int n) {
        command_body("move_block", {{"id", "b-5"}, {"newParentId", n % 2 ? "b-3" : "b-0"}, {"newLeftPos", 50.0 + n}});
      },
      [](int n) { direct_move(*g_direct, "b-95", n % 2 ? "b-93" : "b-90", 50.0 + n); });
}

// The slowest shape: one short word that no block holds, so the whole
// table is scanned with LIKE (the trigram index cannot serve it). Shown for
// information; the target is about the mix above.
void BM_SearchShortMiss(benchmark::State& state) {
  static const SearchQuery kQuery{"zq", "", "[]"};
  side_by_side(
      state, "search_all_short_miss",
      [](int) {
        std::string_view hits = command_body("search_all", {{"query", kQuery.text}});
        benchmark::DoNotOptimize(hits);
      },
      [](int) {
        sqlite3_stmt* s = g_direct->stmt(
            "SELECT b.id, b.content, b.page_id, p.title FROM blocks b JOIN pages p ON b.page_id = p.id "
            "WHERE b.content LIKE ?1 ESCAPE '\\' AND p.is_system = 0 "
            "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2");
        Direct::text(s, 1, "%zq%");
        sqlite3_bind_int(s, 2, 50);
        Direct::text(s, 3, kQuery.like);
        g_direct->drain(s);
      });
}

void BM_Search(benchmark::State& state) {
  side_by_side(
      state, "search_all",
      [](int n) {
        const SearchQuery& q = search_queries()[n % search_queries().size()];
        std::string_view hits = command_body("search_all", {{"query", q.text}});
        benchmark::DoNotOptimize(hits);
      },
      [](int n) { direct_search(*g_direct, search_queries()[n % search_queries().size()]); });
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
  std::printf("%-20s %10s %10s %8s %12s %s\n", "operation", "http", "direct", "ratio", "budget", "");
  struct Row {
    const char* op;
    bool read;
  };
  const Row rows[] = {{"create_block", false},
                      {"get_page_blocks", true},
                      {"get_block_subtree", true},
                      {"move_block", false},
                      {"search_all", true}};
  bool all_ok = true;
  for (const Row& r : rows) {
    const double h = median(g_samples_ms[std::string(r.op) + "/http"]);
    const double d = median(g_samples_ms[std::string(r.op) + "/direct"]);
    std::string verdict;
    double budget = 0.0;
    if (r.read) {
      budget = 2.0 * d + rtt;
      bool ok = h <= budget;
      if (std::string(r.op) == "search_all") ok = ok && h < 20.0;
      verdict = ok ? "ok" : "OVER";
      all_ok = all_ok && ok;
    }
    std::printf("%-20s %10.3f %10.3f %8.2f %12s %s\n", r.op, h, d, d > 0 ? h / d : 0.0,
                r.read ? std::to_string(budget).substr(0, 8).c_str() : "-", verdict.c_str());
  }
  std::printf("targets: %s\n", all_ok ? "met" : "NOT met");
  std::printf("%-20s %10.3f %10.3f  (one short word, no hit: a full scan; not a target)\n", "search_all_short",
              median(g_samples_ms["search_all_short_miss/http"]), median(g_samples_ms["search_all_short_miss/direct"]));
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
  // Check the shapes once and warm both sides (page cache, statement
  // caches) before measuring.
  if (command("get_page_blocks", {{"pageId", "big"}}).size() != 10000) die("the big page is not 10,000 blocks");
  for (int k = 0; k < 5; ++k) {
    if (command("get_block_subtree", {{"rootBlockId", "big-" + std::to_string(k) + "-0"}}).size() != 2000) {
      die("a subtree is not 2,000 blocks");
    }
  }
  for (const SearchQuery& q : search_queries()) {
    if (command("search_all", {{"query", q.text}}).empty()) die("no hits for " + q.text);
  }
  direct_page_blocks(direct, "big");

  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 200);
  add("create_block", BM_CreateBlock, 200);
  add("get_page_blocks", BM_PageBlocks, 40);
  add("get_block_subtree", BM_Subtree, 100);
  add("move_block", BM_MoveBlock, 200);
  add("search_all", BM_Search, 200);
  add("search_all_short_miss", BM_SearchShortMiss, 40);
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
