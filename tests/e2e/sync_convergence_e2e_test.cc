// End-to-end: real servers keep one workspace in step through their own
// sync commands. A new server bootstraps from the first one's archive;
// then random edits on every server (pages, blocks, fields, relations,
// attachment files, deletes) are synced until a run moves nothing, after
// which every synced table holds the same rows everywhere and every
// attachment file is present with its hash. Four servers that bootstrap
// from different peers then edit the same rows at once and sync in random
// pairs; once quiet and with their conflicts settled, they agree too.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "db/database.h"
#include "db/schema/installer.h"
#include "db/sync/sync_files.h"
#include "db/sync/tables.h"
#include "support/synced_rows.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Every synced table of a server's database file, each as its sorted rows.
DatabaseRows dump(const TestServer& s) { return synced_table_rows(s.data_dir() / "tavrin.db"); }

void expect_same_workspace(const TestServer& a, const TestServer& b, const char* what) {
  SCOPED_TRACE(what);
  auto da = dump(a), db = dump(b);
  ASSERT_EQ(da.size(), db.size());
  size_t rows = 0;
  for (const auto& [table, want] : da) {
    EXPECT_EQ(db[table], want) << table;
    rows += want.size();
  }
  EXPECT_GT(rows, 20u);
  // Every attachment file on both, with its hash.
  for (const TestServer* s : {&a, &b}) {
    const json list = s->data("list_assets", json::object());
    ASSERT_TRUE(list.is_array());
    for (const json& asset : list) {
      const auto path = s->data_dir() / asset["relativePath"].get<std::string>();
      auto digest = db::sync::sha256_file_hex(path);
      ASSERT_TRUE(digest.ok()) << path;
      EXPECT_EQ(*digest, asset["sha256"]);
    }
  }
}

// Random edits, each on rows its own server made (so no two servers edit
// one row between runs, and nothing is held back as a conflict).
class Editor {
 public:
  Editor(TestServer& s, unsigned seed) : s_(s), rng_(seed) {}

