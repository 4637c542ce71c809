// Semantic relation operations and their SQL: the type vocabulary, edges,
// the reads by page, block and neighbourhood, and the diagnosis.
#include "db/semantic_relations/semantic_relations.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/database.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::semantic_relations {

namespace {

// Every edge read: the edge with its type and both blocks, nineteen columns
// in SemanticRelation's order.
constexpr db::SqlText kRelationQuery =
    "SELECT r.id, r.source_block_id, sb.page_id, sb.content, r.target_block_id, tb.page_id, tb.content, "
    "r.relation_type_id, t.name, t.forward_label, t.inverse_label, t.color, t.icon, t.is_symmetric, r.description, "
    "r.confidence, r.origin, r.created_at, r.updated_at FROM semantic_relations r "
    "JOIN semantic_relation_types t ON t.id = r.relation_type_id "
    "JOIN blocks sb ON sb.id = r.source_block_id "
    "JOIN blocks tb ON tb.id = r.target_block_id";

}  // namespace

// ---- Types ----

constexpr std::string_view kListTypes =
    db::sql<"SELECT ", kRelationTypeColumns, " FROM semantic_relation_types ORDER BY is_builtin DESC, forward_label">;

Result<std::vector<SemanticRelationType>> list_semantic_relation_types(db::Database& db) {
  return db::read_all<SemanticRelationType>(db, kListTypes);
}

// The column list is shared with the list query, so both fill SemanticRelationType from the same
// columns in the same order; a column added to one is added to both.
constexpr std::string_view kGetType =
    db::sql<"SELECT ", kRelationTypeColumns, " FROM semantic_relation_types WHERE id=?1">;

Result<std::optional<SemanticRelationType>> get_semantic_relation_type_by_id(db::Database& db, std::string_view id) {
  return db::read_optional<SemanticRelationType>(db, kGetType, id);
}

// is_builtin is the literal 0, so a row written through here is a custom type whatever the caller
// sends. ?8 fills both timestamps, so a new type starts with created_at equal to updated_at.
constexpr std::string_view kInsertType =
    "INSERT INTO semantic_relation_types (id,name,forward_label,inverse_label,color,icon,is_symmetric,is_builtin,"
    "created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,0,?8,?8)";

// Inserts under a fresh UUID, then reads the row back by that id, so the caller gets the record as
// the table holds it rather than a copy of the input.
Result<SemanticRelationType> create_semantic_relation_type(db::Database& db, const RelationTypeInput& type) {
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertType, id, type.name, type.forward_label, type.inverse_label, type.color,
                                 type.icon, type.is_symmetric, now_rfc3339()));
  TAVRIN_ASSIGN_OR_RETURN(auto created, get_semantic_relation_type_by_id(db, id));
  if (!created) return db::no_rows();
  return std::move(*created);
}

// id, is_builtin and created_at are left out on purpose of the SET list. A built-in type can thus
// be renamed or relabelled and still be found by the diagnosis, which matches relation_type_id and
// not the name.
constexpr std::string_view kUpdateType =
    "UPDATE semantic_relation_types SET name=?2,forward_label=?3,inverse_label=?4,color=?5,icon=?6,is_symmetric=?7,"
    "updated_at=?8 WHERE id=?1";

Result<std::optional<SemanticRelationType>> update_semantic_relation_type(db::Database& db, std::string_view id,
                                                                          const RelationTypeInput& type) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateType, id, type.name, type.forward_label, type.inverse_label, type.color,
                                 type.icon, type.is_symmetric, now_rfc3339()));
  // SQLite counts a row matched by the WHERE as changed even when the new values equal the old, so
  // zero means an unknown id and not an edit without effect. The count belongs to the latest
  // write, so it has to be read before another one runs.
  if (db.changes() == 0) return std::optional<SemanticRelationType>();
  return get_semantic_relation_type_by_id(db, id);
}

constexpr std::string_view kTypeIsBuiltin = "SELECT is_builtin FROM semantic_relation_types WHERE id=?1";
constexpr std::string_view kDeleteType = "DELETE FROM semantic_relation_types WHERE id=?1";

