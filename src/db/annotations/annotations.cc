// Annotation operations and their SQL: creation, reads, single and bulk
// changes, accepting suggestions, counts per block and the filtered list.
#include "db/annotations/annotations.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/annotations/annotations_json.h"
#include "db/database.h"
#include "db/links/links.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::annotations {

// Keeps annotations in one table and reads records back through the shared column list, so creates
// and updates return the row as stored. Operations that write several rows open an immediate
// transaction and commit last; an early return leaves the work uncommitted. Accepting a suggestion
// also goes through the block and link stores, so text, link index and annotation states change
// together. The workspace list builds its SQL from fixed fragments plus numbered parameters, and
// runs one statement for totals, one for the page, then a supertag lookup.
constexpr std::string_view kInsertAnnotation =
    db::sql<"INSERT INTO annotations (", kAnnotationColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14, ?14)">;

Result<Annotation> create_annotation(db::Database& db, const NewAnnotation& a) {
  const std::string id = new_uuid_v4();
  // The first thirteen values follow the column order. The literal 0 in the statement fills
  // outdated, and the fourteenth value is used for both created_at and updated_at, which makes
  // them equal.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertAnnotation, id, a.kind, a.kind == "suggestion" ? "pending" : "open",
                                 a.block_id, a.parent_id, a.content, a.edit_type, a.original, a.suggested,
                                 a.range_start, a.range_end, a.author, a.batch_id, now_rfc3339()));
  return get_annotation_by_id(db, id);
}

constexpr std::string_view kGetAnnotation = db::sql<"SELECT ", kAnnotationColumns, " FROM annotations WHERE id = ?1">;

Result<Annotation> get_annotation_by_id(db::Database& db, std::string_view id) {
  return db::read_one<Annotation>(db, kGetAnnotation, id);
}

constexpr std::string_view kAnnotationsForBlock =
    db::sql<"SELECT ", kAnnotationColumns, " FROM annotations WHERE block_id = ?1 ORDER BY created_at ASC">;

Result<std::vector<Annotation>> get_annotations_for_block(db::Database& db, std::string_view block_id) {
  return db::read_all<Annotation>(db, kAnnotationsForBlock, block_id);
}

// The whole id list is a single parameter, so the statement text stays the same for any number of
// blocks. An id listed twice does not return its rows twice, since IN only tests membership.
constexpr std::string_view kAnnotationsForBlocks =
    db::sql<"SELECT ", kAnnotationColumns,
            " FROM annotations WHERE block_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at ASC">;

Result<std::unordered_map<std::string, std::vector<Annotation>>> get_annotations_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::vector<Annotation>> out;
  if (block_ids.empty()) return out;
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Annotation> rows, db::read_all<Annotation>(db, kAnnotationsForBlocks, block_ids));
  // Rows arrive oldest first across all blocks, and appending keeps that order within each block:
  // rows for b1, b2, b1 give b1 its first and third row, and b2 the second.
  for (Annotation& a : rows) out[a.block_id].push_back(std::move(a));
  return out;
}

constexpr std::string_view kUpdateContent = "UPDATE annotations SET content = ?1, updated_at = ?2 WHERE id = ?3";

Result<Annotation> update_annotation_content(db::Database& db, std::string_view id, std::string_view content) {
  // An UPDATE that matches no row still succeeds, so it is the read after it that reports an
  // unknown id.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateContent, content, now_rfc3339(), id));
  return get_annotation_by_id(db, id);
}

constexpr std::string_view kUpdateStatus = "UPDATE annotations SET status = ?1, updated_at = ?2 WHERE id = ?3";

Result<Annotation> update_annotation_status(db::Database& db, std::string_view id, std::string_view status) {
  // As with the content update, the read that follows is what fails for an unknown id.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateStatus, status, now_rfc3339(), id));
  return get_annotation_by_id(db, id);
}

constexpr std::string_view kDeleteAnnotation = "DELETE FROM annotations WHERE id = ?1";

Status delete_annotation(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteAnnotation, id);
}

// ---- Accepting a suggestion ----

