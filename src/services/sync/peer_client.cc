// The peer command client: request, reply envelope and the error texts of
// one call (see peer_client.h).
#include "services/sync/peer_client.h"

#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/sync/asset_transfer.h"
#include "db/sync/bootstrap_archive.h"
#include "platform/http_client.h"
#include "services/sync/sync_internal.h"

namespace tavrin::sync {

using db::sync::SyncAssetPayload;
using db::sync::SyncBootstrapInfo;
using db::sync::SyncImportResult;
using db::sync::SyncPacket;
using db::sync::SyncStatus;
namespace {

// A peer reply holds at most a whole packet or one attachment in base64.
constexpr uint64_t kMaxPeerReplyBytes = uint64_t{1} << 30;
constexpr size_t kPreviewChars = 500;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// Fifteen minutes for the whole call; connecting and idle waiting have their own limits in
// fetch_peer_reply.
constexpr std::chrono::milliseconds kCallTimeout{15 * 60'000};

template <class T>
struct Envelope {
  std::optional<T> data;
  std::optional<json> error;
};

template <class T>
Status read_data(jsonr::Reader& r, std::optional<T>& out) {
  // The choice falls at compile time: a T with a record shape is read through it, while values
  // such as bool, json or a list of strings go straight to the reader. The null pointer only
  // selects the record_shape overload by its type.
  if constexpr (jsonr::HasRecordShape<T>) {
    return r.read(record_shape(static_cast<const T*>(nullptr)), out);
  } else {
    return r.read(out);
  }
}

template <class T>
const jsonr::RecordShape<Envelope<T>>& envelope_shape() {
  using jsonr::Presence;
  // Built on the first call for each T, under the language's thread-safe initialisation of local
  // statics, and never freed, so the returned reference stays valid until the process ends.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Envelope<T>>("struct HttpCommandResponse");
    // The order counts: in the two-element array form of the envelope, data stands first and error
    // second.
    s->member("data", Presence::kOptional,
              [](jsonr::Reader& r, Envelope<T>& e) -> Status { return read_data(r, e.data); });
    s->member("error", Presence::kOptional, [](jsonr::Reader& r, Envelope<T>& e) -> Status { return r.read(e.error); });
    return s;
  }();
  return *shape;
}

std::string prefix_text(std::string_view command) {
  return "Peer command " + std::string(command);
}

// All failures of a call share this one status code, an oversized reply included; only the text
// tells them apart.
Status peer_error(std::string text) {
  return Status::unavailable(std::move(text));
}

}  // namespace

std::string peer_command_url(std::string_view base_url, std::string_view command) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/api/commands/";
  url += command;
  return url;
}

// The prefix test is case-sensitive, and nothing after the scheme is examined here.
Status check_peer_base_url(std::string_view base_url) {
  if (base_url.starts_with("http://") || base_url.starts_with("https://")) return Status();
  return Status::invalid_argument("Peer base URL must start with http:// or https://");
}

template <class T>
Result<T> decode_peer_reply(std::string_view command, int http_status, std::string_view body) {
  // The body is parsed before the HTTP status is judged, because a failure status may carry the
  // peer's own error text in the envelope. So a 502 with an HTML page is reported as a non-JSON
  // body, not as a plain HTTP failure.
  auto envelope = jsonr::parse_record_text(envelope_shape<T>(), body);
  const std::string status_text = platform::http_status_text(http_status);
  if (!envelope.ok()) {
    const std::string_view preview = utf8_prefix(body, kPreviewChars);
    // A body of nothing but white space counts as empty too, since a preview of it would show
    // nothing.
    if (trim_ascii(preview).empty()) {
      return peer_error(prefix_text(command) + " returned an empty HTTP " + status_text +
                        " response body: " + envelope.status().message());
    }
    return peer_error(prefix_text(command) + " returned a non-JSON or truncated HTTP " + status_text +
                      " response body: " + envelope.status().message() + ". Body starts with: " + std::string(preview));
  }
  // The error member is consulted for a failure status only. A 200 with an error but no data ends
  // below as "returned no data", or as null when T is json.
  if (http_status < 200 || http_status > 299) {
    if (envelope->error && envelope->error->is_string())
      return peer_error(envelope->error->template get<std::string>());
    return peer_error(prefix_text(command) + " failed with HTTP " + status_text);
  }
  // This tests presence, not value: a bool reply of false is a result, not missing data.
  if (envelope->data) return std::move(*envelope->data);
  if constexpr (std::is_same_v<T, json>) {
    return json(nullptr);
  } else {
    return peer_error(prefix_text(command) + " returned no data");
  }
}

template <class T>
Result<T> call_peer_command(const PeerAddress& peer, std::string_view command, const json& args) {
  return call_peer_command_text<T>(peer, command, jsontext::compact(args));
}

