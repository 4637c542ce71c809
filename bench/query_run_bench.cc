// Query runs through HTTP against the real server, side by side with
// hand-written SQL that returns the same ids, run directly through SQLite
// from this process, on a workspace of 100,000 blocks (TAVRIN_BENCH_BLOCKS
// sets another count, such as 1000000) on one page per 100 blocks (one page
// in twenty a journal page), in trees of ten: a root, four children and five
// grandchildren. One block in four is a Task (with status, priority, due
// and points), one in four a Project, one in forty a Bug (a child of
// Task); one in fifty mentions Tavrin; there are page and block links and
// chains of "supports" relations. Every block also holds ten words drawn
// from a vocabulary of 5,000 by Zipf's law, as prose would (the ten draws
// of one block are spread over the slots, so a common word is a little
// more common than independent draws would make it): the most common word
// is in 89 % of the blocks, the second in 55 %, the tenth in 12 %, the
// thirtieth in 3.8 %, the hundredth in 1.1 %.
//
// Measured: representative queries through run_query (text contains,
// tag with field comparisons, date ranges, nested and/or/not, ancestor and
// page, parent, links, relations, a regular expression), each run missing
// the result cache (an untimed toggle_collapse between runs changes the
// database); two of them answered from the cache; and one GET /health round
// trip. Every query's ids are checked against its SQL once before timing;
// where two hand-written statements compete (a walk of the updated_at
// index against reading the trigram index's matches), both are timed and
// the faster one's median is the one compared.
// The workspace is built once per size into bench-cache/ beside this
// executable and reused by later runs. TAVRIN_BENCH_RUNS sets the runs per
// query (30, or 7 at a million blocks).
// The summary prints medians, the ratio of HTTP to the best SQL and the
// targets:
// each query within 1.5 times its SQL plus one /health round trip, a cache
// hit within twice a /health round trip.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

// Block b-<i> sits on page-<i / 100>; i % 10 == 0 is a root, 1..4 its
// children, 5..9 children of the block i - 4. Every block has its own
// updated_at (a permutation of minutes: 7907 and 7919 are primes that
// divide no count of blocks made of 2s and 5s), so "most recently updated
// first" orders both sides alike. {LAST} is the last block number, {PAGES}
// the last page number and {N} the block count.
constexpr std::string_view kFill = R"sql(
CREATE TEMP TABLE words(wi INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words VALUES (0,'planning'),(1,'review'),(2,'design'),(3,'budget'),(4,'launch'),(5,'notes'),
  (6,'meeting'),(7,'research'),(8,'draft'),(9,'ideas');
CREATE TEMP TABLE vocab(lo INTEGER PRIMARY KEY, w TEXT);
{VOCAB}
INSERT INTO supertags (id, name, parent_id, created_at) VALUES
  ('st-task', 'Task', NULL, '2024-01-01T00:00:00+00:00'),
  ('st-project', 'Project', NULL, '2024-01-01T00:00:00+00:00'),
  ('st-bug', 'Bug', 'st-task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, position) VALUES
  ('fd-status', 'st-task', 'status', 'text', 0), ('fd-priority', 'st-task', 'priority', 'select', 1),
  ('fd-due', 'st-task', 'due', 'date', 2), ('fd-points', 'st-task', 'points', 'number', 3);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {PAGES})
INSERT INTO pages (id, title, is_journal, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, i % 20 = 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {LAST})
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (i / 100),
    CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 < 5 THEN 'b-' || (i - i % 10) ELSE 'b-' || (i - 4) END,
    i % 100,
    'entry ' || i || ' about ' || (SELECT w FROM words WHERE wi = i % 10) || ' and '
      || (SELECT w FROM words WHERE wi = (i / 10) % 10)
      || ' with' {ZIPF}
      || CASE WHEN i % 50 = 0 THEN ' for Tavrin' ELSE '' END,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + ((i * 7919) % {N}) * 60, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + ((i * 7907) % {N}) * 61, 'unixepoch')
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
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {LAST})
INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type)
  SELECT 'l-' || i, 'b-' || i, CASE WHEN i % 100 = 3 THEN 'page-7' END,
    CASE WHEN i % 100 = 5 THEN 'b-' || (i + 1) END, CASE WHEN i % 100 = 3 THEN 'wiki' ELSE 'block' END
  FROM n WHERE i % 100 IN (3, 5);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {LAST})
INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, updated_at)
  SELECT 'r-' || i, 'b-' || i, 'b-' || (i - 1), 'supports', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n WHERE i % 10 BETWEEN 1 AND 9 AND i % 1000 < 100;
DROP TABLE words;
DROP TABLE vocab;
ANALYZE;
)sql";

int64_t g_blocks = 100000;

// ---- The Zipf vocabulary ----

constexpr int kVocabulary = 5000;
constexpr int kWordsPerBlock = 10;
// Word draws land on one of this many slots; word r (from 0) holds a share
// of them proportional to 1 / (r + 1), at least one.
constexpr int64_t kZipfSlots = 65536;

// Word r: three syllables, one per base-20 digit, so no two words are alike
// and none is inside another.
std::string vocabulary_word(int r) {
  static const char* const syllables[] = {"ba", "ce", "di", "fo", "gu", "ha", "je", "ki", "lo", "mu",
                                          "na", "pe", "ri", "so", "tu", "va", "we", "xi", "yo", "zu"};
  return std::string(syllables[(r % 20 + 5) % 20]) + syllables[(r / 20 % 20 + 11) % 20] + syllables[(r / 400 + 7) % 20];
}

// "INSERT INTO vocab ...": each word with the first slot it holds.
std::string vocabulary_sql() {
  double harmonic = 0;
  for (int r = 0; r < kVocabulary; ++r) harmonic += 1.0 / (r + 1);
  std::string sql = "INSERT INTO vocab (lo, w) VALUES ";
  double share = 0;
  for (int r = 0; r < kVocabulary; ++r) {
    const auto lo = static_cast<int64_t>(share / harmonic * kZipfSlots);
    sql += (r == 0 ? "(" : ",(") + std::to_string(lo) + ",'" + vocabulary_word(r) + "')";
    share += 1.0 / (r + 1);
  }
  return sql + ";";
}

// " || ' ' || <word>" for each draw of block i: a multiplicative hash of
// (i, draw) picks the slot.
std::string zipf_words_sql() {
  std::string sql;
  for (int j = 0; j < kWordsPerBlock; ++j) {
    sql += " || ' ' || (SELECT w FROM vocab WHERE lo <= ((i * 16 + " + std::to_string(j) +
           ") * 2654435761 % 4294967296) / 65536 ORDER BY lo DESC LIMIT 1)";
  }
  return sql;
}

std::string fill_sql() {
  std::string sql(kFill);
  for (auto [token, value] : {std::pair<std::string, std::string>{"{LAST}", std::to_string(g_blocks - 1)},
                              {"{PAGES}", std::to_string(g_blocks / 100 - 1)},
                              {"{N}", std::to_string(g_blocks)},
                              {"{VOCAB}", vocabulary_sql()},
                              {"{ZIPF}", zipf_words_sql()}}) {
    for (size_t at = sql.find(token); at != std::string::npos; at = sql.find(token, at)) {
      sql.replace(at, token.size(), value);
    }
  }
  return sql;
}

constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM blocks), (SELECT COUNT(DISTINCT updated_at) FROM blocks), "
    "(SELECT COUNT(*) FROM block_supertags)";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != g_blocks || check.int64(1) != g_blocks ||
      check.int64(2) != g_blocks / 4 * 2 + g_blocks / 40) {
    die("unexpected workspace shape");
  }
}

// ---- The queries ----

// A hand-written statement, ?1.. bound to `params`.
struct SqlForm {
  std::string sql;
  std::vector<std::string> params;
};

struct QueryCase {
  std::string name;
  std::string dsl;  // query text, or the tree's JSON when it starts with '{'
  std::string sql;  // hand-written, ?1.. bound to `params`
  std::vector<std::string> params;
  std::vector<SqlForm> others;  // other statements for the same ids, also timed
};

// All of a case's statements, the first one first.
std::vector<SqlForm> forms_of(const QueryCase& c) {
  std::vector<SqlForm> forms{{c.sql, c.params}};
  forms.insert(forms.end(), c.others.begin(), c.others.end());
  return forms;
}

// The statements that read every block holding the pattern, newest first:
// walking the updated_at index with LIKE, and reading the trigram index's
// matches and sorting them.
constexpr std::string_view kLikeWalk =
    "SELECT id FROM blocks WHERE content LIKE ?1 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 500";
