// Workbench reads through HTTP against the real server, side by side with
// the same SQL run directly through SQLite from this process, on one
// workbench of 1,000 items over all nine target kinds (a few targets
// deleted), 1,000 notes, 2,000 thought profiles with markers and relations,
// memory entries, and 10,000 events.
//
// Measured: get_workbench_details (the default 30 events) and
// list_workbench_events (the largest page, 200 events), and one GET /health
// round trip. After the runs a summary prints the medians, the ratio of HTTP
// to direct SQL and the target: at most twice the direct SQL plus one
// /health round trip.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <algorithm>
#include <array>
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
#include "db/workbenches/workbenches.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::json;
namespace db = tavrin::db;
namespace wb = tavrin::workbenches;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "workbenches_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Workspace ----

// Items: 600 pages (10 of them deleted since), 250 blocks, 40 chains, 40
// saved views, 30 sources, 20 highlights, 10 annotations, 5 whiteboards
// and 5 dashboards; one in fifty pinned, lanes and roles mixed. Notes: one
// of each four types in turn, half tied to an item, a third resolved.
// Every item and note has its thought profile; 300 markers, 300 relations,
// 60 memory entries, 10,000 events with small payloads, one a second.
constexpr std::string_view kFill = R"sql(
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
CREATE TEMP TABLE n(i INTEGER PRIMARY KEY);
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 9999) INSERT INTO n SELECT i FROM c;
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'tp-' || i, 'Target page ' || i || ' on planning', '2024-01-01T00:00:00+00:00',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch') FROM n WHERE i < 610;
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'tb-' || i, 'tp-0', i, 'A block that says something about item ' || i
    || ', long enough that its title is cut at sixty characters', '2024-01-01T00:00:00+00:00',
    '2024-02-01T00:00:00+00:00' FROM n WHERE i < 250;
INSERT INTO chains (id, name, description, created_at, updated_at)
  SELECT 'tc-' || i, 'Chain ' || i, 'Steps of chain ' || i, '2024-01-01 00:00:00', '2024-03-01 10:00:00'
  FROM n WHERE i < 40;
INSERT INTO saved_views (id, name, query_ast, layout, created_at, updated_at)
  SELECT 'tv-' || i, 'View ' || i, '{}', 'table', '2024-01-01T00:00:00+00:00', '2024-01-05T00:00:00+00:00'
  FROM n WHERE i < 40;
INSERT INTO sources (id, format, title, author, created_at, updated_at)
  SELECT 'ts-' || i, 'pdf', 'Source ' || i, CASE WHEN i % 2 THEN 'Author ' || i END, '2024-01-01T00:00:00+00:00',
    '2024-01-06T00:00:00+00:00' FROM n WHERE i < 30;
INSERT INTO source_locations (id, source_id, created_at)
  SELECT 'tl-' || i, 'ts-' || i, '2024-01-01T00:00:00+00:00' FROM n WHERE i < 20;
INSERT INTO source_highlights (id, source_id, location_id, text, annotation, block_id, created_at, updated_at)
  SELECT 'th-' || i, 'ts-' || i, 'tl-' || i, 'Highlighted passage number ' || i, 'why it matters',
    CASE WHEN i % 2 THEN 'tb-' || i END, '2024-01-01T00:00:00+00:00', '2024-01-07T00:00:00+00:00'
  FROM n WHERE i < 20;
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at)
  SELECT 'ta-' || i, 'comment', 'tb-' || i, 'A comment ' || i, '2024-01-01T00:00:00+00:00',
    '2024-01-08T00:00:00+00:00' FROM n WHERE i < 10;
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'board-' || i, 'Board ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n WHERE i < 10;
INSERT INTO whiteboards (id, page_id, created_at, updated_at)
  SELECT 'tw-' || i, 'board-' || i, '2024-01-01T00:00:00+00:00', '2024-01-09T00:00:00+00:00' FROM n WHERE i < 5;
INSERT INTO dashboards (id, page_id, created_at, updated_at)
  SELECT 'td-' || i, 'board-' || (5 + i), '2024-01-01T00:00:00+00:00', '2024-01-10T00:00:00+00:00'
  FROM n WHERE i < 5;

