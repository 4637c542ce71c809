// JSON text from C++ values, matching the value writer's dump.
#include "common/json_text.h"

#include <array>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace tavrin::jsontext {

namespace {

// Printable ASCII but the quote and the backslash: the bytes a JSON string
// holds as they are. Looked up rather than compared, since the scans below
// run over nearly every byte of a large reply.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The end of the run of plain bytes from `p` on.
const char* skip_plain(const char* p, const char* end) {
  while (p != end && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Plain printable ASCII needs neither validation nor escapes: most texts of
// large replies (ids, timestamps, keys) are copied whole.
bool is_plain_ascii(std::string_view s) {
  return skip_plain(s.data(), s.data() + s.size()) == s.data() + s.size();
}

// The string starting at text[i] (its opening quote) as compact() writes
// it: valid UTF-8, only the escapes the writer uses. Sets `end` past the
// closing quote and `escaped` when it holds an escape.
bool scan_compact_string(std::string_view text, size_t i, size_t& end, bool& escaped) {
  escaped = false;
  ++i;
  while (i < text.size()) {
    i = static_cast<size_t>(skip_plain(text.data() + i, text.data() + text.size()) - text.data());
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      end = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      escaped = true;
      const char e = text[i + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      // \u00XX, lowercase hex, only for the control characters without a
      // short escape.
      if (e != 'u' || i + 5 >= text.size() || text.compare(i + 2, 2, "00") != 0) return false;
      auto hex = [](char h) { return (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1; };
      const int hi = hex(text[i + 4]);
      const int lo = hex(text[i + 5]);
      if (hi < 0 || hi > 1 || lo < 0) return false;
      const int code = hi * 16 + lo;
      if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
      i += 6;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    // One UTF-8 sequence: no overlong forms, no surrogates, nothing past
    // U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return false;
}

// An integer as the writer prints it: no "-0", no leading zero, and few
// enough digits to read back as an integer rather than a double.
bool scan_compact_integer(std::string_view text, size_t i, size_t& end) {
  const size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t n = i - digits;
  if (n == 0 || n > 18) return false;
  if (text[digits] == '0' && (n > 1 || digits != start)) return false;
  if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
  end = i;
  return true;
}

}  // namespace

bool is_compact(std::string_view text) {
  constexpr size_t kMaxDepth = 64;
  // Trivial, so the array is not filled on every call (most calls check
  // one scalar): a level is written when it is entered.
  struct Level {
    bool object;
    const char* last_key;  // `last_key_size` bytes
    size_t last_key_size;
  };
  Level stack[kMaxDepth];
  size_t depth = 0;
  size_t i = 0;
  bool want_value = true;  // a value comes next (else a comma or a close)
  while (true) {
    if (want_value) {
      if (i >= text.size()) return false;
      const char c = text[i];
      size_t end = 0;
      bool escaped = false;
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        stack[depth++] = Level{c == '{', nullptr, 0};
        ++i;
        if (i < text.size() && text[i] == (c == '{' ? '}' : ']')) {
          --depth;
          ++i;
          want_value = false;
          continue;
        }
        if (c == '[') continue;
        // The first key of an object.
        if (i >= text.size() || text[i] != '"' || !scan_compact_string(text, i, end, escaped) || escaped) return false;
        stack[depth - 1].last_key = text.data() + i + 1;
        stack[depth - 1].last_key_size = end - i - 2;
        i = end;
        if (i >= text.size() || text[i] != ':') return false;
        ++i;
        continue;
      }
      if (c == '"') {
        if (!scan_compact_string(text, i, end, escaped)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scan_compact_integer(text, i, end)) return false;
      } else if (text.compare(i, 4, "true") == 0 || text.compare(i, 4, "null") == 0) {
        end = i + 4;
      } else if (text.compare(i, 5, "false") == 0) {
        end = i + 5;
      } else {
        return false;
      }
      i = end;
      want_value = false;
      continue;
    }
    if (depth == 0) return i == text.size();
    if (i >= text.size()) return false;
    Level& level = stack[depth - 1];
    const char c = text[i];
    if (c == (level.object ? '}' : ']')) {
      --depth;
      ++i;
      continue;
    }
    if (c != ',') return false;
    ++i;
    if (level.object) {
      // Keys strictly ascending, bytewise: the writer's sorted order, and no
      // repeated key (which a parse would fold into one).
      size_t end = 0;
      bool escaped = false;
      if (i >= text.size() || text[i] != '"' || !scan_compact_string(text, i, end, escaped) || escaped) return false;
      const std::string_view key = text.substr(i + 1, end - i - 2);
      if (!(std::string_view(level.last_key, level.last_key_size) < key)) return false;
      level.last_key = key.data();
      level.last_key_size = key.size();
      i = end;
      if (i >= text.size() || text[i] != ':') return false;
      ++i;
    }
    want_value = true;
  }
}

namespace {

// `"s"` and then `tail`, for text that needs no escape: one append, since
// replies write tens of thousands of short texts and keys.
void append_quoted(std::string& out, std::string_view s, std::string_view tail) {
  const size_t at = out.size();
  out.resize(at + s.size() + 2 + tail.size());
  char* p = out.data() + at;
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
}

}  // namespace

void append(std::string& out, std::string_view s) {
  if (is_plain_ascii(s)) {
    append_quoted(out, s, {});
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
  // A list of plain texts (ids, most often) is written after one resize;
  // one text that needs more sends the whole list the long way.
  size_t bytes = 2;  // the brackets
  for (const std::string& s : list) {
    if (!is_plain_ascii(s)) {
      out.push_back('[');
      for (size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out.push_back(',');
        append(out, list[i]);
      }
      out.push_back(']');
      return;
    }
    bytes += s.size() + 3;  // its quotes and the comma before the next
  }
  if (!list.empty()) --bytes;  // no comma after the last
  const size_t at = out.size();
  out.resize(at + bytes);
  char* p = out.data() + at;
  *p++ = '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, list[i].data(), list[i].size());
    p += list[i].size();
    *p++ = '"';
  }
  *p = ']';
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

void append_members(std::string& out, std::span<const MemberText> members) {
  constexpr std::string_view kNull = "null";
  size_t size = 0;
  for (const MemberText& m : members) {
    size += m.key_text.size();
    if (!m.value) {
      size += kNull.size();
    } else if (m.raw) {
      size += m.value->size();
    } else if (is_plain_ascii(*m.value)) {
      size += m.value->size() + 2;
    } else {
      // Some text needs escapes or checks: member by member.
      for (const MemberText& each : members) {
        out += each.key_text;
        if (each.raw && each.value) {
          out += *each.value;
        } else {
          append(out, each.value);
        }
      }
      return;
    }
  }
  const size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  auto copy = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  for (const MemberText& m : members) {
    copy(m.key_text);
    if (!m.value) {
      copy(kNull);
    } else if (m.raw) {
      copy(*m.value);
    } else {
      *p++ = '"';
      copy(*m.value);
      *p++ = '"';
    }
  }
}

void append_key(std::string& out, std::string_view key) {
  if (is_plain_ascii(key)) {
    append_quoted(out, key, ":");
    return;
  }
  append(out, key);
  out.push_back(':');
}

}  // namespace tavrin::jsontext
