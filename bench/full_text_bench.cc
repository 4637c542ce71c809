// The full-text index under writes (not part of the pass/fail tests): one
// client's block creations over HTTP against the real server, each timed
// from connect to close, with their p50, p99, p99.9 and maximum, and
// search_all of a word in every block and of a rarer phrase, before and
// after the creations.
//
// The workspace (TAVRIN_BENCH_BLOCKS blocks, default 100,000, on pages of
// 100; every block's text holds "ordinary", one in fifty "milestone") is
// built once into build/bench-cache and copied afresh for every run, so
// every run starts from the same file. Its index is filled by one bulk
// insert under the index's own merging, as every file written before the
// keeper merged it was (TAVRIN_BENCH_SEED_AUTOMERGE, default 4; 0 fills it
// as a server that leaves the merging to its keeper does).
//
// Usage: full_text_bench [benchmark flags]; TAVRIN_BENCH_CREATES (default
// 3000) creations. The server binary is found beside this executable
// (override with TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/schema/open.h"
#include "support/harness.h"

namespace {

using namespace tavrin::bench;
namespace db = tavrin::db;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

const int kBlocks = env_int("TAVRIN_BENCH_BLOCKS", 100000);
const int kCreates = env_int("TAVRIN_BENCH_CREATES", 3000);
const int kSeedAutomerge = env_int("TAVRIN_BENCH_SEED_AUTOMERGE", 4);
constexpr int kSearches = 200;

std::string fill_sql() {
  const int pages = std::max(1, kBlocks / 100);
  return "INSERT INTO blocks_fts(blocks_fts, rank) VALUES('automerge', " + std::to_string(kSeedAutomerge) +
         ");\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(pages) +
         ")\n"
         "INSERT INTO pages (id, title, sort_order, created_at, updated_at)\n"
         "  SELECT 'page-' || i, 'Page ' || i, i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;\n"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kBlocks - 1) +
         ")\n"
         "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)\n"
         "  SELECT 'b-' || i, 'page-' || (1 + i / 100), NULL, 1 + i % 100,\n"
         "    CASE WHEN i % 50 = 0 THEN 'milestone ' || i || ' reached on the ordinary road'\n"
         "         ELSE 'entry ' || i || ' with a few more words of ordinary text' END,\n"
         "    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'\n"
         "  FROM n;\n";
}

// The seed file, built once: the schema by the real opening function, the
// rows through a plain connection, so that nothing but the fill's own
// statement shapes its index.
fs::path seed_file() {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "bench-cache" /
                       ("full_text-" + std::to_string(kBlocks) + "-am" + std::to_string(kSeedAutomerge));
  const fs::path seed = dir / "seed.db";
  if (fs::exists(dir / "complete")) return seed;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  std::fprintf(stderr, "building the workspace in %s (once)...\n", dir.c_str());
  {
    auto h = db::schema::open_database(dir, seed);
    if (!h.ok()) die("open: " + h.status().message());
  }
  {
    auto conn = db::Database::open(seed, db::ConnectionOptions{.create = false});
    if (!conn.ok()) die("open: " + conn.status().message());
    fill(**conn, fill_sql());
    if (!(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) die("checkpoint failed");
  }
  std::FILE* f = std::fopen((dir / "complete").c_str(), "w");
  if (f == nullptr) die("cannot mark the workspace complete");
  std::fclose(f);
  return seed;
}

std::string g_common;     // search_all of a word in every block
std::string g_milestone;  // search_all of a phrase in one block in fifty

void search_runs(benchmark::State& state, const std::string& request, const std::string& key) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    send_command("search_all", request);
    const double ms = since_ms(t0);
    record(key, ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_SearchCommonBefore(benchmark::State& s) {
  search_runs(s, g_common, "search common/before");
}
void BM_SearchMilestoneBefore(benchmark::State& s) {
  search_runs(s, g_milestone, "search milestone/before");
}
void BM_SearchCommonAfter(benchmark::State& s) {
  search_runs(s, g_common, "search common/after");
}
void BM_SearchMilestoneAfter(benchmark::State& s) {
  search_runs(s, g_milestone, "search milestone/after");
}

std::vector<double> g_creates;

void BM_Create(benchmark::State& state) {
  const int pages = std::max(1, kBlocks / 100);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string request = command_request(
        "create_block", "{\"pageId\":\"page-" + std::to_string(1 + n % pages) + "\",\"content\":\"load " +
                            std::to_string(n) + " of ordinary text\",\"leftPos\":" + std::to_string(1000 + n) + "}");
    state.ResumeTiming();
    auto t0 = Clock::now();
    send_command("create_block", request);
    const double ms = since_ms(t0);
    g_creates.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    ++n;
  }
}

// Nearest rank.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_program("full_text_bench");
  const fs::path seed = seed_file();
  Workspace w{make_temp_dir(), {}};
  w.db_file = w.dir / "tavrin.db";
  fs::copy_file(seed, w.db_file);
  const Server server = start_server(w);

  g_common = command_request("search_all", "{\"query\":\"ordinary\"}");
  g_milestone = command_request("search_all", "{\"query\":\"milestone " + std::to_string(kBlocks / 2) + "\"}");
  add("search_all/common/before", BM_SearchCommonBefore, kSearches);
  add("search_all/milestone/before", BM_SearchMilestoneBefore, kSearches);
  add("create_block", BM_Create, kCreates);
  add("search_all/common/after", BM_SearchCommonAfter, kSearches);
  add("search_all/milestone/after", BM_SearchMilestoneAfter, kSearches);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%d blocks, index seeded with automerge %d\n", kBlocks, kSeedAutomerge);
  std::printf("search_all p50 (ms): common %.3f / %.3f, milestone %.3f / %.3f (before / after the creations)\n",
              median("search common/before"), median("search common/after"), median("search milestone/before"),
              median("search milestone/after"));
  std::printf("create_block (ms), %zu in a row: p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", g_creates.size(),
              percentile(g_creates, 0.5), percentile(g_creates, 0.99), percentile(g_creates, 0.999),
              percentile(g_creates, 1.0));
  std::string slow;
  for (size_t i = 0; i < g_creates.size(); ++i) {
    if (g_creates[i] >= 15.0) slow += " " + std::to_string(i + 1) + ":" + std::to_string(std::lround(g_creates[i]));
  }
  std::printf("creations of 15 ms or more (number:ms):%s\n", slow.empty() ? " none" : slow.c_str());
  stop_server(server);
  remove_workspace(w);
  return 0;
}
