// The sync store in process, side by side with the SQL that reads and
// writes the same rows directly:
//   - export of 100,000 logged changes (1,000 pages and 99,000 blocks made
//     as user edits) for a peer, to the packet text the command answers,
//     against reading those log rows and writing them as the packet's text
//     by hand; beside it the bare read of the rows and the same export as
//     records (what a sync run in process takes), for information;
//   - import of that packet into an empty workspace, against inserting the
//     same rows and log entries in one transaction with recording off (with
//     the default page cache, and again with the one the import takes);
//   - the import of that packet in five slices, as a pull takes it, into a
//     workspace whose planner statistics were taken while its log held six
//     changes (as a server's, sampled at its start), against the same
//     slices with none taken: no plan may depend on statistics taken before
//     the import grew a table a thousandfold;
//   - compaction of a log of 1,000,000 changes all acknowledged by a peer;
//   - the peak memory an import of the 100,000 changes adds to the process
//     (the peak resident size is reset just before it).
//
// Targets: export and import at most twice their direct SQL, the sliced
// import with small-log statistics within 1.25x of the one without them,
// compaction under 5 s. Nothing here opens a socket.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include "db/handle.h"
#include "db/schema/open.h"
#include "db/sync/export.h"
#include "db/sync/import.h"
#include "db/sync/log.h"
#include "db/sync/sync_records.h"
#include "platform/memory.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
namespace sync = tavrin::db::sync;
using namespace tavrin::bench;

constexpr int kPages = 1000;
constexpr int kBlocks = 99000;
constexpr int kCompactedChanges = 1000000;
constexpr int kIterations = 3;

struct Opened {
  std::filesystem::path dir;
  std::shared_ptr<db::DatabaseHandle> handle;
  db::Database& db() { return handle->connection(); }
};

Opened open_fresh(const std::filesystem::path& root, const std::string& name) {
  Opened o;
  o.dir = root / name;
  auto h = db::schema::open_database(o.dir, o.dir / "tavrin.db");
  if (!h.ok()) die("open " + name + ": " + h.status().message());
  o.handle = std::move(*h);
  return o;
}

std::string device_of(db::Database& d) {
  auto s = d.prepare_uncached("SELECT device_id FROM sync_devices ORDER BY created_at LIMIT 1");
  auto r = s.step();
  if (!r.ok() || !*r) die("no device");
  return s.text(0);
}

void exec(db::Database& d, const std::string& sql) {
  auto st = d.exec(sql);
  if (!st.ok()) die(sql.substr(0, 80) + ": " + st.message());
}

// User edits, recorded by the capture triggers: 100,000 changes.
void make_edits(db::Database& d) {
  exec(d, "BEGIN");
  exec(d, fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'p-' || i, 'Page ' || i, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n)sql",
                      kPages - 1));
  exec(d, fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'p-' || (i % {}), 1 + i / {}, 'Block ' || i || ' with a line of ordinary text',
    '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n)sql",
                      kBlocks - 1, kPages, kPages));
  exec(d, "COMMIT");
}

// ---- Direct SQL ----

constexpr const char* kDirectSelect =
    "SELECT change_id, device_id, entity_type, entity_id, op, payload_json, base_updated_at, created_at "
    "FROM sync_changes WHERE device_id <> ?1 ORDER BY rowid";

// Reads every column of the log rows a peer has not seen (writes nothing).
void direct_read(Direct& d, const std::string& target) {
  sqlite3_stmt* s = d.stmt(kDirectSelect);
  Direct::text(s, 1, target);
  if (d.drain(s) != kPages + kBlocks) die("direct export read the wrong number of rows");
}

