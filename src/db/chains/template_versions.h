// Chain template versions as chains read them. A chain made from a template
// keeps the id of the version it was made from, and queueing a node's hook
// actions reads that version's document. The template store
// (db/chain_templates) writes and lists versions as this same record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::chains {

// One numbered configuration of a template, as stored.
struct ChainTemplateVersion {
  std::string id;
  std::string template_id;
  int64_t version = 0;
  json config;  // the stored text as plain JSON; {} when it is not JSON
  std::string change_note;
  std::string created_by;
  std::string created_at;
};

inline constexpr db::SqlText kVersionColumns = "id,template_id,version,config_json,change_note,created_by,created_at";

// The stored version; an unknown id is "Query returned no rows".
Result<ChainTemplateVersion> load_chain_template_version(db::Database& db, std::string_view version_id);

}  // namespace tavrin::chains