INSERT INTO workbenches (id, title, goal, next_action, summary, created_at, updated_at) VALUES
  ('wb', 'Quarterly release', 'Ship it', 'Review the draft', 'Half done', '2024-01-01T00:00:00+00:00',
   '2024-06-01T00:00:00+00:00');
CREATE TEMP TABLE targets(k INTEGER PRIMARY KEY, type TEXT, id TEXT);
INSERT INTO targets(type, id) SELECT 'page', 'tp-' || i FROM n WHERE i < 600;
INSERT INTO targets(type, id) SELECT 'block', 'tb-' || i FROM n WHERE i < 250;
INSERT INTO targets(type, id) SELECT 'chain', 'tc-' || i FROM n WHERE i < 40;
INSERT INTO targets(type, id) SELECT 'saved_view', 'tv-' || i FROM n WHERE i < 40;
INSERT INTO targets(type, id) SELECT 'source', 'ts-' || i FROM n WHERE i < 30;
INSERT INTO targets(type, id) SELECT 'source_highlight', 'th-' || i FROM n WHERE i < 20;
INSERT INTO targets(type, id) SELECT 'annotation', 'ta-' || i FROM n WHERE i < 10;
INSERT INTO targets(type, id) SELECT 'whiteboard', 'tw-' || i FROM n WHERE i < 5;
INSERT INTO targets(type, id) SELECT 'dashboard', 'td-' || i FROM n WHERE i < 5;
INSERT INTO workbench_items (id, workbench_id, target_type, target_id, role, lane, scope, note, position, pinned,
    source, target_updated_at, last_seen_at, created_at, updated_at)
  SELECT 'it-' || k, 'wb', type, id,
    CASE k % 5 WHEN 0 THEN 'focus' WHEN 1 THEN 'reference' WHEN 2 THEN 'input' WHEN 3 THEN 'decision' ELSE 'output' END,
    CASE k % 4 WHEN 0 THEN 'context' WHEN 1 THEN 'focus' WHEN 2 THEN 'decisions' ELSE 'parking' END,
    'exact', CASE WHEN k % 3 = 0 THEN 'read this first' ELSE '' END, k, k % 50 = 0, 'user',
    '2024-01-01T00:00:00+00:00', '2024-04-01T00:00:00+00:00', '2024-04-01T00:00:00+00:00',
    '2024-04-01T00:00:00+00:00'
  FROM targets;
DELETE FROM pages WHERE id IN ('tp-600', 'tp-601', 'tp-602', 'tp-603', 'tp-604', 'tp-605', 'tp-606', 'tp-607',
  'tp-608', 'tp-609');
UPDATE workbench_items SET target_id = 'tp-' || (600 + (CAST(substr(id, 4) AS INTEGER) / 60) % 10)
  WHERE target_type = 'page' AND CAST(substr(id, 4) AS INTEGER) % 60 = 7;
INSERT INTO workbench_notes (id, workbench_id, item_id, title, note_type, content, status, position, created_at,
    updated_at, resolved_at)
  SELECT 'nt-' || i, 'wb', CASE WHEN i % 2 THEN 'it-' || (1 + i % 1000) END, '',
    CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'question' WHEN 2 THEN 'decision' ELSE 'note' END,
    'Note ' || i || ': what we found while looking at the release plan',
    CASE WHEN i % 3 = 0 THEN 'resolved' ELSE 'open' END, i + 1, '2024-05-01T00:00:00+00:00',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1714521600 + i, 'unixepoch'),
    CASE WHEN i % 3 = 0 THEN '2024-05-02T00:00:00+00:00' END
  FROM n WHERE i < 1000;
INSERT INTO workbench_thought_profiles (id, workbench_id, item_id, note_id, content_type, thinking_state,
    impact_scope, detail_json, created_at, updated_at)
  SELECT 'thought:item:' || id, 'wb', id, NULL, NULL, 'capturing', 'current_task',
    CASE WHEN position % 10 = 0 THEN '{"argument":"worth a closer look","sources":["a","b"]}' ELSE '{}' END,
    created_at, updated_at FROM workbench_items;