// The plainest JSON string writer: quotes, backslashes and control
// characters escaped, every other byte copied.
void put_string(std::string& out, const unsigned char* p, int n) {
  out.push_back('"');
  for (int i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void put_member(std::string& out, const char* key, sqlite3_stmt* s, int i) {
  out += key;
  put_string(out, sqlite3_column_text(s, i), sqlite3_column_bytes(s, i));
}

// The same rows read and written as the packet's JSON text by hand: one
// string sized first by an aggregate over the rows, each change's columns
// escaped (keys in the packet's order), the stored payload spliced as it is
// stored, then the envelope's other members.
void direct_export_text(Direct& d, const std::string& self, const std::string& target, std::string& out) {
  sqlite3_stmt* size = d.stmt(
      "SELECT count(*), sum(length(CAST(payload_json AS BLOB))) FROM sync_changes WHERE device_id <> ?1");
  Direct::text(size, 1, target);
  if (sqlite3_step(size) != SQLITE_ROW) die("direct size");
  const int64_t rows = sqlite3_column_int64(size, 0);
  const int64_t payload_bytes = sqlite3_column_int64(size, 1);
  sqlite3_reset(size);
  out.clear();
  out.reserve(static_cast<size_t>(payload_bytes + rows * 320 + 1024));
  out += "{\"assetHashes\":[],\"changes\":[";
  sqlite3_stmt* s = d.stmt(kDirectSelect);
  Direct::text(s, 1, target);
  std::string last_change, last_time;
  int64_t n = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (n++ > 0) out.push_back(',');
    if (sqlite3_column_type(s, 6) == SQLITE_NULL) {
      out += "{\"baseUpdatedAt\":null";
    } else {
      put_member(out, "{\"baseUpdatedAt\":", s, 6);
    }
    put_member(out, ",\"changeId\":", s, 0);
    put_member(out, ",\"createdAt\":", s, 7);
    put_member(out, ",\"deviceId\":", s, 1);
    put_member(out, ",\"entityId\":", s, 3);
    put_member(out, ",\"entityType\":", s, 2);
    put_member(out, ",\"op\":", s, 4);
    out += ",\"payload\":";
    out.append(reinterpret_cast<const char*>(sqlite3_column_text(s, 5)), sqlite3_column_bytes(s, 5));
    out.push_back('}');
    last_change.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
    last_time.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 7)), sqlite3_column_bytes(s, 7));
  }
  if (rc != SQLITE_DONE || n != kPages + kBlocks) die("direct export wrote the wrong number of rows");
  out += fmt::format(
      "],\"device\":{{\"deviceId\":\"{}\"}},\"exportedAt\":\"2025-06-01T00:00:00.000Z\",\"packetId\":\"p\","
      "\"targetDeviceId\":\"{}\",\"version\":1,\"watermark\":{{\"changeId\":\"{}\",\"createdAt\":\"{}\"}}}}",
      self, target, last_change, last_time);
}

void bind_value(sqlite3_stmt* s, int i, const json& v) {
  if (v.is_null()) {
    sqlite3_bind_null(s, i);
  } else if (v.is_number_integer()) {
    sqlite3_bind_int64(s, i, v.get<int64_t>());
  } else if (v.is_number()) {
    sqlite3_bind_double(s, i, v.get<double>());
  } else if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    Direct::text(s, i, t);
  } else {
    Direct::text(s, i, v.dump());
  }
}

