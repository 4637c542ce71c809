// Helpers of the sync store tests: databases opened as the server opens
// them, raw SQL, rows as "a|b|c" texts, and packets sent between two
// databases.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/schema/schema_fixture.h"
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

}  // namespace tavrin::db::sync::testing
