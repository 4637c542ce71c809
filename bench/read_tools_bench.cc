// The assistant's search and expansion tools over 100,000 blocks, in this
// process on a run's own connection, each call side by side with the SQL it
// runs issued directly through SQLite plus the writing of the same JSON:
//
//   search_blocks and expand_block called by name through the agent's tool
//   table (execute_tool), as a run calls them;
//   run_block_search (the block search worker) with a tag filter, with the
//   tag filter alone and with an anchor block whose graph walk reaches the
//   node cap;
//   the relevance walk on a clique: a full clique just under the node cap
//   (every reached node reads every other as a neighbour, the walk's worst
//   case, ended by the bound on rows read) and a 10,000-node clique as the
//   walk reads it (the anchor's 9,999 edges; the walk stops at the cap
//   before reading a second node, so the other edges of the clique are
//   never touched and are not built).
//
// Targets: the tools and the worker within twice the direct side; the walk
// (and a search anchored in the clique) under 100 ms. Wall and thread CPU
// medians are printed with the machine's load average.
//
// The workspace is built once into the build folder (bench-cache) and
// reused. TAVRIN_BENCH_SCALE divides the block count and the clique sizes;
// TAVRIN_BENCH_CLIQUE sets the full clique's size (default 1,999);
// TAVRIN_BENCH_CACHE_KIB, when set, gives both connections a page cache of
// that size (to see how much of a figure is reading pages from the OS).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "agent/catalog/tool_catalog.h"
#include "agent/read_tools/relevance.h"
#include "agent/read_tools/search.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/database.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace agent = tavrin::agent;
namespace db = tavrin::db;
using namespace tavrin::bench;

// Unset, zero, negative and non-numeric values all give the fallback, since atoi returns 0 for
// text it cannot parse. The result can therefore be used as a divisor whenever the fallback is
// positive.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Must stay ahead of the sizes below, which divide by it: constants of one file are initialised in
// the order they are written. A scale of 10 gives 10,000 blocks, a clique of 1999 / 10 = 199 and a
// star of 1,000.
const int kScale = env_int("TAVRIN_BENCH_SCALE", 1);
const int kBlocks = 100000 / kScale;
// The scale also divides a size given through TAVRIN_BENCH_CLIQUE: 500 at scale 10 builds 50
// nodes.
const int kClique = env_int("TAVRIN_BENCH_CLIQUE", 1999) / kScale;
const int kStar = 10000 / kScale;

// ---- Workspace ----

// Pages of 100 blocks: one root, nine children, ninety grandchildren; every
// 50th block mentions "garden", one block "zebra"; the tag "project" on
// every 100th block (all of them "garden" blocks); each block links to the
// next and to one far away. Then the two cliques on pages of their own.
std::string fill_sql() {
  // The sizes are spliced into the SQL as text. A series n(i) that starts at 0 recurses while i is
  // below the count less one, so 100,000 yields 0 to 99,999. The last series starts at 1, because
  // s-0 links to the others and not to itself.
  const std::string b = std::to_string(kBlocks), c = std::to_string(kClique), s = std::to_string(kStar);
  // At full size this is 700,000 / 9 = 77,777, not a multiple of 50, so the "zebra" block is a
  // topic block and not a "garden" one.
  const std::string zebra = std::to_string(kBlocks * 7 / 9);
  // Block 205 has 205 % 100 = 5 and hangs under the root b-200; block 237 hangs under b-(200 + 37
  // / 10) = b-203. The tag inserts select by rowid, which runs one ahead of i in a table that
  // starts empty, so rowid % 100 = 1 picks the page roots. They must precede the clique and star
  // inserts, or those blocks would be tagged too. A clique of 1,999 takes 1999 * 1998 / 2 =
  // 1,997,001 links, each pair stored once, from the lower number to the higher.
  return R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         b + R"sql( / 100 - 1)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         b + R"sql( - 1)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100),
    CASE WHEN i % 100 = 0 THEN NULL WHEN i % 100 < 10 THEN 'b-' || (i - i % 100)
         ELSE 'b-' || (i - i % 100 + (i % 100) / 10) END,
    i % 100,
    'Note ' || i || ' on the ' || CASE WHEN i % 50 = 0 THEN 'garden' ELSE 'topic' || (i % 50) END ||
      ' with a few more words about plans, reading and the week ahead' ||
      CASE WHEN i = )sql" +
         zebra + R"sql( THEN ' zebra' ELSE '' END,
    '2024-01-01T00:00:00+00:00',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (i * 7919) % 30000000, 'unixepoch')
  FROM n;