namespace {

// The reply of one call: its HTTP status and its body without a leading
// byte-order mark (which says only that the text is UTF-8; it is no part
// of the JSON).
struct PeerReplyText {
  int http_status = 0;
  std::string body;
  // An offset instead of an erase: cutting three bytes off the front would shift a body of up to 1
  // GiB.
  size_t skip = 0;  // the byte-order mark's length
  // The view points into body, so it must not outlive this object or a change to body.
  std::string_view text() const { return std::string_view(body).substr(skip); }
};

// The HTTP status is handed on without being judged; decode_peer_reply does that once it has the
// body.
Result<PeerReplyText> fetch_peer_reply(const PeerAddress& peer, std::string_view command, std::string args_text) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = peer_command_url(peer.base_url, command);
  request.headers.emplace_back("Accept", "*/*");
  request.headers.emplace_back("Content-Type", "application/json");
  const std::string_view token = trim_ascii(peer.token);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.body = std::move(args_text);
  request.options.redirects = platform::RedirectPolicy::kSameOrigin;
  request.options.max_redirects = 10;
  request.options.connect_timeout = kPeerConnectTimeout;
  request.options.idle_timeout = kPeerIdleTimeout;
  request.options.timeout = kCallTimeout;
  request.options.max_reply_bytes = kMaxPeerReplyBytes;
  request.cancel = peer.cancel;

  // The size in this text must be kept in step with kMaxPeerReplyBytes. The limit can be reported
  // by start or by read_body, so both failure paths below check for it.
  const std::string too_large = prefix_text(command) + " reply is larger than 1 GiB";
  platform::HttpExchange exchange(std::move(request));
  // No status is known at this point, so the HTTP client's message goes out alone; a failure while
  // reading the body can name the status.
  if (Status st = exchange.start(); !st.ok()) {
    if (exchange.error_kind() == platform::HttpErrorKind::kTooLarge) return peer_error(too_large);
    return peer_error(st.message());
  }
  auto body = exchange.read_body();
  if (!body.ok()) {
    if (exchange.error_kind() == platform::HttpErrorKind::kTooLarge) return peer_error(too_large);
    return peer_error(prefix_text(command) + " failed to read HTTP " + platform::http_status_text(exchange.status()) +
                      " response body: " + body.status().message());
  }
  PeerReplyText reply{exchange.status(), std::move(*body), 0};
  if (reply.body.starts_with(kUtf8ByteOrderMark)) reply.skip = kUtf8ByteOrderMark.size();
  return reply;
}

}  // namespace

template <class T>
Result<T> call_peer_command_text(const PeerAddress& peer, std::string_view command, std::string args_text) {
  TAVRIN_ASSIGN_OR_RETURN(PeerReplyText reply, fetch_peer_reply(peer, command, std::move(args_text)));
  return decode_peer_reply<T>(command, reply.http_status, reply.text());
}

// The templates are defined in this source file and other files see only their declarations, so
// each reply type used elsewhere needs an explicit instantiation here. Without one, its callers
// compile but fail to link.
#define TAVRIN_PEER_REPLY(T)                                                                  \
  template Result<T> call_peer_command<T>(const PeerAddress&, std::string_view, const json&); \
  template Result<T> call_peer_command_text<T>(const PeerAddress&, std::string_view, std::string); \
  template Result<T> decode_peer_reply<T>(std::string_view, int, std::string_view);

TAVRIN_PEER_REPLY(SyncStatus)
TAVRIN_PEER_REPLY(SyncImportResult)
TAVRIN_PEER_REPLY(SyncPacket)
TAVRIN_PEER_REPLY(std::vector<std::string>)
TAVRIN_PEER_REPLY(bool)
TAVRIN_PEER_REPLY(json)
TAVRIN_PEER_REPLY(SyncAssetPayload)
TAVRIN_PEER_REPLY(SyncBootstrapInfo)

#undef TAVRIN_PEER_REPLY

