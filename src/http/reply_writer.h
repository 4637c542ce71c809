// Writes one reply to a non-blocking socket in as many turns as the client
// needs, never waiting: each turn sends what the socket takes and says
// whether the reply is done, must wait for room, or failed.
//
// A reply with a known length goes out as its head followed by the body's
// parts, none of them copied. A streamed one (HttpResponse::stream) goes
// out in chunks, each piece made only once the one before has been taken,
// so it holds one piece at a time however long it is; a piece that cannot
// be made ends the reply before its last chunk, so the client sees it as
// incomplete, never as short.
//
// Move-only; used by one thread at a time (a worker, then perhaps the loop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"
#include "platform/socket.h"

namespace tavrin::http {

class ReplyWriter {
 public:
  enum class Progress { kDone, kWouldBlock, kFailed };

  ReplyWriter(HttpResponse response, std::string_view allow_origin);
  ReplyWriter(ReplyWriter&&) = default;
  ReplyWriter& operator=(ReplyWriter&&) = default;

  // Sends what `sock` takes now.
  Progress write_now(platform::Socket& sock);
  // Bytes sent so far, for telling a slow client from one that takes nothing.
  uint64_t bytes_sent() const { return total_sent_; }
  // The whole reply's bytes, head included, which it holds until it is
  // done; none for a streamed one, which holds a piece at a time.
  std::optional<uint64_t> length() const;

 private:
  Progress write_fixed(platform::Socket& sock);
  Progress write_streamed(platform::Socket& sock);
  // Makes the next piece into out_ (with the closing chunks after the
  // last); false when it cannot be made.
  bool next_piece();

  HttpResponse response_;
  std::string head_;
  size_t sent_ = 0;  // of the fixed reply's head and body together
  // Streamed: the text being sent and how much of it has gone.
  std::string out_;
  size_t out_sent_ = 0;
  std::string piece_;            // the stream's last piece, its room reused
  bool pieces_started_ = false;  // the first piece was asked for
  bool last_made_ = false;       // out_ ends the reply
  uint64_t total_sent_ = 0;
};

}  // namespace tavrin::http