constexpr std::string_view kIndexRead =
    "SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
    "ORDER BY updated_at DESC LIMIT 500";

// A word of the vocabulary searched for: both statements.
QueryCase word_case(std::string name, int rank) {
  const std::string w = vocabulary_word(rank);
  return {std::move(name), "content contains \"" + w + "\"", std::string(kLikeWalk), {"%" + w + "%"},
          {{std::string(kIndexRead), {"\"" + w + "\""}}}};
}

// What a developer would write for each, with the same meaning: the text
// search is the trigram index or an escaped LIKE, field values are matched
// by field name, and every statement orders by updated_at under the limit.
const std::vector<QueryCase>& query_cases() {
  static const std::vector<QueryCase> cases = {
      {"contains_rare",
       "content contains \"Tavrin\"",
       "SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
       "ORDER BY updated_at DESC LIMIT 500",
       {"\"Tavrin\""},
       {{std::string(kLikeWalk), {"%Tavrin%"}}}},
      {"contains_common",
       "content contains \"planning and\"",
       "SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
       "ORDER BY updated_at DESC LIMIT 500",
       {"\"planning and\""},
       {{std::string(kLikeWalk), {"%planning and%"}}}},
      word_case("contains_top_word", 0),
      word_case("contains_word_10", 9),
      word_case("contains_word_100", 99),
      {"or_two_words",
       "content contains \"" + vocabulary_word(1) + "\" or content contains \"" + vocabulary_word(29) + "\"",
       "SELECT id FROM blocks WHERE content LIKE ?1 OR content LIKE ?2 ORDER BY updated_at DESC LIMIT 500",
       {"%" + vocabulary_word(1) + "%", "%" + vocabulary_word(29) + "%"},
       {{"SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
         "OR rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?2) ORDER BY updated_at DESC LIMIT 500",
         {"\"" + vocabulary_word(1) + "\"", "\"" + vocabulary_word(29) + "\""}}}},
      {"or_two_contains",
       "content contains \"Tavrin\" or content contains \"budget and launch\"",
       "SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
       "OR rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?2) ORDER BY updated_at DESC LIMIT 500",
       {"\"Tavrin\"", "\"budget and launch\""}},
      {"starts_with",
       "content starts_with \"entry 99\"",
       "SELECT id FROM blocks WHERE content LIKE ?1 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 500",
       {"entry 99%"},
       {{"SELECT id FROM blocks WHERE rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1) "
         "AND content LIKE ?2 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 500",
         {"\"entry 99\"", "entry 99%"}}}},
      {"tag",
       "#Task",
       "SELECT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id WHERE bs.supertag_id = ?1 "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task"},
       {{"SELECT b.id FROM blocks b WHERE EXISTS (SELECT 1 FROM block_supertags bs WHERE bs.block_id = b.id "
         "AND bs.supertag_id = ?1) "
         "ORDER BY b.updated_at DESC LIMIT 500",
         {"st-task"}}}},
      {"tag_and_field_eq",
       "#Task and status = \"done\"",
       "SELECT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id AND bs.supertag_id = ?1 "
       "WHERE b.id IN (SELECT fv.block_id FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id "
       "WHERE fd.name = ?2 AND fv.value = ?3) ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "status", "done"},
       {{"SELECT b.id FROM blocks b WHERE EXISTS (SELECT 1 FROM block_supertags bs WHERE bs.block_id = b.id "
         "AND bs.supertag_id = ?1) "
         "AND EXISTS (SELECT 1 FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id "
         "WHERE fv.block_id = b.id "
         "AND fd.name = ?2 AND fv.value = ?3) "
         "ORDER BY b.updated_at DESC LIMIT 500",
         {"st-task", "status", "done"}}}},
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
       {"st-task", "st-bug"},
       {{"SELECT b.id FROM blocks b WHERE EXISTS (SELECT 1 FROM block_supertags bs WHERE bs.block_id = b.id "
         "AND bs.supertag_id IN (?1, ?2)) ORDER BY b.updated_at DESC LIMIT 500",
         {"st-task", "st-bug"}}}},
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
       {"st-task", "status", "done"},
       {{"SELECT b.id FROM blocks b WHERE EXISTS (SELECT 1 FROM block_supertags bs WHERE bs.block_id = b.id "
         "AND bs.supertag_id = ?1) "
         "AND NOT EXISTS (SELECT 1 FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id "
         "WHERE fv.block_id = b.id "
         "AND fd.name = ?2 AND fv.value = ?3) "
         "ORDER BY b.updated_at DESC LIMIT 500",
         {"st-task", "status", "done"}}}},
      {"or_and_contains",
       "(#Task or #Project) and content contains \"design and budget\"",
       "SELECT b.id FROM blocks b WHERE b.id IN (SELECT block_id FROM block_supertags WHERE supertag_id IN (?1, ?2)) "
       "AND b.rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?3) "
       "ORDER BY b.updated_at DESC LIMIT 500",
       {"st-task", "st-project", "\"design and budget\""}},
      {"not_tag",
       "not #Task",
       "SELECT id FROM blocks WHERE id NOT IN (SELECT block_id FROM block_supertags WHERE supertag_id = ?1) "
       "ORDER BY updated_at DESC LIMIT 500",
       {"st-task"},
       {{"SELECT id FROM blocks b WHERE NOT EXISTS (SELECT 1 FROM block_supertags bs WHERE bs.block_id = b.id "
         "AND bs.supertag_id = ?1) ORDER BY updated_at DESC LIMIT 500",
         {"st-task"}}}},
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
       "blocks_fts MATCH ?1) UNION SELECT b.id FROM blocks b JOIN d ON b.parent_id = "
       "d.id) SELECT b.id FROM d JOIN blocks b ON b.id = d.id ORDER BY b.updated_at DESC LIMIT 500",
       {"\"Tavrin\""}},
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

