// The index that reads a block's incoming links without visiting the table.
// The outgoing direction is already covered by the links' unique key, which
// starts with the source; the one on target_block_id alone sends every row
// to the table for its source, so a block linked from thousands of others
// cost a table read per link in the relevance walk.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kLinkSourcesIndex =
    "CREATE INDEX IF NOT EXISTS idx_links_target_source ON links(target_block_id, source_block_id)";

}  // namespace

Status install_link_walk_index(Database& db) {
  return db.exec(kLinkSourcesIndex);
}

}  // namespace tavrin::db::schema
