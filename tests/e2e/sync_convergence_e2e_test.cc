// End-to-end: real servers keep one workspace in step through their own
// sync commands. A new server bootstraps from the first one's archive;
// then random edits on every server (pages, blocks, fields, relations,
// attachment files, deletes) are synced until a run moves nothing, after
// which every synced table holds the same rows everywhere and every
// attachment file is present with its hash.
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "db/database.h"
#include "db/sync/sync_files.h"
#include "db/sync/tables.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Every synced table of a server's database file, each as its sorted rows.
std::map<std::string, std::multiset<std::string>> dump(const TestServer& s) {
  std::map<std::string, std::multiset<std::string>> out;
  auto db = db::Database::open(s.data_dir() / "tavrin.db", {.create = false, .read_only = true, .query_only = true});
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return out;
  auto tables = db::sync::list_table_names(**db);
  EXPECT_TRUE(tables.ok());
  for (const std::string& t : *tables) {
    db::Stmt st = (*db)->prepare_uncached("SELECT * FROM " + db::sync::quote_sql_identifier(t));
    auto& rows = out[t];
    EXPECT_TRUE(st.for_each_row([&]() -> Status {
                    std::string row;
                    for (int i = 0; i < st.column_count(); ++i) row += (st.is_null(i) ? "<null>" : st.text(i)) + "|";
                    rows.insert(std::move(row));
                    return Status();
                  }).ok());
  }
  return out;
}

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

}  // namespace
}  // namespace tavrin::testing
