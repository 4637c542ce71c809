// Packet export: the changes of this device's log that a peer has not
// acknowledged, in log order, followed by the current rows of the parents
// they refer to (so a peer can insert a child whose parent it never saw),
// with this device, the packet's watermark and every stored asset hash.
//
// The selection, by the arguments:
//   - `since` given: changes with created_at after it (text order); no
//     stored watermark is used;
//   - else a target given: the changes entered after the watermark that
//     target acknowledged ("peer:<target>:exported_watermark"; a cursor
//     that is missing or unreadable counts as none);
//   - a target always leaves out the target's own changes.
// The target is trimmed of white space; an empty one counts as none.
// Changes of equal created_at keep the order in which they entered the log.
//
// Dependency changes ("snapshot:<table>:<entityId>", op "insert", the
// walked change's device and time) are added for each parent row a change
// refers to through a foreign key, once, unless a selected change already
// names that row; parents of parents follow. The packet's watermark is the
// last change of the log it holds (none when it holds none). API keys of
// app_settings rows leave as empty texts.
//
// Writes only the device's last_seen_at and the cursor "last_exported_at".
// Opens no transaction; runs under the connection lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/sync/packet_files.h"
#include "db/sync/sync_records.h"
#include "db/sync/tables.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

Result<SyncPacket> export_sync_packet_data(Database& db, const std::optional<std::string>& since,
                                           const std::optional<std::string>& target_device_id);

// The same packet written straight as text, without building the changes
// as records: the bytes the record writers would give for it.
enum class PacketLayout {
  kReply,  // compact, keys sorted: the packet's value form as replies write it
  kFile,   // members in record order, indented: the packet file
};
struct PacketText {
  std::string text;
  uint64_t change_count = 0;
  std::string packet_id;
  std::string exported_at;
};
Result<PacketText> export_sync_packet_text(Database& db, const std::optional<std::string>& since,
                                           const std::optional<std::string>& target_device_id, PacketLayout layout);

// The same selection as a push to `target_device_id`, in pieces of at most
// `max_piece_bytes` of packet text each (a single larger change goes
// alone), read from the log piece by piece, so that memory holds one piece
// and never the whole push. When the whole packet fits, its one piece is
// the packet export_sync_packet_text gives. Otherwise the log entries go in
// the order they entered the log, each piece with the watermark of its last
// one (acknowledging a watermark means "every entry up to it", so a piece
// holds a whole prefix of the rest), and the dependency rows all go first,
// with the first piece, so every parent a later piece needs is there
// before it. Every piece has the packet's other members; all but the first
// a packet id of their own.
//
// start() selects (and writes what the export writes) under the connection
// lock; next() reads one piece under it; between them the lock may be let
// go. Entries that enter the log after start() wait for the next push;
// entries a compaction removes meanwhile are left out.
struct PushPiece {
  std::string text;  // the packet's value text: compact, keys sorted
  size_t change_count = 0;
  std::optional<SyncWatermark> watermark;
};
class PushPieces {
 public:
  static Result<PushPieces> start(Database& db, const std::string& target_device_id, size_t max_piece_bytes);
  // The next piece; none once every piece was given.
  Result<std::optional<PushPiece>> next(Database& db);
  const std::vector<std::string>& asset_hashes() const { return head_.asset_hashes; }

 private:
  PushPieces() = default;
  size_t max_bytes_ = 0;
  SyncPacket head_;  // without changes
  size_t head_bytes_ = 0;
  std::optional<std::string> whole_;  // the one piece, when all fits
  size_t whole_count_ = 0;
  std::vector<std::string> dependencies_;  // the texts of the dependency rows
  std::string target_;
  int64_t after_rowid_ = 0;  // entries after this one are still to go
  int64_t last_rowid_ = 0;   // the last entry of the selection
  bool first_ = true;
  bool done_ = false;
  std::string carry_;  // an entry read that did not fit the piece before
  SyncWatermark carry_mark_;
};

// Writes the packet as the indented packet file at `output_path` (missing
// folders are made; the file is replaced whole), after checking the path
// against `rules` ("Sync packet path is not allowed", before anything is
// written). I/O failures come back with the system's text.
Result<SyncFileExportResult> export_sync_packet(Database& db, const PacketPathRules& rules,
                                                const std::string& output_path,
                                                const std::optional<std::string>& since,
                                                const std::optional<std::string>& target_device_id);

// The row of a synced `table` whose `column` equals `value`, as a JSON
// object of every column; none when there is none or the table does not
// sync.
Result<std::optional<json>> read_referenced_row(Database& db, TableCatalog& catalog, std::string_view table,
                                                std::string_view column, const json& value);

// Every distinct non-empty asset hash, in the order the database gives.
Result<std::vector<std::string>> collect_asset_hashes(Database& db);

// A stored payload as packets write it: the compact text of its value (keys
// sorted, numbers in their shortest exact form), null when it does not
// parse. A flat object in the capture's form is rewritten from its text
// (`rewritten` set), anything else parsed and written again.
std::string packet_payload_text(std::string_view stored, bool* rewritten = nullptr);

}  // namespace tavrin::db::sync
