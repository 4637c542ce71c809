// Sync between real servers on 127.0.0.1:
//   - one sync run that pulls 100,000 logged changes (1,000 pages and
//     99,000 blocks made as user edits) from a peer into a server whose log
//     held six changes of its own when it started, against exporting and
//     importing the same packet in process plus the packet's transfer (the
//     peer's export over HTTP less its export in process), with the peak
//     resident memory of the receiver;
//   - the in-process import of those 100,000 changes against writing the
//     same rows in one statement per table (the full-text index then
//     written once);
//   - the bootstrap of a new server from a peer holding 100,000 blocks and
//     1,000 attachment files (16 KiB each), with the peak resident memory
//     of both servers;
//   - the archive size and bootstrap time of the 100,000 blocks with their
//     log (the logged peer) and without (the same rows written unrecorded);
//   - a push of the 100,000 changes to a new server, with the peak resident
//     memory of both sides;
//   - the waits of a client's create_block calls on a server while its sync
//     run pulls (and imports) the 100,000 changes: the largest and the 99th
//     percentile (target: at most 250 ms).
// Targets: every sync run within 1.5x of export + import + transfer; the
// import within 3x of the rows in one statement. The sync run and the
// creates beside an import run TAVRIN_BENCH_RUNS times (default 5): a run
// may be slow by chance (a plan the receiver chose on statistics taken
// while its log was small), so each must meet its target. Run under
// taskset, the servers keep this program's cores; busy processes pinned to
// them show the figures on a loaded machine.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "common/crypto.h"
#include "db/handle.h"
#include "db/schema/open.h"
#include "db/sync/export.h"
#include "db/sync/import.h"
#include "support/harness.h"
#include "support/load_client.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
namespace sync = tavrin::db::sync;
using namespace tavrin::bench;

// TAVRIN_BENCH_SCALE divides the sizes (a quick look on a busy machine).
const int kScale = std::getenv("TAVRIN_BENCH_SCALE") ? std::max(1, std::atoi(std::getenv("TAVRIN_BENCH_SCALE"))) : 1;
const int kPages = 1000 / kScale;
const int kBlocks = 99000 / kScale;
const int kAssets = 1000 / kScale;
constexpr size_t kAssetBytes = 16 * 1024;
constexpr int kIterations = 1;
const int kRuns = std::getenv("TAVRIN_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("TAVRIN_BENCH_RUNS"))) : 5;

std::string content_sql() {
  return fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'p-' || i, 'Page ' || i, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'p-' || (i % {0}), 1 + i / {0}, 'Block ' || i || ' with a line of ordinary text',
    '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n;
)sql",
                     kPages, kBlocks);
}

void must(const tavrin::Status& st, const std::string& what) {
  if (!st.ok()) die(what + ": " + st.message());
}

std::shared_ptr<db::DatabaseHandle> open_at(const std::filesystem::path& dir) {
  auto h = db::schema::open_database(dir, dir / "tavrin.db");
  if (!h.ok()) die("open: " + h.status().message());
  return std::move(*h);
}

// A peer whose log holds the content as 100,000 user edits.
Workspace logged_peer() {
  Workspace w = build_workspace("");
  auto h = open_at(w.dir);
  must(h->connection().exec("BEGIN;" + content_sql() + "COMMIT;"), "edits");
  return w;
}

Workspace completed_server() { return build_workspace("UPDATE sync_bootstrap_state SET state='completed';"); }

// A server that pulls: ready to sync, with a little work of its own in its
// log (a page of five blocks, six changes), so that it starts with
// statistics of a log of six rows, which the pull grows a thousandfold.
Workspace small_log_server() {
  Workspace w = completed_server();
  auto h = open_at(w.dir);
  must(h->connection().exec(
           "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('own', 'Own page', "
           "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
           "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) SELECT 'own-' || i, 'own', "
           "1 + i, 'Own block ' || i, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n;"),
       "own edits");
  return w;
}

json run_sync(const Server& from, const Server& to) {
  use_port(from.port);
  return command("sync_with_http_peer",
                 {{"peerBaseUrl", "http://127.0.0.1:" + std::to_string(to.port)}, {"token", ""}});
}

Workspace g_peer;
Server g_peer_server;
std::vector<double> g_run_ms, g_wait_max_ms;  // each run's