INSERT INTO tags (id, name) VALUES ('t-project', 'project'), ('t-misc', 'misc');
INSERT INTO block_tags (block_id, tag_id) SELECT id, 't-project' FROM blocks WHERE rowid % 100 = 1;
INSERT INTO block_tags (block_id, tag_id) SELECT id, 't-misc' FROM blocks WHERE rowid % 10 = 3;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         b + R"sql( - 1)
INSERT INTO links (id, source_block_id, target_block_id)
  SELECT 'l-' || i, 'b-' || i, 'b-' || ((i + 1) % )sql" +
         b + R"sql() FROM n
  UNION ALL SELECT 'm-' || i, 'b-' || i, 'b-' || ((i * 37 + 11) % )sql" +
         b + R"sql() FROM n;
INSERT INTO pages (id, title, created_at, updated_at)
  VALUES ('clique', 'Clique', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
         ('star', 'Star', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         c + R"sql( - 1)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'c-' || i, 'clique', i, 'Clique node ' || i || ' near the orchard', '2024-01-01T00:00:00+00:00',
    '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         c + R"sql( - 1)
INSERT INTO links (id, source_block_id, target_block_id)
  SELECT 'cl-' || a.i || '-' || b.i, 'c-' || a.i, 'c-' || b.i FROM n a JOIN n b ON a.i < b.i;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         s + R"sql( - 1)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 's-' || i, 'star', i, 'Star node ' || i || ' near the orchard', '2024-01-01T00:00:00+00:00',
    '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )sql" +
         s + R"sql( - 1)
INSERT INTO links (id, source_block_id, target_block_id) SELECT 'sl-' || i, 's-0', 's-' || i FROM n;
)sql";
}

// ---- The direct side: the statements the tools run ----

constexpr const char* kCandidates =
    "SELECT b.id, b.page_id, b.parent_id, b.left_pos, b.content, b.collapsed, b.heading, b.meta, b.created_at, "
    "b.updated_at FROM blocks b WHERE b.content LIKE ?2 ESCAPE '\\' OR b.rowid IN "
    "(SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1 ORDER BY rank LIMIT 80) LIMIT 160";
// The stored name is lowercased but ?1 is not, so the caller has to bind a lowercase name.
constexpr const char* kTagNameBlocks =
    "SELECT bt.block_id FROM block_tags bt JOIN tags t ON t.id = bt.tag_id WHERE lower(t.name) = ?1";
constexpr const char* kTagNames =
    "SELECT t.name FROM tags t JOIN block_tags bt ON t.id = bt.tag_id WHERE bt.block_id = ?1";
// The ids travel as one JSON array in ?1, so a single prepared statement serves a list of any
// length. The rows come back in no promised order.
constexpr const char* kBlocksByIds =
    "SELECT id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at "
    "FROM blocks WHERE id IN (SELECT value FROM json_each(?1))";
constexpr const char* kSupertagIds =
    "SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))";
constexpr const char* kFieldValues =
    "SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))";
// Levels run from 0 for the root up to and including ?2, as a row at level ?2 - 1 still adds its
// children. That bound is also what ends the recursion.
constexpr const char* kSubtreeLevels =
    "WITH RECURSIVE subtree AS (SELECT *, 0 AS level FROM blocks WHERE id = ?1 "
    "UNION ALL SELECT b.*, st.level + 1 FROM blocks b JOIN subtree st ON b.parent_id = st.id WHERE st.level < ?2) "
    "SELECT id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at, level "
    "FROM subtree ORDER BY level ASC, left_pos ASC";
