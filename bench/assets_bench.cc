// Asset and export paths through HTTP against the real server, side by side
// with the same work done directly in this process (SHA-256 with OpenSSL,
// the file written through a temporary file, an fsync and a rename, and the
// same SQL through SQLite), on a workspace of 100,000 blocks on 1,000 pages
// of which 10,000 mention one of 1,000 catalogued assets.
//
// Measured:
//   import_asset_bytes  a 4 MiB file over HTTP (the largest power of two
//                       whose JSON byte array fits the 16 MiB request
//                       limit), and the paste operation itself on 10 MiB
//                       in this process, each against hashing, writing and
//                       inserting the row directly
//   rebuild_asset_refs  over the 100,000 blocks (10,000 mention assets)
//   collect_export_payload  a "Pages" scope of 100 pages, 10,000 blocks,
//                       with supertags, views, annotations and attachments
//   /health             one round trip
// After the runs a summary prints the medians, the ratios and the target:
// at most twice the direct work plus one /health round trip.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include "common/ids.h"
#include "common/json.h"
#include "common/time.h"
#include "db/assets/assets.h"
#include "support/harness.h"

namespace {

using tavrin::json;
namespace db = tavrin::db;
namespace assets = tavrin::assets;
using namespace tavrin::bench;

// ---- Workspace ----

// 1,000 pages of 100 blocks. Every tenth block mentions an asset (cycling
// through the 1,000 assets, in both link forms), every tenth at offset 5
// carries the supertag Task with a Status value, every fiftieth has an
// annotation; a few blocks link an attachment file by name.
constexpr std::string_view kFill = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO pages (id, title, sort_order, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, created_at,
  updated_at, import_source)
  SELECT 'asset_' || i, 'image ' || i || '.png', 'asset_' || i || '.png', 'assets/2024/01/asset_' || i || '.png',
    'image/png', 1000 + i, printf('%064d', i), '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 'paste'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (1 + i / 100), CASE WHEN i % 3 = 2 THEN 'b-' || (i - 1) ELSE NULL END, 1 + i % 100,
    CASE
      WHEN i % 20 = 0 THEN 'figure ' || i || ' ![shot](tavrin://asset/asset_' || ((i / 10) % 1000) || ') below'
      WHEN i % 10 = 0 THEN 'see asset:asset_' || ((i / 10) % 1000) || ' for block ' || i
      WHEN i % 500 = 7 THEN 'scan ![page](attachments/scan-' || (i / 500) || '.pdf) of block ' || i
      ELSE 'entry ' || i || ' with a few more words of ordinary text'
    END,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('task', 'Task', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES
  ('status', 'task', 'Status', 'text', '{"options":["open","done"]}', 0);
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'task' FROM blocks WHERE rowid % 10 = 5;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || id, id, 'status', 'open' FROM blocks WHERE rowid % 10 = 5;
INSERT INTO supertag_views (id, supertag_id, name, config, sort_order, created_at, updated_at) VALUES
  ('v1', 'task', 'Board', '{}', 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('v2', 'task', 'Table', '{}', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO annotations (id, kind, status, block_id, content, created_at, updated_at)
  SELECT 'an-' || id, 'comment', 'open', id, 'a remark', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM blocks WHERE rowid % 50 = 3;
)sql";

constexpr std::string_view kCheck =
    "SELECT COUNT(*), SUM(content LIKE '%asset:%' OR content LIKE '%tavrin://asset/%') FROM blocks";

void check_workspace(db::Stmt& check) {
  if (!check.step_row().ok() || check.int64(0) != 100000 || check.int64(1) != 10000) {
    die("workspace has " + std::to_string(check.int64(0)) + " blocks, " + std::to_string(check.int64(1)) +
        " mentioning assets");
  }
}

// ---- The same work, directly ----

Direct* g_direct = nullptr;
std::filesystem::path g_data_dir;

std::string sha256_openssl(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) die("digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The file written as the server writes it: a new temporary file beside
// the target, flushed, renamed over it, and the folder flushed.
void write_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  std::string tmp = (target.parent_path() / fmt::format(".{}.tmpXXXXXX", target.filename().string())).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) die("mkostemp failed");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die("write failed");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) die("fsync failed");
  if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename failed");
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

constexpr std::string_view kFindByHash =
    "SELECT a.id, a.space_id, a.original_name, a.stored_name, a.relative_path, a.mime_type, a.size_bytes, a.sha256, "
    "a.width, a.height, a.duration_ms, a.created_at, a.updated_at, a.last_opened_at, a.import_source, a.source_url, "
    "a.metadata_json, COALESCE((SELECT COUNT(*) FROM asset_refs ar WHERE ar.asset_id = a.id), 0) AS ref_count "
    "FROM assets a WHERE a.space_id = ?1 AND a.sha256 = ?2 ORDER BY a.created_at ASC LIMIT 1";
constexpr std::string_view kInsertAsset =
    "INSERT INTO assets (id, space_id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, "
    "width, height, duration_ms, created_at, updated_at, last_opened_at, import_source, source_url, metadata_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, NULL, ?13, ?14, ?15)";
constexpr std::string_view kGetAsset =
    "SELECT a.id, a.space_id, a.original_name, a.stored_name, a.relative_path, a.mime_type, a.size_bytes, a.sha256, "
    "a.width, a.height, a.duration_ms, a.created_at, a.updated_at, a.last_opened_at, a.import_source, a.source_url, "
    "a.metadata_json, COALESCE((SELECT COUNT(*) FROM asset_refs ar WHERE ar.asset_id = a.id), 0) AS ref_count "
    "FROM assets a WHERE a.id = ?1";

// Hash, the de-duplication lookup, the file and the row, in one
// transaction, as the paste does.
void direct_import(Direct& d, std::string_view bytes) {
  const std::string digest = sha256_openssl(bytes);
  d.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* find = d.stmt(kFindByHash);
  Direct::text(find, 1, "default");
  Direct::text(find, 2, digest);
  if (d.drain(find) != 0) die("direct import met a duplicate");
  const std::string id = "asset_" + tavrin::new_uuid_v4();
  const std::string now = tavrin::now_rfc3339();
  const std::string rel = "assets/" + now.substr(0, 4) + "/" + now.substr(5, 2) + "/" + id + ".bin";
  std::filesystem::create_directories((g_data_dir / rel).parent_path());
  write_file_durably(g_data_dir / rel, bytes);
  sqlite3_stmt* ins = d.stmt(kInsertAsset);
  Direct::text(ins, 1, id);
  Direct::text(ins, 2, "default");
  Direct::text(ins, 3, "big.bin");
  Direct::text(ins, 4, id + ".bin");
  Direct::text(ins, 5, rel);
  sqlite3_bind_int64(ins, 7, static_cast<sqlite3_int64>(bytes.size()));
  Direct::text(ins, 8, digest);
  Direct::text(ins, 12, now);
  Direct::text(ins, 13, "paste");
  Direct::text(ins, 15, "{}");
  d.drain(ins);
  sqlite3_stmt* get = d.stmt(kGetAsset);
  Direct::text(get, 1, id);
  d.drain(get);
  d.exec("COMMIT");
}

// The rebuild's SQL with the same scan of the texts.
void direct_rebuild(Direct& d) {
  d.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* del = d.stmt("DELETE FROM asset_refs WHERE space_id = ?1 AND ref_type = 'block'");
  Direct::text(del, 1, "default");
  d.drain(del);
  struct Row {
    std::string id, page, content;
  };
  std::vector<Row> rows;
  sqlite3_stmt* scan = d.stmt(
      "SELECT id, page_id, content FROM blocks WHERE content LIKE '%asset:%' OR content LIKE '%tavrin://asset/%'");
  while (sqlite3_step(scan) == SQLITE_ROW) {
    rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(scan, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(scan, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(scan, 2))});
  }
  std::vector<std::pair<size_t, std::string>> mentions;
  std::vector<std::string> ids;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (std::string& id : assets::extract_asset_ids(rows[r].content)) {
      ids.push_back(id);
      mentions.emplace_back(r, std::move(id));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  sqlite3_stmt* known = d.stmt("SELECT id FROM assets WHERE id IN (SELECT value FROM json_each(?1))");
  Direct::text(known, 1, json(ids).dump());
  std::vector<std::string> found;
  d.drain(known, &found);
  std::unordered_set<std::string> existing(found.begin(), found.end());
  sqlite3_stmt* up = d.stmt(
      "INSERT INTO asset_refs (id, asset_id, ref_type, ref_id, block_id, page_id, space_id, created_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(asset_id, ref_type, ref_id) DO UPDATE SET block_id = "
      "excluded.block_id, page_id = excluded.page_id, space_id = excluded.space_id");
  const std::string now = tavrin::now_rfc3339();
  for (const auto& [r, id] : mentions) {
    if (!existing.contains(id)) continue;
    sqlite3_reset(up);
    Direct::text(up, 1, tavrin::new_uuid_v4());
    Direct::text(up, 2, id);
    Direct::text(up, 3, "block");
    Direct::text(up, 4, rows[r].id);
    Direct::text(up, 5, rows[r].id);
    Direct::text(up, 6, rows[r].page);
    Direct::text(up, 7, "default");
    Direct::text(up, 8, now);
    if (sqlite3_step(up) != SQLITE_DONE) die(sqlite3_errmsg(d.raw()));
  }
  d.exec("COMMIT");
}

std::vector<std::string> export_page_ids() {
  std::vector<std::string> ids;
  for (int i = 1; i <= 100; ++i) ids.push_back("page-" + std::to_string(i));
  return ids;
}

// The collector's statements for the 100-page scope: the pages, their
// blocks with supertags and values, supertags and fields, views,
// annotations, stored values, and one catalogue read per mentioned asset.
void direct_export(Direct& d) {
  const std::vector<std::string> pages = export_page_ids();
  std::vector<std::string> block_ids;
  std::vector<std::string> contents;
  sqlite3_stmt* blocks = d.stmt(
      "SELECT id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at FROM blocks "
      "WHERE page_id IN (SELECT value FROM json_each(?1)) ORDER BY page_id, left_pos");
  Direct::text(blocks, 1, json(pages).dump());
  d.drain(blocks, &block_ids, 0);
  sqlite3_reset(blocks);
  const std::string ids = json(block_ids).dump();
  for (const char* sql :
       {"SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))",
        "SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))",
        "SELECT id, kind, status, block_id, parent_id, content, edit_type, original, suggested, range_start, "
        "range_end, author, batch_id, outdated, created_at, updated_at FROM annotations WHERE block_id IN (SELECT "
        "value FROM json_each(?1)) ORDER BY created_at ASC",
        "SELECT fv.block_id, fv.field_def_id, CASE WHEN fd.field_type = 'relation' THEN (SELECT "
        "json_group_array(t.target_block_id) FROM (SELECT rv.target_block_id FROM relation_values rv WHERE "
        "rv.source_block_id = fv.block_id AND rv.field_def_id = fv.field_def_id ORDER BY rv.position, "
        "rv.target_block_id) t) ELSE fv.value END FROM field_values fv LEFT JOIN field_definitions fd ON fd.id = "
        "fv.field_def_id WHERE fv.block_id IN (SELECT value FROM json_each(?1)) ORDER BY fv.block_id, fv.rowid"}) {
    sqlite3_stmt* s = d.stmt(sql);
    Direct::text(s, 1, ids);
    d.drain(s);
  }
  for (const std::string& page : pages) {
    sqlite3_stmt* s = d.stmt(
        "SELECT id, title, icon, is_journal, parent_id, sort_order, created_at, updated_at FROM pages WHERE id = ?1");
    Direct::text(s, 1, page);
    d.drain(s);
  }
  for (const char* sql :
       {"SELECT id, name, description, color, icon, config, parent_id, pinned, created_at FROM supertags ORDER BY "
        "pinned DESC, name COLLATE NOCASE, created_at",
        "SELECT id, supertag_id, name, field_type, config, position FROM field_definitions ORDER BY supertag_id, "
        "position",
        "SELECT id, supertag_id, name, config, sort_order, created_at, updated_at FROM supertag_views ORDER BY "
        "sort_order ASC, created_at ASC"}) {
    d.drain(d.stmt(sql));
  }
  // The 1,000 blocks of these pages that mention assets name 1,000 assets.
  for (int i = 0; i < 1000; ++i) {
    sqlite3_stmt* s = d.stmt(kGetAsset);
    Direct::text(s, 1, "asset_" + std::to_string(i));
    d.drain(s);
  }
}

// ---- Runs ----

// Bytes that differ from run to run in their first eight, so no paste is
// answered by de-duplication.
std::string file_bytes(size_t size, int run, char side) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::string tag = side + std::to_string(run) + "-";
  std::copy(tag.begin(), tag.end(), bytes.begin());
  return bytes;
}

constexpr size_t kHttpImportBytes = 4u << 20;
constexpr size_t kLargeImportBytes = 10u << 20;

// The JSON byte array of a file, as a client sends it.
std::string import_request(const std::string& bytes) {
  std::string body = "{\"fileName\":\"big.bin\",\"bytes\":[";
  body.reserve(bytes.size() * 4 + 64);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) body.push_back(',');
    body += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  body += "]}";
  return command_request("import_asset_bytes", body);
}

