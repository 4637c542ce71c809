// The attachment flags and relation counts of one block (get_block_attachments).
#include "db/blocks/block_attachments.h"

#include "db/database.h"

namespace tavrin::blocks {
namespace {

// Answers five questions about one block with five small queries, each bound to the same id. The
// three flags only need to know whether a row exists, so LIMIT 1 stops at the first match, while
// the relations are counted in full.
constexpr std::string_view kHasBacklinks = "SELECT 1 FROM links WHERE target_block_id = ?1 LIMIT 1";
constexpr std::string_view kHasChainNodes = "SELECT 1 FROM chain_nodes WHERE block_id = ?1 LIMIT 1";
constexpr std::string_view kHasAnnotations = "SELECT 1 FROM annotations WHERE block_id = ?1 LIMIT 1";
constexpr std::string_view kOutgoingRelations = "SELECT COUNT(*) FROM semantic_relations WHERE source_block_id=?1";
constexpr std::string_view kIncomingRelations = "SELECT COUNT(*) FROM semantic_relations WHERE target_block_id=?1";

bool has_row(db::Database& db, std::string_view sql, std::string_view id) {
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, id);
  Result<bool> row = stmt.step();
  return row.ok() && *row;
}

// COUNT(*) yields a row even when nothing matches, so the early 0 stands for a failed step and not
// for a block without relations.
uint32_t count_rows(db::Database& db, std::string_view sql, std::string_view id) {
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, id);
  Result<bool> row = stmt.step();
  if (!row.ok() || !*row) return 0;
  uint32_t n = 0;
  return stmt.read(0, n).ok() ? n : 0;
}

}  // namespace

// The reads are separate statements, so one that fails leaves the other four answers intact.
BlockAttachments get_block_attachments(db::Database& db, std::string_view id) {
  BlockAttachments out;
  out.has_backlinks = has_row(db, kHasBacklinks, id);
  out.has_chains = has_row(db, kHasChainNodes, id);
  out.has_annotations = has_row(db, kHasAnnotations, id);
  out.outgoing_relations = count_rows(db, kOutgoingRelations, id);
  out.incoming_relations = count_rows(db, kIncomingRelations, id);
  return out;
}

}  // namespace tavrin::blocks