// Timed by hand before the peer's server opens the file.
void in_process_runs() {
  auto peer = open_at(g_peer.dir);
  for (int n = 0; n < kIterations; ++n) {
    Workspace fresh = build_workspace("");
    auto target = open_at(fresh.dir);
    auto t0 = Clock::now();
    auto p = sync::export_sync_packet_data(peer->connection(), std::nullopt, "bench-" + std::to_string(n));
    if (!p.ok() || p->changes.size() < static_cast<size_t>(kPages + kBlocks)) die("export failed");
    const double export_ms = since_ms(t0);
    auto r = sync::import_sync_packet_data(target->connection(), *p);
    if (!r.ok() || r->imported_changes != p->changes.size()) die("import failed");
    const double total = since_ms(t0);
    record("export", export_ms);
    record("export+import", total);
    record("import", total - export_ms);
    fmt::print("in process: export {:.1f} ms, export+import {:.1f} ms\n", export_ms, total);
    target.reset();
    remove_workspace(fresh);

    // The floor: the same rows, written as one statement per table.
    Workspace floor = build_workspace("");
    auto direct = open_at(floor.dir);
    t0 = Clock::now();
    must(direct->connection().exec("BEGIN;" + content_sql() + "COMMIT;"), "rows in one statement");
    record("one statement", since_ms(t0));
    direct.reset();
    remove_workspace(floor);
  }
}

