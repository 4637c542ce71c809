// The parsed-size bound: a byte-at-a-time count of the characters that
// make values, strings skipped in runs.
#include "http/parsed_size_bound.h"


namespace tavrin::http {

namespace {

constexpr uint64_t kArrayBytes = 80;
constexpr uint64_t kObjectBytes = 64;
constexpr uint64_t kElementBytes = 48;
constexpr uint64_t kMemberBytes = 96;
constexpr uint64_t kStringBytes = 48;
// Strings up to this length live inside their object; longer ones get a
// buffer of their own.
constexpr uint64_t kInlineStringBytes = 15;
constexpr uint64_t kLongStringFactor = 3;
// The top value and the parser's own bookkeeping.
constexpr uint64_t kBaseBytes = 64;

}  // namespace

void ParsedSizeBound::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        ++string_length_;
        ++p;
        continue;
      }
      // Everything up to the next quote or backslash belongs to the string.
      const char* stop = p;
      while (stop < end && *stop != '"' && *stop != '\\') ++stop;
      string_length_ += static_cast<uint64_t>(stop - p);
      p = stop;
      if (p == end) break;
      if (*p == '\\') {
        escaped_ = true;
        ++string_length_;
      } else {
        in_string_ = false;
        if (string_length_ > kInlineStringBytes) long_string_bytes_ += string_length_;
      }
      ++p;
      continue;
    }
    switch (*p) {
      case '[': ++arrays_; break;
      case '{': ++objects_; break;
      case ',': ++commas_; break;
      case ':': ++colons_; break;
      case '"':
        ++strings_;
        in_string_ = true;
        string_length_ = 0;
        break;
      default: break;
    }
    ++p;
  }
}

uint64_t ParsedSizeBound::long_string_bytes() const {
  // A string still open counts as if it ended here.
  return long_string_bytes_ + (in_string_ && string_length_ > kInlineStringBytes ? string_length_ : 0);
}

uint64_t ParsedSizeBound::bytes() const {
  return kBaseBytes + arrays_ * kArrayBytes + objects_ * kObjectBytes + commas_ * kElementBytes +
         colons_ * kMemberBytes + strings_ * kStringBytes + long_string_bytes() * kLongStringFactor;
}

}  // namespace tavrin::http
