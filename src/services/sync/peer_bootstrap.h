// The one-time bootstrap of this database from a peer, the second step of a
// sync run when this database has not completed it.
//
//   prepare   the peer packs a snapshot archive; its announcement must name
//             the peer's own device id, a plain snapshot id and exactly the
//             download path of that snapshot (checked before anything here
//             changes)
//   begin     bootstrap state -> in_progress (refused when this database
//             holds notes of its own, unless it already took this snapshot)
//   download  into <data>/sync-bootstrap-staging/<id>/bootstrap.zip, streamed,
//             stopped as soon as it passes the announced size; then the
//             size and the digest are checked
//   import    see bootstrap_import.h; the staging folder goes afterwards,
//             whether or not download and import succeeded
//   ack       the peer records that this device holds its log up to the
//             snapshot's watermark
//   complete  bootstrap state -> completed; the peer removes its archive
//             (a failure of that is ignored)
// A failure of download or import is recorded as the bootstrap's last
// error and leaves the state in_progress (its staging folder removed; the
// peer is asked to remove its archive). A database whose snapshot was
// applied by an earlier run that then failed (before completing) is not
// wiped again: the run checks the peer, sends the acknowledgement,
// completes and has the peer remove the archive.
// Staging folders that a kill left behind go when a bootstrap starts or
// resumes, and at start-up (db/sync/bootstrap_staging.h).
//
// The connection lock is taken for each local step alone, never while the
// peer is waited for.
#pragma once

#include <string>

#include "common/status.h"

namespace tavrin::db {
class DatabaseHandle;
}
namespace tavrin::db::sync {
struct SyncStatus;
}

namespace tavrin::sync {

struct PeerAddress;

// The snapshot id of the bootstrap done (or completed) here, or the first
// error, unchanged.
Result<std::string> bootstrap_from_peer(db::DatabaseHandle& handle, const PeerAddress& peer,
                                        const db::sync::SyncStatus& local, const db::sync::SyncStatus& remote);

}  // namespace tavrin::sync
