// Start-up cost on an up-to-date file of realistic size: 1,000 pages,
// 100,000 blocks and 10,000 relation values. Every open runs the whole
// installer, so this is the time a restart spends before serving.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "db/database.h"
#include "db/schema/installer.h"
#include "db/schema/open.h"
#include "support/harness.h"

namespace {

using tavrin::db::Database;

constexpr std::string_view kFill = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'block-' || i, 'page-' || (i % 1000), i, 'Block number ' || i || ' with some words to index',
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('rel', 'st', 'Depends on', 'relation');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || i, 'block-' || i, 'rel', json_array('block-' || (i + 50000)) FROM n;
)sql";

// Builds the file once per process: a first open installs the schema, the
// fill adds the rows, and a second open brings in their derived rows.
const std::filesystem::path& fixture_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = tavrin::bench::build_workspace(kFill).dir;
    auto h = tavrin::db::schema::open_database(d, d / "tavrin.db");
    if (!h.ok()) tavrin::bench::die("reopen: " + h.status().message());
    return d;
  }();
  // Registered once `dir` is built, so the removal runs before `dir` is
  // destroyed at exit.
  static const bool removal_registered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fixture_dir(), ec);
    });
    return true;
  }();
  (void)removal_registered;
  return dir;
}

// The whole start-up path: connection, installer, device row.
void BM_OpenCurrentFile(benchmark::State& state) {
  const auto& dir = fixture_dir();
  for (auto _ : state) {
    auto h = tavrin::db::schema::open_database(dir, dir / "tavrin.db");
    if (!h.ok()) state.SkipWithError(h.status().message().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_OpenCurrentFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The installer alone on an already open connection.
void BM_InstallOnCurrentFile(benchmark::State& state) {
  const auto& dir = fixture_dir();
  auto db = Database::open(dir / "tavrin.db");
  if (!db.ok()) {
    state.SkipWithError(db.status().message().c_str());
    return;
  }
  for (auto _ : state) {
    tavrin::Status st = tavrin::db::schema::install_schema(**db);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
}
BENCHMARK(BM_InstallOnCurrentFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
