// Block writes: fractional positions, creation (plain, bare, restored),
// edits, moves and deletion.
//
// Positions are REAL among siblings; a new block goes after the largest
// sibling position or at the midpoint after an anchor. Midpoints halve the
// gap each time, so repeated inserts after one block would run out of
// precision: below kMinPositionGap the group is renumbered 1.0, 2.0, ...
// in one statement and the midpoint taken again.
#include <cstdio>

#include <fmt/format.h>

#include "common/ids.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_internal.h"
#include "db/database.h"
#include "db/links/links.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "db/tree_order.h"

namespace tavrin::blocks {

namespace {

// A one-column, one-row read of a REAL that may be NULL.
Result<std::optional<double>> read_optional_real(db::Stmt& stmt) {
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  std::optional<double> v;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
  return v;
}

constexpr std::string_view kMaxChildPosition = "SELECT COALESCE(MAX(left_pos), 0.0) FROM blocks WHERE parent_id = ?1";
constexpr std::string_view kMaxTopPosition =
    "SELECT COALESCE(MAX(left_pos), 0.0) FROM blocks WHERE parent_id IS NULL AND page_id = ?1";

// One more than the group's largest position (1.0 for an empty group).
Result<double> append_position(db::Database& db, const std::optional<std::string>& parent_id,
                               std::string_view page_id) {
  db::Stmt stmt = parent_id ? db.statement(kMaxChildPosition) : db.statement(kMaxTopPosition);
  if (parent_id) {
    stmt.bind(1, *parent_id);
  } else {
    stmt.bind(1, page_id);
  }
  TAVRIN_ASSIGN_OR_RETURN(std::optional<double> max, read_optional_real(stmt));
  return max.value_or(0.0) + 1.0;
}

constexpr std::string_view kBlockPage = "SELECT page_id FROM blocks WHERE id = ?1";

// F6: a parent must lie on the block's page. A parent that does not exist
// passes here; the foreign key refuses it at the write.
Status check_parent_page(db::Database& db, const std::optional<std::string>& parent_id, std::string_view page_id) {
  if (!parent_id) return Status();
  db::Stmt stmt = db.statement(kBlockPage);
  stmt.bind(1, *parent_id);
  auto row = stmt.step();
  if (!row.ok()) return row.status();
  if (!*row) return Status();
  std::string parent_page;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, parent_page));
  if (parent_page != page_id) return Status::invalid_argument("Parent block is on another page");
  return Status();
}

// Walks up from the new parent towards the root, one primary-key lookup a
// level, so it holds at any depth; finding the moved block there means the
// move would detach the subtree into a cycle. UNION rather than UNION ALL:
// a row met again (rows that already form a cycle, which sync can bring
// in) is not queued twice, so the walk ends. It stops at the moved block,
// once found.
constexpr std::string_view kIsSelfOrAncestor =
    "WITH RECURSIVE up(id) AS (SELECT ?2 UNION "
    "SELECT b.parent_id FROM up JOIN blocks b ON b.id = up.id "
    "WHERE b.parent_id IS NOT NULL AND up.id IS NOT ?1) "
    "SELECT EXISTS(SELECT 1 FROM up WHERE id = ?1)";

Status check_not_under_itself(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id) {
  if (!parent_id) return Status();
  TAVRIN_ASSIGN_OR_RETURN(bool cycle, is_in_block_subtree(db, *parent_id, id));
  if (cycle) return Status::invalid_argument("Cannot move a block under itself or one of its descendants");
  return Status();
}

Status check_optional_text(const std::optional<std::string>& text, std::string_view what) {
  return text ? check_block_text(*text, what) : Status();
}

}  // namespace

Result<bool> is_in_block_subtree(db::Database& db, std::string_view candidate_id, std::string_view block_id) {
  db::Stmt stmt = db.statement(kIsSelfOrAncestor);
  stmt.bind(1, block_id).bind(2, candidate_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  bool found = false;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, found));
  return found;
}

// ---- Positions ----

constexpr std::string_view kNextChildPosition =
    "SELECT MIN(left_pos) FROM blocks WHERE parent_id = ?1 AND left_pos > ?2";
constexpr std::string_view kNextTopPosition =
    "SELECT MIN(left_pos) FROM blocks WHERE parent_id IS NULL AND page_id = ?1 AND left_pos > ?2";

