// Page operations and their SQL: records, creation, lists, journal pages,
// the page tree, deletion, renaming and the exact-title lookup.
#include "db/pages/pages.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/pages/pages_json.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "db/tree_order.h"

namespace tavrin::pages {

namespace {

Result<std::vector<PageSummary>> read_summaries(db::Stmt& stmt) {
  return db::read_all<PageSummary>(stmt);
}

Result<std::vector<std::string>> read_ids(db::Stmt& stmt) {
  return stmt.read_text_column();
}

// Refuses titles a page cannot hold: invalid UTF-8 or a NUL character.
Status check_title(std::string_view title) {
  if (!is_valid_utf8(title)) return Status::invalid_argument("Page title is not valid UTF-8");
  if (title.find('\0') != std::string_view::npos) {
    return Status::invalid_argument("Page title contains a NUL character");
  }
  return Status();
}

}  // namespace

constexpr std::string_view kGetPage = db::sql<"SELECT ", kPageColumns, " FROM pages WHERE id = ?1">;

Result<Page> get_page_by_id(db::Database& db, std::string_view id) {
  return db::read_one<Page>(db, kGetPage, id);
}

constexpr std::string_view kPageTitles = "SELECT id, title FROM pages WHERE id IN (SELECT value FROM json_each(?1))";

Result<std::unordered_map<std::string, std::string>> get_page_titles(db::Database& db,
                                                                     const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> out;
  if (ids.empty()) return out;
  db::Stmt stmt = db.statement(kPageTitles);
  stmt.bind(1, ids);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string id, title;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, title));
    out.emplace(std::move(id), std::move(title));
    return Status();
  }));
  return out;
}

constexpr std::string_view kInsertPage =
    "INSERT INTO pages (id, title, icon, is_journal, sort_order, created_at, updated_at) "
    "VALUES (?1, ?2, '', 0, 0.0, ?3, ?3)";

Result<Page> insert_page_with_id(db::Database& db, std::string_view id, std::string_view title) {
  TAVRIN_RETURN_IF_ERROR(check_title(title));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertPage, id, title, now_rfc3339()));
  return get_page_by_id(db, id);
}

Result<Page> create_page(db::Database& db, std::string_view title) {
  return insert_page_with_id(db, new_uuid_v4(), title);
}

constexpr std::string_view kInsertJournal =
    "INSERT INTO pages (id, title, icon, is_journal, sort_order, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 1, 0.0, ?4, ?4)";

Result<Page> ensure_journal(db::Database& db, std::string_view date) {
  const std::string id = std::string(kJournalPrefix) + std::string(date);
  auto existing = get_page_by_id(db, id);
  if (existing.ok()) return existing;
  TAVRIN_RETURN_IF_ERROR(check_title(date));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertJournal, id, date, kJournalIcon, now_rfc3339()));
  return get_page_by_id(db, id);
}

constexpr std::string_view kListPages =
    db::sql<"SELECT ", kPageSummaryColumns,
            " FROM pages "
            "WHERE is_system = 0 AND id NOT LIKE 'stpage:%' AND id NOT LIKE 'sttpl:%' AND id NOT LIKE 'stfieldtpl:%' "
            "AND id NOT LIKE 'streserve:%' AND id NOT LIKE 'journal:%' AND id NOT LIKE 'dashpage:%' "
            "ORDER BY sort_order ASC, updated_at DESC">;

Result<std::vector<PageSummary>> list_pages(db::Database& db) {
  db::Stmt stmt = db.statement(kListPages);
  return read_summaries(stmt);
}

constexpr std::string_view kListExportablePages =
    db::sql<"SELECT ", kPageSummaryColumns,
            " FROM pages "
            "WHERE is_system = 0 AND id NOT LIKE 'stpage:%' AND id NOT LIKE 'sttpl:%' AND id NOT LIKE 'stfieldtpl:%' "
            "AND id NOT LIKE 'streserve:%' AND id NOT LIKE 'dashpage:%' "
            "ORDER BY is_journal ASC, sort_order ASC, updated_at DESC">;

Result<std::vector<PageSummary>> list_exportable_pages(db::Database& db) {
  db::Stmt stmt = db.statement(kListExportablePages);
  return read_summaries(stmt);
}