// The parent query has to stay first: direct_walk recognises it by its position and takes at most
// one row from it. The two link queries follow links in both directions, so a pair stored once is
// found from either end.
constexpr const char* kNeighbours[] = {
    "SELECT parent_id FROM blocks WHERE id = ?1 AND parent_id IS NOT NULL",
    "SELECT id FROM blocks WHERE parent_id = ?1",
    "SELECT target_block_id FROM links WHERE source_block_id = ?1 AND target_block_id IS NOT NULL",
    "SELECT source_block_id FROM links WHERE target_block_id = ?1",
};

// A NULL column, such as the parent of a page root, becomes an empty string. The bytes are copied
// because SQLite's pointer lasts only until the statement is stepped or reset. The length is asked
// for after the text, so it counts the UTF-8 form.
std::string text_of(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(s, i));
}

std::string json_ids(const std::vector<std::string>& ids) {
  std::string out;
  tavrin::jsontext::append(out, ids);
  return out;
}

// Candidate rows of the text query: id and content of each.
std::vector<std::pair<std::string, std::string>> direct_candidates(Direct& d, const std::string& word) {
  // The word is quoted as a full-text phrase for ?1 and wrapped in % for ?2. It is pasted in
  // unescaped, so it must be a plain word without quotes, %, _ or backslashes.
  sqlite3_stmt* s = d.stmt(kCandidates);
  Direct::text(s, 1, "\"" + word + "\"");
  Direct::text(s, 2, "%" + word + "%");
  std::vector<std::pair<std::string, std::string>> rows;
  d.drain(s, [&](sqlite3_stmt* st) { rows.emplace_back(text_of(st, 0), text_of(st, 4)); });
  return rows;
}

// Runs one query per row and discards the names; only the cost of the lookups matters here. A
// caller that filters its rows should do so first, since every row left in costs a query.
void direct_tag_names(Direct& d, const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& r : rows) {
    sqlite3_stmt* s = d.stmt(kTagNames);
    Direct::text(s, 1, r.first);
    d.drain(s);
  }
}

// The blocks carrying the plain tag `name`.
std::vector<std::string> direct_tagged(Direct& d, std::string_view name) {
  sqlite3_stmt* s = d.stmt(kTagNameBlocks);
  Direct::text(s, 1, name);
  std::vector<std::string> ids;
  d.drain(s, &ids, 0);
  return ids;
}

// The breadth-first walk: the same four reads per node, the same caps
// (nodes and rows read).
size_t direct_walk(Direct& d, const std::string& anchor) {
  // Doubles as the visited set. The queue is first in, first out, so a block is first met at its
  // shortest distance and its entry never needs updating.
  std::unordered_map<std::string, uint32_t> hops{{anchor, 0}};
  std::deque<std::pair<std::string, uint32_t>> queue{{anchor, 0}};
  std::vector<std::string> next;
  // One budget for the whole walk, not per node. In a 1,999-node clique each node reads 1,998 link
  // rows, so reading every node would take 1999 * 1998 = 3,994,002 rows.
  size_t rows_left = agent::kWalkRowCap;
  while (!queue.empty() && hops.size() < agent::kWalkNodeCap && rows_left > 0) {
    // The pair is moved out before pop_front destroys the element, so id stays valid for the reads
    // below.
    auto [id, h] = std::move(queue.front());
    queue.pop_front();
    // Blocks at the last hop count as reached but their neighbours are not read.
    if (h >= agent::kWalkMaxHops) continue;
    next.clear();
    for (const char* sql : kNeighbours) {
      sqlite3_stmt* s = d.stmt(sql);
      Direct::text(s, 1, id);
      // Compares the pointers, not the text. An id has at most one parent, and stopping after that
      // row saves the extra step that would only report the end.
      const size_t max_rows = sql == kNeighbours[0] ? std::min<size_t>(1, rows_left) : rows_left;
      // The bound is tested before the step, so once the budget is spent the remaining queries are
      // prepared and bound but read nothing.
      for (size_t n = 0; n < max_rows && sqlite3_step(s) == SQLITE_ROW; ++n) {
        // A row uses up budget even when it leads to a block already reached, which is what ends
        // the walk in a dense graph.
        --rows_left;
        if (sqlite3_column_type(s, 0) != SQLITE_NULL) next.push_back(text_of(s, 0));
      }
      // The loop may stop with rows still pending; the reset ends that read before the statement
      // is used for the next node.
      sqlite3_reset(s);
    }
    // Neighbours are taken in only after all four reads, so the node cap does not shorten the
    // reading of the current node. From s-0 all 9,999 link rows are read, budget permitting,
    // before the cap cuts the list.
    for (std::string& n : next) {
      if (hops.size() >= agent::kWalkNodeCap) break;
      // The map copies n, and only a new block is then moved into the queue, so no block is queued
      // twice.
      if (hops.emplace(n, h + 1).second) queue.emplace_back(std::move(n), h + 1);
    }
  }
  return hops.size();
}

