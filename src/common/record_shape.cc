// The record shape's writers (JSON value and JSON text), its row read and
// the element-count text it counts from its members.
#include "common/record_shape.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/strings.h"

namespace tavrin::jsonr::internal {

namespace {

// "pageId" -> "page_id": the column a member fills unless it names another.
std::string snake_case(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string length_expected(const RecordDesc& desc) {
  const size_t n = desc.members.size();
  return fmt::format("{} with {} element{}", desc.expected, n, n == 1 ? "" : "s");
}

Status read_raw_json_value(Reader& r, RawJson& out) {
  json value;
  TAVRIN_RETURN_IF_ERROR(r.read(value));
  out.text = jsontext::compact(value);
  return Status();
}

void append_json(std::string& out, const json& value) {
  jsontext::append(out, value);
}

void add_sorted(RecordDesc& desc) {
  const auto index = static_cast<uint8_t>(desc.members.size() - 1);
  const std::string& key = desc.members.back().key;
  // Escaped once here rather than on every record written.
  std::string& key_text = desc.members.back().key_text;
  key_text.clear();
  jsontext::append_key(key_text, key);
  auto at = std::upper_bound(desc.sorted.begin(), desc.sorted.end(), key,
                             [&](const std::string& k, uint8_t i) { return k < desc.members[i].key; });
  desc.sorted.insert(at, index);
}

json record_value(const RecordDesc& desc, const void* record) {
  json j(json::value_t::object);
  auto& o = j.get_ref<json::object_t&>();
  // Keys go in in sorted order with end hints, so each insert is constant
  // time: large reads build tens of thousands of these.
  for (uint8_t i : desc.sorted) {
    const MemberDesc& m = desc.members[i];
    if (m.to_value == nullptr || (m.is_none != nullptr && m.is_none(record))) continue;
    auto it = o.emplace_hint(o.end(), m.key, json());
    m.to_value(record, it->second);
  }
  return j;
}

void record_value_into(const RecordDesc& desc, const void* record, json& out) {
  out = record_value(desc, record);
}

void record_text(const RecordDesc& desc, const void* record, std::string& out, bool sorted) {
  out.push_back('{');
  bool first = true;
  const size_t n = desc.members.size();
  for (size_t k = 0; k < n; ++k) {
    const MemberDesc& m = desc.members[sorted ? desc.sorted[k] : k];
    if (m.to_text == nullptr || (m.is_none != nullptr && m.is_none(record))) continue;
    if (!first) out.push_back(',');
    first = false;
    out += m.key_text;
    m.to_text(record, out, sorted);
  }
  out.push_back('}');
}

void set_columns(RecordDesc& desc, std::string_view columns) {
  desc.row_members.clear();
  desc.column_error.clear();
  for (const std::string& part : split(columns, ',')) {
    std::string_view name = trim_ascii(part);
    size_t found = desc.members.size();
    for (size_t i = 0; i < desc.members.size(); ++i) {
      const MemberDesc& m = desc.members[i];
      if ((m.column.empty() ? snake_case(m.key) : m.column) == name &&
          (m.from_column != nullptr || m.column_fn != nullptr)) {
        found = i;
        break;
      }
    }
    if (found == desc.members.size()) {
      desc.column_error = "column " + std::string(name) + " fills no member of " + desc.expected;
      return;
    }
    desc.row_members.push_back(static_cast<uint8_t>(found));
  }
}

Status record_from_row(const RecordDesc& desc, const RowReader& row, int first, void* record) {
  if (!desc.column_error.empty()) return Status::internal(desc.column_error);
  assert(!desc.row_members.empty() && "read_row needs the record's column list");
  int column = first;
  for (uint8_t i : desc.row_members) {
    const MemberDesc& m = desc.members[i];
    Status st = m.column_fn != nullptr ? desc.invoke_column(m.column_fn, row, column++, record)
                                       : m.from_column(row, column++, record);
    if (!st.ok()) return st;
  }
  return Status();
}

}  // namespace tavrin::jsonr::internal

namespace tavrin::jsonr {

json RawJson::get() const {
  // The text is compact JSON by construction; text set by hand that does
  // not parse reads as null rather than throwing.
  auto parsed = parse_json_text(text, std::numeric_limits<size_t>::max());
  return parsed.ok() ? std::move(*parsed) : json();
}

namespace {

// Stored text that is not compact already, parsed and written compact.
std::string recompact(std::string_view stored, const json& fallback, size_t max_depth) {
  auto parsed = parse_json_text(stored, max_depth);
  return jsontext::compact(parsed.ok() ? *parsed : fallback);
}

}  // namespace

Status read_raw_json(const RowReader& row, int i, RawJson& out, const json& fallback, size_t max_depth) {
  TAVRIN_RETURN_IF_ERROR(row.read(i, out.text));
  if (jsontext::is_compact(out.text)) return Status();
  out.text = recompact(out.text, fallback, max_depth);
  return Status();
}

std::string_view raw_json_text(std::string_view stored, std::string& rewritten, const json& fallback,
                               size_t max_depth) {
  if (jsontext::is_compact(stored)) return stored;
  rewritten = recompact(stored, fallback, max_depth);
  return rewritten;
}

}  // namespace tavrin::jsonr
