// Helpers of the sync store tests: databases opened as the server opens
// them, raw SQL, rows as "a|b|c" texts, packets sent between two
// databases, bootstraps, sync runs and settlements.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/schema/schema_fixture.h"
#include "db/sync/bootstrap.h"
#include "db/sync/conflicts.h"
#include "db/sync/devices.h"
#include "db/sync/export.h"
#include "db/sync/import.h"
#include "db/sync/log.h"
#include "db/sync/sync_records.h"
#include "db/sync/tables.h"
#include "support/test_db.h"

namespace tavrin::db::sync::testing {

using ::tavrin::testing::TestDb;

inline void exec(Database& db, const std::string& sql) {
  Status st = db.exec(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
}

// Rows of a query as "a|b|c" texts, shared with the schema tests.
using ::tavrin::db::schema::testing::one;
using ::tavrin::db::schema::testing::rows;

// Every synced table's rows in key order, each as "table|quoted values":
// two workspaces hold the same synced rows when these lists are equal.
inline std::vector<std::string> synced_rows(Database& db) {
  std::vector<std::string> out;
  auto tables = list_table_names(db);
  EXPECT_TRUE(tables.ok());
  if (!tables.ok()) return out;
  for (const std::string& t : *tables) {
    auto cols = table_columns(db, t);
    auto keys = table_primary_key_columns(db, t);
    std::string select = "SELECT '" + t + "'";
    for (const std::string& c : *cols) select += " || '|' || quote(" + quote_sql_identifier(c) + ")";
    std::string order;
    for (const std::string& k : *keys) order += (order.empty() ? "" : ",") + quote_sql_identifier(k);
    for (std::string& r : rows(db, select + " FROM " + quote_sql_identifier(t) + " ORDER BY " + order)) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The rows only one of two such lists holds, "- " before those of `a`,
// "+ " before those of `b`: empty when the two are equal.
inline std::vector<std::string> row_differences(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      out.push_back("- " + a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      out.push_back("+ " + b[j++]);
    } else {
      ++i, ++j;
    }
  }
  return out;
}

inline std::string device_id(Database& db) {
  return one(db, "SELECT device_id FROM sync_devices ORDER BY created_at LIMIT 1");
}

// A page and a block on it, made the way a user's edit is (recorded).
inline void add_page(Database& db, const std::string& id, const std::string& at = "2025-01-01T00:00:00+00:00") {
  exec(db, "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('" + id + "', 'Page " + id + "', '" + at +
               "', '" + at + "')");
}
inline void add_block(Database& db, const std::string& id, const std::string& page,
                      const std::string& at = "2025-01-01T00:00:00+00:00") {
  exec(db, "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" + id + "', '" +
               page + "', 1, 'text " + id + "', '" + at + "', '" + at + "')");
}

inline SyncChange change(std::string id, std::string device, std::string table, std::string entity, std::string op,
                         json payload, std::optional<std::string> base = std::nullopt,
                         std::string at = "2025-01-01T00:00:00.000Z") {
  return SyncChange{std::move(id), std::move(device), std::move(table), std::move(entity), std::move(op),
                    std::move(payload), std::move(base), std::move(at)};
}

inline SyncPacket packet_of(std::vector<SyncChange> changes, std::string device = "peer") {
  SyncPacket p;
  p.packet_id = "packet";
  p.device = SyncDevice{device, "Peer", "windows", "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00"};
  p.exported_at = "2025-01-01T00:00:00+00:00";
  p.changes = std::move(changes);
  return p;
}

// One direction of a sync run: `from` exports for `to`, `to` imports, and
// `from` records the packet's watermark as acknowledged by `to`.
inline SyncImportResult send(Database& from, Database& to) {
  const std::string target = device_id(to);
  auto packet = export_sync_packet_data(from, std::nullopt, target);
  EXPECT_TRUE(packet.ok()) << packet.status().message();
  if (!packet.ok()) return {};
  auto result = import_sync_packet_data(to, *packet);
  EXPECT_TRUE(result.ok()) << result.status().message();
  if (!result.ok()) return {};
  if (packet->watermark) EXPECT_TRUE(acknowledge_sync_peer_watermark(from, target, *packet->watermark).ok());
  return *result;
}

// `to` starts from `from`'s snapshot, as a new server does.
inline void bootstrap(Database& from, Database& to, const std::string& snapshot_id) {
  auto snap = build_sync_bootstrap_packet(from, snapshot_id);
  ASSERT_OK(snap);
  ASSERT_OK(begin_sync_bootstrap(to, device_id(from), snapshot_id));
  ASSERT_OK(apply_bootstrap_snapshot(to, snapshot_id, *snap));
  ASSERT_OK(complete_sync_bootstrap(to));
  if (snap->packet.watermark) ASSERT_OK(acknowledge_sync_peer_watermark(from, device_id(to), *snap->packet.watermark));
}

struct RunCounts {
  uint64_t moved = 0;
  uint64_t conflicts = 0;
};

// One run between two databases: each sends the other what it lacks.
inline RunCounts sync(Database& a, Database& b) {
  const SyncImportResult to_b = send(a, b);
  const SyncImportResult to_a = send(b, a);
  return {to_b.imported_changes + to_a.imported_changes, to_b.conflicts + to_a.conflicts};
}

// Runs between every pair, round after round, until a whole round moves
// nothing; false when ten rounds were not enough.
inline bool sync_until_quiet(const std::vector<Database*>& dbs) {
  for (int round = 0; round < 10; ++round) {
    uint64_t moved = 0;
    for (size_t i = 0; i < dbs.size(); ++i) {
      for (size_t j = i + 1; j < dbs.size(); ++j) moved += sync(*dbs[i], *dbs[j]).moved;
    }
    if (moved == 0) return true;
  }
  return false;
}

// Every capture time after this call is later than every one before it.
inline void next_millisecond(Database& db) {
  const std::string now = one(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')");
  while (one(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')") == now) {
  }
}

inline size_t open_conflicts(Database& db, const std::string& reason) {
  return std::stoul(one(db, "SELECT COUNT(*) FROM sync_conflicts WHERE status='open' AND reason='" + reason + "'"));
}

inline void resolve_all(Database& db, const std::string& resolution) {
  auto open = list_sync_conflicts(db, std::string("open"));
  ASSERT_OK(open);
  for (const SyncConflict& c : *open) ASSERT_OK(resolve_sync_conflict(db, c.id, resolution));
}

// The refusal of a settlement whose row changed after it was recorded.
inline constexpr std::string_view kOutOfDate = "This conflict is out of date: the row changed after it was recorded";

// Settles every open conflict as a user would: one refused as out of date
// is looked at again (its local side is now the current row) and settled
// once more while it stays open.
inline void settle_all(Database& db, const std::string& resolution) {
  for (int pass = 0; pass < 2; ++pass) {
    auto open = list_sync_conflicts(db, std::string("open"));
    ASSERT_OK(open);
    for (const SyncConflict& c : *open) {
      const Status st = resolve_sync_conflict(db, c.id, resolution);
      if (!st.ok()) ASSERT_EQ(st.message(), kOutOfDate) << c.reason;
    }
  }
}

}  // namespace tavrin::db::sync::testing