// The hits array of the first `limit` rows, as the tool writes it.
std::string hits_json(const std::vector<std::pair<std::string, std::string>>& rows, size_t limit) {
  // No rows give "[]", two characters long, which is how search_case recognises an empty answer.
  std::string out = "[";
  for (size_t i = 0; i < rows.size() && i < limit; ++i) {
    if (i > 0) out += ',';
    out += '{';
    tavrin::jsontext::append_key(out, "id");
    tavrin::jsontext::append(out, rows[i].first);
    out += ',';
    tavrin::jsontext::append_key(out, "snippet");
    tavrin::jsontext::append(out, std::string(tavrin::utf8_prefix(rows[i].second, 100)) + "...");
    out += ',';
    tavrin::jsontext::append_key(out, "score");
    // The score and the reason below are fixed values: they cost the writing of a number and a
    // sentence of realistic length, without any ranking being computed.
    tavrin::jsontext::append(out, 0.4123456789);
    out += ',';
    tavrin::jsontext::append_key(out, "reason");
    tavrin::jsontext::append(out, "Hits: 100% words, 0% tags. Unreachable hops. Updated 12.3d ago.");
    out += '}';
  }
  return out + "]";
}

// ---- Runs ----

struct Env {
  // The measured side's connection. The direct side opens its own on the same file, so the two do
  // not share a page cache by way of the connection.
  agent::TaskConnection conn;
  std::unique_ptr<Direct> direct;
};
// Set in main before the benchmarks run. They are plain functions that receive only a State, so
// they reach both connections through this pointer.
Env* g = nullptr;

// Counts only the calling thread, so time spent waiting, or work done on another thread, shows up
// in the wall figure but not here.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The first three fields are the averages over 1, 5 and 15 minutes. Where the file cannot be read
// the strings stay empty and the result is just two spaces.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Each iteration runs the measured form, then the direct one (the same
// load for both); wall and thread CPU of each are recorded.
void pair_runs(benchmark::State& state, const std::string& op, const std::function<size_t()>& measured,
               const std::function<size_t()>& direct) {
  size_t last = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = cpu_ms();
    last = measured();
    // Wall time is read first, before the CPU clock and the recording, so neither adds to it.
    const double ms = since_ms(t0);
    record(op + "/cpu", cpu_ms() - c0);
    // An empty function means there is no direct counterpart, as in the anchored searches; then
    // neither a comparison nor the two direct figures are recorded.
    if (direct) {
      t0 = Clock::now();
      c0 = cpu_ms();
      const size_t d = direct();
      record(op + "/direct", since_ms(t0));
      record(op + "/direct_cpu", cpu_ms() - c0);
      // Both sides must return the same number in each iteration, or the program ends: timings of
      // two sides that did different work could not be compared.
      if (d != last) die(op + ": the direct side saw " + std::to_string(d) + " where the tool saw " +
                         std::to_string(last));
    }
    record(op + "/tool", ms);
    // The library expects seconds. Only the measured side is reported to it; the direct side's
    // time goes to the summary alone.
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["size"] = double(last);
}

