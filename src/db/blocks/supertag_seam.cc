// Supertag behaviour that block operations rely on: no template blocks
// yet, and the descendants from the supertag hierarchy.
#include "db/blocks/supertag_seam.h"

#include "db/database.h"
#include "db/supertags/supertags.h"

namespace tavrin::blocks::supertag_seam {

namespace {

constexpr std::string_view kSupertagExists = "SELECT id FROM supertags WHERE id = ?1";

Status require_supertag(db::Database& db, std::string_view supertag_id) {
  db::Stmt stmt = db.statement(kSupertagExists);
  stmt.bind(1, supertag_id);
  return stmt.step_row();
}

}  // namespace

Result<std::vector<Block>> instantiate_supertag_template(db::Database& db, std::string_view block_id,
                                                         std::string_view page_id, std::string_view supertag_id) {
  TAVRIN_RETURN_IF_ERROR(require_supertag(db, supertag_id));
  return std::vector<Block>();
}

Result<std::vector<std::string>> collect_supertag_descendant_ids(db::Database& db, std::string_view supertag_id) {
  return supertags::collect_supertag_descendant_ids(db, supertag_id);
}

}  // namespace tavrin::blocks::supertag_seam
