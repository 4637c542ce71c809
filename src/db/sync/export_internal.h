// What the parts of the packet export share: stored payloads split into
// their members, and the walk that adds the parent rows of the selection.
// Included only by the export's own files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/sync/sync_records.h"
#include "db/sync/tables.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync::internal {

// ---- Payload text ----

// One member of a stored payload, as its text holds it.
struct PayloadMember {
  std::string_view key;        // without its quotes; never escaped
  std::string_view value;      // the value's text
  std::optional<double> real;  // a number with a fraction or an exponent, read
};

// Splits a stored payload into its members, sorted by key, when it is a
// flat object in the form the capture writes: no white space, scalar
// values, keys without escapes and each once, strings and integers already
// as the JSON writer writes them, reals that read back exactly. False for
// anything else, which the caller parses.
bool split_flat_payload(std::string_view text, std::vector<PayloadMember>& members);
// The compact text of the members' object (the value's reals in their
// shortest exact form).
void append_flat_payload(std::string& out, const std::vector<PayloadMember>& members);
// The member's value as a parse of the whole payload holds it; none when
// the member is missing or null.
std::optional<json> member_value(const std::vector<PayloadMember>& members, std::string_view key);
// Stored payload text that does not parse reads as null.
json parse_payload(std::string_view stored);

// ---- The dependency walk ----

// The key of a (table, id) pair in the walk's seen set.
std::string seen_key(std::string_view table, std::string_view id);

// The (table, id) pairs the packet holds and the parent rows added so far,
// in the order they were found.
struct ParentWalk {
  explicit ParentWalk(Database& d) : db(d), catalog(d) {}
  Database& db;
  TableCatalog catalog;
  std::unordered_set<std::string> seen;
  std::vector<SyncChange> parents;
};

// A reference of a selected change, walked once the whole selection is in
// the seen set.
struct PendingRef {
  const ForeignKey* fk;
  json value;
  size_t origin;  // index of the change's (device, time)
};

// Walks the references of the selection in order, then those of the
// parent rows it adds (parents of parents), each parent once. `origins`
// holds the (device, time) of each run of selected changes.
Status walk_parents(ParentWalk& w, const std::vector<PendingRef>& refs,
                    const std::vector<std::pair<std::string, std::string>>& origins);

}  // namespace tavrin::db::sync::internal