Result<double> compute_insert_position(db::Database& db, const std::optional<std::string>& parent_id,
                                       const std::optional<std::string>& anchor_id, std::string_view page_id,
                                       std::vector<Block>& previous_states) {
  if (!anchor_id) return append_position(db, parent_id, page_id);
  TAVRIN_ASSIGN_OR_RETURN(Block anchor, get_block(db, *anchor_id));
  if (anchor.parent_id != parent_id) return append_position(db, parent_id, page_id);

  std::optional<double> next;
  {
    db::Stmt stmt = parent_id ? db.statement(kNextChildPosition) : db.statement(kNextTopPosition);
    if (parent_id) {
      stmt.bind(1, *parent_id);
    } else {
      stmt.bind(1, anchor.page_id);
    }
    stmt.bind(2, anchor.left_pos);
    TAVRIN_ASSIGN_OR_RETURN(next, read_optional_real(stmt));
  }
  if (!next) return anchor.left_pos + 1.0;
  if (*next - anchor.left_pos < kMinPositionGap) {
    TAVRIN_RETURN_IF_ERROR(renumber_sibling_positions(db, parent_id, page_id, previous_states));
    TAVRIN_ASSIGN_OR_RETURN(Block renumbered, get_block(db, *anchor_id));
    return renumbered.left_pos + 0.5;
  }
  return (anchor.left_pos + *next) * 0.5;
}

constexpr std::string_view kChildIdsInOrder = "SELECT id FROM blocks WHERE parent_id = ?1 ORDER BY left_pos ASC";
constexpr std::string_view kTopIdsInOrder =
    "SELECT id FROM blocks WHERE parent_id IS NULL AND page_id = ?1 ORDER BY left_pos ASC";
// Position n (from 1) for the n-th id of the array, in one statement.
constexpr std::string_view kRenumber =
    "UPDATE blocks SET left_pos = j.key + 1.0 FROM json_each(?1) AS j WHERE blocks.id = j.value";

Status renumber_sibling_positions(db::Database& db, const std::optional<std::string>& parent_id,
                                  std::string_view page_id, std::vector<Block>& previous_states) {
  std::vector<std::string> ids;
  {
    db::Stmt stmt = parent_id ? db.statement(kChildIdsInOrder) : db.statement(kTopIdsInOrder);
    if (parent_id) {
      stmt.bind(1, *parent_id);
    } else {
      stmt.bind(1, page_id);
    }
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string id;
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, id));
      ids.push_back(std::move(id));
      return Status();
    }));
  }
  if (ids.empty()) return Status();
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Block> before, get_blocks_by_ids(db, ids));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRenumber, ids));
  for (Block& b : before) previous_states.push_back(std::move(b));
  return Status();
}

// ---- Creation ----

constexpr std::string_view kInsertBlock =
    db::sql<"INSERT INTO blocks (", kBlockColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?8)">;

Result<Block> create_block(db::Database& db, std::string_view page_id, const std::optional<std::string>& parent_id,
                           std::string_view content, double left_pos, const std::optional<std::string>& meta) {
  TAVRIN_RETURN_IF_ERROR(check_block_text(content, "content"));
  TAVRIN_RETURN_IF_ERROR(check_optional_text(meta, "meta"));
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_block");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(check_parent_page(db, parent_id, page_id));
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertBlock, id, page_id, parent_id, left_pos, content,
                                 meta ? std::string_view(*meta) : std::string_view("{}"), now, now));
  auto created_pages = links::reindex_block_links(db, id, content, /*create_missing_pages=*/true);
  if (!created_pages.ok()) return created_pages.status();
  TAVRIN_ASSIGN_OR_RETURN(Block block, get_block(db, id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return block;
}

constexpr std::string_view kInsertBareBlock =
    db::sql<"INSERT INTO blocks (", kBlockColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, '{}', ?6, ?7) RETURNING ",
            kBlockColumns>;

Result<Block> insert_bare_block(db::Database& db, std::string_view page_id, const std::optional<std::string>& parent_id,
                                std::string_view content) {
  TAVRIN_RETURN_IF_ERROR(check_block_text(content, "content"));
  TAVRIN_RETURN_IF_ERROR(check_parent_page(db, parent_id, page_id));
  // A failed position read is no reason to refuse the block: it goes first.
  auto pos = append_position(db, parent_id, page_id);
  const double left_pos = pos.ok() ? *pos : 1.0;
  const std::string now = now_rfc3339();
  db::Stmt stmt = db.statement(kInsertBareBlock);
  stmt.bind(1, new_uuid_v4()).bind(2, page_id).bind(3, parent_id).bind(4, left_pos).bind(5, content);
  stmt.bind(6, now).bind(7, now);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return block_from_row(stmt);
}

