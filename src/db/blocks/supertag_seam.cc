// Supertag behaviour that block operations rely on: the supertag's template
// blocks, and the descendants from the supertag hierarchy.
#include "db/blocks/supertag_seam.h"

#include "db/database.h"
#include "db/supertags/supertags.h"
#include "db/supertags/tagging.h"

namespace tavrin::blocks::supertag_seam {

Result<std::vector<Block>> instantiate_supertag_template(db::Database& db, std::string_view block_id,
                                                         std::string_view page_id, std::string_view supertag_id) {
  return supertags::instantiate_supertag_template(db, block_id, page_id, supertag_id);
}

Result<std::vector<std::string>> collect_supertag_descendant_ids(db::Database& db, std::string_view supertag_id) {
  return supertags::collect_supertag_descendant_ids(db, supertag_id);
}

}  // namespace tavrin::blocks::supertag_seam
