// Reading one stored chain template version.
#include "db/chains/template_versions.h"

#include "db/chains/chains_json.h"
#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::chains {

// Joined at compile time from the shared column list, so a change to kVersionColumns reaches this
// query too; its order must keep matching what the record reader expects.
constexpr std::string_view kLoadVersion =
    db::sql<"SELECT ", kVersionColumns, " FROM chain_template_versions WHERE id=?1">;

Result<ChainTemplateVersion> load_chain_template_version(db::Database& db, std::string_view version_id) {
  return db::read_one<ChainTemplateVersion>(db, kLoadVersion, version_id);
}

}  // namespace tavrin::chains