namespace {

// A packet reply's first reading: the packet's members, its changes read
// one by one (so that their form is checked) and only counted, and where
// the changes' array stands in the text.
struct PacketOutline {
  // Its changes stay empty: read_counted_changes counts them and never stores them here.
  SyncPacket head;
  size_t change_count = 0;
  // Offsets into the text given to decode_peer_reply, end exclusive. They fit only that same text,
  // already without its byte-order mark.
  size_t changes_begin = 0;
  size_t changes_end = 0;
};

// Never dereferenced; its type alone selects the shape of a change.
const db::sync::SyncChange* const kChange = nullptr;

Status read_counted_changes(jsonr::Reader& r, PacketOutline& out) {
  (void)r.peek_token();  // the array starts after the white space
  out.changes_begin = r.offset();
  // Each change is read into a local and dropped at once, so this pass holds one change record at
  // a time however long the list is.
  Status st = r.read_list([&](jsonr::Reader& item) -> Status {
    db::sync::SyncChange change;
    TAVRIN_RETURN_IF_ERROR(item.read(record_shape(kChange), change));
    ++out.change_count;
    return Status();
  });
  out.changes_end = r.offset();
  return st;
}

// The field is a template argument, so each instantiation is a plain function that can be given to
// the shape as a member's reader.
template <auto Field>
Status read_head_member(jsonr::Reader& r, PacketOutline& out) {
  return r.read(out.head.*Field);
}

template <auto Field>
Status read_head_record(jsonr::Reader& r, PacketOutline& out) {
  using M = std::remove_cvref_t<decltype(out.head.*Field)>;
  // The device is a record held directly; the other fields read this way wrap one, so their shape
  // is looked up by value_type.
  if constexpr (std::is_same_v<M, db::sync::SyncDevice>) {
    return r.read(record_shape(static_cast<const M*>(nullptr)), out.head.*Field);
  } else {
    return r.read(record_shape(static_cast<const typename M::value_type*>(nullptr)), out.head.*Field);
  }
}

// The packet's members as its own shape declares them, in its order.
const jsonr::RecordShape<PacketOutline>& record_shape(const PacketOutline*) {
  using jsonr::Presence;
  // read_data finds this overload by its argument type, which lets decode_peer_reply read a packet
  // as an outline under the ordinary envelope and error rules.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<PacketOutline>("struct SyncPacket");
    s->member("version", Presence::kRequired, read_head_member<&SyncPacket::version>)
        .member("packetId", Presence::kRequired, read_head_member<&SyncPacket::packet_id>)
        .member("device", Presence::kRequired, read_head_record<&SyncPacket::device>)
        .member("exportedAt", Presence::kRequired, read_head_member<&SyncPacket::exported_at>)
        .member("since", Presence::kOptional, read_head_member<&SyncPacket::since>)
        .member("targetDeviceId", Presence::kDefault, read_head_member<&SyncPacket::target_device_id>)
        .member("sinceWatermark", Presence::kDefault, read_head_record<&SyncPacket::since_watermark>)
        .member("watermark", Presence::kDefault, read_head_record<&SyncPacket::watermark>)
        .member("changes", Presence::kRequired, read_counted_changes)
        .member("assetHashes", Presence::kRequired, read_head_member<&SyncPacket::asset_hashes>);
    return s;
  }();
  return *shape;
}

}  // namespace

Result<PacketReply> decode_peer_packet_reply(std::string_view command, int http_status, std::string_view body,
                                             size_t slice_bytes, TakeSlice take) {
  // First pass over the whole reply. Any fault in the envelope, the status or a single change
  // returns here, before take has run once.
  TAVRIN_ASSIGN_OR_RETURN(PacketOutline outline, decode_peer_reply<PacketOutline>(command, http_status, body));
  PacketReply reply{std::move(outline.head), outline.change_count, 0};
  // A copy of the head, whose changes are empty; the same object is refilled for each slice.
  SyncPacket slice = reply.head;
  // Withheld until the last slice, so that a run cut between slices does not record a position
  // whose changes have not all arrived.
  slice.watermark.reset();
  // The changes once more, now known to be well formed: the only error
  // left is one of `take`, kept aside to be returned as it is.
  std::optional<Status> refused;
  auto take_slice = [&]() -> Status {
    ++reply.slice_count;
    Status st = take(slice);
    // Cleared whether or not take emptied it, so no change is handed over twice.
    slice.changes.clear();
    if (!st.ok()) refused = st;
    return st;
  };
  // Second pass, over the array's text alone; offsets now count from its opening bracket.
  jsonr::Reader r(body.substr(outline.changes_begin, outline.changes_end - outline.changes_begin));
  size_t slice_start = r.offset();
  Status read = r.read_list([&](jsonr::Reader& item) -> Status {
    // The size is checked before a change is read, so a slice may pass slice_bytes by part of its
    // last change. With slice_bytes 100 and changes seen at offsets 1, 61 and 121, the first two
    // go together (121 - 0 >= 100) and the next slice counts from 121. The non-empty test keeps a
    // change longer than the limit from causing an empty slice.
    if (!slice.changes.empty() && item.offset() - slice_start >= slice_bytes) {
      TAVRIN_RETURN_IF_ERROR(take_slice());
      slice_start = item.offset();
    }
    slice.changes.emplace_back();
    return item.read(record_shape(kChange), slice.changes.back());
  });
  // Looked at before read, which carries the same failure after it has passed through the reader.
  // The last slice is then never taken, nor is the watermark handed over.
  if (refused) return *refused;
  TAVRIN_RETURN_IF_ERROR(read);
  // The remaining changes go out with the watermark. This slice is empty only when the reply has
  // no changes, and take still runs then, so the position reaches the caller.
  slice.watermark = reply.head.watermark;
  TAVRIN_RETURN_IF_ERROR(take_slice());
  return reply;
}

Result<PacketReply> call_peer_packet_command(const PeerAddress& peer, std::string_view command, const json& args,
                                             size_t slice_bytes, TakeSlice take) {
  // The whole body is fetched before decoding starts, so a broken transfer fails before the first
  // slice. reply owns the text and must live until the last take has returned.
  TAVRIN_ASSIGN_OR_RETURN(PeerReplyText reply, fetch_peer_reply(peer, command, jsontext::compact(args)));
  return decode_peer_packet_reply(command, reply.http_status, reply.text(), slice_bytes, take);
}

}  // namespace tavrin::sync