// Reads the flag first and deletes second. The flag decides whether the DELETE runs at all,
// because the DELETE itself tests nothing but the id.
Result<bool> delete_semantic_relation_type(db::Database& db, std::string_view id) {
  {
    // The inner block ends this statement's lifetime before the DELETE runs on the same
    // connection.
    db::Stmt stmt = db.statement(kTypeIsBuiltin);
    stmt.bind(1, id);
    TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
    // An unknown id and a built-in type give the same false; a caller that has to tell them apart
    // must look the type up itself.
    if (!found) return false;
    bool builtin = false;
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, builtin));
    if (builtin) return false;
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteType, id));  // a type in use fails on its foreign key
  return db.changes() > 0;
}

// ---- Edges ----

constexpr std::string_view kGetRelation = db::sql<kRelationQuery, " WHERE r.id=?1">;

Result<std::optional<SemanticRelation>> get_semantic_relation_by_id(db::Database& db, std::string_view id) {
  return db::read_optional<SemanticRelation>(db, kGetRelation, id);
}

// The conflict target is the ordered pair plus the type, so A to B and B to A are separate edges,
// and so are two types on one pair. On a conflict the id in ?1 is dropped and created_at keeps its
// old value; the columns in the SET list take the new ones.
constexpr std::string_view kUpsertRelation =
    "INSERT INTO semantic_relations (id,source_block_id,target_block_id,relation_type_id,description,confidence,"
    "origin,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?8) "
    "ON CONFLICT(source_block_id,target_block_id,relation_type_id) DO UPDATE SET "
    "description=excluded.description,confidence=excluded.confidence,origin=excluded.origin,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kRelationIdOf =
    "SELECT id FROM semantic_relations WHERE source_block_id=?1 AND target_block_id=?2 AND relation_type_id=?3";

// Upserts, finds the id of the row that now holds the pair and type, then reads that row joined
// with its type and both blocks. The lookup in the middle is needed because the write may have
// landed on an older row.
Result<SemanticRelation> create_semantic_relation(db::Database& db, std::string_view source_block_id,
                                                  std::string_view target_block_id, std::string_view type_id,
                                                  std::string_view description, std::optional<double> confidence,
                                                  std::string_view origin) {
  // The UUID counts only if the row is new. For an edge that already exists under id X, the table
  // keeps X and this UUID appears nowhere, so it must not be used to read the result.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpsertRelation, new_uuid_v4(), source_block_id, target_block_id, type_id,
                                 description, confidence, origin, now_rfc3339()));
  std::string id;
  {
    // Looks up by the same three columns as the conflict target, which hold at most one row, so a
    // single step finds the edge whether it was inserted or updated.
    db::Stmt stmt = db.statement(kRelationIdOf);
    stmt.bind(1, source_block_id).bind(2, target_block_id).bind(3, type_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, id));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto relation, get_semantic_relation_by_id(db, id));
  if (!relation) return db::no_rows();
  return std::move(*relation);
}

// EXISTS yields one row holding 0 or 1 even when no link matches, so there is a value to read in
// both cases. Other link types between the two blocks do not count, nor does a reference running
// from target to source.
constexpr std::string_view kHasBlockRef =
    "SELECT EXISTS(SELECT 1 FROM links WHERE source_block_id=?1 AND target_block_id=?2 AND link_type='block_ref')";

Result<bool> block_reference_link_exists(db::Database& db, std::string_view source_block_id,
                                         std::string_view target_block_id) {
  db::Stmt stmt = db.statement(kHasBlockRef);
  stmt.bind(1, source_block_id).bind(2, target_block_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  bool exists = false;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, exists));
  return exists;
}

// Tests for the reference first, so a refused promotion returns before anything is written. The
// write is the ordinary upsert: if the pair already has an edge of this type, that edge's origin
// becomes the promoted one, its description is replaced, and a missing confidence clears the
// stored one.
Result<SemanticRelation> promote_block_reference(db::Database& db, std::string_view source_block_id,
                                                 std::string_view target_block_id, std::string_view type_id,
                                                 std::string_view description, std::optional<double> confidence) {
  TAVRIN_ASSIGN_OR_RETURN(bool exists, block_reference_link_exists(db, source_block_id, target_block_id));
  if (!exists) return db::no_rows();
  return create_semantic_relation(db, source_block_id, target_block_id, type_id, description, confidence,
                                  kOriginPromotedRef);
}

