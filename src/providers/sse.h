// Server-sent event framing for the model streams, and the UTF-8 check
// they apply to each event. Both framers are fed network pieces of any
// size and find event boundaries without rescanning what they have already
// searched, so an event of many megabytes costs linear time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::providers {

// The standard event-stream format: lines end at CR, LF or CRLF; "data:"
// lines (one leading space dropped) are joined with LF; an empty line ends
// an event, which is delivered when it had data. Other fields and comment
// lines are ignored; an unfinished event at the end of the stream is
// dropped. A leading byte-order mark is skipped.
class SseDecoder {
 public:
  void feed(std::string_view bytes);
  // The data of the next complete event, or none until more is fed.
  std::optional<std::string> next_event();

 private:
  std::string buf_;
  size_t pos_ = 0;   // start of the first line not yet read
  size_t scan_ = 0;  // where the search for the line's end resumes
  std::string data_;
  bool has_data_ = false;
  bool bom_checked_ = false;
};

// The Gemini stream's framing: an event ends at the first blank line,
// written as two line feeds or as CR LF CR LF, whichever comes first.
class BlankLineFramer {
 public:
  void feed(std::string_view bytes);
  // The bytes of the next event (without its separator), or none.
  std::optional<std::string> next_event();
  // Everything left after the last separator (the stream's tail).
  std::string take_rest();

 private:
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
};

// The data payload of one event: its lines (split at LF, a CR before the
// LF belonging to the break) that begin with "data:", each without those
// five characters and the white space after them, joined with LF; none
// when that is empty.
std::optional<std::string> sse_event_data(std::string_view event);

// None for valid UTF-8; otherwise "invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace tavrin::providers
