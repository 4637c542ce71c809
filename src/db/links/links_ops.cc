// The link operations declared once: argument records, the facts of each
// door, the bodies.
#include "db/links/links_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/links/links.h"
#include "db/links/links_json.h"

namespace tavrin::links {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::declare;

// Declares the block backlink read as a one-entry table: the shape maps the blockId key to the
// argument record, the body passes that id to the link query, and operations() hands the table out
// as a span.
struct BacklinkArgs {
  std::string block_id;
};

const RecordShape<BacklinkArgs>& backlink_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<BacklinkArgs>("struct GetBlockBacklinksArgs");
    s->field<&BacklinkArgs::block_id>("blockId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<std::vector<Backlink>> block_backlinks_body(db::Database& db, const BacklinkArgs& a) {
  return get_block_backlinks(db, a.block_id);
}

const ops::OperationEntry kLinkOperations[] = {
    declare<&backlink_shape, &block_backlinks_body>({
        .name = "get_block_backlinks",
        .summary = "Blocks that reference a block, newest first (at most 50).",
        .read_only = true,
    }),
};

}  // namespace

// The span views an array with static storage, so it stays valid without the caller copying the
// entries.
std::span<const ops::OperationEntry> operations() {
  return kLinkOperations;
}

}  // namespace tavrin::links
