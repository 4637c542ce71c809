// One synchronisation with a peer server over its command interface, driven
// wholly from this side; the peer keeps no state about the run.
//
//   1 statuses   the peer's, then the local one (under the lock); a peer
//                with this database's device id is refused (a copied
//                database file), and a refusal here changes nothing
//   2 bootstrap  when this database has not completed its one-time
//                bootstrap (see below)
//   3 push       this log's entries the peer has not acknowledged, in pieces
//                under 8 MiB of JSON; after each piece the peer imported,
//                its watermark is acknowledged here
//   4 files out  the attachment files the peer has rows for but lacks
//   5 pull       the peer's entries for this device, imported here in one
//                transaction, acknowledged on the peer
//   6 files in   the attachment files this server lacks, from the peer
//   7 finish     the query-result cache is cleared; then the first failed
//                attachment transfer, if any, fails the run
//
// The connection lock is taken for each local store step alone and never
// held while the peer is waited for. A failure stops the run; what earlier
// steps stored stays, and running again is safe: imports skip what they
// hold and exports send only what was not acknowledged.
#pragma once

#include <string>

#include "common/status.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class DatabaseHandle;
}
namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::sync {

// The push sends at most this much packet JSON per request (one change
// more than that travels alone).
inline constexpr size_t kMaxPushPieceBytes = size_t{8} << 20;
// The pull's reply is imported in slices of about this much of its text.
inline constexpr size_t kMaxPullSliceBytes = size_t{8} << 20;

Result<db::sync::SyncRunResult> sync_with_http_peer(db::DatabaseHandle& handle, const std::string& peer_base_url,
                                                    const std::string& token);

// One slice of a pull (see PacketReply): imported on the shared
// connection, its records let go and the memory both took handed back;
// its counts are added to `sum` (the sender's position is the last
// slice's).
Status import_pull_slice(db::DatabaseHandle& handle, db::sync::SyncPacket& slice, db::sync::SyncImportResult& sum);

// sync_with_http_peer, which manages the connection lock itself.
void register_commands(commands::CommandRegistry& r);

}  // namespace tavrin::sync
