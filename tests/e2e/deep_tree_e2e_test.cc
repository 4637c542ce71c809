// End-to-end: a workspace holding chains of blocks deeper than the trigger
// depth limit, written into the data directory before the server starts,
// then moved and deleted over HTTP against the real binary.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/schema/open.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

constexpr int kDepth = 1100;

// Two pages, each with one chain "<page>-0" <- "<page>-1" <- ... of kDepth
// blocks, and a block on a third page that links to the middle of the
// first chain.
constexpr std::string_view kChains = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('deep', 'Deep', 't', 't'), ('doomed', 'Doomed', 't', 't'), ('other', 'Other', 't', 't');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1100),
  p(page) AS (VALUES ('deep'), ('doomed'))
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT page || '-' || i, page, CASE WHEN i = 0 THEN NULL ELSE page || '-' || (i - 1) END, 1.0, 'level ' || i,
    't', 't' FROM p, n;
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  VALUES ('keep', 'other', 1.0, 'see ((deep-550))', 't', 't');
INSERT INTO links (id, source_block_id, target_block_id, link_type) VALUES ('ref', 'keep', 'deep-550', 'ref');
)sql";

// The chains go in through the one opening function, which closes the file
// again before the server opens it.
void write_chains(const std::filesystem::path& dir) {
  auto handle = db::schema::open_database(dir, dir / "tavrin.db");
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  Status st = (*handle)->connection().exec(kChains);
  ASSERT_TRUE(st.ok()) << st.message();
}

TEST(DeepTreeE2E, DeepChainsAreMovedSafelyAndDeletedQuickly) {
  TempDir dir;
  write_chains(dir.path());
  std::string why;
  auto server = TestServer::start(
      TestServer::Options{.args = {"--app-data-dir", dir.path().string()}, .own_data_dir = false}, &why);
  ASSERT_NE(server, nullptr) << why;
  const std::string last = "deep-" + std::to_string(kDepth - 1);

  // The chain's root under its last block would close a cycle 1,100 long.
  const json probes[] = {
      {{"id", "deep-0"}, {"newParentId", last}, {"newLeftPos", 1.0}},
      {{"id", "deep-0"}, {"newParentId", last}, {"newLeftPos", 1.0}, {"newPageId", "deep"}},
      {{"id", "deep-3"}, {"newParentId", "deep-900"}, {"newLeftPos", 1.0}},
  };
  for (const json& args : probes) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(server->error("move_block", args), "Cannot move a block under itself or one of its descendants");
  }
  EXPECT_TRUE(server->data("get_block", {{"id", "deep-0"}})["parentId"].is_null());
  EXPECT_EQ(server->data("get_block", {{"id", "deep-3"}})["parentId"], "deep-2");
  EXPECT_EQ(server->data("get_block", {{"id", last}})["parentId"], "deep-" + std::to_string(kDepth - 2));
  EXPECT_EQ(server->data("get_page_blocks", {{"pageId", "deep"}}).size(), static_cast<size_t>(kDepth));

  // Deleting the root takes the whole chain and the link into it. The old
  // cascade took 48 s here and then failed; the bound is loose on purpose.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->data("delete_block", {{"id", "deep-0"}}), nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(server->data("get_page_blocks", {{"pageId", "deep"}}), json::array());
  EXPECT_EQ(server->error("get_block", {{"id", last}}), "Query returned no rows");
  EXPECT_EQ(server->data("get_block", {{"id", "keep"}})["content"], "see ((deep-550))");

  // The same for a page: its deep chain goes with it.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->data("delete_page", {{"id", "doomed"}}), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(server->error("get_page", {{"id", "doomed"}}), "Page not found");
  EXPECT_EQ(server->data("get_page_blocks", {{"pageId", "doomed"}}), json::array());
  EXPECT_EQ(server->data("get_page_blocks", {{"pageId", "other"}}).size(), 1u);
}

}  // namespace
}  // namespace tavrin::testing