Result<std::string> apply_suggestion(std::string_view content, const Annotation& suggestion) {
  const std::string original = suggestion.original.value_or("");
  const std::string suggested = suggestion.suggested.value_or("");
  const std::string edit = suggestion.edit_type.value_or("");
  // With content "a b a", original "a" and suggested "c", delete gives " b ", insert gives "a b
  // ac" and replace gives "c b c".
  if (edit == "delete") return replace_all(content, original, "");
  if (edit == "insert") return std::string(content) + suggested;
  if (edit == "replace") {
    // Replacing every occurrence of the empty text would put the new text
    // between every two characters.
    if (original.empty()) return Status::invalid_argument("Suggestion has no text to replace");
    return replace_all(content, original, suggested);
  }
  // The test is on presence, not on length: a suggested text that is present but empty clears the
  // block, while an absent one leaves the content as it was.
  return suggestion.suggested ? suggested : std::string(content);
}

constexpr std::string_view kMarkAccepted = "UPDATE annotations SET status = 'accepted', updated_at = ?1 WHERE id = ?2";
// Rows without a range start are left alone, and the id condition keeps this statement off the
// suggestion being accepted.
constexpr std::string_view kOutdateOthers =
    "UPDATE annotations SET outdated = 1, updated_at = ?1 WHERE block_id = ?2 AND id != ?3 AND range_start IS NOT "
    "NULL";

Result<AcceptedSuggestion> accept_annotation(db::Database& db, std::string_view id) {
  // Immediate mode takes the write lock before the first read, so no other connection can change
  // the suggestion's status or the block's text between the checks below and the writes that
  // depend on them.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "accept_annotation");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(Annotation suggestion, get_annotation_by_id(db, id));
  if (suggestion.kind != "suggestion") return Status::invalid_argument("annotation is not a suggestion");
  if (suggestion.status != "pending") return Status::invalid_argument("suggestion is not pending");
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(db, suggestion.block_id));
  // The new text is worked out before the first write, so a refused edit has changed nothing.
  TAVRIN_ASSIGN_OR_RETURN(std::string text, apply_suggestion(block.content, suggestion));

  TAVRIN_RETURN_IF_ERROR(blocks::update_block_content(db, block.id, text));
  // The content update indexes links without creating pages; accepting an
  // edit creates the pages its wiki links and mentions name.
  TAVRIN_RETURN_IF_ERROR(links::reindex_block_links(db, block.id, text, /*create_missing_pages=*/true).status());
  // One time serves both updates, so the accepted suggestion and the annotations it outdates carry
  // the same updated_at.
  const std::string now = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kMarkAccepted, now, suggestion.id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kOutdateOthers, now, block.id, suggestion.id));
  AcceptedSuggestion out;
  // Both records are read after all the writes, so they show the final text and status. They are
  // read before the commit, so a failed read also keeps the acceptance from being stored.
  TAVRIN_ASSIGN_OR_RETURN(out.block, blocks::get_block(db, block.id));
  TAVRIN_ASSIGN_OR_RETURN(out.annotation, get_annotation_by_id(db, suggestion.id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return out;
}

// ---- Bulk changes and clean-up ----

constexpr std::string_view kBulkDelete = "DELETE FROM annotations WHERE id=?1";

Result<std::vector<std::string>> bulk_delete_annotations(db::Database& db, const std::vector<std::string>& ids) {
  std::vector<std::string> deleted;
  if (ids.empty()) return deleted;
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "bulk_delete_annotations");
  if (!txn.ok()) return txn.status();
  for (const std::string& id : ids) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kBulkDelete, id));  // prepared once, lent again for each id
    // The count must be read before the next statement replaces it. A reply listed after its
    // parent is already gone by its turn and is not reported: {parent, reply} returns only the
    // parent, {reply, parent} returns both.
    if (db.changes() > 0) deleted.push_back(id);
  }
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return deleted;
}

constexpr std::string_view kBulkUpdate = "UPDATE annotations SET status=?1, updated_at=?2 WHERE id=?3";

Result<std::vector<std::string>> bulk_update_annotations(db::Database& db, const std::vector<std::string>& ids,
                                                         const std::optional<std::string>& status) {
  std::vector<std::string> updated;
  // An absent status returns before a transaction is opened, so the write lock is not taken for
  // nothing.
  if (ids.empty() || !status) return updated;
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "bulk_update_annotations");
  if (!txn.ok()) return txn.status();
  const std::string now = now_rfc3339();
  for (const std::string& id : ids) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kBulkUpdate, *status, now, id));
    // SQLite counts the rows an UPDATE matches, even when the values stay the same, so an id that
    // already had this status is reported too.
    if (db.changes() > 0) updated.push_back(id);
  }
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return updated;
}