// The ids of column 0 of one statement, as texts.
std::vector<std::string> ids(Direct& d, const SqlForm& f) {
  sqlite3_stmt* s = d.stmt(f.sql);
  for (size_t i = 0; i < f.params.size(); ++i) Direct::text(s, static_cast<int>(i + 1), f.params[i]);
  std::vector<std::string> out;
  d.drain(s, &out, 0);
  return out;
}

// ---- Runs ----

Direct* g_direct = nullptr;
std::map<std::string, size_t> g_counts;
std::map<std::string, std::string> g_failed;  // case -> the server's error, for runs past the time-out
std::string g_toggle;

// Each iteration changes the database (untimed), runs the HTTP form, then
// each hand-written statement, so all see the same machine load.
void BM_Query(benchmark::State& state, const QueryCase* c, std::string request) {
  const std::vector<SqlForm> forms = forms_of(*c);
  for (auto _ : state) {
    send_command("toggle_collapse", g_toggle);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(send_command("run_query", request));
    const double ms = since_ms(t0);
    for (size_t k = 0; k < forms.size(); ++k) {
      t0 = Clock::now();
      benchmark::DoNotOptimize(ids(*g_direct, forms[k]));
      record(c->name + "/sql" + std::to_string(k), since_ms(t0));
    }
    record(c->name + "/http", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

// The fastest statement's median and its number.
std::pair<double, size_t> best_sql(const QueryCase& c) {
  std::pair<double, size_t> best{0, 0};
  for (size_t k = 0; k < forms_of(c).size(); ++k) {
    const double m = median(c.name + "/sql" + std::to_string(k));
    if (k == 0 || m < best.first) best = {m, k};
  }
  return best;
}

// The same request again and again with nothing changed in between.
void BM_CacheHit(benchmark::State& state, const QueryCase* c, std::string request) {
  send_command("toggle_collapse", g_toggle);
  send_command("run_query", request);
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(send_command("run_query", request));
    const double ms = since_ms(t0);
    record(std::string(c->name) + "/hit", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void print_summary(const std::vector<std::string>& hit_names) {
  const double rtt = median("health");
  std::printf("\nMedians over the runs above (ms), %lld blocks; /health round trip %.3f ms; every query's ids "
              "matched its SQL's, in order\n",
              static_cast<long long>(g_blocks), rtt);
  std::printf("%-22s %6s %10s %10s %8s %10s %-4s %s\n", "query", "ids", "http", "best sql", "ratio", "budget", "",
              "(each statement's median)");
  bool all_ok = true;
  for (const QueryCase& c : query_cases()) {
    if (auto failed = g_failed.find(c.name); failed != g_failed.end()) {
      all_ok = false;
      std::printf("%-22s %6zu %10s %10s %8s %10s FAILED: %s\n", c.name.c_str(), g_counts[c.name], "-", "-", "-", "-",
                  failed->second.c_str());
      continue;
    }
    const double h = median(c.name + "/http");
    const auto [d, best] = best_sql(c);
    const double budget = 1.5 * d + rtt;
    const bool ok = h <= budget;
    all_ok = all_ok && ok;
    std::string each;
    for (size_t k = 0; k < forms_of(c).size(); ++k) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%.3f%s", k == 0 ? "" : " / ", median(c.name + "/sql" + std::to_string(k)),
                    k == best ? "*" : "");
      each += buf;
    }
    std::printf("%-22s %6zu %10.3f %10.3f %8.2f %10.3f %-4s %s\n", c.name.c_str(), g_counts[c.name], h, d,
                d > 0 ? h / d : 0.0, budget, ok ? "ok" : "OVER", forms_of(c).size() > 1 ? each.c_str() : "");
  }
  for (const std::string& name : hit_names) {
    const double h = median(name + "/hit");
    const bool ok = h <= 2.0 * rtt;
    all_ok = all_ok && ok;
    std::printf("%-22s %6zu %10.3f %10s %8.2f %10.3f %s  (cache hit; ratio to /health)\n", name.c_str(), g_counts[name],
                h, "-", rtt > 0 ? h / rtt : 0.0, 2.0 * rtt, ok ? "ok" : "OVER");
  }
  print_targets(all_ok);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (const char* n = std::getenv("TAVRIN_BENCH_BLOCKS")) g_blocks = std::atoll(n);
  if (g_blocks < 1000 || g_blocks % 1000 != 0) die("TAVRIN_BENCH_BLOCKS must be a multiple of 1000");
  const std::string fill = fill_sql();
  Session session("query_run_bench", "query_run_zipf_" + std::to_string(g_blocks), fill, kCheck, check_workspace);
  Direct& direct = session.direct();
  g_direct = &direct;
  g_toggle = command_request("toggle_collapse", json{{"id", "b-" + std::to_string(g_blocks - 1)}}.dump());

  // Check that both sides return the same ids, in the same order, once.
  std::vector<std::pair<const QueryCase*, std::string>> requests;
  for (const QueryCase& c : query_cases()) {
    const std::string request =
        command_request("run_query", json{{"ast", tree_of(c)}, {"timeoutMs", 5000}}.dump());
    send_command("toggle_collapse", g_toggle);
    std::vector<std::string> want = ids(direct, SqlForm{c.sql, c.params});
    g_counts[c.name] = want.size();
    for (const SqlForm& other : c.others) {
      if (ids(direct, other) != want) die(c.name + ": its statements disagree");
    }
    std::string_view reply = http(request);
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0) {
      // Reported in the summary instead of timed.
      g_failed[c.name] = json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).value("error", "?");
      continue;
    }
    json got = json::parse(reply.substr(reply.find("\r\n\r\n") + 4))["data"]["block_ids"];
    if (got != json(want)) {
      die(c.name + ": HTTP gave " + std::to_string(got.size()) + " ids, SQL " +
          std::to_string(want.size()) + (got.size() == want.size() ? " (same count, other ids or order)" : ""));
    }
    if (want.empty()) die(c.name + " finds nothing");
    requests.emplace_back(&c, request);
  }

  auto add_case = [](const std::string& name, auto fn, int iterations) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("health", health_runs, 300);
  // Fewer runs of the slow million-block statements keep a run in minutes;
  // TAVRIN_BENCH_RUNS sets another count (more for a cheap query alone).
  int runs = g_blocks >= 1000000 ? 7 : 30;
  if (const char* n = std::getenv("TAVRIN_BENCH_RUNS")) runs = std::max(1, std::atoi(n));
  for (const auto& [c, request] : requests) {
    add_case(
        c->name, [c = c, request = request](benchmark::State& s) { BM_Query(s, c, request); }, runs);
  }
  std::vector<std::string> hit_names;
  for (const char* name : {"contains_rare", "not_tag"}) {
    for (const auto& [c, request] : requests) {
      if (c->name != name) continue;
      hit_names.push_back(name);
      add_case(
          std::string(name) + "_cache_hit",
          [c = c, request = request](benchmark::State& s) { BM_CacheHit(s, c, request); }, 300);
    }
  }
  return session.run([&] { print_summary(hit_names); });
}
