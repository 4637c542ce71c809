// Request reading.
#include "http/request.h"

#include <algorithm>

#include "common/strings.h"

namespace tavrin::http {

// Turns the bytes of one request into a head and a body as they arrive. RequestBuffer::append
// gathers them, looks for the blank line with find_head_end and parses the head once; from then on
// the content length found there decides when the request is complete. Body bytes also go to a
// running bound on the memory that parsing them could take. The other functions keep no state.
std::optional<size_t> find_head_end(std::string_view buffer) {
  size_t p = buffer.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

RequestHead parse_head(std::string_view head_bytes) {
  RequestHead h;
  h.head_length = head_bytes.size();
  std::string text = utf8_lossy(head_bytes);
  // The blank line that ends the block is kept as an empty last line: "GET / HTTP/1.1" and its two
  // CRLFs give two entries.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    h.lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!h.lines.empty()) {
    // Whitespace-separated tokens of the request line.
    std::vector<std::string> tokens;
    std::string_view rl = h.lines.front();
    size_t i = 0;
    while (i < rl.size() && tokens.size() < 2) {
      while (i < rl.size() && (rl[i] == ' ' || rl[i] == '\t')) ++i;
      size_t s = i;
      while (i < rl.size() && rl[i] != ' ' && rl[i] != '\t') ++i;
      if (i > s) tokens.emplace_back(rl.substr(s, i - s));
    }
    if (!tokens.empty()) h.method = tokens[0];
    h.path = tokens.size() > 1 ? std::string_view(tokens[1]) : std::string_view("/");
  } else {
    h.path = "/";
  }
  h.content_length = find_content_length(h.lines);
  return h;
}

std::optional<std::string> header_value(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (colon != name.size() || !iequals_ascii(std::string_view(line).substr(0, colon), name)) continue;
    return std::string(trim_ascii(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

size_t find_content_length(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    // 14 is the length of "content-length", and a line without a colon gives npos, which fails the
    // same test. A line whose value does not read is passed over, so a later valid one can still
    // count.
    if (colon != 14 || !iequals_ascii(std::string_view(line).substr(0, 14), "content-length")) continue;
    std::string_view v = trim_ascii(std::string_view(line).substr(15));
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) continue;
    size_t n = 0;
    bool ok = true;
    for (char c : v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      size_t d = static_cast<size_t>(c - '0');
      if (n > (SIZE_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (ok) return n;
  }
  return 0;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, so "%4" at the end stays as it is. "%2F" gives 2 * 16 + 15 =
    // 47, a slash. Decoding runs once: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Read as UTF-8 only after all escapes are decoded, since one character may span several, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

RequestBuffer::State RequestBuffer::append(std::string_view bytes) {
  // Once the head has come, room for the whole request at once: grown by
  // doubling, a large body would take up to twice its size, and three
  // times while it is copied to its larger place. Not before the bytes
  // after the head come: what reads them has reserved their memory then.
  if (head_ && buf_.capacity() < buf_.size() + bytes.size()) {
    // The declared length is capped, so a huge one cannot reserve more than the limit plus head
    // and one read. A head of 200 and a length of 1,000,000 reserve at least 1,008,392 bytes.
    buf_.reserve(std::max(buf_.size() + bytes.size(),
                          head_->head_length + std::min(head_->content_length, kMaxRequestBytes) + kReadChunk));
  }
  buf_.append(bytes);
  if (!head_) {
    // Searches the whole buffer, as the four ending bytes may be split between two reads.
    if (auto end = find_head_end(buf_)) head_ = parse_head(std::string_view(buf_).substr(0, *end));
  }
  if (head_) {
    std::string_view body = std::string_view(buf_).substr(head_->head_length);
    // Feeds just the bytes not yet counted; feeding any twice would inflate the bound and upset
    // its string state.
    body_bound_.feed(body.substr(bound_fed_));
    bound_fed_ = body.size();
    size_t need = head_->head_length;
    // A content length beyond what we would ever accept stays incomplete.
    if (head_->content_length <= kMaxRequestBytes * 2)
      need += head_->content_length;
    else
      need = SIZE_MAX;
    // Completeness is tested before size, so a request whose last bytes also cross the limit still
    // counts as complete. A need of SIZE_MAX never completes and ends as kTooLarge.
    if (buf_.size() >= need) return State::kComplete;
  }
  if (buf_.size() > kMaxRequestBytes) return State::kTooLarge;
  return State::kNeedMore;
}

std::string_view RequestBuffer::body() const {
  if (!head_) return {};
  return std::string_view(buf_).substr(head_->head_length);
}

}  // namespace tavrin::http