// Takes no lock itself, unlike worker and tool_walk, which reach into conn.db; execute_tool is
// handed the whole connection, mutex included.
size_t tool_call(std::string_view name, const std::string& args, const std::optional<std::string>& anchor = {}) {
  agent::ToolContext ctx;
  ctx.context_block_id = anchor;
  agent::ToolResult out = agent::execute_tool(agent::agent_tool_table(), name, args, g->conn, ctx);
  if (out.failed) die(std::string(name) + ": " + out.text);
  // An error can also arrive as JSON in a call not marked as failed. Without this check an error
  // text would be timed as a good answer, since the return value below only says whether there was
  // text.
  if (out.text.find("\"error\"") != std::string::npos) die(std::string(name) + ": " + out.text);
  return out.text.size() > 0 ? 1 : 0;
}

// search_blocks through the table; the direct side counts as equal when
// it wrote a non-empty array.
void search_case(benchmark::State& state, const std::string& op, const std::string& word) {
  const std::string args = json{{"query", word}}.dump();
  pair_runs(
      state, op, [&] { return tool_call("search_blocks", args); },
      [&] {
        auto rows = direct_candidates(*g->direct, word);
        return hits_json(rows, 5).size() > 2 ? size_t(1) : size_t(0);
      });
}
void BM_SearchCommon(benchmark::State& s) { search_case(s, "search_blocks common word", "garden"); }
// A pattern with a leading % cannot seek in an index. "garden" is in one block of 50, so a scan in
// insertion order fills the limit of 160 after about 8,000 blocks, while the single "zebra" never
// fills it and every block has to be tested.
void BM_SearchRare(benchmark::State& s) { search_case(s, "search_blocks rare word", "zebra"); }

void expand_case(benchmark::State& state, const std::string& op, uint32_t depth) {
  // Rounds down to a multiple of 100, which makes it a page root: 100,000 / 200 * 100 gives
  // b-50000, with 99 blocks below it.
  const std::string root = "b-" + std::to_string((kBlocks / 200) * 100);
  const std::string args = json{{"id", root}, {"depth", depth}}.dump();
  pair_runs(
      state, op, [&] { return tool_call("expand_block", args); },
      [&] {
        Direct& d = *g->direct;
        sqlite3_stmt* s = d.stmt(kSubtreeLevels);
        Direct::text(s, 1, root);
        // One level more than asked for is read, so that blocks cut off by the depth can be
        // counted. At depth 1 the query returns 1 + 9 + 90 = 100 rows, of which 10 are written and
        // 90 counted as truncated. At depth 3 the tree ends at level 2, so all 100 are written.
        sqlite3_bind_int(s, 2, static_cast<int>(depth + 1));
        struct Row {
          std::string id, page, parent, content;
          int level;
        };
        std::vector<Row> rows;
        d.drain(s, [&](sqlite3_stmt* st) {
          // Column 10 is the level, the last of the eleven selected; the indexes follow the column
          // order of kSubtreeLevels.
          rows.push_back({text_of(st, 0), text_of(st, 1), text_of(st, 2), text_of(st, 4), sqlite3_column_int(st, 10)});
        });
        // The ids include the rows beyond the depth, so the supertag lookup covers everything that
        // was read and not just what is written.
        std::vector<std::string> ids;
        for (const Row& r : rows) ids.push_back(r.id);
        sqlite3_stmt* t = d.stmt(kSupertagIds);
        Direct::text(t, 1, json_ids(ids));
        d.drain(t);
        std::string out = R"({"blocks":[)";
        bool first = true;
        size_t truncated = 0;
        for (const Row& r : rows) {
          if (static_cast<uint32_t>(r.level) > depth) {
            ++truncated;
            continue;
          }
          if (!first) out += ',';
          first = false;
          out += '{';
          tavrin::jsontext::append_key(out, "id");
          tavrin::jsontext::append(out, r.id);
          out += ',';
          tavrin::jsontext::append_key(out, "page_id");
          tavrin::jsontext::append(out, r.page);
          out += ',';
          tavrin::jsontext::append_key(out, "parent_id");
          tavrin::jsontext::append(out, r.parent);
          out += ',';
          tavrin::jsontext::append_key(out, "content");
          tavrin::jsontext::append(out, r.content);
          out += ',';
          tavrin::jsontext::append_key(out, "level");
          tavrin::jsontext::append(out, int32_t(r.level));
          out += '}';
        }
        out += R"(],"has_more_children":)" + std::string(truncated ? "true" : "false") +
               R"(,"truncated_count":)" + std::to_string(truncated) + "}";
        return out.size() > 0 ? size_t(1) : size_t(0);
      });
}
void BM_ExpandDepth1(benchmark::State& s) { expand_case(s, "expand_block depth 1", 1); }
void BM_ExpandDepth3(benchmark::State& s) { expand_case(s, "expand_block depth 3", 3); }

