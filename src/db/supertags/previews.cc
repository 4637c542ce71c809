// Read-only looks at supertags: what deleting one would touch, and the
// search for blocks tagged as persons.
#include "common/strings.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/supertags/supertags.h"

namespace tavrin::supertags {

namespace {

constexpr std::string_view kCountInstances = "SELECT COUNT(*) FROM block_supertags WHERE supertag_id = ?1";
constexpr std::string_view kCountChildren = "SELECT COUNT(*) FROM supertags WHERE parent_id = ?1";
constexpr std::string_view kCountFields = "SELECT COUNT(*) FROM field_definitions WHERE supertag_id = ?1";
constexpr std::string_view kCountFieldValues =
    "SELECT COUNT(*) FROM field_values WHERE field_def_id IN (SELECT id FROM field_definitions WHERE supertag_id = "
    "?1)";
constexpr std::string_view kCountAnchors = "SELECT COUNT(*) FROM blocks WHERE instr(content, ?1) > 0";
constexpr std::string_view kHasSavedViews =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'saved_views'";
constexpr std::string_view kCountViews =
    "SELECT COUNT(*) FROM (SELECT id FROM supertag_views WHERE supertag_id = ?1 "
    "UNION ALL SELECT id FROM saved_views WHERE scope = 'supertag' AND scope_id = ?1)";
constexpr std::string_view kCountSupertagViews = "SELECT COUNT(*) FROM supertag_views WHERE supertag_id = ?1";
// The children whose name another supertag than the previewed one already
// has at the previewed one's level (?2: its parent, NULL for the roots), in
// one statement instead of one count per child.
constexpr std::string_view kChildNameConflicts =
    "SELECT c.name FROM supertags c WHERE c.parent_id = ?1 AND EXISTS (SELECT 1 FROM supertags o "
    "WHERE o.name = c.name AND o.id <> ?1 AND o.parent_id IS ?2)";

// The saved views scoped to the supertag count only where that table exists
// (it belongs to the query subsystem); any other failure is reported.
Result<int64_t> count_views(db::Database& db, std::string_view id) {
  int64_t saved_views_tables = 0;
  {
    db::Stmt stmt = db.statement(kHasSavedViews);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, saved_views_tables));
  }
  return db::query_int(db, saved_views_tables > 0 ? kCountViews : kCountSupertagViews, id);
}

}  // namespace

Result<SupertagDeletionPreview> preview_supertag_deletion(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(Supertag s, get_supertag_by_id(db, id));
  SupertagDeletionPreview p;
  p.id = std::string(id);
  p.name = s.name;
  TAVRIN_ASSIGN_OR_RETURN(p.instance_count, db::query_int(db, kCountInstances, id));
  TAVRIN_ASSIGN_OR_RETURN(p.child_count, db::query_int(db, kCountChildren, id));
  TAVRIN_ASSIGN_OR_RETURN(p.field_count, db::query_int(db, kCountFields, id));
  TAVRIN_ASSIGN_OR_RETURN(p.field_value_count, db::query_int(db, kCountFieldValues, id));
  TAVRIN_ASSIGN_OR_RETURN(p.inline_anchor_count, db::query_int(db, kCountAnchors, inline_anchor(id)));
  TAVRIN_ASSIGN_OR_RETURN(p.saved_view_count, count_views(db, id));
  db::Stmt stmt = db.statement(kChildNameConflicts);
  stmt.bind(1, id).bind(2, s.parent_id);
  Status st = stmt.for_each_row([&]() -> Status {
    std::string name;
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, name));
    p.child_promote_name_conflicts.push_back(std::move(name));
    return Status();
  });
  if (!st.ok()) return st;
  return p;
}

// The user's text is escaped for LIKE, so % and _ in it match themselves.
constexpr std::string_view kPersonBlocks =
    db::sql<"SELECT ", db::qualified<"b.", blocks::kBlockColumns>,
            " FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id JOIN supertags s ON s.id = bs.supertag_id "
            "JOIN pages p ON p.id = b.page_id AND p.is_system = 0 "
            "WHERE (s.name LIKE '%人%' OR s.name LIKE '%Person%' OR s.name LIKE '%person%') "
            "AND b.content LIKE ?1 ESCAPE '\\' ORDER BY b.updated_at DESC LIMIT 10">;

Result<std::vector<blocks::Block>> search_person_blocks(db::Database& db, std::string_view query) {
  std::vector<blocks::Block> found;
  {
    db::Stmt stmt = db.statement(kPersonBlocks);
    stmt.bind(1, "%" + escape_like(query) + "%");
    Status st = stmt.for_each_row([&]() -> Status {
      TAVRIN_ASSIGN_OR_RETURN(blocks::Block b, blocks::block_from_row(stmt));
      found.push_back(std::move(b));
      return Status();
    });
    if (!st.ok()) return st;
  }
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (const blocks::Block& b : found) ids.push_back(b.id);
  TAVRIN_ASSIGN_OR_RETURN(auto tags, blocks::get_supertag_ids_for_blocks(db, ids));
  for (blocks::Block& b : found) {
    auto it = tags.find(b.id);
    if (it != tags.end()) b.supertag_ids = it->second;
  }
  return found;
}

}  // namespace tavrin::supertags