constexpr std::string_view kSearchPages =
    db::sql<"SELECT ", kPageSummaryColumns,
            " FROM pages WHERE is_system = 0 AND title LIKE ?1 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 10">;

Result<std::vector<PageSummary>> search_pages(db::Database& db, std::string_view query) {
  db::Stmt stmt = db.statement(kSearchPages);
  std::string pattern = "%";
  pattern += escape_like(query);  // the user's % and _ are plain characters
  pattern += "%";
  stmt.bind(1, pattern);
  return read_summaries(stmt);
}

constexpr std::string_view kJournalIdsInRange =
    "SELECT id FROM pages WHERE is_journal = 1 AND id >= ?1 AND id <= ?2 ORDER BY id ASC";

Result<std::vector<std::string>> get_journal_page_ids_in_range(db::Database& db, std::string_view start,
                                                               std::string_view end) {
  db::Stmt stmt = db.statement(kJournalIdsInRange);
  stmt.bind(1, std::string(kJournalPrefix) + std::string(start));
  stmt.bind(2, std::string(kJournalPrefix) + std::string(end));
  return read_ids(stmt);
}

constexpr std::string_view kJournalIdsWithBlocks =
    "SELECT p.id FROM pages p WHERE p.is_journal = 1 AND EXISTS (SELECT 1 FROM blocks b WHERE b.page_id = p.id) "
    "ORDER BY p.id ASC";

Result<std::vector<std::string>> get_journal_dates(db::Database& db) {
  db::Stmt stmt = db.statement(kJournalIdsWithBlocks);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, read_ids(stmt));
  for (std::string& id : ids) {
    if (id.compare(0, kJournalPrefix.size(), kJournalPrefix) == 0) id.erase(0, kJournalPrefix.size());
  }
  return ids;
}

namespace {

// Walks up from the new parent towards the root, one primary-key lookup a
// level, so it holds at any depth; meeting the page there would make the
// page tree a cycle. UNION rather than UNION ALL: a row met again (an
// already cyclic chain) is not queued twice, so the walk ends. It stops at
// the moved page, once found.
constexpr std::string_view kPageIsSelfOrAncestor =
    "WITH RECURSIVE up(id) AS (SELECT ?2 UNION "
    "SELECT p.parent_id FROM up JOIN pages p ON p.id = up.id "
    "WHERE p.parent_id IS NOT NULL AND up.id IS NOT ?1) "
    "SELECT EXISTS(SELECT 1 FROM up WHERE id = ?1)";

Status check_page_not_under_itself(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id) {
  if (!parent_id) return Status();
  db::Stmt stmt = db.statement(kPageIsSelfOrAncestor);
  stmt.bind(1, id).bind(2, *parent_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  bool cycle = false;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, cycle));
  if (cycle) return Status::invalid_argument("Cannot move a page under itself or one of its descendants");
  return Status();
}

}  // namespace

constexpr std::string_view kUpdatePagePosition =
    "UPDATE pages SET parent_id = ?1, sort_order = ?2, updated_at = ?3 WHERE id = ?4";

Status update_page_position(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id,
                            double sort_order) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "update_page_position");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(check_page_not_under_itself(db, id, parent_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdatePagePosition, parent_id, sort_order, now_rfc3339(), id));
  return txn->commit();
}

constexpr std::string_view kMovePage = "UPDATE pages SET parent_id = ?1, updated_at = ?2 WHERE id = ?3";

Status move_page(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "move_page");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(check_page_not_under_itself(db, id, parent_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kMovePage, parent_id, now_rfc3339(), id));
  return txn->commit();
}

// The page's blocks and all rows under them, as (id, parent_id); UNION, so
// rows that form a cycle end the walk. Through the page row, so that an
// unknown page finds nothing. The page's own blocks are all start rows, so
// the walk down takes only children kept on other pages: taking every child
// would meet each block of the page a second time, only for UNION to drop it.
constexpr std::string_view kPageBlockLinks =
    "WITH RECURSIVE sub(id, parent_id) AS (SELECT b.id, b.parent_id FROM pages p "
    "JOIN blocks b ON b.page_id = p.id WHERE p.id = ?1 "
    "UNION SELECT b.id, b.parent_id FROM blocks b JOIN sub ON b.parent_id = sub.id WHERE b.page_id IS NOT ?1) "
    "SELECT id, parent_id FROM sub";
