// Writing blocks as JSON values and as JSON text.
#include "db/blocks/blocks_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::blocks {

void to_json(json& j, const Block& b) {
  j = json::object();
  j["id"] = b.id;
  j["pageId"] = b.page_id;
  j["parentId"] = b.parent_id ? json(*b.parent_id) : json(nullptr);
  j["leftPos"] = b.left_pos;
  j["content"] = b.content;
  j["collapsed"] = b.collapsed;
  j["heading"] = b.heading;
  j["meta"] = b.meta;
  j["supertagIds"] = b.supertag_ids;
  if (b.field_values) j["fieldValues"] = *b.field_values;
  j["createdAt"] = b.created_at;
  j["updatedAt"] = b.updated_at;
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
  static const auto* spec = [] {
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
  return *spec;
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
