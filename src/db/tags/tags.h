// Plain tags: the retired, untyped tags of blocks (`tags`, `block_tags`).
// Nothing adds them any more; the two reads stay so that callers that still
// ask get well-formed, normally empty answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::tags {

// Registers the plain tag commands.
void register_commands(commands::CommandRegistry& r);

// The tag columns, in the order every tag statement selects them.
inline constexpr db::SqlText kTagColumns = "id, name, color";

struct Tag {
  std::string id;
  std::string name;
  std::string color;

  bool operator==(const Tag&) const = default;
};

// All tags by name (binary collation: upper case first).
Result<std::vector<Tag>> list_tags(db::Database& db);
// Blocks carrying the tag whose id or exact name is `tag`, most recently
// updated first, once per matching assignment; supertag ids loaded, field
// values not.
Result<std::vector<blocks::Block>> get_blocks_by_tag(db::Database& db, std::string_view tag);

}  // namespace tavrin::tags