constexpr std::string_view kDeletePage = "DELETE FROM pages WHERE id = ?1";

// The blocks go first, leaves first in one statement (see
// db/tree_order.h): left to the cascade from the page, each block would
// delete its children inside its own deletion, one trigger level per tree
// level. The page's own deletion then cascades to rows of other tables
// only (links to it, layouts, ...), and child pages move to the top level.
// Blocks that form a cycle are handled as in blocks::delete_block.
Status delete_page(db::Database& db, std::string_view id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_page");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(db::delete_blocks_leaves_first(db, kPageBlockLinks, id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeletePage, id));
  return txn->commit();
}

constexpr std::string_view kPageTitle = "SELECT title FROM pages WHERE id = ?1";
constexpr std::string_view kSetPageTitle = "UPDATE pages SET title = ?2, updated_at = ?3 WHERE id = ?1";
// Rewrites the title forms in every block that links to the page, in one
// statement: a block with a wiki link gets the two bracket forms replaced,
// one with a mention the mention form, one with both gets both. replace()
// finds occurrences left to right without overlap and matches bytes
// exactly. Blocks whose text does not change keep their updated_at.
constexpr std::string_view kRewriteLinkTexts =
    "UPDATE blocks SET content = r.new_content, updated_at = ?4 FROM ("
    "SELECT k.id AS id, CASE WHEN k.mention THEN replace(k.wiki_text, '@[' || ?2 || ']', '@[' || ?3 || ']') "
    "ELSE k.wiki_text END AS new_content FROM ("
    "SELECT b.id AS id, l.mention AS mention, CASE WHEN l.wiki THEN "
    "replace(replace(b.content, '[[' || ?2 || ']]', '[[' || ?3 || ']]'), "
    "'【【' || ?2 || '】】', "
    "'【【' || ?3 || '】】') "
    "ELSE b.content END AS wiki_text FROM blocks b JOIN ("
    "SELECT source_block_id, MAX(link_type = 'wiki') AS wiki, MAX(link_type = 'mention') AS mention "
    "FROM links WHERE target_page_id = ?1 AND link_type IN ('wiki', 'mention') GROUP BY source_block_id"
    ") l ON l.source_block_id = b.id) k) r "
    "WHERE blocks.id = r.id AND r.new_content IS NOT blocks.content";

Status rename_page(db::Database& db, std::string_view id, std::string_view new_title) {
  TAVRIN_RETURN_IF_ERROR(check_title(new_title));
  std::string old_title;
  {
    db::Stmt stmt = db.statement(kPageTitle);
    stmt.bind(1, id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, old_title));
  }
  if (old_title == new_title) return Status();
  const std::string now = now_rfc3339();
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "rename_page");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetPageTitle, id, new_title, now));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRewriteLinkTexts, id, old_title, new_title, now));
  return txn->commit();
}

constexpr std::string_view kFindPageByTitle = db::sql<
    "SELECT ", kPageSummaryColumns,
    " FROM pages WHERE title = ?1 "
    "ORDER BY CASE WHEN id LIKE 'dashpage:%' THEN 0 WHEN id LIKE 'stpage:%' THEN 1 WHEN id LIKE 'sttpl:%' THEN 2 "
    "WHEN id LIKE 'stfieldtpl:%' THEN 3 WHEN id LIKE 'streserve:%' THEN 4 WHEN id LIKE 'source:%' THEN 4 "
    "WHEN id LIKE 'chainpage:%' THEN 5 WHEN id = 'time-calendar-inbox' THEN 6 ELSE 10 END, updated_at DESC "
    "LIMIT 1">;

Result<std::optional<PageSummary>> find_page_by_title_including_special(db::Database& db, std::string_view title) {
  db::Stmt stmt = db.statement(kFindPageByTitle);
  stmt.bind(1, title);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<PageSummary> rows, read_summaries(stmt));
  if (rows.empty()) return std::optional<PageSummary>();
  return std::optional<PageSummary>(std::move(rows.front()));
}

constexpr std::string_view kUserPageTitle = "SELECT title FROM pages WHERE id = ?1 AND is_system = 0";

Result<std::optional<std::string>> get_user_page_title(db::Database& db, std::string_view id) {
  db::Stmt stmt = db.statement(kUserPageTitle);
  stmt.bind(1, id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return stmt.opt_text(0);
}

}  // namespace tavrin::pages
