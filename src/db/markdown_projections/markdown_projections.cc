// Markdown projection operations and their SQL.
#include "db/markdown_projections/markdown_projections.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/database.h"
#include "db/markdown_projections/markdown_projections_json.h"
#include "db/pages/pages.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::markdown_projections {

// Reads and writes the rows of markdown_projections. Creating and updating write first and then
// read the row back through get_markdown_projection, so callers receive what was stored.
// Get-or-create and delete need several statements to act as one and open an immediate
// transaction; the standalone insert and the source update open none.
constexpr std::string_view kGetProjection =
    db::sql<"SELECT ", kMarkdownProjectionColumns, " FROM markdown_projections WHERE id = ?1">;

Result<MarkdownProjection> get_markdown_projection(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto p, db::read_optional<MarkdownProjection>(db, kGetProjection, id));
  if (!p) return db::no_rows();
  return std::move(*p);
}

// The first sort key is 0 for an attached row and 1 for a standalone one, so attached sorts first
// whatever its age: one attached at 10:00 beats a standalone one from 09:00. Equal creation times
// fall back to rowid.
constexpr std::string_view kProjectionOfPage =
    db::sql<"SELECT ", kMarkdownProjectionColumns,
            " FROM markdown_projections WHERE source_page_id = ?1 "
            "ORDER BY projection_page_id IS NOT NULL, created_at, rowid LIMIT 1">;
// Values go by position in the shared column list: a NULL projection_page_id marks the row as
// attached, and ?3 serves both times, so they start equal.
constexpr std::string_view kInsertAttached = db::sql<"INSERT INTO markdown_projections (", kMarkdownProjectionColumns,
                                                     ") VALUES (?1, ?2, NULL, '', '{}', ?3, ?3)">;

Result<MarkdownProjection> get_or_create_markdown_projection(db::Database& db, std::string_view source_page_id) {
  auto find = [&]() -> Result<std::optional<MarkdownProjection>> {
    return db::read_optional<MarkdownProjection>(db, kProjectionOfPage, source_page_id);
  };
  TAVRIN_ASSIGN_OR_RETURN(auto found, find());
  // The common case ends here, before any write lock is taken.
  if (found) return std::move(*found);
  // Looked up again inside the write transaction, so two connections never
  // both attach a projection to one page.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_projection"));
  TAVRIN_ASSIGN_OR_RETURN(found, find());
  // Nothing has been written yet, so leaving without a commit loses nothing.
  if (found) return std::move(*found);
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertAttached, id, source_page_id, now_rfc3339()));
  TAVRIN_ASSIGN_OR_RETURN(auto created, get_markdown_projection(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return created;
}

// ?2 and ?3 both receive the page id, which makes the page its own source and sets the non-null
// value that marks a standalone projection.
constexpr std::string_view kInsertStandalone = db::sql<"INSERT INTO markdown_projections (", kMarkdownProjectionColumns,
                                                       ") VALUES (?1, ?2, ?3, '', '{}', ?4, ?5)">;

Result<MarkdownProjection> create_standalone_projection(db::Database& db, std::string_view page_id) {
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertStandalone, id, page_id, page_id, now, now));
  return get_markdown_projection(db, id);
}

constexpr std::string_view kUpdateSource = "UPDATE markdown_projections SET source = ?1, updated_at = ?2 WHERE id = ?3";

Result<MarkdownProjection> update_markdown_projection_source(db::Database& db, std::string_view id,
                                                             std::string_view source) {
  // An UPDATE that matches no row still succeeds in SQLite; it is the read after it that reports
  // an unknown id.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateSource, source, now_rfc3339(), id));
  return get_markdown_projection(db, id);
}

constexpr std::string_view kListProjections =
    "SELECT p.id, p.source_page_id, pg.title, p.updated_at FROM markdown_projections p "
    "JOIN pages pg ON p.source_page_id = pg.id WHERE p.projection_page_id IS NOT NULL "
    "ORDER BY p.updated_at DESC";

Result<std::vector<MarkdownProjectionSummary>> list_markdown_projections(db::Database& db) {
  return db::read_all<MarkdownProjectionSummary>(db, kListProjections);
}

constexpr std::string_view kDeleteProjection = "DELETE FROM markdown_projections WHERE id = ?1";

Status delete_markdown_projection(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_projection"));
  // Read before anything is deleted: an unknown id fails here, and the row tells whether there is
  // a page to delete.
  TAVRIN_ASSIGN_OR_RETURN(MarkdownProjection p, get_markdown_projection(db, id));
  // Only a page of its own goes; deleting it also removes the row (cascade).
  if (p.projection_page_id) TAVRIN_RETURN_IF_ERROR(pages::delete_page(db, *p.projection_page_id));
  // This removes an attached projection's row. After a standalone one's page is gone it matches
  // nothing, which is not an error.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteProjection, id));
  return txn.commit();
}

}  // namespace tavrin::markdown_projections
