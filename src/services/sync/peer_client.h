// The peer command client: one call of a command on another server of this
// kind (POST <base>/api/commands/<name>, bearer token, JSON body), its reply
// envelope ({"data": ..., "error": ...} or the two-element array form) read
// in one pass together with the record the caller expects.
//
// Every call stands alone: its own outbound request, nothing kept. Error
// texts are plain and final (the sync run passes them on unchanged):
//   - the HTTP client's own description when nothing or no head came back;
//   - "Peer command <name> failed to read HTTP <status> response body: ..."
//   - "Peer command <name> returned an empty HTTP <status> response body: <json error>"
//   - "Peer command <name> returned a non-JSON or truncated HTTP <status>
//      response body: <json error>. Body starts with: <first 500 characters>"
//   - a failure status: the peer's `error` text itself, or "Peer command
//     <name> failed with HTTP <status>" when `error` is not a string;
//   - a success without `data`: "Peer command <name> returned no data"
//     (except for the any-value reply, which is then null);
//   - "Peer command <name> reply is larger than 1 GiB".
// Every call has a connect time-out, an idle limit and an overall deadline,
// and follows redirects only within the peer's origin, over http(s) only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/json.h"
#include "common/status.h"
#include "db/sync/sync_records.h"
#include "platform/cancel.h"

namespace tavrin::sync {

struct PeerAddress {
  std::string base_url;  // as the user gave it; trailing slashes are dropped here
  std::string token;     // blank: no Authorization header
  platform::CancelToken cancel;
};

// "<base without trailing slashes>/api/commands/<name>".
std::string peer_command_url(std::string_view base_url, std::string_view command);

// Ok when the base URL starts with http:// or https://, else "Peer base URL
// must start with http:// or https://".
Status check_peer_base_url(std::string_view base_url);

// One call; T is one of SyncStatus, SyncImportResult, SyncPacket,
// std::vector<std::string>, bool, json (any value; null when `data` is
// missing) and the records of the attachment and bootstrap commands.
template <class T>
Result<T> call_peer_command(const PeerAddress& peer, std::string_view command, const json& args);
// The same with the arguments already written as JSON text (an object),
// for bodies too large to build as a value first.
template <class T>
Result<T> call_peer_command_text(const PeerAddress& peer, std::string_view command, std::string body);

// The reply envelope alone, from text, for the tests of its reading rules:
// `data` read as T.
template <class T>
Result<T> decode_peer_reply(std::string_view command, int http_status, std::string_view body);

// A packet reply (export_sync_packet_data) read a slice of changes at a
// time, so that memory holds the reply's text and one slice's records,
// never every change as records at once. The whole reply is read first
// under the rules above, each change read and dropped, so that a reply
// that breaks them is refused before anything is taken. Then `take` gets
// the slices in order: each a packet with the reply's members and the
// changes of about `slice_bytes` of its text (one change at least; a reply
// without changes gives one empty slice), the watermark with the last
// slice only. `take` may empty the slice's changes. An error from `take`
// ends the reading there and is returned as it is.
struct PacketReply {
  db::sync::SyncPacket head;  // every member but the changes
  size_t change_count = 0;
  size_t slice_count = 0;
};
using TakeSlice = jsonr::FunctionRef<Status(db::sync::SyncPacket& slice)>;
Result<PacketReply> call_peer_packet_command(const PeerAddress& peer, std::string_view command, const json& args,
                                             size_t slice_bytes, TakeSlice take);
Result<PacketReply> decode_peer_packet_reply(std::string_view command, int http_status, std::string_view body,
                                             size_t slice_bytes, TakeSlice take);

}  // namespace tavrin::sync