// run_block_search itself; both sides answer the number of candidates.
size_t worker(agent::BlockSearchRequest request) {
  // run_block_search is given the bare database, so the connection's mutex is taken here for the
  // whole call. The request comes by value, so copying it is part of the measured time.
  std::lock_guard<std::mutex> lock(g->conn.mu);
  auto hits = agent::run_block_search(*g->conn.db, request);
  if (!hits.ok()) die("run_block_search: " + hits.status().message());
  return hits->size();
}

// Builds the same phrase and pattern that direct_candidates binds, so both sides search for the
// same thing. The word must be plain here too.
agent::BlockSearchRequest text_request(const std::string& word) {
  agent::BlockSearchRequest r;
  r.terms = {word};
  r.match_expression = "\"" + word + "\"";
  r.like_pattern = "%" + word + "%";
  return r;
}

void BM_WorkerTextAndTag(benchmark::State& state) {
  agent::BlockSearchRequest r = text_request("garden");
  r.tag_names = {"project"};
  r.tag_match_names = {"project"};
  pair_runs(
      state, "worker text + tag filter", [&] { return worker(r); },
      [&] {
        Direct& d = *g->direct;
        std::vector<std::string> tagged = direct_tagged(d, "project");
        // binary_search below needs sorted ids, and the query promises no order.
        std::sort(tagged.begin(), tagged.end());
        auto rows = direct_candidates(d, "garden");
        // Filtering comes before the tag names, so only surviving rows cost a lookup. If the 160
        // candidates are blocks 0, 50, ... 7950, the 80 multiples of 100 remain.
        std::erase_if(rows, [&](const auto& row) { return !std::binary_search(tagged.begin(), tagged.end(), row.first); });
        direct_tag_names(d, rows);
        return std::min<size_t>(rows.size(), r.limit);
      });
}

// With no text the tag alone supplies the candidates: 1,000 page roots at full size. The direct
// side therefore runs 1,000 single tag-name queries after its four list queries.
void BM_WorkerTagOnly(benchmark::State& state) {
  agent::BlockSearchRequest r;
  r.tag_names = {"project"};
  r.tag_match_names = {"project"};
  pair_runs(
      state, "worker tag filter alone", [&] { return worker(r); },
      [&] {
        Direct& d = *g->direct;
        std::vector<std::string> tagged = direct_tagged(d, "project");
        const std::string ids = json_ids(tagged);
        std::vector<std::pair<std::string, std::string>> rows;
        sqlite3_stmt* b = d.stmt(kBlocksByIds);
        Direct::text(b, 1, ids);
        d.drain(b, [&](sqlite3_stmt* st) { rows.emplace_back(text_of(st, 0), text_of(st, 4)); });
        for (const char* sql : {kSupertagIds, kFieldValues}) {
          sqlite3_stmt* e = d.stmt(sql);
          Direct::text(e, 1, ids);
          d.drain(e);
        }
        direct_tag_names(d, rows);
        return std::min<size_t>(rows.size(), r.limit);
      });
}

