// Stored payload text as packets write it: a flat object in the capture's
// form is split into its members and written again from its text, with no
// value built; anything else is parsed.
#include "db/sync/export_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "db/sync/export.h"

namespace tavrin::db::sync {

namespace {

// The end of the string token opening at text[i] (past its closing quote),
// or npos; the token's form is checked apart.
size_t string_end(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\') ++i;
  }
  return std::string_view::npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number token with a fraction or an exponent in the JSON grammar, read
// to the double that a parse gives (both round to nearest). None for any
// other token and for values out of range, which a parse takes to an
// infinity or zero: those go the long way.
std::optional<double> read_real(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n || !is_digit(t[i])) return std::nullopt;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(t[i])) ++i;
  }
  bool shaped = false;  // a fraction or an exponent seen
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return std::nullopt;
    while (i < n && is_digit(t[i])) ++i;
    shaped = true;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return std::nullopt;
    while (i < n && is_digit(t[i])) ++i;
    shaped = true;
  }
  if (i != n || !shaped) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + n, d);
  if (ec != std::errc() || end != t.data() + n || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

namespace internal {

bool split_flat_payload(std::string_view text, std::vector<PayloadMember>& members) {
  members.clear();
  const size_t n = text.size();
  if (n < 2 || text[0] != '{') return false;
  if (text[1] == '}') return n == 2;
  size_t i = 1;
  while (true) {
    if (i >= n || text[i] != '"') return false;
    size_t end = string_end(text, i);
    if (end == std::string_view::npos) return false;
    const std::string_view key = text.substr(i, end - i);
    if (key.find('\\') != std::string_view::npos || !jsontext::is_compact(key)) return false;
    i = end;
    if (i >= n || text[i] != ':') return false;
    if (++i >= n) return false;
    PayloadMember m{key.substr(1, key.size() - 2), {}, std::nullopt};
    const char c = text[i];
    if (c == '"') {
      end = string_end(text, i);
      if (end == std::string_view::npos || !jsontext::is_compact(text.substr(i, end - i))) return false;
    } else {
      // Any other scalar runs to the next comma or brace. Integers and
      // literals in the writer's form go as they stand; integers it would
      // print otherwise ("-0", 19 digits and more) are no reals either:
      // read_real wants a fraction or an exponent.
      end = text.find_first_of(",}", i);
      if (end == std::string_view::npos) return false;
      const std::string_view scalar = text.substr(i, end - i);
      if (!jsontext::is_compact(scalar)) {
        m.real = read_real(scalar);
        if (!m.real) return false;
      }
    }
    m.value = text.substr(i, end - i);
    members.push_back(m);
    i = end;
    if (i >= n) return false;
    if (text[i] == '}') {
      if (i + 1 != n) return false;
      break;
    }
    if (text[i] != ',') return false;
    ++i;
  }
  // Byte order of the keys, the writer's order.
  std::sort(members.begin(), members.end(),
            [](const PayloadMember& a, const PayloadMember& b) { return a.key < b.key; });
  for (size_t k = 1; k < members.size(); ++k) {
    if (members[k - 1].key == members[k].key) return false;  // a parse keeps one of them
  }
  return true;
}

void append_flat_payload(std::string& out, const std::vector<PayloadMember>& members) {
  out.push_back('{');
  for (size_t k = 0; k < members.size(); ++k) {
    if (k > 0) out.push_back(',');
    out.push_back('"');
    out.append(members[k].key);
    out += "\":";
    if (members[k].real) {
      jsontext::append(out, *members[k].real);
    } else {
      out.append(members[k].value);
    }
  }
  out.push_back('}');
}

std::optional<json> member_value(const std::vector<PayloadMember>& members, std::string_view key) {
  for (const PayloadMember& m : members) {
    if (m.key != key) continue;
    if (m.value == "null") return std::nullopt;
    const std::string_view v = m.value;
    if (v.front() == '"' && v.find('\\') == std::string_view::npos) return json(std::string(v.substr(1, v.size() - 2)));
    return json::parse(v);
  }
  return std::nullopt;
}

json parse_payload(std::string_view stored) {
  json payload = json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) payload = nullptr;
  return payload;
}

}  // namespace internal

std::string packet_payload_text(std::string_view stored, bool* rewritten) {
  std::vector<internal::PayloadMember> members;
  const bool flat = internal::split_flat_payload(stored, members);
  if (rewritten != nullptr) *rewritten = flat;
  if (!flat) return jsontext::compact(internal::parse_payload(stored));
  std::string out;
  internal::append_flat_payload(out, members);
  return out;
}

}  // namespace tavrin::db::sync
