// Creating tagged blocks, attaching supertags to blocks and removing them,
// with the optimistic text check and the removal preview.
#include "db/supertags/tagging.h"

#include "common/time.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/statement_records.h"
#include "db/supertags/field_values.h"
#include "db/supertags/supertags.h"
#include "db/transaction.h"

namespace tavrin::supertags {

namespace {

// Selects by id, so it yields one row or none; none is how an unknown block shows itself.
constexpr std::string_view kBlockContent = "SELECT content FROM blocks WHERE id = ?1";
// The placeholders run content, time, id, and write_content passes its values in that order.
constexpr std::string_view kWriteContent = "UPDATE blocks SET content = ?1, updated_at = ?2 WHERE id = ?3";

// Doubles as the check that the block exists: step_row makes a missing row an error, and the
// operations below rely on that before they write or count anything.
Result<std::string> read_content(db::Database& db, std::string_view block_id) {
  db::Stmt stmt = db.statement(kBlockContent);
  stmt.bind(1, block_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  std::string content;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, content));
  return content;
}

// An UPDATE that matches no row is no error in SQL, so an unknown id would pass unnoticed here.
// Both callers have already read the block in the same transaction.
Status write_content(db::Database& db, std::string_view block_id, std::string_view content) {
  return db::run(db, kWriteContent, content, now_rfc3339(), block_id);
}

// Page-property blocks are recognised by their meta text as written by the
// clients, not by parsing it: exactly these two spellings count.
bool is_page_property_meta(std::string_view meta) {
  return meta.find("\"is_page_property\":true") != std::string_view::npos ||
         meta.find("\"is_page_property\": true") != std::string_view::npos;
}

// Line breaks are not blanks, so strip_anchor keeps the lines of a text apart.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The text without the anchor: every occurrence removed, runs of spaces and
// tabs folded to one space, spaces and tabs trimmed at both ends.
std::string strip_anchor(std::string_view content, std::string_view anchor) {
  // The anchor must not be empty: an empty one would match at every position and the loop below
  // would not advance. Example with the anchor "@@[x]": "a @@[x]  b" first becomes "a" and "b"
  // with three spaces between them, then "a b".
  std::string removed;
  removed.reserve(content.size());
  for (size_t i = 0; i < content.size();) {
    // compare cuts the range at the end of the text, so a shorter tail counts as different and is
    // not read past.
    if (content.compare(i, anchor.size(), anchor) == 0) {
      i += anchor.size();
    } else {
      removed.push_back(content[i++]);
    }
  }
  // Folding comes after the removal because taking an anchor out brings the blanks on its two
  // sides together. It covers the whole text, so indentation after a line break shrinks to one
  // space too.
  std::string folded;
  folded.reserve(removed.size());
  for (size_t i = 0; i < removed.size();) {
    if (is_blank(removed[i])) {
      while (i < removed.size() && is_blank(removed[i])) ++i;
      folded.push_back(' ');
    } else {
      folded.push_back(removed[i++]);
    }
  }
  size_t begin = 0;
  size_t end = folded.size();
  while (begin < end && is_blank(folded[begin])) ++begin;
  while (end > begin && is_blank(folded[end - 1])) --end;
  return folded.substr(begin, end - begin);
}

// OR IGNORE passes over a pair that is already stored. It does not cover foreign keys, so an
// unknown supertag still fails.
constexpr std::string_view kTagBlock = "INSERT OR IGNORE INTO block_supertags (block_id, supertag_id) VALUES (?1, ?2)";

// Tags the block; a tag already there is kept (db.changes() tells which).
Status tag_block(db::Database& db, std::string_view block_id, std::string_view supertag_id) {
  return db::run(db, kTagBlock, block_id, supertag_id);
}

}  // namespace

