// How much memory parsing a JSON text into a json value (the reader's
// parse_json_text) can take at most, found from the text alone in one
// linear pass that can be fed piece by piece as the text arrives.
//
// A parsed value can be far larger than its text: "[]" is two bytes and an
// array object with room for an element, 64 bytes; 65,000 arrays nested
// 120 deep in 15 MiB take about 500 MiB. The bound charges each character
// the most its value can cost on a 64-bit build (allocator rounding
// included; each count is an upper bound of what the parser allocates):
//   '['  80 bytes: the array object and its first element's place;
//   '{'  64 bytes: the object's tree;
//   ','  48 bytes: one more element's place, allowing for the old and the
//        new storage side by side while an array doubles its room;
//   ':'  96 bytes: an object member's tree node with its key inline;
//   a string 48 bytes, and when longer than 15 bytes three times its
//   length on top (a buffer that grew by doubling, old and new at once).
// Numbers, literals and white space cost nothing beyond their place. So a
// text of N bytes costs at most about 46 N whatever its shape; arrays of
// small numbers (asset bytes) about 12 N to 24 N.
//
// Not thread-safe; cheap to create and to copy.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::http {

class ParsedSizeBound {
 public:
  // Counts the next bytes of the text.
  void feed(std::string_view bytes);
  // The most the value of everything fed so far can take, in bytes.
  uint64_t bytes() const;
  // The bytes of its strings longer than the inline size (a string still
  // open counts as if it ended here): what a command copies as it works.
  uint64_t long_string_bytes() const;

 private:
  uint64_t arrays_ = 0;
  uint64_t objects_ = 0;
  uint64_t commas_ = 0;
  uint64_t colons_ = 0;
  uint64_t strings_ = 0;
  uint64_t long_string_bytes_ = 0;  // of strings longer than the inline size
  uint64_t string_length_ = 0;      // of the string being read
  bool in_string_ = false;
  bool escaped_ = false;  // the last byte of the string was a backslash
};

}  // namespace tavrin::http
