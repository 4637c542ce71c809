// What points at a block besides its text, for the assistant's overview.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::db {
class Database;
}

namespace tavrin::blocks {

// Links (from any page, hidden ones included), chain nodes, annotations,
// and the semantic relations the block is the target or the source of.
struct BlockAttachments {
  bool has_backlinks = false;
  bool has_chains = false;
  bool has_annotations = false;
  uint32_t incoming_relations = 0;
  uint32_t outgoing_relations = 0;
};

// Never fails: a flag whose read fails is false, a count 0. Requires: the
// caller holds the connection's lock.
BlockAttachments get_block_attachments(db::Database& db, std::string_view id);

}  // namespace tavrin::blocks