// This is the same notion of an orphan as in the list below, where the left join finds no block
// row.
constexpr std::string_view kDeleteOrphans = "DELETE FROM annotations WHERE block_id NOT IN (SELECT id FROM blocks)";

Result<uint32_t> delete_orphan_annotations(db::Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteOrphans));
  // Only the rows the statement itself deleted: replies removed by the
  // cascade are not counted.
  return static_cast<uint32_t>(db.changes());
}

// ---- Counts and the list ----

constexpr std::string_view kCounts =
    "SELECT block_id, "
    "SUM(CASE WHEN kind = 'comment' AND status = 'open' THEN 1 ELSE 0 END) AS comment_count, "
    "SUM(CASE WHEN kind = 'suggestion' AND status = 'pending' THEN 1 ELSE 0 END) AS suggestion_count, "
    "SUM(CASE WHEN (kind = 'comment' AND status = 'open') OR (kind = 'suggestion' AND status = 'pending') "
    "THEN 1 ELSE 0 END) AS unresolved_count "
    "FROM annotations WHERE block_id IN (SELECT value FROM json_each(?1)) GROUP BY block_id";

// A block with two open comments, one pending and one accepted suggestion gives 2, 1 and 3. A
// block whose annotations are all settled gives a row of zeros, while a block without annotations
// has no row at all, so callers must take a missing entry as zero.
Result<std::vector<AnnotationCounts>> get_annotation_counts(db::Database& db,
                                                            const std::vector<std::string>& block_ids) {
  if (block_ids.empty()) return std::vector<AnnotationCounts>{};
  return db::read_all<AnnotationCounts>(db, kCounts, block_ids);
}

namespace {

// The list reads the annotations once for both totals (the orphan count
// has to look at every annotation whatever the filter) and sorts only row
// ids for the page, joining blocks and pages for the rows on it alone.
// Status and kind have few distinct values: their conditions stay off
// their indexes (the unary plus), since scanning beats looking up most of
// the table row by row.
constexpr std::string_view kListFrom = " FROM annotations a LEFT JOIN blocks b ON a.block_id = b.id";
constexpr std::string_view kListPageStart = "SELECT a.rowid AS rid";
// Ends inside an open parenthesis: the page query of row ids goes next and kListPageEnd closes it.
// The columns after the annotation's own follow the member order of AnnotationListItem; supertags
// are filled in later.
constexpr std::string_view kListPageRows =
    db::sql<"SELECT ", db::qualified<"a.", kAnnotationColumns>,
            ", b.id IS NULL AS is_orphan, substr(b.content, 1, 200) AS b_content, b.page_id, p.title AS page_title "
            "FROM annotations a JOIN (">;
// The order is stated again because a join does not promise to keep the order of its subquery.
constexpr std::string_view kListPageEnd =
    ") page ON a.rowid = page.rid LEFT JOIN blocks b ON a.block_id = b.id LEFT JOIN pages p ON b.page_id = p.id "
    "ORDER BY a.created_at DESC";

// The lists of one statement, bound as one JSON array each and numbered
// from 1 in the order they were added.
class Binds {
 public:
  // Keeps a pointer, not a copy, so the list must outlive the call to bind. The returned number is
  // the one to write after the question mark in the SQL.
  int add(const std::vector<std::string>& values) {
    lists_.push_back(&values);
    return static_cast<int>(lists_.size());
  }
  int count() const { return static_cast<int>(lists_.size()); }
  void bind(db::Stmt& stmt) const {
    for (size_t i = 0; i < lists_.size(); ++i) stmt.bind(static_cast<int>(i) + 1, *lists_[i]);
  }

 private:
  std::vector<const std::vector<std::string>*> lists_;
};

// Conditions joined with AND, built from fixed fragments only.
class Conditions {
 public:
  explicit Conditions(Binds& binds) : binds_(binds) {}
  void add(std::string_view fragment) { parts_.emplace_back(fragment); }
  // "<column> IN (SELECT value FROM json_each(?n))" for a non-empty list.
  void add_list(std::string_view column, const std::vector<std::string>& values) {
    // An empty list takes no parameter number, which keeps the numbers free of gaps and in step
    // with what bind sets.
    if (values.empty()) return;
    // Only the number goes into the text; the values are bound. With statuses and block ids given
    // but no kinds, statuses become ?1 and block ids ?2.
    parts_.push_back(std::string(column) + " IN (SELECT value FROM json_each(?" + std::to_string(binds_.add(values)) +
                     "))");
  }
  std::string expression() const {
    // The totals put this inside CASE WHEN, which needs an expression even when there are no
    // conditions; 1 matches every row. The where form leaves the clause out instead.
    if (parts_.empty()) return "1";
    std::string out;
    for (size_t i = 0; i < parts_.size(); ++i) out += (i == 0 ? "" : " AND ") + parts_[i];
    return out;
  }
  std::string where() const { return parts_.empty() ? std::string() : " WHERE " + expression(); }

