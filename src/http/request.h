// Reading one HTTP/1.1 request: pure functions over the bytes received, so
// they are testable and fuzzable without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/parsed_size_bound.h"

namespace tavrin::http {

inline constexpr size_t kReadChunk = 8192;
inline constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;

struct RequestHead {
  std::string method;              // empty when the request line has none
  std::string path;                // "/" when the request line has none
  std::vector<std::string> lines;  // header block lines, request line first
  size_t head_length = 0;          // bytes up to and including CRLF CRLF
  size_t content_length = 0;       // 0 without a valid content-length
};

// Offset just past the first "\r\n\r\n", or none.
std::optional<size_t> find_head_end(std::string_view buffer);

// Parses the header block (bytes up to and including CRLF CRLF). Invalid
// UTF-8 becomes U+FFFD; lines split at LF with one trailing CR removed.
RequestHead parse_head(std::string_view head_bytes);

// The value of the first header line whose name equals `name` ignoring
// ASCII case (no space before the colon), trimmed; none when absent.
std::optional<std::string> header_value(const std::vector<std::string>& lines, std::string_view name);

// The first valid content-length: optional '+', digits only, no overflow.
size_t find_content_length(const std::vector<std::string>& lines);

// "%XX" escapes decoded, other bytes kept; the result read as lossy UTF-8.
std::string percent_decode(std::string_view text);

// Accumulates reads until the request is complete.
class RequestBuffer {
 public:
  enum class State { kNeedMore, kComplete, kTooLarge };

  // Appends bytes and reports whether the request is complete.
  State append(std::string_view bytes);
  // At end of stream: complete when the head has arrived, whatever the body.
  bool complete_at_eof() const { return head_.has_value(); }
  const RequestHead& head() const { return *head_; }
  bool has_head() const { return head_.has_value(); }
  // Every byte received after the head (not cut to the content length).
  std::string_view body() const;
  // The most parsing body() as JSON can take (http/parsed_size_bound.h),
  // counted as the bytes arrive, and the bytes of its long strings.
  uint64_t parsed_body_bound() const { return body_bound_.bytes(); }
  uint64_t body_string_bytes() const { return body_bound_.long_string_bytes(); }
  // Bytes received, head and body.
  size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
  std::optional<RequestHead> head_;
  ParsedSizeBound body_bound_;
  size_t bound_fed_ = 0;  // body bytes counted in body_bound_
};

}  // namespace tavrin::http