// The packet's rows and log entries written directly, with the packet
// already read: one prepared insert per table shape, in one transaction.
void direct_import(Direct& d, const sync::SyncPacket& p) {
  d.exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording'");
  d.exec("BEGIN IMMEDIATE");
  std::map<std::string, sqlite3_stmt*> inserts;
  sqlite3_stmt* log = d.stmt(
      "INSERT OR IGNORE INTO sync_changes (change_id, device_id, entity_type, entity_id, op, payload_json, "
      "base_updated_at, created_at, applied_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  const std::string now = "2025-06-01T00:00:00.000Z";
  for (const auto& c : p.changes) {
    sqlite3_stmt*& ins = inserts[c.entity_type];
    if (ins == nullptr) {
      std::string cols, marks;
      int i = 0;
      for (auto it = c.payload.begin(); it != c.payload.end(); ++it) {
        cols += (i ? ", \"" : "\"") + it.key() + "\"";
        marks += (i ? ", ?" : "?") + std::to_string(i + 1);
        ++i;
      }
      ins = d.stmt("INSERT INTO \"" + c.entity_type + "\" (" + cols + ") VALUES (" + marks + ")");
    }
    int i = 1;
    for (auto it = c.payload.begin(); it != c.payload.end(); ++it) bind_value(ins, i++, *it);
    if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("direct insert: ") + sqlite3_errmsg(d.raw()));
    sqlite3_reset(ins);
    const std::string payload = c.payload.dump();
    Direct::text(log, 1, c.change_id);
    Direct::text(log, 2, c.device_id);
    Direct::text(log, 3, c.entity_type);
    Direct::text(log, 4, c.entity_id);
    Direct::text(log, 5, c.op);
    Direct::text(log, 6, payload);
    if (c.base_updated_at) Direct::text(log, 7, *c.base_updated_at); else sqlite3_bind_null(log, 7);
    Direct::text(log, 8, c.created_at);
    Direct::text(log, 9, now);
    if (sqlite3_step(log) != SQLITE_DONE) die(std::string("direct log: ") + sqlite3_errmsg(d.raw()));
    sqlite3_reset(log);
  }
  d.exec("COMMIT");
  d.exec("UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording'");
}

// ---- Memory ----

// A "Vm...:" line of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// ---- Runs ----

std::filesystem::path g_root;
Opened* g_source = nullptr;
std::string g_self;
std::pair<size_t, size_t> g_text_sizes;  // the export texts: store, direct
std::string g_target;
sync::SyncPacket g_packet;

// The store's reply text against the same rows read and written as text
// directly (the figure the target is judged by), with the direct read
// alone beside them; the three alternate within each run.
void BM_Export(benchmark::State& state) {
  Direct direct(g_source->dir / "tavrin.db");
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto p = sync::export_sync_packet_text(g_source->db(), std::nullopt, g_target, sync::PacketLayout::kReply);
      if (!p.ok() || p->change_count != kPages + kBlocks) die("export failed");
      benchmark::DoNotOptimize(p->text.data());
      g_text_sizes.first = p->text.size();
    }
    const double ms = since_ms(t0);
    t0 = Clock::now();
    {
      std::string text;  // new memory each run, as the store's reply is
      direct_export_text(direct, g_self, g_target, text);
      benchmark::DoNotOptimize(text.data());
      g_text_sizes.second = text.size();
    }
    record("export 100k/direct", since_ms(t0));
    t0 = Clock::now();
    direct_read(direct, g_target);
    record("export 100k/read only", since_ms(t0));
    record("export 100k/store", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_ExportRecords(benchmark::State& state) {
  Direct direct(g_source->dir / "tavrin.db");
  side_by_side(
      state, "export records",
      [](int) {
        auto p = sync::export_sync_packet_data(g_source->db(), std::nullopt, g_target);
        if (!p.ok() || p->changes.size() != kPages + kBlocks) die("export failed");
        g_packet = std::move(*p);
      },
      [&](int) { direct_read(direct, g_target); }, [](int) {}, "store");
}

// The store's import against the direct inserts, and the direct inserts
// again with the page cache the store's import takes for its pass: a bulk
// write through the default small cache reads the same pages many times.
void BM_Import(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const std::string run = std::to_string(n++);
    Opened measured = open_fresh(g_root, "m" + run), direct = open_fresh(g_root, "d" + run),
           cached = open_fresh(g_root, "e" + run);
    auto t0 = Clock::now();
    auto r = sync::import_sync_packet_data(measured.db(), g_packet);
    const double ms = since_ms(t0);
    if (!r.ok() || r->imported_changes != kPages + kBlocks || r->conflicts != 0)
      die("import failed: " + (r.ok() ? std::to_string(r->imported_changes) : r.status().message()));
    {
      Direct d(direct.dir / "tavrin.db");
      t0 = Clock::now();
      direct_import(d, g_packet);
      record("import 100k/direct", since_ms(t0));
    }
    {
      Direct d(cached.dir / "tavrin.db");
      t0 = Clock::now();
      d.exec("PRAGMA cache_size=-131072");
      direct_import(d, g_packet);
      record("import 100k/direct, same cache", since_ms(t0));
    }
    record("import 100k/store", ms);
    state.SetIterationTime(ms / 1000.0);
    for (Opened* o : {&measured, &direct, &cached}) {
      o->handle.reset();
      std::filesystem::remove_all(o->dir);
    }
  }
}