 private:
  // Held by reference so that two sets of conditions in one statement can continue the same
  // numbering.
  Binds& binds_;
  std::vector<std::string> parts_;
};

Conditions matching_conditions(const AnnotationFilter& filter, Binds& binds) {
  Conditions c(binds);
  c.add_list("+a.status", filter.statuses);
  c.add_list("+a.kind", filter.kinds);
  if (!filter.include_outdated) c.add("a.outdated = 0");
  if (filter.only_orphans) {
    c.add("b.id IS NULL");
  } else if (!filter.include_orphans) {
    c.add("b.id IS NOT NULL");
  }
  // Tests the annotation's own column, so it also finds orphans, whose block row is gone.
  c.add_list("a.block_id", filter.block_ids);
  // An orphan has a null page id here, so a page filter drops orphans even when they are included
  // or asked for alone.
  c.add_list("b.page_id", filter.page_ids);
  return c;
}

// Orphans among the chosen kinds and statuses, whatever the block and
// orphan members say.
Conditions orphan_conditions(const AnnotationFilter& filter, Binds& binds) {
  Conditions c(binds);
  c.add("b.id IS NULL");
  c.add_list("+a.kind", filter.kinds);
  c.add_list("+a.status", filter.statuses);
  if (!filter.include_outdated) c.add("a.outdated = 0");
  return c;
}

}  // namespace

Result<AnnotationListPage> list_all_annotations(db::Database& db, const AnnotationFilter& filter) {
  AnnotationListPage page;
  {
    // Both condition sets share these binds. With one list of statuses and one of kinds, the
    // matching part uses ?1 and ?2 and the orphan part ?3 and ?4, so the same filter lists are
    // bound twice.
    Binds binds;
    const Conditions matching = matching_conditions(filter, binds);
    const Conditions orphans = orphan_conditions(filter, binds);
    // SUM over an empty table is NULL, which COALESCE turns into 0. There is no WHERE clause,
    // because a row outside the filter may still count as an orphan.
    db::Stmt stmt = db.statement("SELECT COALESCE(SUM(CASE WHEN " + matching.expression() +
                                 " THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " + orphans.expression() +
                                 " THEN 1 ELSE 0 END), 0)" + std::string(kListFrom));
    binds.bind(stmt);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(page.total, page.orphan_count));
  }
  {
    // A new statement numbers its parameters from 1 again, so it needs its own binds and its own
    // conditions.
    Binds binds;
    const Conditions matching = matching_conditions(filter, binds);
    // Limit and offset take the numbers after the lists: with two lists they are ?3 and ?4.
    const int n = binds.count() + 1;
    db::Stmt stmt = db.statement(std::string(kListPageRows) + std::string(kListPageStart) + std::string(kListFrom) +
                                 matching.where() + " ORDER BY a.created_at DESC LIMIT ?" + std::to_string(n) +
                                 " OFFSET ?" + std::to_string(n + 1) + std::string(kListPageEnd));
    binds.bind(stmt);
    stmt.bind(n, filter.limit).bind(n + 1, filter.offset);
    TAVRIN_ASSIGN_OR_RETURN(page.items, db::read_all<AnnotationListItem>(stmt));
  }

  std::vector<std::string> block_ids;
  for (const AnnotationListItem& item : page.items) {
    // An id is added once per annotation, so a block with several annotations on the page appears
    // several times.
    if (!item.is_orphan) block_ids.push_back(item.block_id);
  }
  if (!block_ids.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(auto tags, blocks::get_supertag_ids_for_blocks(db, block_ids));
    for (AnnotationListItem& item : page.items) {
      if (item.is_orphan) continue;
      auto it = tags.find(item.block_id);
      // Copied rather than moved, since a later item on the page may belong to the same block. A
      // block missing from the map keeps its empty list.
      if (it != tags.end()) item.block_supertag_ids = it->second;
    }
  }
  return page;
}

}  // namespace tavrin::annotations
