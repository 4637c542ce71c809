// Two databases edited at random (pages, blocks, fields, relations, links,
// deletes), packets exchanged both ways until quiet after every round: the
// synced tables end identical row for row, and the only conflicts are rows
// that both sides edited in the same round.
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sync/bootstrap.h"
#include "db/sync/conflicts.h"
#include "db/sync/tables.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

class Workspace {
 public:
  Workspace(TestDb& t, std::string name, std::mt19937& rng, int64_t& clock)
      : t_(t), name_(std::move(name)), rng_(rng), clock_(clock) {}
  Database& db() { return t_.db(); }

  // One random edit; the entities it updated go into `updated`.
  void edit(std::set<std::string>& updated) {
    const auto pages = rows(db(), "SELECT id FROM pages ORDER BY id");
    const auto blocks = rows(db(), "SELECT id || '|' || page_id FROM blocks ORDER BY id");
    const int kind = pick(10);
    const std::string at = tick();
    if (kind == 0 || pages.empty()) {
      const std::string id = fresh("page");
      exec(db(), "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('" + id + "', 'new', '" + at +
                     "', '" + at + "')");
      return;
    }
    if (kind <= 2 || blocks.size() < 2) {
      const std::string page = pages[pick(pages.size())];
      exec(db(), "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" +
                     fresh("block") + "', '" + page + "', " + std::to_string(pick(100) + 0.5) + ", 'hello', '" + at +
                     "', '" + at + "')");
      return;
    }
    const std::string block_row = blocks[pick(blocks.size())];
    const std::string block = block_row.substr(0, block_row.find('|'));
    const std::string page = block_row.substr(block_row.find('|') + 1);
    switch (kind) {
      case 3:
      case 4:
        exec(db(), "UPDATE blocks SET content = 'edit " + at + "', left_pos = left_pos + 0.1 + 0.2, updated_at = '" +
                       at + "' WHERE id = '" + block + "'");
        updated.insert("blocks:" + block);
        return;
      case 5:
        exec(db(), "UPDATE pages SET title = 'title " + at + "', updated_at = '" + at + "' WHERE id = '" + page + "'");
        updated.insert("pages:" + page);
        return;
      case 6: {
        // One value per block and field: both sides use the same row id.
        if (name_ != "a") return;  // a table without updated_at: one writer
        exec(db(), "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv-" + block + "', '" +
                       block + "', 'fd1', '" + at + "') ON CONFLICT(id) DO UPDATE SET value = excluded.value");
        return;
      }
      case 7: {
        const std::string other_row = blocks[pick(blocks.size())];
        const std::string other = other_row.substr(0, other_row.find('|'));
        if (other == block) return;
        exec(db(), "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, "
                   "created_at, updated_at) VALUES ('" + fresh("rel") + "', '" + block + "', '" + other +
                       "', 'supports', '" + at + "', '" + at + "') ON CONFLICT DO NOTHING");
        // One link per pair on a device, as the editor keeps them (the
        // table's UNIQUE constraint lets NULL targets repeat).
        exec(db(), "INSERT INTO links (id, source_block_id, target_block_id, link_type) SELECT '" + fresh("link") +
                       "', '" + block + "', '" + other + "', 'block_ref' WHERE NOT EXISTS (SELECT 1 FROM links WHERE "
                       "source_block_id = '" + block + "' AND target_block_id = '" + other +
                       "' AND target_page_id IS NULL AND link_type = 'block_ref')");
        return;
      }
      case 8:
        exec(db(), "DELETE FROM blocks WHERE id = '" + block + "'");
        return;
      default:
        if (pick(3) == 0) exec(db(), "DELETE FROM pages WHERE id = '" + page + "'");
    }
  }

