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