// The packet's changes in `slices` runs of the log's order, each a packet
// of its own as a pull's slices are.
std::vector<sync::SyncPacket> sliced(const sync::SyncPacket& whole, size_t slices) {
  std::vector<sync::SyncPacket> out;
  const size_t per = (whole.changes.size() + slices - 1) / slices;
  for (size_t from = 0; from < whole.changes.size(); from += per) {
    sync::SyncPacket p = whole;
    p.changes.assign(whole.changes.begin() + from,
                     whole.changes.begin() + std::min(whole.changes.size(), from + per));
    p.watermark = sync::SyncWatermark{p.changes.back().created_at, p.changes.back().change_id};
    out.push_back(std::move(p));
  }
  return out;
}

// The sliced import, timed, into a fresh workspace with six changes of its
// own in its log; with `stale`, its statistics are sampled then, as a
// server samples them when it starts.
double sliced_import(const std::string& name, const std::vector<sync::SyncPacket>& slices, bool stale) {
  Opened o = open_fresh(g_root, name);
  exec(o.db(),
       "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('own', 'Own page', '2025-01-01T00:00:00+00:00', "
       "'2025-01-01T00:00:00+00:00');"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
       "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) SELECT 'own-' || i, 'own', 1 + i, "
       "'Own block ' || i, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM n;");
  if (stale) exec(o.db(), "PRAGMA analysis_limit = 400; ANALYZE; PRAGMA analysis_limit = 0;");
  auto t0 = Clock::now();
  for (const sync::SyncPacket& p : slices) {
    auto r = sync::import_sync_packet_data(o.db(), p);
    if (!r.ok() || r->imported_changes != p.changes.size()) die("sliced import failed");
  }
  const double ms = since_ms(t0);
  o.handle.reset();
  std::filesystem::remove_all(o.dir);
  return ms;
}

void BM_SlicedImport(benchmark::State& state) {
  if (g_packet.changes.empty()) {  // the export benchmark filtered out
    auto p = sync::export_sync_packet_data(g_source->db(), std::nullopt, g_target);
    if (!p.ok() || p->changes.size() != kPages + kBlocks) die("export failed");
    g_packet = std::move(*p);
  }
  const std::vector<sync::SyncPacket> slices = sliced(g_packet, 5);
  int n = 0;
  for (auto _ : state) {
    const std::string run = std::to_string(n++);
    const double stale = sliced_import("s" + run, slices, true);
    record("sliced import/no statistics", sliced_import("t" + run, slices, false));
    record("sliced import/small-log statistics", stale);
    state.SetIterationTime(stale / 1000.0);
  }
}

void BM_Compact(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    Opened o = open_fresh(g_root, "c" + std::to_string(n++));
    const std::string self = device_of(o.db());
    exec(o.db(), fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO sync_changes (change_id, device_id, entity_type, entity_id, op, payload_json, created_at)
  SELECT printf('c-%08d', i), '{1}', 'blocks', 'b-' || i, 'update', '{{"id":"b-' || i || '"}}',
    printf('2025-01-01T00:00:%02d.%03dZ', i / 100000, i % 1000) FROM n;
COMMIT)sql",
                             kCompactedChanges - 1, self));
    auto last = o.db().prepare_uncached("SELECT created_at, change_id FROM sync_changes ORDER BY rowid DESC LIMIT 1");
    auto got = last.step();
    if (!got.ok() || !*got) die("no last change");
    sync::SyncWatermark w{last.text(0), last.text(1)};
    if (!sync::acknowledge_sync_peer_watermark(o.db(), "peer", w).ok()) die("acknowledge failed");
    auto t0 = Clock::now();
    auto r = sync::compact_sync_log(o.db());
    const double ms = since_ms(t0);
    if (!r.ok()) die("compaction failed: " + r.status().message());
    if (r->deleted_changes + 1 < kCompactedChanges) die(fmt::format("compaction deleted {}", r->deleted_changes));
    record("compact 1M/store", ms);
    state.SetIterationTime(ms / 1000.0);
    o.handle.reset();
    std::filesystem::remove_all(o.dir);
  }
}