void BM_HttpExport(benchmark::State& state) {
  use_port(g_peer_server.port);
  int n = 0;
  for (auto _ : state) {
    const json args = {{"targetDeviceId", "http-" + std::to_string(n++)}};
    auto t0 = Clock::now();
    std::string_view body = command_body("export_sync_packet_data", args);
    const double ms = since_ms(t0);
    if (body.size() < static_cast<size_t>(kPages + kBlocks) * 100) die("short export");
    record("http export", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_SyncRun(benchmark::State& state) {
  for (auto _ : state) {
    Workspace w = small_log_server();
    Server s = start_server(w);
    reset_peak(s.pid);
    auto t0 = Clock::now();
    json r = run_sync(s, g_peer_server);
    const double ms = since_ms(t0);
    // The peer's own start-up rows travel too.
    if (r["remoteExportedChanges"] < kPages + kBlocks || r["localImported"]["importedChanges"] < kPages + kBlocks)
      die("run moved " + r.dump().substr(0, 300));
    record("sync run", ms);
    g_run_ms.push_back(ms);
    record("sync run receiver MiB", peak_kib(s.pid) / 1024.0);
    state.SetIterationTime(ms / 1000.0);
    stop_server(s);
    remove_workspace(w);
  }
}

// 100,000 blocks and 1,000 attachment files, recorded or not: a snapshot
// takes every row.
Workspace attachment_peer() {
  std::string rows = content_sql();
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kAssets; ++i) {
    std::string bytes = fmt::format("attachment {:04d} ", i);
    bytes.resize(kAssetBytes, static_cast<char>('a' + i % 26));
    const std::string rel = fmt::format("assets/bench/{:04d}.bin", i);
    rows += fmt::format(
        "INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, "
        "created_at, updated_at, import_source) VALUES ('a-{0}', 'f{0}.bin', 'f{0}.bin', '{1}', "
        "'application/octet-stream', {2}, '{3}', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', "
        "'paste');\n",
        i, rel, bytes.size(), tavrin::sha256_hex(bytes));
    files.emplace_back(rel, std::move(bytes));
  }
  Workspace w = build_workspace(rows);
  for (const auto& [rel, bytes] : files) {
    std::filesystem::create_directories((w.dir / rel).parent_path());
    std::ofstream(w.dir / rel, std::ios::binary) << bytes;
  }
  return w;
}

void BM_Bootstrap(benchmark::State& state) {
  for (auto _ : state) {
    Workspace cloud = attachment_peer();
    Workspace fresh = build_workspace("");
    Server c = start_server(cloud), f = start_server(fresh);
    auto t0 = Clock::now();
    json r = run_sync(f, c);
    const double ms = since_ms(t0);
    if (r["bootstrapPerformed"] != true) die("no bootstrap: " + r.dump().substr(0, 300));
    size_t placed = 0;
    for (const auto& e : std::filesystem::directory_iterator(fresh.dir / "assets" / "bench")) placed += e.is_regular_file();
    if (placed != static_cast<size_t>(kAssets)) die("attachments missing after bootstrap");
    record("bootstrap", ms);
    record("bootstrap peer MiB", peak_kib(c.pid) / 1024.0);
    record("bootstrap new MiB", peak_kib(f.pid) / 1024.0);
    state.SetIterationTime(ms / 1000.0);
    stop_server(c);
    stop_server(f);
    remove_workspace(cloud);
    remove_workspace(fresh);
  }
}

// A bootstrap from `peer`: the archive's size (a prepare of its own, then
// removed) and the time of a whole bootstrap run of a new server.
void bootstrap_from(const Server& peer, const std::string& label) {
  use_port(peer.port);
  const json info = command("prepare_sync_bootstrap", json::object());
  record(label + " archive MiB", info["sizeBytes"].get<double>() / (1024.0 * 1024.0));
  command("cleanup_sync_bootstrap", {{"snapshotId", info["snapshotId"]}});
  Workspace fresh = build_workspace("");
  Server f = start_server(fresh);
  auto t0 = Clock::now();
  json r = run_sync(f, peer);
  record(label, since_ms(t0));
  if (r["bootstrapPerformed"] != true) die("no bootstrap: " + r.dump().substr(0, 300));
  record(label + " new MiB", peak_kib(f.pid) / 1024.0);
  stop_server(f);
  remove_workspace(fresh);
}

void BM_BootstrapWithLog(benchmark::State& state) {
  for (auto _ : state) {
    bootstrap_from(g_peer_server, "bootstrap with log");
    state.SetIterationTime(median("bootstrap with log") / 1000.0);
  }
}

void BM_BootstrapWithoutLog(benchmark::State& state) {
  for (auto _ : state) {
    Workspace w = build_workspace(content_sql());
    Server s = start_server(w);
    bootstrap_from(s, "bootstrap without log");
    stop_server(s);
    remove_workspace(w);
    state.SetIterationTime(median("bootstrap without log") / 1000.0);
  }
}

// A server whose own log holds the content as 100,000 user edits, ready
// to sync (no bootstrap of its own).
Workspace logged_completed() {
  Workspace w = completed_server();
  auto h = open_at(w.dir);
  must(h->connection().exec("BEGIN;" + content_sql() + "COMMIT;"), "edits");
  return w;
}

void BM_Push(benchmark::State& state) {
  Workspace pusher = logged_completed();
  Server p = start_server(pusher);
  for (auto _ : state) {
    Workspace w = completed_server();
    Server s = start_server(w);
    reset_peak(p.pid);
    reset_peak(s.pid);
    auto t0 = Clock::now();
    json r = run_sync(p, s);
    const double ms = since_ms(t0);
    if (r["remoteImported"]["importedChanges"] < kPages + kBlocks) die("push moved " + r.dump().substr(0, 300));
    record("push", ms);
    record("push sender MiB", peak_kib(p.pid) / 1024.0);
    record("push receiver MiB", peak_kib(s.pid) / 1024.0);
    state.SetIterationTime(ms / 1000.0);
    stop_server(s);
    remove_workspace(w);
  }
  stop_server(p);
  remove_workspace(pusher);
}

// One client creates blocks, one at a time, while the server's sync run
// pulls the 100,000 changes; every create's time is a wait beside the
// import.
void BM_CreateBesideImport(benchmark::State& state) {
  for (auto _ : state) {
    Workspace w = small_log_server();
    Server s = start_server(w);
    const sockaddr_in addr = load_client::loopback(s.port);
    std::atomic<bool> running{true};
    std::string run_reply;
    int run_status = 0;
    std::thread run([&]() {
      const json args = {{"peerBaseUrl", "http://127.0.0.1:" + std::to_string(g_peer_server.port)}, {"token", ""}};
      run_status = load_client::exchange(addr, load_client::command_request("sync_with_http_peer", args.dump()),
                                         run_reply);
      running = false;
    });
    std::vector<double> waits;
    std::string reply;
    for (int n = 0; running; ++n) {
      const json args = {{"pageId", "own"}, {"content", "beside " + std::to_string(n)}, {"leftPos", 10.0 + n}};
      const std::string request = load_client::command_request("create_block", args.dump());
      auto t0 = Clock::now();
      const int status = load_client::exchange(addr, request, reply);
      waits.push_back(since_ms(t0));
      if (status != 200) die("create failed: " + reply.substr(0, 300));
    }
    run.join();
    if (run_status != 200) die("sync run failed: " + run_reply.substr(0, 300));
    std::sort(waits.begin(), waits.end());
    record("create wait max", waits.back());
    g_wait_max_ms.push_back(waits.back());
    record("create wait p99", load_client::percentile(waits, 0.99));
    record("creates", static_cast<double>(waits.size()));
    state.SetIterationTime(waits.back() / 1000.0);
    stop_server(s);
    remove_workspace(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_program("peer_sync_bench");
  benchmark::Initialize(&argc, argv);
  g_peer = logged_peer();
  in_process_runs();
  g_peer_server = start_server(g_peer);
  add("http export 100k", BM_HttpExport, kIterations);
  add("sync run 100k", BM_SyncRun, kRuns);
  add("bootstrap 100k+1k", BM_Bootstrap, 1);
  add("bootstrap 100k with log", BM_BootstrapWithLog, 1);
  add("bootstrap 100k without log", BM_BootstrapWithoutLog, 1);
  add("push 100k", BM_Push, kIterations);
  add("create beside import 100k", BM_CreateBesideImport, kRuns);
  benchmark::RunSpecifiedBenchmarks();
  stop_server(g_peer_server);
  remove_workspace(g_peer);

  const double in_process = median("export+import");
  const double transfer = std::max(0.0, median("http export") - median("export"));
  const std::vector<double>& runs = g_run_ms;
  const double run = runs.empty() ? 0.0 : *std::max_element(runs.begin(), runs.end());
  const bool met = run <= 1.5 * (in_process + transfer);
  fmt::print("{} changes, {} attachments\n", kPages + kBlocks, kAssets);
  std::string each;
  for (double r : runs) each += fmt::format(" {:.0f}", r);
  fmt::print("sync run (slowest of {}) {:9.1f} ms  export+import in process {:9.1f} ms  transfer {:7.1f} ms  ratio "
             "{:4.2f}  (target <= 1.50) {}; runs (ms):{}\n",
             runs.size(), run, in_process, transfer, run / (in_process + transfer), met ? "met" : "MISSED", each);
  fmt::print("sync run (pull)   peak memory: receiver {:.1f} MiB\n", median("sync run receiver MiB"));
  fmt::print("bootstrap       {:9.1f} ms  peak memory: peer {:.1f} MiB, new server {:.1f} MiB\n", median("bootstrap"),
             median("bootstrap peer MiB"), median("bootstrap new MiB"));
  const double import_ms = median("import");
  const double floor_ms = median("one statement");
  const bool import_met = import_ms <= 3.0 * floor_ms;
  fmt::print("import in process {:9.1f} ms  same rows in one statement {:9.1f} ms  ratio {:4.2f}  (target <= 3.00) {}\n",
             import_ms, floor_ms, import_ms / floor_ms, import_met ? "met" : "MISSED");
  fmt::print("bootstrap 100k with log    {:9.1f} ms, archive {:.1f} MiB, new server peak {:.1f} MiB\n",
             median("bootstrap with log"), median("bootstrap with log archive MiB"),
             median("bootstrap with log new MiB"));
  fmt::print("bootstrap 100k without log {:9.1f} ms, archive {:.1f} MiB, new server peak {:.1f} MiB\n",
             median("bootstrap without log"), median("bootstrap without log archive MiB"),
             median("bootstrap without log new MiB"));
  fmt::print("push              {:9.1f} ms  peak memory: sender {:.1f} MiB, receiver {:.1f} MiB  (target <= 300) {}\n",
             median("push"), median("push sender MiB"), median("push receiver MiB"),
             std::max(median("push sender MiB"), median("push receiver MiB")) <= 300 ? "met" : "MISSED");
  const std::vector<double>& waits = g_wait_max_ms;
  const double wait_max = waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end());
  const bool wait_met = wait_max <= 250;
  std::string each_wait;
  for (double w : waits) each_wait += fmt::format(" {:.0f}", w);
  fmt::print("create beside import: {:.0f} creates a run, wait max {:.1f} ms (of {} runs:{}), p99 {:.1f} ms  (target "
             "max <= 250) {}\n",
             median("creates"), wait_max, waits.size(), each_wait, median("create wait p99"), wait_met ? "met" : "MISSED");
  print_targets(met && import_met && wait_met);
  return met && import_met && wait_met ? 0 : 1;
}
