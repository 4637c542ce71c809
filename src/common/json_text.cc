// JSON text from C++ values, matching the value writer's dump.
#include "common/json_text.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace tavrin::jsontext {

namespace {

// Plain printable ASCII needs neither validation nor escapes: most texts of
// large replies (ids, timestamps, keys) are copied whole.
bool is_plain_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append(std::string& out, std::string_view s) {
  if (is_plain_ascii(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  if (!is_valid_utf8(s)) {
    out += compact(json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

void append(std::string& out, bool b) {
  out += b ? "true" : "false";
}
void append(std::string& out, int32_t v) {
  out += std::to_string(v);
}
void append(std::string& out, int64_t v) {
  out += std::to_string(v);
}
void append(std::string& out, uint32_t v) {
  out += std::to_string(v);
}
void append(std::string& out, uint64_t v) {
  out += std::to_string(v);
}
void append(std::string& out, double d) {
  // Whole numbers of moderate size print as the value writer prints them,
  // "<integer>.0", without building a value (positions and sort orders).
  if (d > -1e9 && d < 1e9 && d == static_cast<double>(static_cast<int64_t>(d)) && !(d == 0 && std::signbit(d))) {
    out += std::to_string(static_cast<int64_t>(d));
    out += ".0";
    return;
  }
  out += json(d).dump();
}

void append(std::string& out, const json& value) {
  out += compact(value);
}

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    append(out, list[i]);
  }
  out.push_back(']');
}

void append(std::string& out, const std::map<std::string, std::string>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    append(out, key);
    out.push_back(':');
    append(out, value);
  }
  out.push_back('}');
}

void append_null(std::string& out) {
  out += "null";
}

void append_key(std::string& out, std::string_view key) {
  append(out, key);
  out.push_back(':');
}

}  // namespace tavrin::jsontext
