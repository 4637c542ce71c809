// Board and layout writes through HTTP against the real server, side by
// side with the same writes issued directly through SQLite from this
// process, each in one transaction:
//   - save_mindmap_positions of 5,000 nodes (5,000 upserts);
//   - save_whiteboard_scene of 2,000 elements of which 500 are embeddables
//     linking 400 blocks and 100 pages (the scene update, the old
//     references deleted, 500 existence checks and 500 inserts).
// One GET /health round trip is measured too. The summary prints the
// medians, the ratio of HTTP to direct, and the target: at most twice the
// direct writes plus one /health round trip.
//
// The server binary is found beside this executable (override with
// TAVRIN_SERVER_BINARY). Traffic stays on 127.0.0.1.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/ids.h"
#include "common/json.h"
#include "support/harness.h"

namespace {

using tavrin::json;
using namespace tavrin::bench;

constexpr int kNodes = 5000;
constexpr int kElements = 2000;
constexpr int kBlockRefs = 400;
constexpr int kPageRefs = 100;

// ---- Workspace ----

// Page "mind" holds the 5,000 mindmap nodes; pages "target-1".."target-100"
// hold four blocks each ("t-<page>-<k>"), the 400 blocks and 100 pages a
// scene links; "board" and "board-direct" carry the two whiteboards.
constexpr std::string_view kFill = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('mind', 'Mind', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('board', 'Board', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('board-direct', 'Board direct', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO pages (id, title, created_at, updated_at)
  SELECT 'target-' || i, 'Target ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 'node-' || i, 'mind', i, 'idea ' || i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399)
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  SELECT 't-' || (1 + i / 4) || '-' || (i % 4), 'target-' || (1 + i / 4), i % 4, 'target block ' || i,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO whiteboards (id, page_id, scene_json, created_at, updated_at) VALUES
  ('wb', 'board', '[]', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
  ('wb-direct', 'board-direct', '[]', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
)sql";

// The positions of one save: every node, moved a little each run.
json positions(int n) {
  json out = json::array();
  for (int i = 0; i < kNodes; ++i) {
    out.push_back({{"blockId", "node-" + std::to_string(i)}, {"x", (i % 100) * 40.0 + n}, {"y", (i / 100) * 30.0}});
  }
  return out;
}

struct SceneRow {
  std::string element_id;
  bool block;
  std::string target;
};

// A scene of 2,000 elements in the object form: one element in four is an
// embeddable with a link (400 to blocks, 100 to pages, in several link
// forms), the rest drawn shapes with the members a drawing client keeps.
json scene(int n, std::vector<SceneRow>* refs) {
  json elements = json::array();
  int block_refs = 0;
  int page_refs = 0;
  for (int i = 0; i < kElements; ++i) {
    json e = {{"id", "el-" + std::to_string(i)},
              {"x", i * 3.5 + n},
              {"y", i * 1.25},
              {"width", 120},
              {"height", 80},
              {"angle", 0},
              {"strokeColor", "#1e1e1e"},
              {"backgroundColor", "transparent"},
              {"seed", 1000 + i},
              {"version", n + 1},
              {"groupIds", json::array()},
              {"boundElements", nullptr}};
    if (i % 4 == 0 && block_refs < kBlockRefs) {
      const int k = block_refs++;
      const std::string target = "t-" + std::to_string(1 + k / 4) + "-" + std::to_string(k % 4);
      e["type"] = "embeddable";
      e["link"] = k % 2 ? "((block:" + target + "))" : "tavrin://block/" + target;
      if (refs) refs->push_back({e["id"], true, target});
    } else if (i % 4 == 0 && page_refs < kPageRefs) {
      const std::string target = "target-" + std::to_string(1 + page_refs++);
      e["type"] = "embeddable";
      e["link"] = "((page:" + target + "))";
      if (refs) refs->push_back({e["id"], false, target});
    } else {
      e["type"] = i % 3 ? "rectangle" : "text";
      e["text"] = "label " + std::to_string(i);
    }
    elements.push_back(std::move(e));
  }
  return {{"type", "excalidraw"}, {"version", 2}, {"elements", elements}, {"appState", {{"gridSize", nullptr}}}};
}

// ---- The same writes, directly through SQLite ----

void direct_positions(Direct& d, const std::string& page_id, int n) {
  d.exec("BEGIN IMMEDIATE");
  for (int i = 0; i < kNodes; ++i) {
    sqlite3_stmt* s = d.stmt(
        "INSERT INTO page_mindmap_layouts (page_id, block_id, x, y, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
        "ON CONFLICT(page_id, block_id) DO UPDATE SET x = excluded.x, y = excluded.y, updated_at = "
        "excluded.updated_at");
    Direct::text(s, 1, page_id);
    Direct::text(s, 2, "node-" + std::to_string(i));
    sqlite3_bind_double(s, 3, (i % 100) * 40.0 + n);
    sqlite3_bind_double(s, 4, (i / 100) * 30.0);
    d.drain(s);
  }
  d.exec("COMMIT");
}

void direct_scene(Direct& d, const std::string& text, const std::vector<SceneRow>& refs) {
  d.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* up = d.stmt("UPDATE whiteboards SET scene_json = ?1, updated_at = ?2 WHERE id = ?3");
  Direct::text(up, 1, text);
  Direct::text(up, 2, "2024-06-01 00:00:00");
  Direct::text(up, 3, "wb-direct");
  d.drain(up);
  sqlite3_stmt* clear = d.stmt("DELETE FROM whiteboard_refs WHERE whiteboard_id = ?1");
  Direct::text(clear, 1, "wb-direct");
  d.drain(clear);
  for (const SceneRow& r : refs) {
    sqlite3_stmt* exists = d.stmt(r.block ? "SELECT EXISTS(SELECT 1 FROM blocks WHERE id = ?1)"
                                          : "SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?1)");
    Direct::text(exists, 1, r.target);
    if (d.scalar(exists) != 1) die("missing target " + r.target);
    sqlite3_stmt* ins = d.stmt(r.block ? "INSERT INTO whiteboard_refs (id, whiteboard_id, element_id, ref_type, "
                                         "block_id, depth) VALUES (?1, ?2, ?3, 'block', ?4, 1)"
                                       : "INSERT INTO whiteboard_refs (id, whiteboard_id, element_id, ref_type, "
                                         "page_id, depth) VALUES (?1, ?2, ?3, 'page', ?4, 1)");
    Direct::text(ins, 1, tavrin::new_uuid_v4());
    Direct::text(ins, 2, "wb-direct");
    Direct::text(ins, 3, r.element_id);
    Direct::text(ins, 4, r.target);
    d.drain(ins);
  }
  d.exec("COMMIT");
}

// ---- Runs ----

Direct* g_direct = nullptr;

// Each iteration builds its inputs untimed (the request, whose
// serialisation is the client's work), then runs the HTTP form and the
// direct form one after the other, so both see the same machine load.
void BM_Positions(benchmark::State& state) {
  std::string request;
  side_by_side(
      state, "save_mindmap_positions", [&](int) { send_command("save_mindmap_positions", request); },
      [](int n) { direct_positions(*g_direct, "mind", n); },
      [&](int n) {
        request =
            command_request("save_mindmap_positions", json{{"pageId", "mind"}, {"positions", positions(n)}}.dump());
      },
      "http");
}

void BM_Scene(benchmark::State& state) {
  std::vector<SceneRow> refs;
  std::string text;
  std::string request;
  side_by_side(
      state, "save_whiteboard_scene", [&](int) { send_command("save_whiteboard_scene", request); },
      [&](int) { direct_scene(*g_direct, text, refs); },
      [&](int n) {
        refs.clear();
        text = scene(n, &refs).dump();
        request = command_request("save_whiteboard_scene", json{{"id", "wb"}, {"sceneJson", text}}.dump());
      },
      "http");
}

void print_summary() {
  print_targets(print_table({.op_width = 24, .rows = {{"save_mindmap_positions"}, {"save_whiteboard_scene"}}}));
}

int64_t count(Direct& d, const char* sql) {
  return d.scalar(d.stmt(sql));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Session session("boards_bench", kFill);
  Direct& direct = session.direct();
  g_direct = &direct;

  // Check the shapes once (and warm both sides) before measuring.
  command("save_mindmap_positions", {{"pageId", "mind"}, {"positions", positions(0)}});
  if (command("get_mindmap_layouts", {{"pageId", "mind"}}).size() != kNodes) die("positions were not all saved");
  std::vector<SceneRow> refs;
  command("save_whiteboard_scene", {{"id", "wb"}, {"sceneJson", scene(0, &refs).dump()}});
  if (refs.size() != kBlockRefs + kPageRefs) die("the scene does not link 500 targets");
  if (count(direct, "SELECT COUNT(*) FROM whiteboard_refs WHERE whiteboard_id = 'wb'") != kBlockRefs + kPageRefs) {
    die("the server did not record 500 references");
  }
  direct_positions(direct, "mind", 0);
  direct_scene(direct, scene(0, nullptr).dump(), refs);

  add("health", health_runs, 200);
  add("save_mindmap_positions", BM_Positions, 30);
  add("save_whiteboard_scene", BM_Scene, 30);
  return session.run(print_summary);
}
