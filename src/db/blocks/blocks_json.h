// JSON forms of blocks.
//
// As a JSON value (command replies) a block is an object whose keys the
// writer sorts: collapsed, content, createdAt, fieldValues (left out when
// the block has none), heading, id, leftPos, meta (a string holding JSON
// text), pageId, parentId (null at the top level), supertagIds, updatedAt.
// As text (agent tool results) the same members come in record order, id
// first. Blocks are read from a keyed object or a positional array of the
// twelve members in record order.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/blocks/blocks.h"

namespace tavrin::blocks {

// The Block record: its members and keys in record order, its JSON forms
// and its row (kBlockColumns). The others are written as {block,
// templateBlocks}, {blockIds, supertagId} and {content, id, pageId,
// pageTitle}.
const jsonr::RecordShape<Block>& record_shape(const Block*);
const jsonr::RecordShape<BlockWithTemplateBlocks>& record_shape(const BlockWithTemplateBlocks*);
const jsonr::RecordShape<ChildSupertagBlocks>& record_shape(const ChildSupertagBlocks*);
const jsonr::RecordShape<RelationBlock>& record_shape(const RelationBlock*);

inline json serialize_block(const Block& b) {
  return json(b);
}
// The JSON array of `blocks`, moving their texts instead of copying them
// (for large reads); `blocks` is left empty.
json blocks_to_json(std::vector<Block>&& blocks);

// The text json(blocks).dump() gives (sorted keys, compact), written
// straight from the records without building JSON values: about five times
// faster for large reads, for a reply path that sends prepared text.
std::string blocks_value_text(const std::vector<Block>& blocks);

// Appends one whole object as JSON text, members in record order.
void write_block_object_json(const Block& b, std::string& out);
// Appends only the twelve members ("key":value, comma separated) into an
// object the caller opens and closes.
void write_block_json(const Block& b, std::string& out);
// A JSON array of objects, each the block's members followed by "level".
void write_blocks_with_level_json(const std::vector<BlockWithLevel>& rows, std::string& out);

// A block from a keyed object or a positional array; any other JSON type
// fails with the reader's invalid-type error naming "struct Block".
Result<Block> parse_block_value(const json& value);
// The positional form only.
Result<Block> parse_block_array(const json& array);
// A JSON array of blocks in either form, mixed freely; the first element
// that fails fails the list with its message.
Result<std::vector<Block>> parse_block_list(const json& value);

}  // namespace tavrin::blocks