Result<blocks::BlockWithTemplateBlocks> create_block_with_meta(
    db::Database& db, std::string_view page_id, const std::optional<std::string>& parent_id, std::string_view content,
    std::string_view supertag_id, const std::vector<std::pair<std::string, std::string>>& field_values) {
  // All texts are checked before the transaction begins, so a refused one costs no write lock.
  TAVRIN_RETURN_IF_ERROR(blocks::check_block_text(content, "content"));
  for (const auto& [def, value] : field_values) {
    TAVRIN_RETURN_IF_ERROR(blocks::check_block_text(value, "field value"));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_block_with_meta"));
  blocks::BlockWithTemplateBlocks out;
  // The block comes first because the tag, the template blocks and the values all refer to its id.
  TAVRIN_ASSIGN_OR_RETURN(out.block, blocks::insert_bare_block(db, page_id, parent_id, content));
  TAVRIN_RETURN_IF_ERROR(tag_block(db, out.block.id, supertag_id));
  TAVRIN_ASSIGN_OR_RETURN(out.template_blocks, instantiate_supertag_template(db, out.block.id, page_id, supertag_id));
  // Written in list order, so with ("f1","a") followed by ("f1","b") the block ends up with "b".
  for (const auto& [def, value] : field_values) {
    TAVRIN_RETURN_IF_ERROR(upsert_field_value(db, out.block.id, def, value).status());
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

constexpr std::string_view kPageAndMeta = "SELECT page_id, meta FROM blocks WHERE id = ?1";

Result<std::vector<blocks::Block>> attach_supertag(db::Database& db, std::string_view block_id,
                                                   std::string_view supertag_id,
                                                   const std::optional<std::string>& expected_content,
                                                   const std::optional<std::string>& new_content) {
  // Immediate mode takes the write lock before the text is read, so no other connection can change
  // it between the comparison and the write.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "attach_supertag"));
  TAVRIN_ASSIGN_OR_RETURN(std::string stored, read_content(db, block_id));
  if (expected_content && *expected_content != stored) {
    return db::invalid_parameter("Block content changed; refresh and retry attaching the tag");
  }
  // Has to run before tag_block: db.changes() below reports the latest write, and an update placed
  // between them would make an existing tag look new.
  if (new_content) TAVRIN_RETURN_IF_ERROR(write_content(db, block_id, *new_content));
  TAVRIN_RETURN_IF_ERROR(tag_block(db, block_id, supertag_id));
  // Zero changes means the tag was already there. The commit is still needed, since new_content
  // may have been written just above.
  if (db.changes() == 0) {
    TAVRIN_RETURN_IF_ERROR(txn.commit());
    return std::vector<blocks::Block>();
  }
  std::string page_id;
  std::string meta;
  {
    // The inner scope ends this statement before the template is copied and the transaction
    // commits.
    db::Stmt stmt = db.statement(kPageAndMeta);
    stmt.bind(1, block_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    // Meta may be NULL; it is then treated as empty text, which marks no page property.
    std::optional<std::string> meta_text;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(page_id, meta_text));
    meta = meta_text.value_or("");
  }
  std::vector<blocks::Block> created;
  // A page-property block keeps its new tag but gets no template blocks, so the returned list
  // stays empty.
  if (!is_page_property_meta(meta)) {
    TAVRIN_ASSIGN_OR_RETURN(created, instantiate_supertag_template(db, block_id, page_id, supertag_id));
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return created;
}

constexpr std::string_view kUntagBlock = "DELETE FROM block_supertags WHERE block_id = ?1 AND supertag_id = ?2";
// Inherited fields are defined under another supertag's id, so the subquery leaves their values
// alone.
constexpr std::string_view kDeleteOwnValues =
    "DELETE FROM field_values WHERE block_id = ?1 AND field_def_id IN "
    "(SELECT id FROM field_definitions WHERE supertag_id = ?2)";

Status remove_supertag(db::Database& db, std::string_view block_id, std::string_view supertag_id,
                       const std::optional<std::string>& expected_content,
                       const std::optional<std::string>& new_content) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "remove_supertag"));
  TAVRIN_ASSIGN_OR_RETURN(std::string stored, read_content(db, block_id));
  if (expected_content && *expected_content != stored) {
    return db::invalid_parameter("Block content changed; refresh and retry removing the tag");
  }
  // Both statements take the block as ?1 and the supertag as ?2, which lets one loop run them.
  // Deleting nothing is a success, so an absent tag does not stop the rest.
  for (std::string_view sql : {kUntagBlock, kDeleteOwnValues}) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, sql, block_id, supertag_id));
  }
  std::string content;
  const std::string anchor = inline_anchor(supertag_id);
  if (new_content) {
    // Taken as given, even if it still holds the anchor.
    content = *new_content;
  } else if (stored.find(anchor) != std::string::npos) {
    content = strip_anchor(stored, anchor);
  } else {
    // Bypasses strip_anchor, which would fold the blanks of a text that holds no anchor.
    content = stored;
  }
  // Skipping an equal text also leaves updated_at as it was.
  if (content != stored) TAVRIN_RETURN_IF_ERROR(write_content(db, block_id, content));
  return txn.commit();
}

// Must keep the same condition as kDeleteOwnValues, or the preview would announce a different
// number than the removal deletes.
constexpr std::string_view kCountOwnValues =
    "SELECT COUNT(*) FROM field_values WHERE block_id = ?1 AND field_def_id IN "
    "(SELECT id FROM field_definitions WHERE supertag_id = ?2)";
// A child whose meta does not parse is no template child (rather than an
// error that would fail the whole preview).
constexpr std::string_view kCountTemplateChildren =
    "SELECT COUNT(*) FROM blocks WHERE parent_id = ?1 AND "
    "CASE WHEN json_valid(meta) THEN json_extract(meta, '$.fromSupertagTemplate') END = ?2";

Result<SupertagRemovalPreview> preview_supertag_removal_from_block(db::Database& db, std::string_view block_id,
                                                                   std::string_view supertag_id) {
  // Without this lookup an unknown supertag would just yield zero counts. It comes before the
  // block is read, so when both ids are unknown the supertag's error is returned.
  auto supertag = get_supertag_by_id(db, supertag_id);
  if (!supertag.ok()) return supertag.status();
  TAVRIN_ASSIGN_OR_RETURN(std::string content, read_content(db, block_id));
  SupertagRemovalPreview out;
  out.block_id = std::string(block_id);
  out.supertag_id = std::string(supertag_id);
  // Each query is paired with the address of the member it fills. COUNT(*) yields a row even when
  // nothing matches, so zero arrives as a value and not as the no-row error.
  for (auto [sql, count] : {std::pair{kCountOwnValues, &out.field_value_count},
                            std::pair{kCountTemplateChildren, &out.template_child_count}}) {
    db::Stmt stmt = db.statement(sql);
    stmt.bind(1, block_id).bind(2, supertag_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, *count));
  }
  out.has_inline_anchor = content.find(inline_anchor(supertag_id)) != std::string::npos;
  return out;
}

}  // namespace tavrin::supertags