  // Latest writer wins, as a user comparing both versions might decide:
  // take the remote row when it is newer and the local row still exists.
  // A deletion that took rows changed here stands. Two remote edits of one
  // row held back are two conflicts: once one is settled the other is out
  // of date, its local side the row as it stands, and settled next.
  void resolve_conflicts() {
    for (int pass = 0; pass < 3; ++pass) {
      auto open = list_sync_conflicts(db(), std::string("open"));
      ASSERT_TRUE(open.ok());
      for (auto it = open->rbegin(); it != open->rend(); ++it) {
        if (it->reason == "deleted-remotely") {
          ASSERT_OK(resolve_sync_conflict(db(), it->id, "keep_remote"));
          continue;
        }
        const std::string local = one(db(), "SELECT updated_at FROM " + it->entity_type + " WHERE id = '" +
                                                 it->entity_id + "'");
        const std::string remote = it->remote_payload.value("updated_at", "");
        const bool take_remote = local != "<none>" && remote > local;
        const Status st = resolve_sync_conflict(db(), it->id, take_remote ? "keep_remote" : "keep_local");
        if (!st.ok()) ASSERT_EQ(st.message(), kOutOfDate);
      }
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string fresh(const std::string& what) { return name_ + "-" + what + "-" + std::to_string(++serial_); }
  std::string tick() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2025-01-01T00:%02lld:%02lld.%03lld+00:00", (long long)(clock_ / 60000 % 60),
                  (long long)(clock_ / 1000 % 60), (long long)(clock_ % 1000));
    ++clock_;
    return buf;
  }

  TestDb& t_;
  std::string name_;
  std::mt19937& rng_;
  int64_t& clock_;
  int serial_ = 0;
};


void exchange_until_quiet(Database& a, Database& b) {
  for (int i = 0; i < 10; ++i) {
    const SyncImportResult to_b = send(a, b);
    const SyncImportResult to_a = send(b, a);
    if (to_b.imported_changes + to_b.conflicts + to_a.imported_changes + to_a.conflicts == 0) return;
  }
  ADD_FAILURE() << "the exchange did not come to rest";
}

TEST(SyncConvergence, RandomEditsOnTwoDevices) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestDb ta, tb;
    std::mt19937 rng(seed);
    int64_t clock = 0;
    Workspace a(ta, "a", rng, clock), b(tb, "b", rng, clock);
    exec(a.db(), "INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Task', 't');"
                 "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('fd1', 'st', 'F', 'text')");
    // The second device starts as new devices do: from a snapshot.
    auto snapshot = build_sync_bootstrap_packet(a.db(), "snap");
    ASSERT_OK(snapshot);
    ASSERT_OK(begin_sync_bootstrap(b.db(), device_id(a.db()), "snap"));
    ASSERT_OK(apply_bootstrap_snapshot(b.db(), "snap", snapshot->packet));
    ASSERT_OK(complete_sync_bootstrap(b.db()));
    ASSERT_EQ(synced_rows(a.db()), synced_rows(b.db()));
    exchange_until_quiet(a.db(), b.db());
    size_t conflicts_seen = 0;
    for (int round = 0; round < 25; ++round) {
      std::set<std::string> on_a, on_b;
      for (int i = 0; i < 4; ++i) a.edit(on_a);
      for (int i = 0; i < 4; ++i) b.edit(on_b);
      exchange_until_quiet(a.db(), b.db());
      // Only rows both sides changed this round may conflict; a deletion
      // may take rows the other side changed after it.
      for (Workspace* w : {&a, &b}) {
        for (const std::string& c : rows(w->db(), "SELECT entity_type || ':' || entity_id || '|' || reason FROM "
                                                  "sync_conflicts WHERE status = 'open'")) {
          ++conflicts_seen;
          const std::string entity = c.substr(0, c.find('|'));
          const std::string reason = c.substr(c.find('|') + 1);
          if (reason == "deleted-remotely") continue;
          EXPECT_TRUE(on_a.count(entity) && on_b.count(entity)) << c;
          EXPECT_EQ(reason, "local-change-after-remote-base");
        }
        w->resolve_conflicts();
      }
      ASSERT_EQ(synced_rows(a.db()), synced_rows(b.db())) << "round " << round;
    }
    EXPECT_GT(std::stoi(one(a.db(), "SELECT COUNT(*) FROM blocks")), 0);
    (void)conflicts_seen;
  }
}

}  // namespace
}  // namespace tavrin::db::sync::testing