// The walk adds cost but not rows: the direct side drops its result and returns the candidate
// count, capped by the request's limit.
void BM_WorkerAnchored(benchmark::State& state) {
  agent::BlockSearchRequest r = text_request("garden");
  r.anchor_block_id = "b-" + std::to_string(kBlocks / 2);
  pair_runs(
      state, "worker text + anchor walk", [&] { return worker(r); },
      [&] {
        auto rows = direct_candidates(*g->direct, "garden");
        direct_walk(*g->direct, *r.anchor_block_id);
        return std::min<size_t>(rows.size(), r.limit);
      });
}

// The size has to equal direct_walk's count, which includes the anchor; pair_runs ends the program
// if the two walks reach different numbers of blocks.
size_t tool_walk(const std::string& anchor) {
  std::lock_guard<std::mutex> lock(g->conn.mu);
  return agent::walk_block_graph(*g->conn.db, anchor).size();
}

// c-0 is the source of all its links, so its neighbours all come from the third query;
// higher-numbered nodes find theirs through both link queries.
void BM_WalkClique(benchmark::State& state) {
  pair_runs(
      state, "walk, " + std::to_string(kClique) + "-node clique", [] { return tool_walk("c-0"); },
      [] { return direct_walk(*g->direct, "c-0"); });
}
void BM_WalkStar(benchmark::State& state) {
  pair_runs(
      state, "walk, " + std::to_string(kStar) + "-node clique", [] { return tool_walk("s-0"); },
      [] { return direct_walk(*g->direct, "s-0"); });
}
// "orchard" occurs only in the clique and star blocks, so the candidates come from those two
// pages. No direct side is passed, and the summary prints dashes for it.
void BM_SearchInClique(benchmark::State& state) {
  const std::string args = json{{"query", "orchard"}}.dump();
  pair_runs(
      state, "search_blocks anchored, " + std::to_string(kClique) + "-clique",
      [&] { return tool_call("search_blocks", args, "c-0"); }, {});
}
void BM_SearchInStar(benchmark::State& state) {
  const std::string args = json{{"query", "orchard"}}.dump();
  pair_runs(
      state, "search_blocks anchored, " + std::to_string(kStar) + "-clique",
      [&] { return tool_call("search_blocks", args, "s-0"); }, {});
}

struct Row {
  std::string op;
  bool ratio_target;  // within twice the direct side; else under 100 ms
};

