// Conflicts: the remote changes an import held back, and the deletions that
// took or keep aside work done here, listed and settled.
//
// A conflict is born 'open'. Settling stores the trimmed resolution as its
// status with resolved_at. A conflict that holds back a remote change
// ("local-change-after-remote-base", "apply-failed: ...") is settled only
// while its row is as it was recorded: once the row changed, the call
// refuses with "This conflict is out of date: the row changed after it was
// recorded" and the conflict's local side becomes the row as it stands; once
// the row is gone, the deletion stands: the conflict is closed (status
// "closed") and the call refuses the same way. Either settlement writes the
// settled row as a new local change: "keep_remote" (exact spelling) the
// held-back change's row, any other text the local row (or, where that row
// never landed, its deletion). A "deleted-remotely" conflict whose deleted
// row is here again is closed and refused the same way; "keep_local" brings
// back the rows of its local side that are not here, parents first, as new
// local changes (unless a deletion made after the recorded one decides a
// row); any other text only records the decision: the deletion stands. Rows
// kept aside whose parents came back return.
//
// Every change a settlement writes is stamped after every change of its
// identity held here and carries as its base the newest version its
// conflict held, with what this database had seen of the row: the sides of
// the conflict both (versions.h). So a receiver whose row holds a change
// the settler had not seen keeps it in a conflict of its own, and one whose
// row is the conflict's other side takes the settlement without one. (No
// base time: older peers, which judge by that time, go by the version.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

inline constexpr std::string_view kKeepRemote = "keep_remote";

// The conflicts, those with `status` only when given, newest first (ties
// by id).
Result<std::vector<SyncConflict>> list_sync_conflicts(Database& db, const std::optional<std::string>& status);

// "Open conflict with remote change was not found" for keep_remote on an
// id that names no open conflict with a remote change; the apply's error
// when the change fails again (the conflict then stays open); the
// out-of-date refusal above, after its update is committed. All of it is
// one transaction. Resolving an id that names no open conflict with any
// other value changes nothing.
Status resolve_sync_conflict(Database& db, const std::string& conflict_id, const std::string& resolution);

}  // namespace tavrin::db::sync
