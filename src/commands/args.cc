// Command argument readers.
#include "commands/args.h"

#include <nlohmann/json.hpp>

namespace tavrin::args {

namespace {

// Reads typed values out of a call's JSON arguments and turns a missing or mistyped required one
// into an invalid_argument Status whose text ends with the key. Lookups go through find, which
// also notes the key when the thread has a KeyRecorder; the thread-local t_recorder links the two.
// Several required readers wrap their optional twin and add only the error, so their type rules
// agree. Values come back as copies, except from find and require_value, whose pointers reach into
// the arguments and last no longer than they do.
std::string with_key(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out += key;
  return out;
}

thread_local KeyRecorder* t_recorder = nullptr;

}  // namespace

// Keeps the address of root, not a copy, so root must outlive the recorder and the reads must be
// made on that same object.
KeyRecorder::KeyRecorder(const json& root) : root_(&root) {
  t_recorder = this;
}

KeyRecorder::~KeyRecorder() {
  t_recorder = nullptr;
}

const json* find(const json& args, std::string_view key) {
  // Compares addresses, not contents. Noting comes before the object and presence tests, so keys
  // that turn out absent are noted too. The contains test spares building a string for a key
  // already noted.
  if (t_recorder != nullptr && &args == t_recorder->root_ && !t_recorder->keys_.contains(key)) {
    t_recorder->keys_.emplace(key);
  }
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

Result<const json*> require_value(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr) return Status::invalid_argument(with_key("Missing argument: ", key));
  return v;
}

Result<std::string> require_string(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_string()) return Status::invalid_argument(with_key("Missing string argument: ", key));
  return v->get<std::string>();
}

Result<std::string> require_string_alias(const json& args, std::string_view camel, std::string_view snake) {
  if (auto v = optional_string_alias(args, camel, snake)) return std::move(*v);
  return Status::invalid_argument(with_key("Missing string argument: ", snake));
}

std::optional<std::string> optional_string_alias(const json& args, std::string_view camel, std::string_view snake) {
  // A camel value of another type falls through to snake, but an empty string under camel is still
  // a string and wins.
  if (auto v = optional_string(args, camel)) return v;
  return optional_string(args, snake);
}

std::optional<std::string> optional_string(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<std::string> require_string_field(const json& object, std::string_view key) {
  const json* v = find(object, key);
  if (v == nullptr || !v->is_string()) return Status::invalid_argument(with_key("Missing string field: ", key));
  return v->get<std::string>();
}

std::optional<int64_t> optional_i64(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // Without this test a value such as 9223372036854775808 would turn negative in the cast; it
    // counts as absent instead.
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<int32_t> optional_i32(const json& args, std::string_view key) {
  auto v = optional_i64(args, key);
  if (!v) return std::nullopt;
  // 4294967295 becomes -1 and 4294967297 becomes 1; going through unsigned types makes the cut
  // work on the bit pattern, negative values included.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v) & 0xFFFFFFFFu));
}

std::optional<uint32_t> optional_u32(const json& args, std::string_view key) {
  const json* v = find(args, key);
  // Takes only numbers stored as unsigned, which is how the parser keeps non-negative integers; -1
  // is absent and is not wrapped.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return static_cast<uint32_t>(v->get<uint64_t>() & 0xFFFFFFFFu);
}

Result<uint32_t> require_u32(const json& args, std::string_view key) {
  auto v = optional_u32(args, key);
  if (!v) return Status::invalid_argument(with_key("Missing u32 argument: ", key));
  return *v;
}

std::optional<double> optional_f64(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

Result<double> require_f64(const json& args, std::string_view key) {
  auto v = optional_f64(args, key);
  if (!v) return Status::invalid_argument(with_key("Missing number argument: ", key));
  return *v;
}

Result<bool> require_bool(const json& args, std::string_view key) {
  auto v = optional_bool(args, key);
  if (!v) return Status::invalid_argument(with_key("Missing bool argument: ", key));
  return *v;
}

std::optional<bool> optional_bool(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Result<std::string> require_byte_array(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr || !v->is_array()) return Status::invalid_argument(with_key("Missing byte array argument: ", key));
  std::string bytes;
  bytes.reserve(v->size());
  for (const json& e : *v) {
    // The type test guards the get, so -1 and 1.5 are refused before the range is looked at. One
    // bad item fails the whole array.
    if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) {
      return Status::invalid_argument(with_key("Invalid byte array item: ", key));
    }
    bytes.push_back(static_cast<char>(e.get<uint64_t>()));
  }
  return bytes;
}

namespace {

Result<std::vector<std::string>> read_string_array(const json& v, std::string_view key) {
  if (!v.is_array()) return Status::invalid_argument(with_key("Missing array argument: ", key));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) {
    if (!e.is_string()) return Status::invalid_argument(with_key("Invalid string array item: ", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> require_string_array(const json& args, std::string_view key) {
  const json* v = find(args, key);
  if (v == nullptr) return Status::invalid_argument(with_key("Missing array argument: ", key));
  return read_string_array(*v, key);
}

Result<std::optional<std::vector<std::string>>> optional_string_array(const json& args, std::string_view key) {
  const json* v = find(args, key);
  // Null means not given, while another non-array value is an error, unlike in the other optional
  // readers. An empty array gives an empty list, not an empty optional.
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  auto r = read_string_array(*v, key);
  if (!r.ok()) return r.status();
  return std::optional<std::vector<std::string>>(std::move(*r));
}

}  // namespace tavrin::args