constexpr std::string_view kDeleteRelation = "DELETE FROM semantic_relations WHERE id=?1";
// Serves edits that keep the type. The origin is not in the SET list, so editing a promoted edge
// leaves it marked as promoted.
constexpr std::string_view kUpdateRelation =
    "UPDATE semantic_relations SET description=?2,confidence=?3,updated_at=?4 WHERE id=?1";
// The columns that a retyped edge has to carry over, in the order the reads below index them: 0 is
// the type and 4 is created_at.
constexpr std::string_view kRelationKept =
    "SELECT relation_type_id, source_block_id, target_block_id, origin, created_at FROM semantic_relations WHERE id=?1";
// Unlike the upsert, this has no conflict clause: retyping an edge to a type the same pair already
// has fails on the unique rule instead of overwriting that other edge. created_at and updated_at
// have separate parameters, so the old creation time can be put back.
constexpr std::string_view kInsertRelation =
    "INSERT INTO semantic_relations (id,source_block_id,target_block_id,relation_type_id,description,confidence,"
    "origin,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

// Compares the stored type with the wanted one and takes one of two paths: a plain UPDATE when
// they match, or delete and insert in a transaction when they differ. Both end in the same joined
// read.
Result<std::optional<SemanticRelation>> update_semantic_relation(db::Database& db, std::string_view id,
                                                                 std::string_view type_id, std::string_view description,
                                                                 std::optional<double> confidence) {
  const std::string now = now_rfc3339();
  // Copied out before any write, since after the DELETE the row can no longer supply them.
  std::string type, source, target, origin, created_at;
  {
    db::Stmt stmt = db.statement(kRelationKept);
    stmt.bind(1, id);
    TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
    // An unknown id leaves here, before a transaction is begun or anything is written.
    if (!found) return std::optional<SemanticRelation>();
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, type));
    TAVRIN_RETURN_IF_ERROR(stmt.read(1, source));
    TAVRIN_RETURN_IF_ERROR(stmt.read(2, target));
    TAVRIN_RETURN_IF_ERROR(stmt.read(3, origin));
    TAVRIN_RETURN_IF_ERROR(stmt.read(4, created_at));
  }
  // One UPDATE is atomic by itself, so this path needs no transaction.
  if (type == type_id) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateRelation, id, description, confidence, now));
    return get_semantic_relation_by_id(db, id);
  }
  // The type is part of what names the edge: another type makes another
  // edge, so the row goes and comes back under the same id, and the change
  // log holds the end of the one and the start of the other.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "update_semantic_relation"));
  // The delete goes first because the new row reuses the id; inserting first would put two rows
  // under one id or fail.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRelation, id));
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kInsertRelation, id, source, target, type_id, description, confidence, origin, created_at, now));
  // If the insert fails, for instance because the new type id does not exist, the function returns
  // above this line and the delete is not committed.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return get_semantic_relation_by_id(db, id);
}

Result<bool> delete_semantic_relation(db::Database& db, std::string_view id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRelation, id));
  return db.changes() > 0;
}

// ---- Reads ----

// Either end on the page, asked through the blocks of the page so that
// both end indexes serve the read instead of a scan of every edge.
constexpr std::string_view kPageRelations =
    db::sql<kRelationQuery,
            " WHERE r.source_block_id IN (SELECT id FROM blocks WHERE page_id=?1) "
            "OR r.target_block_id IN (SELECT id FROM blocks WHERE page_id=?1) ORDER BY r.updated_at DESC LIMIT ?2">;

// An edge with both ends on the page meets both halves of the OR but is still one row, so it
// appears once and uses up one place of the limit.
Result<std::vector<SemanticRelation>> get_page_semantic_relations(db::Database& db, std::string_view page_id,
                                                                  uint32_t limit) {
  return db::read_all<SemanticRelation>(db, kPageRelations, page_id, limit);
}