// Requests are built untimed: writing the JSON array is the client's work.
void BM_ImportHttp(benchmark::State& state) {
  std::string request;
  std::string direct_bytes;
  side_by_side(
      state, "import_asset_bytes 4 MiB (HTTP)",
      [&](int) {
        std::string_view reply = send_command("import_asset_bytes", request);
        benchmark::DoNotOptimize(reply);
      },
      [&](int) { direct_import(*g_direct, direct_bytes); },
      [&](int n) {
        request = import_request(file_bytes(kHttpImportBytes, n, 'h'));
        direct_bytes = file_bytes(kHttpImportBytes, n, 'd');
      },
      "measured");
}

// The paste operation without HTTP, on the bench's own connection.
void BM_ImportOperation(benchmark::State& state) {
  std::string bytes;
  std::string direct_bytes;
  side_by_side(
      state, "paste_asset 10 MiB (operation)",
      [&](int) {
        auto r = assets::paste_asset(g_direct->database(), g_data_dir, "big.bin", bytes, std::nullopt, std::nullopt,
                                     "default", tavrin::now_rfc3339());
        if (!r.ok()) die("paste: " + r.status().message());
      },
      [&](int) { direct_import(*g_direct, direct_bytes); },
      [&](int n) {
        bytes = file_bytes(kLargeImportBytes, n, 'o');
        direct_bytes = file_bytes(kLargeImportBytes, n, 'd');
      },
      "measured");
}