INSERT INTO workbench_thought_profiles (id, workbench_id, item_id, note_id, content_type, thinking_state,
    impact_scope, created_at, updated_at)
  SELECT 'thought:note:' || id, 'wb', NULL, id, 'idea', 'exploring', 'current_task', created_at, updated_at
  FROM workbench_notes;
INSERT INTO workbench_thought_markers (id, profile_id, marker_type, reason, related_profile_id, status,
    metadata_json, created_at, updated_at)
  SELECT 'mk-' || i, 'thought:item:it-' || (1 + i), 'blocked', 'waiting on legal',
    'thought:note:nt-' || i, CASE WHEN i % 4 = 0 THEN 'resolved' ELSE 'active' END, '{"ticket":42}',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch')
  FROM n WHERE i < 300;
INSERT INTO workbench_thought_relations (id, workbench_id, source_profile_id, target_profile_id, relation_type,
    description, created_at, updated_at)
  SELECT 'rl-' || i, 'wb', 'thought:note:nt-' || i, 'thought:item:it-' || (1 + i), 'supports', 'see the numbers',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch')
  FROM n WHERE i < 300;
INSERT INTO workbench_memory_entries (id, workbench_id, entry_type, content, created_at, updated_at)
  SELECT 'me-' || i, 'wb', CASE WHEN i % 2 THEN 'stage_summary' ELSE 'next_action' END, 'Memory ' || i,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1717200000 + i, 'unixepoch')
  FROM n WHERE i < 60;
INSERT INTO workbench_events (id, workbench_id, item_id, event_type, actor_type, payload_json, created_at)
  SELECT 'ev-' || i, 'wb', CASE WHEN i % 3 = 0 THEN 'it-' || (1 + i % 1000) END,
    CASE i % 3 WHEN 0 THEN 'item_updated' WHEN 1 THEN 'note_created' ELSE 'thought_updated' END,
    CASE WHEN i % 5 = 0 THEN 'ai' ELSE 'user' END,
    json_object('noteId', 'nt-' || (i % 1000), 'noteType', 'todo', 'content', 'Note text number ' || i),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch')
  FROM n;
DROP TABLE targets;
DROP TABLE n;
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
)sql";

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

Workspace build_workspace() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-workbenches-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Workspace w{tmpl, std::filesystem::path(tmpl) / "tavrin.db"};
  auto h = db::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  tavrin::Status st = (*h)->connection().exec(kFill);
  if (!st.ok()) die("fill: " + st.message());
  db::Stmt check = (*h)->connection().statement(
      "SELECT (SELECT COUNT(*) FROM workbench_items), (SELECT COUNT(*) FROM workbench_notes), "
      "(SELECT COUNT(*) FROM workbench_events), (SELECT COUNT(*) FROM workbench_thought_profiles)");
  if (!check.step_row().ok() || check.int64(0) != 1000 || check.int64(1) != 1000 || check.int64(2) != 10000 ||
      check.int64(3) != 2000) {
    die("the workbench does not have 1,000 items, 1,000 notes, 10,000 events and 2,000 profiles");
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
    auto opened = db::Database::open(file);  // same pragmas as the server's connection
    if (!opened.ok()) die("direct open: " + opened.status().message());
    db_ = std::move(*opened);
  }
  sqlite3* raw() const { return db_->raw(); }

  // A prepared statement kept for the whole run, reset before each use.
  sqlite3_stmt* stmt(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      die(std::string("prepare: ") + sqlite3_errmsg(raw()) + " in " + std::string(sql));
    }
    cache_.emplace(std::string(sql), s);
    return s;
  }
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Steps to the end, reading every column by its type and copying texts
  // out, as the server's row mapping does; `on_row` sees each row first.
  template <typename F>
  size_t drain(sqlite3_stmt* s, F&& on_row) {
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      on_row(s);
      const int n = sqlite3_column_count(s);
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(s, i)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(s, i)); break;
          case SQLITE_NULL: break;
          default: {
            const unsigned char* p = sqlite3_column_text(s, i);
            std::string v(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
            benchmark::DoNotOptimize(v);
          }
        }
      }
    }
    if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(raw()));
    return rows;
  }
  size_t drain(sqlite3_stmt* s) {
    return drain(s, [](sqlite3_stmt*) {});
  }

 private:
  std::unique_ptr<db::Database> db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The server's statements, spelled out.