// A NULL ?2 makes the type test true for each row, so one text serves calls with and without a
// type filter.
constexpr std::string_view kOutgoing = db::sql<kRelationQuery,
                                               " WHERE r.source_block_id=?1 AND (?2 IS NULL OR r.relation_type_id=?2) "
                                               "ORDER BY r.updated_at DESC LIMIT ?3">;
constexpr std::string_view kIncoming = db::sql<kRelationQuery,
                                               " WHERE r.target_block_id=?1 AND (?2 IS NULL OR r.relation_type_id=?2) "
                                               "ORDER BY r.updated_at DESC LIMIT ?3">;
// With the OR an edge takes one place in the limit, whichever end the block is; adding up the two
// one-way queries would need a second sort and cut.
constexpr std::string_view kBothWays =
    db::sql<kRelationQuery,
            " WHERE (r.source_block_id=?1 OR r.target_block_id=?1) AND (?2 IS NULL OR r.relation_type_id=?2) "
            "ORDER BY r.updated_at DESC LIMIT ?3">;

Result<std::vector<SemanticRelation>> get_semantic_relations(db::Database& db, std::string_view block_id,
                                                             const std::optional<std::string>& direction,
                                                             const std::optional<std::string>& type_id,
                                                             uint32_t limit) {
  // Both ways is the starting choice, and the tests below replace it. An optional without a value
  // compares unequal to any text, so a missing direction keeps this query, as do "both" and
  // unknown words.
  std::string_view sql = kBothWays;
  if (direction == kDirectionOutgoing) {
    sql = kOutgoing;
  } else if (direction == kDirectionIncoming) {
    sql = kIncoming;
  }
  // The three queries number their parameters alike (?1 block, ?2 type, ?3 limit), which lets one
  // call run whichever was chosen. A new variant has to keep that numbering.
  return db::read_all<SemanticRelation>(db, sql, block_id, type_id, limit);
}

// ---- The neighbourhood graph ----
//
// Breadth first, one statement per level: the edges touching the frontier
// (?1) whose other end was not expanded at an earlier level (?2), each edge
// once even when both its ends are in the frontier. An edge is so read only
// at the level of its nearer end, and every edge read joins two blocks of
// the node set. The blocks at the last level are not expanded; the edges
// among them are read by one more statement.

namespace {

// UNION ALL removes no duplicates, so the halves must not overlap. With a frontier of A and B, the
// edge A to B comes from the first half; the last NOT IN keeps it out of the second. The list in
// ?2 hides edges read before: once S is expanded, S to A is not read again from A. Each id list is
// one JSON array, so the text stays the same for any number of blocks.
constexpr std::string_view kWalkLevel =
    "SELECT r.id, r.source_block_id, r.target_block_id, r.updated_at FROM semantic_relations r "
    "WHERE r.source_block_id IN (SELECT value FROM json_each(?1)) "
    "AND r.target_block_id NOT IN (SELECT value FROM json_each(?2)) "
    "UNION ALL "
    "SELECT r.id, r.source_block_id, r.target_block_id, r.updated_at FROM semantic_relations r "
    "WHERE r.target_block_id IN (SELECT value FROM json_each(?1)) "
    "AND r.source_block_id NOT IN (SELECT value FROM json_each(?2)) "
    "AND r.source_block_id NOT IN (SELECT value FROM json_each(?1))";
// The unary plus keeps the target test off the index, so the statement
// reads the frontier's outgoing edges once instead of probing every pair.
constexpr std::string_view kEdgesWithin =
    "SELECT r.id, r.source_block_id, r.target_block_id, r.updated_at FROM semantic_relations r "
    "WHERE r.source_block_id IN (SELECT value FROM json_each(?1)) "
    "AND +r.target_block_id IN (SELECT value FROM json_each(?1))";
// IN returns rows in no promised order, so the ORDER BY here is what puts the newest change first
// in the graph read.
constexpr std::string_view kRelationsByIds =
    db::sql<kRelationQuery, " WHERE r.id IN (SELECT value FROM json_each(?1)) ORDER BY r.updated_at DESC">;

// The small part of an edge that the walk keeps: the id to fetch it by and the time to rank it by.
// Labels and block contents are loaded after the limit has been applied.
struct EdgeRef {
  std::string id;
  std::string updated_at;
};

}  // namespace

