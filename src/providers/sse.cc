// Event-stream framing and the UTF-8 check.
#include "providers/sse.h"

#include <algorithm>

#include "common/strings.h"

namespace tavrin::providers {

// Cuts a byte stream that arrives in arbitrary pieces into events, and checks UTF-8. SseDecoder
// works line by line and returns joined data values, while BlankLineFramer returns raw blocks
// whose data sse_event_data can extract. In both, pos_ marks the start of unread bytes and scan_,
// never before it, where the search resumes. After each feed, call next_event until it returns
// nothing; an unfinished event stays buffered for the next piece.
void SseDecoder::feed(std::string_view bytes) {
  // Drop what has been read before growing the buffer again.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
  // With fewer than three bytes a byte order mark could still be incomplete, so the check waits;
  // it runs once.
  if (!bom_checked_ && buf_.size() >= 3) {
    bom_checked_ = true;
    if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      pos_ = scan_ = 3;
    }
  }
}

std::optional<std::string> SseDecoder::next_event() {
  while (true) {
    size_t end = buf_.find_first_of("\r\n", scan_);
    if (end == std::string::npos) {
      scan_ = buf_.size();
      return std::nullopt;
    }
    size_t next = end + 1;
    if (buf_[end] == '\r') {
      // A CR as the last byte may still be the first half of CR LF.
      if (next == buf_.size()) {
        // Stay on the CR: if LF opens the next piece, the two must count as one line end, not as
        // an extra blank line that ends the event early.
        scan_ = end;
        return std::nullopt;
      }
      if (buf_[next] == '\n') ++next;
    }
    std::string_view line(buf_.data() + pos_, end - pos_);
    pos_ = scan_ = next;
    if (line.empty()) {
      if (!has_data_) continue;
      std::string out = std::move(data_);
      // Each data line added a line feed, so "a" and "b" are held as "a\nb\n" and returned as
      // "a\nb".
      if (!out.empty() && out.back() == '\n') out.pop_back();
      data_.clear();
      has_data_ = false;
      return out;
    }
    if (line.front() == ':') continue;
    // Without a colon the whole line is the field name, so a bare "data" adds an empty value.
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      data_.append(value);
      data_ += '\n';
      has_data_ = true;
    }
  }
}

void BlankLineFramer::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> BlankLineFramer::next_event() {
  // Both separators begin with a line feed or a carriage return; find the
  // first position from which either one starts.
  size_t i = buf_.find_first_of("\r\n", scan_);
  while (i != std::string::npos) {
    std::string_view rest(buf_.data() + i, buf_.size() - i);
    size_t sep = 0;
    if (rest.starts_with("\n\n")) {
      sep = 2;
    } else if (rest.starts_with("\r\n\r\n")) {
      // After "a\r\n" the search waits at index 1; once "\r\n" follows, all four bytes match and
      // the event is "a".
      sep = 4;
    } else if (rest.size() < 4 && (std::string_view("\r\n\r\n").starts_with(rest) || rest == "\n")) {
      // Possibly a separator cut by the network: wait for more.
      scan_ = i;
      return std::nullopt;
    }
    if (sep > 0) {
      std::string event = buf_.substr(pos_, i - pos_);
      pos_ = scan_ = i + sep;
      return event;
    }
    i = buf_.find_first_of("\r\n", i + 1);
  }
  scan_ = buf_.size();
  return std::nullopt;
}

// Hands over an event that no separator closed, and resets the framer.
std::string BlankLineFramer::take_rest() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = scan_ = 0;
  return rest;
}

std::optional<std::string> sse_event_data(std::string_view event) {
  std::string out;
  bool first = true;
  size_t start = 0;
  while (start <= event.size()) {
    size_t end = event.find('\n', start);
    std::string_view line = event.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      std::string value = trim_unicode(line.substr(5));
      // trim_unicode trims both ends; only the leading white space goes.
      size_t lead = line.substr(5).find(value);
      std::string_view kept = value.empty() ? std::string_view() : line.substr(5 + lead);
      if (!first) out += '\n';
      out.append(kept);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    // These bounds apply to the second byte only; they exclude overlong forms, surrogates and
    // values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Counts the lead byte and the valid bytes after it: E2 82 41 reports 2 bytes from index 0,
    // while E2 82 at the end of the text is incomplete.
    size_t got = 1;
    for (size_t k = 0; k < need; ++k) {
      size_t at = i + 1 + k;
      if (at >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char b = byte(at);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (b < l || b > h) {
        return "invalid utf-8 sequence of " + std::to_string(got) + " bytes from index " + std::to_string(i);
      }
      ++got;
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace tavrin::providers
