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
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/ids.h"
#include "common/json.h"
#include "common/time.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
using namespace tavrin::bench;

// ---- Workspace ----

constexpr int kIterations = 40;

// Supertag "tpl" with its template page; supertag "rec" with the template
// field "steps" and its option page; page "work" with blocks t-<n> (to be
// tagged) and r-<n> (tagged with rec, to receive the generated tree).
constexpr std::string_view kFill = R"sql(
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
)sql";

constexpr std::string_view kCheck =
    "SELECT (SELECT COUNT(*) FROM blocks WHERE page_id = 'sttpl:tpl'), "
    "(SELECT COUNT(*) FROM blocks WHERE page_id = 'stfieldtpl:steps')";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 200 || check.int64(1) != 1000) die("unexpected workspace shape");
}

// ---- The same inserts, directly through SQLite ----

constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?7)";

// One block row; parent "" for none.
void insert_block(Direct& d, const std::string& id, const std::string& parent, double pos, const std::string& content,
                  const std::string& meta, const std::string& now) {
  sqlite3_stmt* s = d.stmt(kInsertBlock);
  Direct::text(s, 1, id);
  Direct::text(s, 2, "work");
  Direct::text(s, 3, parent);
  sqlite3_bind_double(s, 4, pos);
  Direct::text(s, 5, content);
  Direct::text(s, 6, meta);
  Direct::text(s, 7, now);
  d.drain(s);
}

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

void load_sources(db::Database& conn) {
  for (auto [page, out] : {std::pair{"sttpl:tpl", &g_template}, std::pair{"stfieldtpl:steps", &g_option}}) {
    db::Stmt s = conn.prepare_uncached(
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
    insert_block(d, id, s.parent.empty() ? block : ids[s.parent], s.pos, s.content, R"({"fromSupertagTemplate":"tpl"})",
                 now);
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
    insert_block(d, id, s.parent.empty() ? block : ids[s.parent], s.pos, s.content,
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

void print_summary() {
  print_targets(print_table({.op_width = 26, .rows = {{"attach_supertag"}, {"set_template_field_value"}}}));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("tagging_bench", kFill, kCheck, check_workspace);
  Direct& direct = session.direct();
  g_direct = &direct;
  load_sources(direct.database());
  if (g_template.size() != 200 || g_option.size() != 1000) die("sources not read");

  // Warm both sides once.
  command("attach_supertag", {{"blockId", "t-0"}, {"supertagId", "tpl"}});
  command("set_template_field_value",
          {{"blockId", "r-0"}, {"fieldDefId", "steps"}, {"selectedTemplateBlockIds", {"opt"}}});
  direct_attach(direct, "t-999");
  direct_generate(direct, "r-999");

  add("health", health_runs, 200);
  add("attach_supertag", BM_Attach, kIterations);
  add("set_template_field_value", BM_Generate, kIterations);
  return session.run(print_summary);
}