void import_memory() {
  Opened o = open_fresh(g_root, "mem");
  // Freed heap goes back to the system first, so the import's own peak
  // shows above the resident size instead of reusing what earlier runs left.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long base = status_kib("VmRSS");
  auto r = sync::import_sync_packet_data(o.db(), g_packet);
  if (!r.ok()) die("import failed");
  const long peak = status_kib("VmHWM");
  fmt::print("import 100k peak memory: {:.1f} MiB above the {:.1f} MiB held before it (packet in memory)\n",
             (peak - base) / 1024.0, base / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  set_program("sync_bench");
  tavrin::platform::tune_allocator();  // as the server runs
  benchmark::Initialize(&argc, argv);
  g_root = make_temp_dir();
  Opened source = open_fresh(g_root, "source");
  g_source = &source;
  make_edits(source.db());
  g_self = device_of(source.db());
  {
    Opened peer = open_fresh(g_root, "peer");
    g_target = device_of(peer.db());
  }

  add("export 100k", BM_Export, kIterations);
  add("export records", BM_ExportRecords, kIterations);
  add("import 100k", BM_Import, kIterations);
  add("sliced import 100k", BM_SlicedImport, kIterations);
  add("compact 1M", BM_Compact, kIterations);
  benchmark::RunSpecifiedBenchmarks();
  import_memory();

  bool met = true;
  for (const char* op : {"export 100k", "import 100k"}) {
    const double m = median(std::string(op) + "/store"), d = median(std::string(op) + "/direct");
    const bool ok = m <= 2 * d;
    met = met && ok;
    fmt::print("{:<12} store {:9.1f} ms  direct {:9.1f} ms  ratio {:4.2f}  (target <= 2.00) {}\n", op, m, d, m / d,
               ok ? "met" : "MISSED");
  }
  {
    const double m = median("export records/store"), d = median("export records/direct");
    fmt::print("{:<12} store {:9.1f} ms  direct {:9.1f} ms  ratio {:4.2f}  (no target)\n", "export recs", m, d, m / d);
    const double i = median("import 100k/store"), e = median("import 100k/direct, same cache");
    fmt::print("{:<12} store {:9.1f} ms  direct {:9.1f} ms  ratio {:4.2f}  (no target: the direct inserts with the "
               "store's page cache)\n", "import cache", i, e, i / e);
    fmt::print("{:<12} store {:9} bytes  direct {:9} bytes\n", "export text", g_text_sizes.first,
               g_text_sizes.second);
    const double t = median("export 100k/store"), r = median("export 100k/read only");
    fmt::print("{:<12} store {:9.1f} ms  read   {:9.1f} ms  ratio {:4.2f}  (no target: the rows read, nothing written)\n",
               "export read", t, r, t / r);
  }
  {
    const double stale = median("sliced import/small-log statistics"), fresh = median("sliced import/no statistics");
    const bool ok = stale <= 1.25 * fresh;
    met = met && ok;
    fmt::print("{:<12} stale {:9.1f} ms  none   {:9.1f} ms  ratio {:4.2f}  (target <= 1.25; 5 slices, statistics taken "
               "on the small log) {}\n", "sliced imp", stale, fresh, stale / fresh, ok ? "met" : "MISSED");
  }
  const double c = median("compact 1M/store");
  met = met && c < 5000;
  fmt::print("{:<12} store {:9.1f} ms  (target < 5000 ms) {}\n", "compact 1M", c, c < 5000 ? "met" : "MISSED");
  print_targets(met);
  g_source = nullptr;
  source.handle.reset();
  std::filesystem::remove_all(g_root);
  return met ? 0 : 1;
}
