// Readers of command arguments, with the exact texts clients see.
//
// Arguments are one JSON value; keys are looked up only when it is an
// object (for any other type every key is absent). A value of the wrong
// JSON type counts as absent: required readers fail with their "Missing
// ..." text, optional readers yield none. Readers never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::args {

// The member `key` of an object, or null when absent (or not an object).
// Every reader below looks its key up here.
const json* find(const json& args, std::string_view key);

// For the registry's tests: while one lives on a thread, every key looked
// up on `root` (the arguments of one call, not a value nested in them) is
// noted, so a handler's argument list can be checked against what it
// reads. One at a time per thread.
class KeyRecorder {
 public:
  explicit KeyRecorder(const json& root);
  ~KeyRecorder();
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  const std::set<std::string, std::less<>>& keys() const { return keys_; }

 private:
  friend const json* find(const json& args, std::string_view key);
  const json* root_;
  std::set<std::string, std::less<>> keys_;
};

// Any present value, null included; absent: "Missing argument: <key>".
Result<const json*> require_value(const json& args, std::string_view key);

Result<std::string> require_string(const json& args, std::string_view key);
std::optional<std::string> optional_string(const json& args, std::string_view key);
// The AI commands' two spellings of a key: the text under `camel` when it
// is a string, else the one under `snake`; when neither is,
// "Missing string argument: <snake>".
Result<std::string> require_string_alias(const json& args, std::string_view camel, std::string_view snake);
std::optional<std::string> optional_string_alias(const json& args, std::string_view camel, std::string_view snake);
// Required member of a nested object: "Missing string field: <key>".
Result<std::string> require_string_field(const json& object, std::string_view key);

std::optional<int64_t> optional_i64(const json& args, std::string_view key);
// optional_i64 reduced to its low 32 bits, as a signed value.
std::optional<int32_t> optional_i32(const json& args, std::string_view key);
// Non-negative integers reduced to their low 32 bits.
std::optional<uint32_t> optional_u32(const json& args, std::string_view key);
Result<uint32_t> require_u32(const json& args, std::string_view key);
std::optional<double> optional_f64(const json& args, std::string_view key);
Result<double> require_f64(const json& args, std::string_view key);

Result<bool> require_bool(const json& args, std::string_view key);
// JSON true/false; anything else counts as absent.
std::optional<bool> optional_bool(const json& args, std::string_view key);

// An array of integers 0..255 as bytes.
Result<std::string> require_byte_array(const json& args, std::string_view key = "bytes");

Result<std::vector<std::string>> require_string_array(const json& args, std::string_view key);
Result<std::optional<std::vector<std::string>>> optional_string_array(const json& args, std::string_view key);

}  // namespace tavrin::args