constexpr std::string_view kWorkbench = db::sql<"SELECT ", wb::kWorkbenchColumns, " FROM workbenches WHERE id=?1">;
constexpr std::string_view kItems = db::sql<"SELECT ", wb::kItemColumns,
                                            " FROM workbench_items WHERE workbench_id=?1 "
                                            "ORDER BY pinned DESC,lane,position">;
constexpr std::string_view kNotes = db::sql<"SELECT ", wb::kNoteColumns,
                                            " FROM workbench_notes WHERE workbench_id=?1 "
                                            "ORDER BY status='open' DESC,position">;
constexpr std::string_view kMemory =
    db::sql<"SELECT ", wb::kMemoryEntryColumns,
            " FROM workbench_memory_entries WHERE workbench_id=?1 ORDER BY created_at DESC,id DESC">;
constexpr std::string_view kProfiles =
    db::sql<"SELECT ", wb::kProfileColumns,
            " FROM workbench_thought_profiles WHERE workbench_id=?1 ORDER BY updated_at DESC">;
constexpr std::string_view kMarkers =
    db::sql<"SELECT ", wb::kMarkerColumns,
            " FROM workbench_thought_markers WHERE profile_id IN "
            "(SELECT id FROM workbench_thought_profiles WHERE workbench_id=?1) ORDER BY created_at DESC">;
constexpr std::string_view kRelations =
    db::sql<"SELECT ", wb::kRelationColumns,
            " FROM workbench_thought_relations WHERE workbench_id=?1 ORDER BY created_at DESC">;
constexpr std::string_view kEvents = db::sql<"SELECT ", wb::kEventColumns,
                                             " FROM workbench_events WHERE workbench_id=?1 "
                                             "ORDER BY created_at DESC LIMIT ?2">;

struct TargetQuery {
  std::string_view type;
  std::string_view sql;
};
const std::array<TargetQuery, 9> kTargetQueries = {{
    {"page", "SELECT title,'',updated_at,id,id FROM pages WHERE id IN (SELECT value FROM json_each(?1))"},
    {"block",
     "SELECT CASE WHEN length(content)>60 THEN substr(content,1,60)||'…' ELSE content END,content,updated_at,"
     "page_id,id,id FROM blocks WHERE id IN (SELECT value FROM json_each(?1))"},
    {"saved_view", "SELECT name,layout,updated_at,id FROM saved_views WHERE id IN (SELECT value FROM json_each(?1))"},
    {"chain", "SELECT name,description,updated_at,id FROM chains WHERE id IN (SELECT value FROM json_each(?1))"},
    {"source",
     "SELECT title,COALESCE(author,''),updated_at,id,id FROM sources WHERE id IN (SELECT value FROM json_each(?1))"},
    {"source_highlight",
     "SELECT CASE WHEN length(text)>60 THEN substr(text,1,60)||'…' ELSE text END,annotation,updated_at,"
     "source_id,location_id,block_id,id FROM source_highlights WHERE id IN (SELECT value FROM json_each(?1))"},
    {"annotation",
     "SELECT a.kind,a.content,a.updated_at,a.block_id,b.page_id,a.id FROM annotations a LEFT JOIN blocks b ON "
     "b.id=a.block_id WHERE a.id IN (SELECT value FROM json_each(?1))"},
    {"whiteboard",
     "SELECT p.title,'Whiteboard',w.updated_at,w.page_id,w.id FROM whiteboards w JOIN pages p ON p.id=w.page_id "
     "WHERE w.id IN (SELECT value FROM json_each(?1))"},
    {"dashboard",
     "SELECT p.title,'Dashboard',d.updated_at,d.page_id,d.id FROM dashboards d JOIN pages p ON p.id=d.page_id "
     "WHERE d.id IN (SELECT value FROM json_each(?1))"},
}};

void direct_by_workbench(Direct& d, std::string_view sql) {
  sqlite3_stmt* s = d.stmt(sql);
  Direct::text(s, 1, "wb");
  d.drain(s);
}

