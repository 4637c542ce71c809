// Conflicts: the remote changes an import held back, listed and resolved.
//
// A conflict is born 'open'. Resolving stores the trimmed resolution as its
// status with resolved_at; only "keep_remote" (exact spelling) does more:
// it applies the held-back change from the log after all, with recording
// off, and stamps it applied. Any other text (such as "keep_local") only
// records the decision and leaves the local row as it is. A conflict
// "deleted-remotely" (a deletion that took rows changed here after it was
// made; the deletion stands) is settled otherwise: "keep_local" puts back,
// recorded, the rows it holds that are not here, parents first (a row whose
// parent is gone for good, or that its table's rules refuse, stays out);
// "keep_remote" and any other text only record the decision. Settling any
// other conflict logs the row as it then stands as a change without a base,
// so the decision travels and the later of two settlements holds on every
// server.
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
// when the change fails again (the conflict then stays open). All of it is
// one transaction. Resolving an id that names no conflict with any other
// value changes nothing.
Status resolve_sync_conflict(Database& db, const std::string& conflict_id, const std::string& resolution);

}  // namespace tavrin::db::sync
