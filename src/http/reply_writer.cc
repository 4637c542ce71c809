// Reply writing in turns.
#include "http/reply_writer.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/log.h"

namespace tavrin::http {

// Sends one reply over repeated write_now calls, each resuming from saved offsets. The constructor
// picks the form: a streamed reply starts with its chunked head and opening chunks in out_, while
// a fixed one keeps its parts apart and sums their sizes for the content length. After kWouldBlock
// the same object must be called again once the socket has room; kDone and kFailed end the reply.
ReplyWriter::ReplyWriter(HttpResponse response, std::string_view allow_origin) : response_(std::move(response)) {
  if (response_.stream) {
    out_ = build_head(response_.status, response_.content_type, std::nullopt, allow_origin);
    append_chunk(out_, response_.body_before);
    append_chunk(out_, response_.body);
    response_.body.clear();
    response_.body.shrink_to_fit();
    return;
  }
  const size_t length = response_.body_before.size() + response_.body.size() + response_.body_after.size();
  head_ = response_.head ? std::move(*response_.head)
                         : build_head(response_.status, response_.content_type, length, allow_origin);
}

std::optional<uint64_t> ReplyWriter::length() const {
  if (response_.stream) return std::nullopt;
  return uint64_t{head_.size()} + response_.body_before.size() + response_.body.size() + response_.body_after.size();
}

ReplyWriter::Progress ReplyWriter::write_now(platform::Socket& sock) {
  return response_.stream ? write_streamed(sock) : write_fixed(sock);
}

ReplyWriter::Progress ReplyWriter::write_fixed(platform::Socket& sock) {
  while (true) {
    std::array<std::string_view, 4> parts = {head_, response_.body_before, response_.body, response_.body_after};
    size_t skip = sent_;
    // Takes the bytes already sent off the front, part by part. With a head of 100, a body of 50
    // and sent_ at 120, the head empties and the body loses its first 20.
    for (std::string_view& part : parts) {
      const size_t cut = std::min(skip, part.size());
      part.remove_prefix(cut);
      skip -= cut;
    }
    if (parts[0].empty() && parts[1].empty() && parts[2].empty() && parts[3].empty()) return Progress::kDone;
    Result<size_t> n = sock.send_now(parts);
    if (!n.ok()) return Progress::kFailed;
    if (*n == 0) return Progress::kWouldBlock;
    sent_ += *n;
    total_sent_ += *n;
  }
}

ReplyWriter::Progress ReplyWriter::write_streamed(platform::Socket& sock) {
  // The head goes out with the first piece: a reply whose first piece
  // cannot be made is never begun.
  if (!pieces_started_ && !next_piece()) return Progress::kFailed;
  while (true) {
    // out_ is refilled only once wholly sent, which keeps one piece in memory. last_made_ is
    // tested first, so the stream is not called again after its end.
    if (out_sent_ == out_.size()) {
      if (last_made_) return Progress::kDone;
      out_.clear();
      out_sent_ = 0;
      if (!next_piece()) return Progress::kFailed;
    }
    const std::string_view rest = std::string_view(out_).substr(out_sent_);
    Result<size_t> n = sock.send_now(std::span<const std::string_view>(&rest, 1));
    if (!n.ok()) return Progress::kFailed;
    if (*n == 0) return Progress::kWouldBlock;
    out_sent_ += *n;
    total_sent_ += *n;
  }
}

bool ReplyWriter::next_piece() {
  pieces_started_ = true;
  piece_.clear();
  Result<bool> more = response_.stream(piece_);
  if (!more.ok()) {
    log::line("Reply ended early: " + more.status().message());
    return false;
  }
  // An empty piece adds no chunk; if more follow, write_streamed finds out_ used up and asks
  // again. After the last piece, body_after must precede the closing chunk.
  append_chunk(out_, piece_);
  if (!*more) {
    append_chunk(out_, response_.body_after);
    out_ += kLastChunk;
    last_made_ = true;
  }
  return true;
}

}  // namespace tavrin::http