void BM_Rebuild(benchmark::State& state) {
  const std::string request = command_request("rebuild_asset_refs", "{}");
  side_by_side(
      state, "rebuild_asset_refs",
      [&](int) {
        std::string_view reply = send_command("rebuild_asset_refs", request);
        benchmark::DoNotOptimize(reply);
      },
      [](int) { direct_rebuild(*g_direct); }, [](int) {}, "measured");
}

void BM_Export(benchmark::State& state) {
  json scope = {{"kind", "Pages"},
                {"pageIds", export_page_ids()},
                {"includeAnnotations", true},
                {"includeAttachments", true},
                {"includeViews", true},
                {"includeSupertags", true}};
  const std::string request = command_request("collect_export_payload", json{{"scope", scope}}.dump());
  side_by_side(
      state, "collect_export_payload",
      [&](int) {
        std::string_view reply = send_command("collect_export_payload", request);
        benchmark::DoNotOptimize(reply);
      },
      [](int) { direct_export(*g_direct); }, [](int) {}, "measured");
}

void print_summary() {
  print_targets(print_table({.op_width = 34,
                             .label = "measured",
                             .rows = {{"import_asset_bytes 4 MiB (HTTP)"},
                                      {"paste_asset 10 MiB (operation)"},
                                      {"rebuild_asset_refs"},
                                      {"collect_export_payload"}}}));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("assets_bench", kFill, kCheck, check_workspace);
  g_data_dir = session.workspace().dir;
  Direct& direct = session.direct();
  g_direct = &direct;

  // Check the shapes once and warm both sides before measuring.
  if (command("rebuild_asset_refs", json::object())["rebuiltCount"] != 10000) die("the rebuild did not record 10,000");
  json scope = {{"kind", "Pages"},
                {"pageIds", export_page_ids()},
                {"includeAnnotations", true},
                {"includeAttachments", true},
                {"includeViews", true},
                {"includeSupertags", true}};
  json payload = command("collect_export_payload", {{"scope", scope}});
  size_t blocks = 0;
  for (const json& p : payload["pages"]) blocks += p["blocks"].size();
  if (blocks != 10000) die("the export scope is not 10,000 blocks");
  if (payload["attachments"].size() < 1000) die("the export names too few attachments");
  direct_export(direct);
  direct_rebuild(direct);

  add("health", health_runs, 200);
  add("import_asset_bytes_4MiB_http", BM_ImportHttp, 12);
  add("paste_asset_10MiB_operation", BM_ImportOperation, 12);
  add("rebuild_asset_refs", BM_Rebuild, 20);
  add("collect_export_payload", BM_Export, 20);
  return session.run(print_summary);
}
