// Supertag behaviour that block operations rely on, in its plain form:
// no template blocks yet, and the descendant walk over `supertags`.
#include "db/blocks/supertag_seam.h"

#include <unordered_set>

#include "db/database.h"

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

constexpr std::string_view kChildSupertags = "SELECT id FROM supertags WHERE parent_id = ?1 ORDER BY name, id";

Result<std::vector<std::string>> collect_supertag_descendant_ids(db::Database& db, std::string_view supertag_id) {
  TAVRIN_RETURN_IF_ERROR(require_supertag(db, supertag_id));
  std::vector<std::string> out{std::string(supertag_id)};
  std::unordered_set<std::string> seen{std::string(supertag_id)};
  // One query per supertag in the tree: supertag trees are small and this
  // walk reads no blocks.
  for (size_t next = 0; next < out.size(); ++next) {
    db::Stmt stmt = db.statement(kChildSupertags);
    stmt.bind(1, out[next]);
    while (true) {
      auto row = stmt.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      std::string child;
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, child));
      if (seen.insert(child).second) out.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace tavrin::blocks::supertag_seam