// The rows a restored record brings besides its block.
constexpr std::string_view kTagBlock = "INSERT OR IGNORE INTO block_supertags (block_id, supertag_id) VALUES (?1, ?2)";
constexpr std::string_view kUpsertFieldValue =
    "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(block_id, field_def_id) DO UPDATE SET value = ?4";

namespace {

Status upsert_field_value(db::Database& db, std::string_view block_id, std::string_view field_def_id,
                          std::string_view value) {
  return db::run(db, kUpsertFieldValue, new_uuid_v4(), block_id, field_def_id, value);
}

Status tag_block(db::Database& db, std::string_view block_id, std::string_view supertag_id) {
  return db::run(db, kTagBlock, block_id, supertag_id);
}

}  // namespace

constexpr std::string_view kRestoreBlock =
    db::sql<"INSERT OR IGNORE INTO blocks (", kBlockColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)">;
// F6 over the restored set: a record may not hang under a parent on
// another page.
constexpr std::string_view kRestoredParentOnOtherPage =
    "SELECT EXISTS(SELECT 1 FROM blocks b JOIN blocks p ON p.id = b.parent_id "
    "WHERE b.id IN (SELECT value FROM json_each(?1)) AND p.page_id IS NOT b.page_id)";

Status restore_blocks(db::Database& db, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    TAVRIN_RETURN_IF_ERROR(check_block_text(b.content, "content"));
    TAVRIN_RETURN_IF_ERROR(check_block_text(b.meta, "meta"));
  }
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "restore_blocks");
  if (!txn.ok()) return txn.status();
  std::vector<std::string> ids;
  ids.reserve(blocks.size());
  for (const Block& b : blocks) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreBlock, b.id, b.page_id, b.parent_id, b.left_pos, b.content, b.collapsed,
                                   b.heading, b.meta, b.created_at, b.updated_at));
    for (const std::string& tag : b.supertag_ids) TAVRIN_RETURN_IF_ERROR(tag_block(db, b.id, tag));
    if (b.field_values) {
      for (const auto& [def, value] : *b.field_values) TAVRIN_RETURN_IF_ERROR(upsert_field_value(db, b.id, def, value));
    }
    ids.push_back(b.id);
  }
  if (!ids.empty()) {
    db::Stmt stmt = db.statement(kRestoredParentOnOtherPage);
    stmt.bind(1, ids);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    bool bad = false;
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, bad));
    if (bad) return Status::invalid_argument("Parent block is on another page");
  }
  return txn->commit();
}

// ---- Edits ----

constexpr std::string_view kUpdateContent = "UPDATE blocks SET content = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kOutdateRangedAnnotations =
    "UPDATE annotations SET outdated = 1 WHERE block_id = ?1 AND (range_start IS NOT NULL OR range_end IS NOT NULL)";

namespace {

// Requires: an open transaction (the caller's).
Status write_content(db::Database& db, std::string_view id, std::string_view content, std::string_view now) {
  {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateContent, content, now, id));
    if (db.changes() == 0) return db::no_rows();
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kOutdateRangedAnnotations, id));
  auto created = links::reindex_block_links(db, id, content, /*create_missing_pages=*/false);
  return created.status();
}

}  // namespace

Status update_block_content(db::Database& db, std::string_view id, std::string_view content) {
  TAVRIN_RETURN_IF_ERROR(check_block_text(content, "content"));
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "update_block_content");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(write_content(db, id, content, now_rfc3339()));
  return txn->commit();
}

constexpr std::string_view kUpdateHeading = "UPDATE blocks SET heading = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kUpdateCollapsed = "UPDATE blocks SET collapsed = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kUpdateMeta = "UPDATE blocks SET meta = ?1, updated_at = ?2 WHERE id = ?3";

Status update_block(db::Database& db, std::string_view id, const std::optional<std::string>& content,
                    std::optional<int32_t> heading, std::optional<bool> collapsed,
                    const std::optional<std::string>& meta) {
  if (!content && !heading && !collapsed && !meta) return Status();
  TAVRIN_RETURN_IF_ERROR(check_optional_text(content, "content"));
  TAVRIN_RETURN_IF_ERROR(check_optional_text(meta, "meta"));
  const std::string now = now_rfc3339();
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "update_block");
  if (!txn.ok()) return txn.status();
  if (content) TAVRIN_RETURN_IF_ERROR(write_content(db, id, *content, now));
  if (heading) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateHeading, *heading, now, id));
  }
  if (collapsed) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateCollapsed, *collapsed, now, id));
  }
  int64_t meta_rows = -1;
  if (meta) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateMeta, *meta, now, id));
    meta_rows = db.changes();
    if (meta_rows == 0) return db::no_rows();
  }
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  if (meta_rows > 0) {
    // Standard output carries only the ready record.
    log::line(fmt::format("#[DEBUG] update_block meta affected {} rows for id {}", meta_rows, id));
  }
  return Status();
}

