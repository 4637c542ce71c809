// The sync store's commands: status, packet export and import (as data and
// as files), watermark acknowledgement, log compaction, conflicts, the
// mobile pairing offer, the attachment transfer by hash and the bootstrap
// archive. The sync run with a peer registers from services/sync.
#pragma once

#include "db/sync/sync_records.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::db::sync {

void register_commands(commands::CommandRegistry& registry);

// A pairing offer: a new id, a random token (32 hex digits) and an expiry
// 600 s from now; no address (`url` none). Nothing is stored.
MobilePairing start_mobile_pairing();

}  // namespace tavrin::db::sync