bool print_rows(const std::vector<Row>& rows) {
  bool all = true;
  std::printf("\n%-40s %9s %9s %9s %9s %7s  %s\n", "operation (medians, ms)", "tool", "tool cpu", "direct",
              "dir cpu", "ratio", "target");
  for (const Row& r : rows) {
    const double tool = median(r.op + "/tool"), cpu = median(r.op + "/cpu");
    // A skipped row does not count against the verdict, so a filtered run is judged only on what
    // it ran.
    if (tool <= 0) continue;  // filtered out of this run
    if (r.ratio_target) {
      const double d = median(r.op + "/direct"), dc = median(r.op + "/direct_cpu");
      const bool met = tool <= 2.0 * d;
      all = all && met;
      std::printf("%-40s %9.3f %9.3f %9.3f %9.3f %6.2fx  <= 2x %s\n", r.op.c_str(), tool, cpu, d, dc, tool / d,
                  met ? "met" : "MISSED");
    } else {
      const bool met = tool < 100.0;
      all = all && met;
      // Decided by the name: among the rows with the 100 ms target, those starting with
      // "search_blocks" are the ones run without a direct side. A new row of that kind has to
      // follow the same naming.
      const bool has_direct = !r.op.starts_with("search_blocks");
      if (has_direct) {
        const double d = median(r.op + "/direct"), dc = median(r.op + "/direct_cpu");
        std::printf("%-40s %9.3f %9.3f %9.3f %9.3f %6.2fx  < 100 ms %s\n", r.op.c_str(), tool, cpu, d, dc, tool / d,
                    met ? "met" : "MISSED");
      } else {
        std::printf("%-40s %9.3f %9.3f %9s %9s %7s  < 100 ms %s\n", r.op.c_str(), tool, cpu, "-", "-", "-",
                    met ? "met" : "MISSED");
      }
    }
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_program("read_tools_bench");
  // The name carries the sizes, so a run with other sizes does not pick up a workspace built for
  // these. The star is left out because its size follows from the same scale as the block count.
  const std::string name = "read_tools-" + std::to_string(kBlocks) + "-" + std::to_string(kClique);
  std::fprintf(stderr, "workspace: %d blocks, a %d-node clique, a %d-node star\n", kBlocks, kClique, kStar);
  Workspace w = cached_workspace(name, fill_sql(), "SELECT (SELECT COUNT(*) FROM blocks), (SELECT COUNT(*) FROM links)",
                                 [](db::Stmt& s) {
                                   auto row = s.step();
                                   // The count also includes the clique and star blocks, so it
                                   // exceeds kBlocks; only a smaller number means an incomplete
                                   // build.
                                   if (!row.ok() || !*row || s.int64(0) < kBlocks) die("the workspace is short of blocks");
                                 });
  g = new Env();
  auto opened = db::Database::open(w.db_file);
  if (!opened.ok()) die(opened.status().message());
  g->conn.db = std::move(*opened);
  g->direct = std::make_unique<Direct>(w.db_file);
  (void)agent::agent_tool_table();  // built on first use: keep that out of the first call
  if (const int kib = env_int("TAVRIN_BENCH_CACHE_KIB", 0); kib > 0) {
    // SQLite reads a negative cache_size as KiB and a positive one as pages, hence the minus sign.
    const std::string pragma = "PRAGMA cache_size = -" + std::to_string(kib);
    if (!g->conn.db->exec(pragma).ok()) die("cannot set the page cache");
    g->direct->exec(pragma.c_str());
  }
  const std::string load_before = load_average();

  // These names are separate from the operation names inside the benchmark functions, under which
  // the timings are recorded and which the summary looks up.
  add("search_blocks/common", BM_SearchCommon, 50);
  add("search_blocks/rare", BM_SearchRare, 30);
  add("expand_block/depth1", BM_ExpandDepth1, 200);
  add("expand_block/depth3", BM_ExpandDepth3, 200);
  add("worker/text+tag", BM_WorkerTextAndTag, 50);
  add("worker/tag", BM_WorkerTagOnly, 30);
  add("worker/anchor", BM_WorkerAnchored, 30);
  add("walk/clique", BM_WalkClique, 3);
  add("walk/star", BM_WalkStar, 50);
  add("search_blocks/clique", BM_SearchInClique, 3);
  add("search_blocks/star", BM_SearchInStar, 30);
  benchmark::RunSpecifiedBenchmarks();

  // Each string must match the operation name given to pair_runs character for character, sizes
  // included. A name that matches nothing has no timings, and its row is left out without a
  // message.
  std::vector<Row> rows = {
      {"search_blocks common word", true},
      {"search_blocks rare word", true},
      {"expand_block depth 1", true},
      {"expand_block depth 3", true},
      {"worker text + tag filter", true},
      {"worker tag filter alone", true},
      {"worker text + anchor walk", true},
      {"walk, " + std::to_string(kClique) + "-node clique", false},
      {"walk, " + std::to_string(kStar) + "-node clique", false},
      {"search_blocks anchored, " + std::to_string(kClique) + "-clique", false},
      {"search_blocks anchored, " + std::to_string(kStar) + "-clique", false},
  };
  const bool met = print_rows(rows);
  std::printf("load average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  print_targets(met);
  return 0;
}
