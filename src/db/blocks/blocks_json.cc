// Writing blocks as JSON values and as JSON text.
#include "db/blocks/blocks_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/strings.h"

namespace tavrin::blocks {

namespace {

// One writer for copies and moves. Members go in with end hints in sorted
// key order, so each insert is constant time; large page reads build tens
// of thousands of these.
template <typename B>
json block_value(B&& b) {
  auto str = [](auto&& s) -> json { return json(std::forward<decltype(s)>(s)); };
  json j(json::value_t::object);
  auto& o = j.get_ref<json::object_t&>();
  o.emplace_hint(o.end(), "collapsed", b.collapsed);
  o.emplace_hint(o.end(), "content", str(std::forward<B>(b).content));
  o.emplace_hint(o.end(), "createdAt", str(std::forward<B>(b).created_at));
  if (b.field_values) o.emplace_hint(o.end(), "fieldValues", json(*std::forward<B>(b).field_values));
  o.emplace_hint(o.end(), "heading", b.heading);
  o.emplace_hint(o.end(), "id", str(std::forward<B>(b).id));
  o.emplace_hint(o.end(), "leftPos", b.left_pos);
  o.emplace_hint(o.end(), "meta", str(std::forward<B>(b).meta));
  o.emplace_hint(o.end(), "pageId", str(std::forward<B>(b).page_id));
  o.emplace_hint(o.end(), "parentId", b.parent_id ? str(*std::forward<B>(b).parent_id) : json(nullptr));
  o.emplace_hint(o.end(), "supertagIds", json(std::forward<B>(b).supertag_ids));
  o.emplace_hint(o.end(), "updatedAt", str(std::forward<B>(b).updated_at));
  return j;
}

}  // namespace

void to_json(json& j, const Block& b) { j = block_value(b); }

json blocks_to_json(std::vector<Block>&& blocks) {
  json out(json::value_t::array);
  auto& a = out.get_ref<json::array_t&>();
  a.reserve(blocks.size());
  for (Block& b : blocks) a.push_back(block_value(std::move(b)));
  blocks.clear();
  return out;
}

void to_json(json& j, const BlockWithTemplateBlocks& b) {
  j = json::object();
  j["block"] = b.block;
  j["templateBlocks"] = b.template_blocks;
}

void to_json(json& j, const ChildSupertagBlocks& c) {
  j = json::object();
  j["supertagId"] = c.supertag_id;
  j["blockIds"] = c.block_ids;
}

namespace {

// A JSON string as the value writer prints it: quotes, backslashes and
// control characters escaped, other bytes as they are. Text that is not
// valid UTF-8 goes through the value writer itself, which replaces the bad
// sequences.
void append_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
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

void append_number(std::string& out, double d) { out += json(d).dump(); }

}  // namespace

std::string blocks_value_text(const std::vector<Block>& blocks) {
  std::string out;
  size_t estimate = 2;
  for (const Block& b : blocks) estimate += 200 + b.content.size() + b.meta.size();
  out.reserve(estimate);
  out.push_back('[');
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    if (k != 0) out.push_back(',');
    out += b.collapsed ? "{\"collapsed\":true,\"content\":" : "{\"collapsed\":false,\"content\":";
    append_string(out, b.content);
    out += ",\"createdAt\":";
    append_string(out, b.created_at);
    if (b.field_values) {
      out += ",\"fieldValues\":{";
      bool first = true;
      for (const auto& [def, value] : *b.field_values) {  // std::map: sorted like the writer's keys
        if (!first) out.push_back(',');
        first = false;
        append_string(out, def);
        out.push_back(':');
        append_string(out, value);
      }
      out.push_back('}');
    }
    out += ",\"heading\":";
    out += std::to_string(b.heading);
    out += ",\"id\":";
    append_string(out, b.id);
    out += ",\"leftPos\":";
    append_number(out, b.left_pos);
    out += ",\"meta\":";
    append_string(out, b.meta);
    out += ",\"pageId\":";
    append_string(out, b.page_id);
    out += ",\"parentId\":";
    if (b.parent_id) {
      append_string(out, *b.parent_id);
    } else {
      out += "null";
    }
    out += ",\"supertagIds\":[";
    for (size_t i = 0; i < b.supertag_ids.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_string(out, b.supertag_ids[i]);
    }
    out += "],\"updatedAt\":";
    append_string(out, b.updated_at);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

namespace {

// The members in record order; ordered_json keeps insertion order.
nlohmann::ordered_json ordered(const Block& b) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = b.id;
  o["pageId"] = b.page_id;
  o["parentId"] = b.parent_id ? nlohmann::ordered_json(*b.parent_id) : nlohmann::ordered_json(nullptr);
  o["leftPos"] = b.left_pos;
  o["content"] = b.content;
  o["collapsed"] = b.collapsed;
  o["heading"] = b.heading;
  o["meta"] = b.meta;
  o["supertagIds"] = b.supertag_ids;
  if (b.field_values) o["fieldValues"] = *b.field_values;
  o["createdAt"] = b.created_at;
  o["updatedAt"] = b.updated_at;
  return o;
}

std::string dump(const nlohmann::ordered_json& o) {
  // Text that is not valid UTF-8 is written with replacement characters
  // rather than failing the whole reply.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void write_block_object_json(const Block& b, std::string& out) { out += dump(ordered(b)); }

void write_block_json(const Block& b, std::string& out) {
  std::string text = dump(ordered(b));
  out.append(text, 1, text.size() - 2);  // without the braces
}

void write_blocks_with_level_json(const std::vector<BlockWithLevel>& rows, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('{');
    write_block_json(rows[i].block, out);
    out += ",\"level\":";
    out += std::to_string(rows[i].level);
    out.push_back('}');
  }
  out.push_back(']');
}

// ---- Reading ----

namespace {

// The record in field order. parentId may be absent from an object but its
// array element must be there (null for none); supertagIds and fieldValues
// may be absent from both forms.
const jsonr::RecordSpec<Block>& block_spec() {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordSpec<Block>("struct Block", "struct Block with 12 elements");
    s->field<&Block::id>("id", Presence::kRequired)
        .field<&Block::page_id>("pageId", Presence::kRequired)
        .field<&Block::parent_id>("parentId", Presence::kOptional)
        .field<&Block::left_pos>("leftPos", Presence::kRequired)
        .field<&Block::content>("content", Presence::kRequired)
        .field<&Block::collapsed>("collapsed", Presence::kRequired)
        .field<&Block::heading>("heading", Presence::kRequired)
        .field<&Block::meta>("meta", Presence::kRequired)
        .field<&Block::supertag_ids>("supertagIds", Presence::kDefault)
        .field<&Block::field_values>("fieldValues", Presence::kDefault)
        .field<&Block::created_at>("createdAt", Presence::kRequired)
        .field<&Block::updated_at>("updatedAt", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace

Result<Block> parse_block_value(const json& value) { return jsonr::parse_record_value(block_spec(), value); }

Result<Block> parse_block_array(const json& array) {
  if (!array.is_array()) {
    return Status::invalid_argument(jsonr::invalid_type(jsonr::describe_value(array), "struct Block"));
  }
  return jsonr::parse_record_value(block_spec(), array);
}

Result<std::vector<Block>> parse_block_list(const json& value) {
  std::vector<Block> out;
  Status st = jsonr::read_value(value, [&](jsonr::Reader& r) {
    return r.read_list([&](jsonr::Reader& item) {
      Block b;
      Status s = item.read(block_spec(), b);
      if (s.ok()) out.push_back(std::move(b));
      return s;
    });
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace tavrin::blocks
