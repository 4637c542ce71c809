// Automation dispatch in this process: executing blocks.create in a
// workspace with 1,000 enabled rules of mixed triggers and scopes, none of
// which fits a created block, beside the same action in a workspace
// without rules; then with 10 further rules that do fit (each running one
// pages.update), for the cost per matched rule.
//
// Target: under 1 ms added per action when no rule matches.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/json.h"
#include "db/database.h"
#include "db/schema/open.h"
#include "services/actions/executor.h"
#include "services/automation/automation.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace actions = tavrin::actions;
namespace db = tavrin::db;
using namespace tavrin::bench;

constexpr std::string_view kPages = R"sql(
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM c;
)sql";

// 1,000 enabled rules: five trigger forms (exact, comma list, domain.*,
// another domain, a field change) crossed with the five scopes, a third of
// them with a condition; none fits blocks.created.
constexpr std::string_view kRules = R"sql(
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 999)
INSERT INTO automation_rules (id, name, trigger_event, conditions_json, actions_json, scope, scope_id,
                              created_at, updated_at)
  SELECT 'rule-' || i, 'Rule ' || i,
         CASE i % 5 WHEN 0 THEN 'pages.created' WHEN 1 THEN 'blocks.updated,blocks.moved'
                    WHEN 2 THEN 'chains.*' WHEN 3 THEN 'views.created' ELSE 'fields.changed' END,
         CASE WHEN i % 3 = 0 THEN '[{"type":"actor_is","value":"user"}]' ELSE '[]' END,
         '[{"actionId":"pages.update","input":{"id":"page-1","title":"{{block.content}}"}}]',
         CASE (i / 5) % 5 WHEN 0 THEN 'global' WHEN 1 THEN 'page' WHEN 2 THEN 'block'
                          WHEN 3 THEN 'entity' ELSE 'supertag' END,
         CASE WHEN (i / 5) % 5 = 0 THEN NULL ELSE 'page-1' END,
         '2024-01-01T00:00:00+00:00', printf('2024-01-01T00:00:%02d+00:00', i % 60)
  FROM c;
)sql";

constexpr std::string_view kMatching = R"sql(
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 9)
INSERT INTO automation_rules (id, name, trigger_event, actions_json, created_at, updated_at)
  SELECT 'match-' || i, 'Match ' || i, 'blocks.created',
         '[{"actionId":"pages.update","input":{"id":"page-2","title":"{{block.content}}"}}]',
         '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00'
  FROM c;
)sql";

struct Space {
  Workspace w;
  std::shared_ptr<db::DatabaseHandle> handle;
};

Space open_space(const std::string& extra) {
  Space s{build_workspace(std::string(kPages) + extra), nullptr};
  auto h = db::schema::open_database(s.w.dir, s.w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  s.handle = *h;
  return s;
}

Space* g_plain = nullptr;
Space* g_rules = nullptr;
Space* g_matching = nullptr;

void create(db::Database& conn, int n) {
  actions::ActionInvocation inv;
  inv.action_id = "blocks.create";
  inv.input = {{"pageId", "page-" + std::to_string(1 + n % 100)}, {"content", "block " + std::to_string(n)}};
  auto r = actions::execute_action(conn, std::move(inv));
  if (!r.ok()) die("blocks.create: " + r.status().message());
}

constexpr const char* kKeys[] = {"no_rules", "none_match", "ten_match"};

template <Space** kSpace, int kKey>
void BM_Create(benchmark::State& state) {
  db::Database& conn = (*kSpace)->handle->connection();
  const std::string key = kKeys[kKey];
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    create(conn, n++);
    const double ms = since_ms(t0);
    state.SetIterationTime(ms / 1000);
    record(key, ms);
  }
}

double med(const char* name) { return median(std::string(name)); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_program("automation_bench");
  tavrin::automation::install_automation();
  Space plain = open_space(""), rules = open_space(std::string(kRules)),
        matching = open_space(std::string(kRules) + std::string(kMatching));
  g_plain = &plain;
  g_rules = &rules;
  g_matching = &matching;
  add("no_rules", BM_Create<&g_plain, 0>, 500);
  add("rules_1000_none_match", BM_Create<&g_rules, 1>, 500);
  add("rules_1000_ten_match", BM_Create<&g_matching, 2>, 200);
  benchmark::RunSpecifiedBenchmarks();
  const double a = med("no_rules"), b = med("none_match"), c = med("ten_match");
  std::printf("\nMedians (ms): blocks.create without rules %.3f; with 1,000 rules, none matching %.3f "
              "(+%.3f); with 10 matching %.3f (%.3f per matched rule)\n",
              a, b, b - a, c, (c - b) / 10);
  print_targets(b - a < 1.0);
  for (Space* s : {g_plain, g_rules, g_matching}) {
    s->handle.reset();
    remove_workspace(s->w);
  }
  return 0;
}
