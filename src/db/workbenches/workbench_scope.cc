// What an active workbench reaches, for confining the assistant's reads to
// it: each answer is one SELECT EXISTS by primary or indexed keys.
#include "db/workbenches/workbenches.h"

#include "db/database.h"

namespace tavrin::workbenches {

namespace {

// The statement's one boolean column (non-zero is true).
Result<bool> exists(db::Stmt& stmt) {
  // SELECT EXISTS yields exactly one row holding 0 or 1, so "no" is a row with 0 and not an empty
  // result.
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return stmt.int64(0) != 0;
}

}  // namespace

// A block is reached directly, through its page, through a chain with a node for it, or through an
// annotation or highlight tied to it. For an unknown block the page subquery is NULL and that
// route does not match.
constexpr std::string_view kReachesBlock =
    "SELECT EXISTS(SELECT 1 FROM workbench_items wi WHERE wi.workbench_id=?1 AND ((wi.target_type='block' AND "
    "wi.target_id=?2) OR (wi.target_type='page' AND wi.target_id=(SELECT page_id FROM blocks WHERE id=?2)) OR "
    "(wi.target_type='chain' AND EXISTS(SELECT 1 FROM chain_nodes cn WHERE cn.chain_id=wi.target_id AND "
    "cn.block_id=?2)) OR (wi.target_type='annotation' AND EXISTS(SELECT 1 FROM annotations a WHERE "
    "a.id=wi.target_id AND a.block_id=?2)) OR (wi.target_type='source_highlight' AND EXISTS(SELECT 1 FROM "
    "source_highlights h WHERE h.id=wi.target_id AND h.block_id=?2))))";

Result<bool> workbench_reaches_block(db::Database& db, std::string_view workbench_id, std::string_view block_id) {
  db::Stmt stmt = db.statement(kReachesBlock);
  stmt.bind(1, workbench_id).bind(2, block_id);
  return exists(stmt);
}

// Looks at the item rows alone, so an item whose target was deleted still counts as a reference.
constexpr std::string_view kReferences =
    "SELECT EXISTS(SELECT 1 FROM workbench_items WHERE workbench_id=?1 AND target_type=?2 AND target_id=?3)";

Result<bool> workbench_references(db::Database& db, std::string_view workbench_id, std::string_view target_type,
                                  std::string_view target_id) {
  db::Stmt stmt = db.statement(kReferences);
  stmt.bind(1, workbench_id).bind(2, target_type).bind(3, target_id);
  return exists(stmt);
}

// A page item reaches the page's whiteboard without an item for the whiteboard itself; the other
// way round, a whiteboard item is enough without one for the page.
constexpr std::string_view kReachesPageWhiteboard =
    "SELECT EXISTS(SELECT 1 FROM workbench_items wi WHERE wi.workbench_id=?1 AND ((wi.target_type='page' AND "
    "wi.target_id=?2) OR (wi.target_type='whiteboard' AND wi.target_id IN (SELECT id FROM whiteboards WHERE "
    "page_id=?2))))";

Result<bool> workbench_reaches_page_whiteboard(db::Database& db, std::string_view workbench_id,
                                               std::string_view page_id) {
  db::Stmt stmt = db.statement(kReachesPageWhiteboard);
  stmt.bind(1, workbench_id).bind(2, page_id);
  return exists(stmt);
}

// Templates are reached only through chain items. A chain with a NULL template_id matches nothing.
constexpr std::string_view kReachesTemplate =
    "SELECT EXISTS(SELECT 1 FROM workbench_items wi JOIN chains c ON wi.target_type='chain' AND wi.target_id=c.id "
    "WHERE wi.workbench_id=?1 AND c.template_id=?2)";

Result<bool> workbench_reaches_template(db::Database& db, std::string_view workbench_id,
                                        std::string_view template_id) {
  db::Stmt stmt = db.statement(kReachesTemplate);
  stmt.bind(1, workbench_id).bind(2, template_id);
  return exists(stmt);
}

// Joins on the template and not on a particular version: with one chain of a template in the
// workbench, all versions of that template are reached, older and newer ones alike.
constexpr std::string_view kReachesTemplateVersion =
    "SELECT EXISTS(SELECT 1 FROM workbench_items wi JOIN chains c ON wi.target_type='chain' AND wi.target_id=c.id "
    "JOIN chain_template_versions v ON v.template_id=c.template_id WHERE wi.workbench_id=?1 AND v.id=?2)";

// An unknown version id finds no row in the join and gives false, not an error.
Result<bool> workbench_reaches_template_version(db::Database& db, std::string_view workbench_id,
                                                std::string_view version_id) {
  db::Stmt stmt = db.statement(kReachesTemplateVersion);
  stmt.bind(1, workbench_id).bind(2, version_id);
  return exists(stmt);
}

}  // namespace tavrin::workbenches