// Walks outward level by level collecting edge ids, adds the edges among the outermost blocks,
// cuts to the newest, and loads those in full. On a chain A-B-C-D from A with depth 2, level 0
// reads A-B, level 1 reads B-C, and C-D is left out because D is three steps away.
Result<std::vector<SemanticRelation>> get_semantic_relation_graph(db::Database& db, std::string_view block_id,
                                                                  uint32_t depth, uint32_t limit) {
  depth = std::min(depth, kMaxGraphDepth);
  if (depth == 0 || limit == 0) return std::vector<SemanticRelation>{};

  // Holds each block ever queued, the start included, so a cycle leading back to a known block
  // does not queue it again.
  std::unordered_set<std::string> seen = {std::string(block_id)};
  std::vector<std::string> frontier = {std::string(block_id)};
  // Blocks whose edges have been read. This differs from seen, which also holds the current
  // frontier and the blocks found for the next level; passing seen to the query instead would hide
  // edges between two frontier blocks.
  std::vector<std::string> expanded;
  std::vector<EdgeRef> edges;
  // An empty frontier ends the walk early: a block without edges costs one level even when depth
  // is 5.
  for (uint32_t level = 0; level < depth && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    db::Stmt stmt = db.statement(kWalkLevel);
    stmt.bind(1, frontier).bind(2, expanded);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      EdgeRef edge;
      std::string source, target;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(edge.id, source, target, edge.updated_at));
      for (std::string* end : {&source, &target}) {
        // The frontier end of the edge is already in seen, so testing both ends picks out the far
        // one without asking which way the edge runs. insert takes a copy, so the string can still
        // be moved into next afterwards. A block reached by several edges is queued once.
        if (seen.insert(*end).second) next.push_back(std::move(*end));
      }
      edges.push_back(std::move(edge));
      return Status();
    }));
    // Done after the level's rows are read and before frontier is replaced; the next level's query
    // depends on these blocks being in the list.
    expanded.insert(expanded.end(), std::make_move_iterator(frontier.begin()), std::make_move_iterator(frontier.end()));
    frontier = std::move(next);
  }
  // What is left in the frontier are the blocks exactly depth steps away. In a triangle A, B, C
  // walked from A with depth 1, the loop reads A-B and A-C; B-C is found here, since neither B nor
  // C was expanded.
  if (!frontier.empty()) {
    db::Stmt stmt = db.statement(kEdgesWithin);
    stmt.bind(1, frontier);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      EdgeRef edge;
      std::string source, target;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(edge.id, source, target, edge.updated_at));
      edges.push_back(std::move(edge));
      return Status();
    }));
  }
  if (edges.empty()) return std::vector<SemanticRelation>{};

  // The newest `limit` edges; only they are read whole.
  auto newer = [](const EdgeRef& a, const EdgeRef& b) {
    // Equal times are settled by the smaller id, so the same data gives the same cut: of two edges
    // with one timestamp and a limit of 1, the one with the lower id stays.
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
  };
  if (edges.size() > limit) {
    // nth_element only partitions: with 700 edges and a limit of 500, the first 500 places hold
    // the newest 500 in no particular order. That is enough for the cut, as the final query sorts
    // them.
    std::nth_element(edges.begin(), edges.begin() + limit, edges.end(), newer);
    edges.resize(limit);
  }
  std::vector<std::string> ids;
  ids.reserve(edges.size());
  for (EdgeRef& e : edges) ids.push_back(std::move(e.id));
  return db::read_all<SemanticRelation>(db, kRelationsByIds, ids);
}

// ---- Diagnosis ----