constexpr std::string_view kToggleCollapse =
    "UPDATE blocks SET collapsed = CASE WHEN collapsed = 0 THEN 1 ELSE 0 END WHERE id = ?1";

Status toggle_collapse(db::Database& db, std::string_view id) {
  return db::run(db, kToggleCollapse, id);
}

// ---- Moves ----

constexpr std::string_view kMoveBlock =
    "UPDATE blocks SET parent_id = ?1, left_pos = ?2, updated_at = ?3 WHERE id = ?4";

Status move_block(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id, double left_pos) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "move_block");
  if (!txn.ok()) return txn.status();
  std::string page_id;
  {
    db::Stmt stmt = db.statement(kBlockPage);
    stmt.bind(1, id);
    auto row = stmt.step();
    if (!row.ok()) return row.status();
    if (!*row) return Status();  // an unknown block: nothing to move
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, page_id));
  }
  TAVRIN_RETURN_IF_ERROR(check_parent_page(db, parent_id, page_id));
  TAVRIN_RETURN_IF_ERROR(check_not_under_itself(db, id, parent_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kMoveBlock, parent_id, left_pos, now_rfc3339(), id));
  return txn->commit();
}

constexpr std::string_view kMoveBlockToPage =
    "UPDATE blocks SET parent_id = ?1, left_pos = ?2, page_id = ?3, updated_at = ?4 WHERE id = ?5";
constexpr std::string_view kSetPageOfBlocks =
    "UPDATE blocks SET page_id = ?1, updated_at = ?2 WHERE id IN (SELECT value FROM json_each(?3))";

Status move_block_to_page(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id,
                          std::string_view page_id, double left_pos, std::vector<Block>& previous_states) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "move_block_to_page");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(Block block, get_block(db, id));
  TAVRIN_RETURN_IF_ERROR(check_parent_page(db, parent_id, page_id));
  TAVRIN_RETURN_IF_ERROR(check_not_under_itself(db, id, parent_id));
  const std::string now = now_rfc3339();
  const bool other_page = block.page_id != page_id;
  std::vector<Block> states;
  states.push_back(std::move(block));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kMoveBlockToPage, parent_id, left_pos, page_id, now, id));
  if (other_page) {
    // Descendants follow by parent_id already; only their page changes,
    // all in one statement.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<Block> subtree, get_block_subtree(db, id));
    std::vector<std::string> ids;
    for (size_t i = 1; i < subtree.size(); ++i) {
      ids.push_back(subtree[i].id);
      states.push_back(std::move(subtree[i]));
    }
    if (!ids.empty()) {
      TAVRIN_RETURN_IF_ERROR(db::run(db, kSetPageOfBlocks, page_id, now, ids));
    }
  }
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  for (Block& b : states) previous_states.push_back(std::move(b));
  return Status();
}

// ---- Deletion ----

// The block and all rows under it, as (id, parent_id). UNION, as in the
// move check, so rows that form a cycle end the walk.
constexpr std::string_view kSubtreeLinks =
    "WITH RECURSIVE sub(id, parent_id) AS (SELECT id, parent_id FROM blocks WHERE id = ?1 "
    "UNION SELECT b.id, b.parent_id FROM blocks b JOIN sub ON b.parent_id = sub.id) "
    "SELECT id, parent_id FROM sub";

// Leaves first, in one statement (see db/tree_order.h): each
// deletion's foreign-key actions then reach only rows of other tables
// (supertags, field values, links, annotations, ...) and the capture
// triggers record every block, while the cascade on parent_id finds no
// child left. Linear in the subtree's size whatever its shape. Rows that
// form a cycle first lose one parent link per cycle, which the change log
// records as an update of that block before its deletion.
Status delete_block(db::Database& db, std::string_view id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_block");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(db::delete_blocks_leaves_first(db, kSubtreeLinks, id));
  return txn->commit();
}

}  // namespace tavrin::blocks