void direct_details(Direct& d) {
  direct_by_workbench(d, kWorkbench);
  std::array<std::vector<std::string>, 9> ids;
  sqlite3_stmt* items = d.stmt(kItems);
  Direct::text(items, 1, "wb");
  d.drain(items, [&](sqlite3_stmt* s) {
    std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                          static_cast<size_t>(sqlite3_column_bytes(s, 2)));
    for (size_t k = 0; k < kTargetQueries.size(); ++k) {
      if (kTargetQueries[k].type == type) {
        ids[k].emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)),
                            static_cast<size_t>(sqlite3_column_bytes(s, 3)));
      }
    }
  });
  for (size_t k = 0; k < kTargetQueries.size(); ++k) {
    if (ids[k].empty()) continue;
    sqlite3_stmt* s = d.stmt(kTargetQueries[k].sql);
    Direct::text(s, 1, json(ids[k]).dump());
    d.drain(s);
  }
  for (std::string_view sql : {kNotes, kMemory, kProfiles, kMarkers, kRelations}) direct_by_workbench(d, sql);
  sqlite3_stmt* events = d.stmt(kEvents);
  Direct::text(events, 1, "wb");
  sqlite3_bind_int(events, 2, 30);
  d.drain(events);
}

void direct_events(Direct& d, int limit) {
  sqlite3_stmt* events = d.stmt(kEvents);
  Direct::text(events, 1, "wb");
  sqlite3_bind_int(events, 2, limit);
  if (d.drain(events) != static_cast<size_t>(limit)) die("the event page is short");
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::map<std::string, std::vector<double>> g_samples_ms;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each iteration runs the HTTP form and then the direct form, so both see
// the same machine load; the benchmark's own time is the HTTP one.
template <typename H, typename D>
void side_by_side(benchmark::State& state, const std::string& op, H&& over_http, D&& direct) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    over_http();
    const double http_ms = since_ms(t0);
    t0 = Clock::now();
    direct();
    g_samples_ms[op + "/direct"].push_back(since_ms(t0));
    g_samples_ms[op + "/http"].push_back(http_ms);
    state.SetIterationTime(http_ms / 1000.0);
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

void BM_Details(benchmark::State& state) {
  side_by_side(
      state, "get_workbench_details",
      [] {
        benchmark::DoNotOptimize(command_body("get_workbench_details", {{"workbenchId", "wb"}}));
      },
      [] { direct_details(*g_direct); });
}

void BM_Events(benchmark::State& state) {
  side_by_side(
      state, "list_workbench_events",
      [] {
        benchmark::DoNotOptimize(command_body("list_workbench_events", {{"workbenchId", "wb"}, {"limit", 200}}));
      },
      [] { direct_events(*g_direct, 200); });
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
  for (const char* op : {"get_workbench_details", "list_workbench_events"}) {
    const double h = median(g_samples_ms[std::string(op) + "/http"]);
    const double d = median(g_samples_ms[std::string(op) + "/direct"]);
    const double budget = 2.0 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::printf("%-24s %10.3f %10.3f %8.2f %10.3f %s\n", op, h, d, d > 0 ? h / d : 0.0, budget, ok ? "ok" : "OVER");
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
  // Check the shapes once and warm both sides before measuring.
  json details = command("get_workbench_details", {{"workbenchId", "wb"}});
  if (details["items"].size() != 1000 || details["notes"].size() != 1000 || details["thoughts"].size() != 2000 ||
      details["recentEvents"].size() != 30) {
    die("the details bundle does not hold the whole workbench");
  }
  size_t deleted = 0;
  for (const json& item : details["items"]) deleted += item["target"]["exists"] == false;
  if (deleted == 0 || deleted > 20) die("unexpected number of deleted targets: " + std::to_string(deleted));
  if (command("list_workbench_events", {{"workbenchId", "wb"}, {"limit", 200}}).size() != 200) {
    die("the event page is not 200 events");
  }
  direct_details(direct);

  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("health", BM_Health, 200);
  add("get_workbench_details", BM_Details, 100);
  add("list_workbench_events", BM_Events, 200);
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
