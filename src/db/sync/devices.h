// This device's identity (the oldest row of sync_devices) and the sync
// cursors, the small key-value store of positions and times:
//   "last_exported_at", "last_imported_at",
//   "peer:<deviceId>:exported_watermark" (how far that peer acknowledged
//   this device's log), "peer:<deviceId>:received_watermark" (the watermark
//   of the last packet imported from that device) and "bootstrap_applied"
//   (the snapshot id a bootstrap applied).
// None of these opens a transaction; each statement joins the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

struct SyncDevice {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string created_at;
  std::string last_seen_at;
};

// The local device with last_seen_at set to now; on an empty table it makes
// the device: a new UUID, the name from COMPUTERNAME, else HOSTNAME (a set
// value is taken as it is, even empty; one that is not UTF-8 counts as
// unset), else "Tavrin Desktop", platform "windows". Database errors are
// returned as they are.
Result<SyncDevice> register_sync_device(Database& db);

// Inserts or replaces the cursor, with updated_at now.
Status set_sync_cursor(Database& db, std::string_view key, std::string_view value);
// The cursor's value; none when the key has no row.
Result<std::optional<std::string>> get_sync_cursor(Database& db, std::string_view key);

// "peer:<id>:exported_watermark" and "peer:<id>:received_watermark".
std::string exported_watermark_key(std::string_view peer_device_id);
std::string received_watermark_key(std::string_view device_id);
inline constexpr std::string_view kLastExportedAtCursor = "last_exported_at";
inline constexpr std::string_view kLastImportedAtCursor = "last_imported_at";
inline constexpr std::string_view kBootstrapAppliedCursor = "bootstrap_applied";

}  // namespace tavrin::db::sync
