// HTTP replies: the fixed header block, the JSON envelope and error objects,
// and the chunked form of a body produced while it is written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "platform/files.h"

namespace tavrin::http {

// The rest of a body made while it is written: appends the next piece to
// `out` and answers whether more follows. A failure ends the connection
// before the last chunk, so the client sees the reply as incomplete.
using BodyStream = std::function<Result<bool>(std::string& out)>;

// A body sent straight from an open file (sendfile): its first `length`
// bytes, never read into memory.
struct FileBody {
  platform::FileReader file;
  uint64_t length = 0;
};

// One reply, built by a route and written by the connection.
struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // When set, written verbatim in place of the fixed header block (file
  // downloads carry a header block of their own). Must end with CRLF CRLF.
  std::optional<std::string> head;
  // When set, the body is `body` followed by what this produces, sent with
  // chunked transfer coding: its length is not known beforehand.
  BodyStream stream;
  // Constant texts sent right before and after `body` (and what `stream`
  // adds): an envelope around a large body without copying the body into it.
  std::string_view body_before;
  std::string_view body_after;
  // When set, the body is these bytes of a file, sent from the file as they
  // go out; `body` and the texts around it are empty and `stream` unset.
  std::shared_ptr<const FileBody> file;
};

// A reply with this status means: close the connection without writing
// anything (a refused path, or a file that cannot be read). Such replies
// also carry an empty `head` and body, so a writer that sends head and body
// verbatim sends nothing.
inline constexpr int kCloseWithoutReply = 0;
HttpResponse close_without_reply();

std::string_view reason_phrase(int status);

// The fixed header block for a reply; `allow_origin` is "*" or the echoed
// loopback Origin. Without a length the body is announced as chunked.
std::string build_head(int status, std::string_view content_type, std::optional<size_t> body_length,
                       std::string_view allow_origin = "*");

// Appends `data` to `out` as one chunk; nothing for empty data, whose
// chunk would end the body.
void append_chunk(std::string& out, std::string_view data);
// Ends a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

HttpResponse json_response(int status, const json& value);
// {"error": message}
HttpResponse error_response(int status, std::string_view message);
HttpResponse text_response(int status, std::string_view content_type, std::string body);

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace tavrin::http