  void edits(int n) {
    for (int i = 0; i < n; ++i) one_edit();
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string word() { return "w" + std::to_string(rng_() % 100000); }

  void one_edit() {
    if (pages_.empty() || pick(6) == 0) {
      pages_.push_back(s_.data("create_page", {{"title", "Page " + word()}})["id"]);
      return;
    }
    const std::string page = pages_[pick(pages_.size())];
    switch (pick(7)) {
      case 0:
      case 1:
        blocks_.push_back(
            s_.data("create_block", {{"pageId", page}, {"content", word()}, {"leftPos", double(blocks_.size() + 1)}})["id"]);
        return;
      case 2:
        if (!blocks_.empty()) s_.data("update_block", {{"id", blocks_[pick(blocks_.size())]}, {"content", word()}});
        return;
      case 3:
        if (blocks_.size() > 3) {
          const size_t at = pick(blocks_.size());
          s_.data("delete_block", {{"id", blocks_[at]}});
          blocks_.erase(blocks_.begin() + static_cast<long>(at));
        }
        return;
      case 4: {
        if (blocks_.empty()) return;
        if (field_.empty()) {
          const std::string tag = s_.data("create_supertag", {{"name", "Tag " + word()}})["id"];
          field_ = s_.data("define_field", {{"supertagId", tag}, {"name", "f" + word()}, {"fieldType", "text"}})["id"];
        }
        s_.data("set_field_value", {{"blockId", blocks_[pick(blocks_.size())]}, {"fieldDefId", field_}, {"value", word()}});
        return;
      }
      case 5: {
        const json types = s_.data("list_semantic_relation_types", json::object());
        if (blocks_.size() < 2 || !types.is_array() || types.empty()) return;
        const std::string from = blocks_[pick(blocks_.size())], to = blocks_[pick(blocks_.size())];
        if (from == to) return;
        s_.data("create_semantic_relation",
                {{"sourceBlockId", from}, {"targetBlockId", to}, {"relationTypeId", types[0]["id"]}});
        return;
      }
      default: {
        std::string bytes = word() + std::string(pick(5000), 'x');
        json array = json::array();
        for (unsigned char c : bytes) array.push_back(c);
        s_.data("import_asset_bytes", {{"fileName", word() + ".bin"}, {"bytes", array}});
        return;
      }
    }
  }

  TestServer& s_;
  std::mt19937 rng_;
  std::vector<std::string> pages_, blocks_;
  std::string field_;
};

std::string base_url(const TestServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// Runs `from` against `to` until a run moves nothing either way; the first
// run's result.
json sync_until_quiet(TestServer& from, const TestServer& to) {
  json first;
  for (int run = 0; run < 6; ++run) {
    const json r = from.data("sync_with_http_peer", {{"peerBaseUrl", base_url(to)}, {"token", ""}});
    if (run == 0) first = r;
    if (r.is_object() && r["localExportedChanges"] == 0 && r["remoteExportedChanges"] == 0) return first;
  }
  ADD_FAILURE() << "sync did not become quiet";
  return first;
}

TEST(SyncConvergenceE2eTest, TwoThenThreeServersConverge) {
  auto a = TestServer::start_checked(), b = TestServer::start_checked();
  ASSERT_TRUE(a && b);
  Editor edit_a(*a, 1), edit_b(*b, 2);
  edit_a.edits(40);

  const json boot = sync_until_quiet(*b, *a);
  EXPECT_EQ(boot["bootstrapPerformed"], true);
  EXPECT_TRUE(boot["bootstrapSnapshotId"].is_string());
  EXPECT_EQ(b->data("get_sync_status", json::object())["bootstrapState"], "completed");
  // The peer removed its archive; the staging folder went after the import.
  EXPECT_TRUE(std::filesystem::is_empty(a->data_dir() / "sync-bootstrap"));
  EXPECT_TRUE(std::filesystem::is_empty(b->data_dir() / "sync-bootstrap-staging"));
  expect_same_workspace(*a, *b, "after bootstrap");

  for (int round = 0; round < 3; ++round) {
    edit_a.edits(25);
    edit_b.edits(25);
    const json r = sync_until_quiet(*b, *a);
    EXPECT_EQ(r["bootstrapPerformed"], false);
    EXPECT_EQ(r["remoteImported"]["conflicts"], 0);
    EXPECT_EQ(r["localImported"]["conflicts"], 0);
  }
  expect_same_workspace(*a, *b, "two servers");

  // A third, empty server starts from the first one's archive and then
  // trades edits with the second through the first.
  auto c = TestServer::start_checked();
  ASSERT_TRUE(c);
  EXPECT_EQ(sync_until_quiet(*c, *a)["bootstrapPerformed"], true);
  Editor edit_c(*c, 3);
  for (int round = 0; round < 2; ++round) {
    edit_a.edits(15);
    edit_b.edits(15);
    edit_c.edits(15);
    sync_until_quiet(*b, *a);
    sync_until_quiet(*c, *a);
    sync_until_quiet(*b, *a);
  }
  // A database that has bootstrapped never does so again.
  EXPECT_EQ(sync_until_quiet(*c, *a)["bootstrapPerformed"], false);
  expect_same_workspace(*a, *b, "three servers: a and b");
  expect_same_workspace(*a, *c, "three servers: a and c");
}

// ---- Four servers editing the same rows ----

// The ids a server holds now, read from its file.
std::vector<std::string> ids_of(const TestServer& s, const std::string& sql) {
  std::vector<std::string> out;
  auto db = db::Database::open(s.data_dir() / "tavrin.db", {.create = false, .read_only = true, .query_only = true});
  if (!db.ok()) return out;
  db::Stmt st = (*db)->prepare_uncached(sql);
  (void)st.for_each_row([&]() -> Status {
    out.push_back(st.text(0));
    return Status();
  });
  return out;
}

// Random edits of rows every server shares: the same blocks, fields, tags
// and relations, so that servers change one row between runs. Edits of a
// row another server deleted meanwhile fail and change nothing.
class SharedEditor {
 public:
  SharedEditor(TestServer& s, std::mt19937& rng, const json& fields, std::string supertag, std::string relation_type)
      : s_(s), rng_(rng), fields_(fields), supertag_(std::move(supertag)), relation_type_(std::move(relation_type)) {}

  void edits(int n) {
    for (int i = 0; i < n; ++i) one_edit();
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string word() { return "w" + std::to_string(rng_() % 100000); }
  void call(std::string_view name, const json& args) { (void)s_.command(name, args); }

  void one_edit() {
    const auto pages = ids_of(s_, "SELECT id FROM pages WHERE COALESCE(is_system,0)=0 ORDER BY id");
    const auto blocks = ids_of(s_, "SELECT id FROM blocks ORDER BY id");
    if (pages.empty() || pick(25) == 0) {
      call("create_page", {{"title", "Page " + word()}});
      return;
    }
    if (blocks.size() < 2) {
      call("create_block", {{"pageId", pages[pick(pages.size())]}, {"content", word()}, {"leftPos", 1.0}});
      return;
    }
    const std::string block = blocks[pick(blocks.size())];
    const std::string other = blocks[pick(blocks.size())];
    switch (pick(10)) {
      case 0:
      case 1:
        call("update_block", {{"id", block}, {"content", word()}});
        return;
      case 2:
        // To the top level only: moves under a block can make a cycle when
        // two servers move two blocks under each other at once.
        call("move_block", {{"id", block}, {"newParentId", nullptr}, {"newLeftPos", double(pick(1000)) + 0.5}});
        return;
      case 3: {
        const json& field = fields_[pick(fields_.size())];
        const std::string value = field["type"] == "number" ? std::to_string(pick(100)) : word();
        call("set_field_value", {{"blockId", block}, {"fieldDefId", field["id"]}, {"value", value}});
        return;
      }
      case 4:
        if (pick(2) == 0) {
          call("attach_supertag", {{"blockId", block}, {"supertagId", supertag_}});
        } else {
          call("remove_supertag", {{"blockId", block}, {"supertagId", supertag_}});
        }
        return;
      case 5: {
        if (block == other) return;
        const auto existing = ids_of(s_, "SELECT id FROM semantic_relations ORDER BY id");
        if (!existing.empty() && pick(3) == 0) {
          call("delete_semantic_relation", {{"id", existing[pick(existing.size())]}});
        } else {
          call("create_semantic_relation",
               {{"sourceBlockId", block}, {"targetBlockId", other}, {"relationTypeId", relation_type_}});
        }
        return;
      }
      case 6: {
        std::string bytes = word() + std::string(pick(3000), 'x');
        json array = json::array();
        for (unsigned char c : bytes) array.push_back(c);
        call("import_asset_bytes", {{"fileName", word() + ".bin"}, {"bytes", array}, {"targetBlockId", block}});
        return;
      }
      case 7:
        call("create_block", {{"pageId", pages[pick(pages.size())]}, {"content", word()}, {"leftPos", 2.0}});
        return;
      case 8:
        if (pick(4) == 0) call("delete_block", {{"id", block}});
        return;
      default:
        if (pages.size() > 2 && pick(5) == 0) call("delete_page", {{"id", pages[pick(pages.size())]}});
        return;
    }
  }

  TestServer& s_;
  std::mt19937& rng_;
  const json& fields_;
  std::string supertag_;
  std::string relation_type_;
};

// One run of `from` with `to`: how many changes it moved either way.
uint64_t run_moved(TestServer& from, const TestServer& to) {
  const json r = from.data("sync_with_http_peer", {{"peerBaseUrl", base_url(to)}, {"token", ""}});
  if (!r.is_object()) return 0;
  return r["localExportedChanges"].get<uint64_t>() + r["remoteExportedChanges"].get<uint64_t>();
}

// Whether conflict `id` is open on `s`.
bool conflict_open(const TestServer& s, const json& id) {
  const json open = s.data("list_sync_conflicts", {{"status", "open"}});
  if (!open.is_array()) return false;
  return std::any_of(open.begin(), open.end(), [&](const json& c) { return c["id"] == id; });
}

// Each conflict settled as the seed chooses: a deletion stands or what it
// took is put back; a crossed edit keeps either side, and the servers agree
// on the later settlement whichever side each took. A conflict whose row
// changed after it was recorded is refused as out of date, its local side
// made the current row (or closed, the row gone): settled again from there.
void settle_conflicts(TestServer& s, size_t& settled, std::mt19937& rng) {
  constexpr std::string_view kOutOfDate = "This conflict is out of date: the row changed after it was recorded";
  const json open = s.data("list_sync_conflicts", {{"status", "open"}});
  if (!open.is_array()) return;
  for (const json& c : open) {
    const std::string resolution = rng() % 2 == 0 ? "keep_remote" : "keep_local";
    for (int attempt = 0; attempt < 3; ++attempt) {
      const HttpReply r = s.command("resolve_sync_conflict", {{"conflictId", c["id"]}, {"resolution", resolution}});
      if (r.status == 200) {
        ++settled;
        break;
      }
      const json body = r.body_json();
      const bool out_of_date = r.status == 400 && body.is_object() && body.value("error", "") == kOutOfDate;
      ASSERT_TRUE(out_of_date) << "resolve_sync_conflict: " << r.body;
      if (!conflict_open(s, c["id"])) break;
      ASSERT_LT(attempt, 2) << "still out of date after " << attempt + 1 << " refusals: " << r.body;
    }
  }
}

TEST(SyncConvergenceE2eTest, FourServersEditingTheSameRowsConverge) {
  unsigned seed = 45;
  if (const char* env = std::getenv("TAVRIN_SYNC_SEED")) seed = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_SYNC_SEED repeats it)");
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<TestServer>> servers;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(TestServer::start_checked());
    ASSERT_TRUE(servers.back());
  }
  TestServer &a = *servers[0], &b = *servers[1], &c = *servers[2], &d = *servers[3];

  // The shared workspace: pages, blocks, a supertag with fields of three
  // types.
  const std::string tag = a.data("create_supertag", {{"name", "Shared"}})["id"];
  json fields = json::array();
  for (const char* type : {"text", "number", "text"}) {
    const json f = a.data("define_field", {{"supertagId", tag}, {"name", std::string("f-") + type + std::to_string(fields.size())}, {"fieldType", type}});
    fields.push_back({{"id", f["id"]}, {"type", type}});
  }
  const json types = a.data("list_semantic_relation_types", json::object());
  ASSERT_TRUE(types.is_array() && !types.empty());
  const std::string relation_type = types[0]["id"];
  for (int p = 0; p < 3; ++p) {
    const std::string page = a.data("create_page", {{"title", "Shared " + std::to_string(p)}})["id"];
    for (int i = 0; i < 4; ++i) {
      a.data("create_block", {{"pageId", page}, {"content", "start"}, {"leftPos", double(i + 1)}});
    }
  }

  std::vector<SharedEditor> editors;
  for (auto& s : servers) editors.emplace_back(*s, rng, fields, tag, relation_type);
  // Bootstraps from different peers: B and D from A (a star), C from B
  // (a chain), with edits in between.
  EXPECT_EQ(sync_until_quiet(b, a)["bootstrapPerformed"], true);
  editors[0].edits(5);
  editors[1].edits(5);
  EXPECT_EQ(sync_until_quiet(c, b)["bootstrapPerformed"], true);
  editors[0].edits(5);
  EXPECT_EQ(sync_until_quiet(d, a)["bootstrapPerformed"], true);

  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) pairs.emplace_back(i, j);
  }
  size_t settled = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int e = 0; e < 6; ++e) {
      for (SharedEditor& editor : editors) editor.edits(1);
    }
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 12) << "the servers never came to rest";
      std::shuffle(pairs.begin(), pairs.end(), rng);
      uint64_t moved = 0;
      for (auto [i, j] : pairs) {
        // The first server never bootstrapped, so it only ever answers.
        if (i == 0 || (j != 0 && rng() % 2 == 0)) std::swap(i, j);
        moved += run_moved(*servers[i], *servers[j]);
      }
      const size_t before = settled;
      for (auto& s : servers) settle_conflicts(*s, settled, rng);
      if (moved == 0 && settled == before) break;
    }
  }
  EXPECT_GT(settled, 0u) << "the edits never met";
  for (TestServer* other : {&b, &c, &d}) expect_same_workspace(a, *other, "four servers");
}

}  // namespace
}  // namespace tavrin::testing
