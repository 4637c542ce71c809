// The reads of the assistant's block search (see block_search.h).
#include "db/search/block_search.h"

#include <algorithm>

#include "db/database.h"
#include "db/sql_text.h"

namespace tavrin::search {
namespace {

// Runs the fixed queries behind the block search and gathers their rows into vectors. The
// candidate query decodes whole blocks and the tag filters return plain id lists through
// id_column; both report errors to the caller. The neighbour walk instead goes through append_ids,
// which treats a failed read as the end of the rows, so a partial result looks like a short one.
// The limits 80 and 160 are written out in this SQL and must be kept equal to kCandidateFtsLimit
// and kCandidateLimit in the header.
constexpr auto kCandidates = db::sql<"SELECT ", db::qualified<"b.", blocks::kBlockColumns>,
                                     " FROM blocks b WHERE b.content LIKE ?2 ESCAPE '\\' OR b.rowid IN "
                                     "(SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1 ORDER BY rank LIMIT 80) "
                                     "LIMIT 160">;
constexpr std::string_view kTagNameBlocks =
    "SELECT bt.block_id FROM block_tags bt JOIN tags t ON t.id = bt.tag_id WHERE lower(t.name) = ?1";
constexpr std::string_view kTagIdBlocks = "SELECT block_id FROM block_tags WHERE tag_id = ?1";
constexpr std::string_view kSupertagBlocks = "SELECT block_id FROM block_supertags WHERE supertag_id = ?1";

// The NULL parent of a top-level block is dropped in the SQL, so it doesn't use up one of the
// caller's rows.
constexpr std::string_view kParent = "SELECT parent_id FROM blocks WHERE id = ?1 AND parent_id IS NOT NULL";
constexpr std::string_view kChildren = "SELECT id FROM blocks WHERE parent_id = ?1";
constexpr std::string_view kLinkTargets =
    "SELECT target_block_id FROM links WHERE source_block_id = ?1 AND target_block_id IS NOT NULL";
constexpr std::string_view kLinkSources = "SELECT source_block_id FROM links WHERE target_block_id = ?1";
constexpr std::string_view kTagNames =
    "SELECT t.name FROM tags t JOIN block_tags bt ON t.id = bt.tag_id WHERE bt.block_id = ?1";

Result<std::vector<std::string>> id_column(db::Database& db, std::string_view sql, std::string_view value) {
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, value);
  return stmt.read_text_column();
}

// Column 0 of the rows, at most `max_rows`, skipping NULLs; stops quietly
// at the first failure. Returns the number of rows read.
size_t append_ids(db::Database& db, std::string_view sql, std::string_view id, size_t max_rows,
                  std::vector<std::string>& out) {
  // Returns before a statement is prepared, so reads left without any allowance cost nothing.
  if (max_rows == 0) return 0;
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, id);
  size_t n = 0;
  for (; n < max_rows; ++n) {
    Result<bool> row = stmt.step();
    if (!row.ok() || !*row) break;
    if (!stmt.is_null(0)) out.push_back(stmt.text(0));
  }
  return n;
}

}  // namespace

Result<std::vector<blocks::Block>> find_block_search_candidates(db::Database& db, std::string_view match_expression,
                                                                std::string_view like_pattern) {
  db::Stmt stmt = db.statement(kCandidates);
  // Binding goes by parameter number, not by place in the text: the LIKE pattern is ?2 although it
  // appears first.
  stmt.bind(1, match_expression).bind(2, like_pattern);
  std::vector<blocks::Block> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block b, blocks::block_from_row(stmt));
    out.push_back(std::move(b));
    return Status();
  }));
  return out;
}

Result<std::vector<std::string>> block_ids_with_tag_name(db::Database& db, std::string_view lower_name) {
  return id_column(db, kTagNameBlocks, lower_name);
}

Result<std::vector<std::string>> block_ids_with_tag_id(db::Database& db, std::string_view tag_id) {
  return id_column(db, kTagIdBlocks, tag_id);
}

Result<std::vector<std::string>> block_ids_with_supertag(db::Database& db, std::string_view supertag_id) {
  return id_column(db, kSupertagBlocks, supertag_id);
}

size_t append_block_neighbours(db::Database& db, std::string_view block_id, size_t max_rows,
                               std::vector<std::string>& out) {
  // Capping the parent read at max_rows keeps read from exceeding max_rows, so the unsigned
  // subtractions below can't wrap. With max_rows 5, one parent and three children leave 1 row for
  // link targets; if that is used, link sources get 0.
  size_t read = append_ids(db, kParent, block_id, std::min<size_t>(1, max_rows), out);
  read += append_ids(db, kChildren, block_id, max_rows - read, out);
  read += append_ids(db, kLinkTargets, block_id, max_rows - read, out);
  read += append_ids(db, kLinkSources, block_id, max_rows - read, out);
  return read;
}

std::optional<std::vector<std::string>> block_plain_tag_names(db::Database& db, std::string_view block_id) {
  db::Stmt stmt = db.statement(kTagNames);
  if (!stmt.valid()) return std::nullopt;
  stmt.bind(1, block_id);
  std::vector<std::string> out;
  while (true) {
    Result<bool> row = stmt.step();
    // A failure here keeps the names read so far, so an empty list can mean no tags or a failed
    // first step.
    if (!row.ok() || !*row) break;
    if (!stmt.is_null(0)) out.push_back(stmt.text(0));
  }
  return out;
}

}  // namespace tavrin::search