namespace {

// Fixing a to the supporting edge and b to the contradicting one reports each pair once instead of
// once from either side. Opposite directions are no conflict: X supports Y together with Y
// contradicts X does not match. A block filter accepts the block at either end.
constexpr std::string_view kConflicts =
    "SELECT a.source_block_id,a.target_block_id FROM semantic_relations a JOIN semantic_relations b "
    "ON a.source_block_id=b.source_block_id AND a.target_block_id=b.target_block_id "
    "WHERE a.relation_type_id='supports' AND b.relation_type_id='contradicts' "
    "AND (?1 IS NULL OR a.source_block_id=?1 OR a.target_block_id=?1) LIMIT ?2";
// The two EXISTS tests require the block to have some edge, and the NOT EXISTS looks at incoming
// edges alone. If A supports B and nothing else is related, A is reported and B is not.
constexpr std::string_view kUnsupported =
    "SELECT b.id FROM blocks b WHERE length(trim(b.content))>0 AND (?1 IS NULL OR b.id=?1) "
    "AND (EXISTS(SELECT 1 FROM semantic_relations r WHERE r.source_block_id=b.id) "
    "OR EXISTS(SELECT 1 FROM semantic_relations r WHERE r.target_block_id=b.id)) "
    "AND NOT EXISTS(SELECT 1 FROM semantic_relations r WHERE r.target_block_id=b.id "
    "AND r.relation_type_id IN ('supports','evidence_for')) LIMIT ?2";
// A block with two matching supertags comes out of the join twice; DISTINCT folds it to one before
// LIMIT counts. The name test is by substring, so "Subtasks" matches too.
constexpr std::string_view kIsolatedTasks =
    "SELECT DISTINCT b.id FROM blocks b JOIN block_supertags bs ON bs.block_id=b.id "
    "JOIN supertags s ON s.id=bs.supertag_id "
    "WHERE (lower(s.name) LIKE '%task%' OR s.name LIKE '%任务%') AND (?1 IS NULL OR b.id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM semantic_relations r WHERE r.source_block_id=b.id) "
    "AND NOT EXISTS(SELECT 1 FROM semantic_relations r WHERE r.target_block_id=b.id) LIMIT ?2";

constexpr std::string_view kConflictMessage = "同一方向同时存在“支持”和“反驳”关系";
constexpr std::string_view kUnsupportedMessage = "此块参与语义图，但没有入向支持或证据关系";
constexpr std::string_view kIsolatedTaskMessage = "任务块尚未连接到任何语义关系";

}  // namespace

// The checks share one budget, so earlier ones take precedence. With a limit of 200 and 150
// conflicts, the unsupported check may add 50; if it does, the isolated-task check is not run.
Result<std::vector<SemanticRelationIssue>> diagnose_semantic_relations(db::Database& db,
                                                                       const std::optional<std::string>& block_id,
                                                                       uint32_t limit) {
  std::vector<SemanticRelationIssue> issues;
  // Worked out anew at each call from the findings so far. Each query is limited to this value, so
  // issues cannot outgrow limit and the subtraction cannot wrap below zero.
  auto left = [&] { return static_cast<uint32_t>(limit - issues.size()); };
  if (left() > 0) {
    db::Stmt stmt = db.statement(kConflicts);
    stmt.bind(1, block_id).bind(2, left());
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      SemanticRelationIssue issue{.kind = "conflict", .severity = "warning", .message = std::string(kConflictMessage)};
      std::string related;
      // The columns are source then target: the finding is filed under the source block and names
      // the target as the related one.
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(issue.block_id, related));
      issue.related_block_id = std::move(related);
      issues.push_back(std::move(issue));
      return Status();
    }));
  }
  // The last two checks take the same parameters and return a single block id, so one loop runs
  // both. Conflicts return a pair and carry another severity, hence their own code above.
  struct Check {
    std::string_view sql, kind, message;
  };
  for (const Check& check : {Check{kUnsupported, "unsupported", kUnsupportedMessage},
                             Check{kIsolatedTasks, "isolated_task", kIsolatedTaskMessage}}) {
    if (left() == 0) break;
    db::Stmt stmt = db.statement(check.sql);
    stmt.bind(1, block_id).bind(2, left());
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      // related_block_id stays unset, since these findings concern a single block.
      SemanticRelationIssue issue{
          .kind = std::string(check.kind), .severity = "info", .message = std::string(check.message)};
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, issue.block_id));
      issues.push_back(std::move(issue));
      return Status();
    }));
  }
  return issues;
}

}  // namespace tavrin::semantic_relations
