// The block records (members, keys, columns) and their JSON forms.
#include "db/blocks/blocks_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::blocks {

using jsonr::Presence;
using jsonr::WhenNone;

// The record in field order. parentId may be absent from an object but its
// array element must be there (null for none); supertagIds and fieldValues
// may be absent from both forms, and fieldValues is left out when a block
// has none. The collapsed flag is stored as an integer read as an i32.
const jsonr::RecordShape<Block>& record_shape(const Block*) {
  // Built on the first call and never deleted, so references handed out stay valid for the life of
  // the process. C++ runs this initialisation once even when threads reach it together.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Block>("struct Block");
    s->field<&Block::id>("id", Presence::kRequired)
        .field<&Block::page_id>("pageId", Presence::kRequired)
        .field<&Block::parent_id>("parentId", Presence::kOptional)
        .field<&Block::left_pos>("leftPos", Presence::kRequired)
        .field<&Block::content>("content", Presence::kRequired)
        .field<&Block::collapsed>("collapsed", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, Block& b) -> Status {
          // Any nonzero integer reads as true, so a stored 2 gives a collapsed block. The flag is
          // set before the status is returned, so the caller must check the status before using
          // it.
          int32_t v = 0;
          Status st = row.read(i, v);
          b.collapsed = v != 0;
          return st;
        })
        .field<&Block::heading>("heading", Presence::kRequired)
        .field<&Block::meta>("meta", Presence::kRequired)
        .field<&Block::supertag_ids>("supertagIds", Presence::kDefault)
        .field<&Block::field_values>("fieldValues", Presence::kDefault, WhenNone::kOmit)
        .field<&Block::created_at>("createdAt", Presence::kRequired)
        .field<&Block::updated_at>("updatedAt", Presence::kRequired)
        .columns(kBlockColumns.view());
    return s;
  }();
  return *shape;
}

// The unnamed pointer parameter only selects the overload and is never read, which is why callers
// can pass a null pointer cast to the record type.
const jsonr::RecordShape<BlockWithTemplateBlocks>& record_shape(const BlockWithTemplateBlocks*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<BlockWithTemplateBlocks>("struct BlockWithTemplateBlocks");
    s->field<&BlockWithTemplateBlocks::block>("block", Presence::kRequired)
        .field<&BlockWithTemplateBlocks::template_blocks>("templateBlocks", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<ChildSupertagBlocks>& record_shape(const ChildSupertagBlocks*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChildSupertagBlocks>("struct ChildSupertagBlocks");
    s->field<&ChildSupertagBlocks::supertag_id>("supertagId", Presence::kRequired)
        .field<&ChildSupertagBlocks::block_ids>("blockIds", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<RelationBlock>& record_shape(const RelationBlock*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<RelationBlock>("struct RelationBlock");
    s->field<&RelationBlock::id>("id", Presence::kRequired)
        .field<&RelationBlock::content>("content", Presence::kRequired)
        .field<&RelationBlock::page_id>("pageId", Presence::kRequired)
        .field<&RelationBlock::page_title>("pageTitle", Presence::kRequired);
    return s;
  }();
  return *shape;
}

json blocks_to_json(std::vector<Block>&& blocks) {
  // Starting from an array value makes an empty vector give [] rather than null.
  json out(json::value_t::array);
  auto& a = out.get_ref<json::array_t&>();
  a.reserve(blocks.size());
  const auto& shape = record_shape(static_cast<const Block*>(nullptr));
  for (const Block& b : blocks) a.push_back(shape.to_value(b));
  // Taking an rvalue reference empties nothing by itself; this clear is what leaves the caller's
  // vector empty.
  blocks.clear();
  return out;
}

std::string blocks_value_text(const std::vector<Block>& blocks) {
  std::string out;
  // The 2 is for the brackets, the 200 a rough allowance per block for everything but content and
  // meta. One block with 50 bytes of content and 2 of meta reserves 2 + 200 + 50 + 2 = 254. A low
  // estimate costs only a reallocation.
  size_t estimate = 2;
  for (const Block& b : blocks) estimate += 200 + b.content.size() + b.meta.size();
  out.reserve(estimate);
  out.push_back('[');
  const auto& shape = record_shape(static_cast<const Block*>(nullptr));
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (k != 0) out.push_back(',');
    // Sorted order is asked for because this text must match the dump of the JSON value;
    // write_block_object_json leaves it out and gets record order.
    shape.append_text(blocks[k], out, /*sorted=*/true);
  }
  out.push_back(']');
  return out;
}

void write_block_object_json(const Block& b, std::string& out) {
  record_shape(&b).append_text(b, out);
}

void write_block_json(const Block& b, std::string& out) {
  std::string text = record_shape(&b).text(b);
  // A text of 10 characters such as {"id":"a"} gives the 8 from index 1. The subtraction is
  // unsigned, so the text must hold at least its two braces.
  out.append(text, 1, text.size() - 2);  // without the braces
}

void write_blocks_with_level_json(const std::vector<BlockWithLevel>& rows, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('{');
    write_block_json(rows[i].block, out);
    // The leading comma can be fixed because the block's required members come before it.
    out += ",\"level\":";
    out += std::to_string(rows[i].level);
    out.push_back('}');
  }
  out.push_back(']');
}

Result<Block> parse_block_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const Block*>(nullptr)), value);
}

Result<Block> parse_block_array(const json& array) {
  // Checked first because parse_block_value would take a keyed object as well.
  if (!array.is_array()) {
    return Status::invalid_argument(jsonr::invalid_type(jsonr::describe_value(array), "struct Block"));
  }
  return parse_block_value(array);
}

Result<std::vector<Block>> parse_block_list(const json& value) {
  std::vector<Block> out;
  const auto& shape = record_shape(static_cast<const Block*>(nullptr));
  // When an element fails, the blocks read so far are dropped and only the status returns.
  Status st = jsonr::read_value(value, [&](jsonr::Reader& r) { return r.read(shape, out); });
  if (!st.ok()) return st;
  return out;
}

}  // namespace tavrin::blocks
