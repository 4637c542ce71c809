// Leaves-first deletion order over parent links: breadth-first walks from
// the roots give each row its depth, cycles are cut where a walk up meets
// itself, and the rows are then bucketed by depth, deepest first.
#include "db/tree_order.h"

#include <string_view>
#include <unordered_map>

#include "common/json_text.h"
#include "db/database.h"
#include "db/large_pass.h"
#include "db/statement_records.h"

namespace tavrin::db {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

DeletionPlan plan_leaves_first_deletion(const std::vector<ParentLink>& rows) {
  const size_t n = rows.size();
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(rows[i].id, i);

  std::vector<size_t> parent(n, kNone);
  for (size_t i = 0; i < n; ++i) {
    if (!rows[i].parent_id) continue;
    auto it = index.find(*rows[i].parent_id);
    if (it != index.end()) parent[i] = it->second;
  }

  // Children as one flat array: those of row p are
  // children[first[p] .. first[p + 1]).
  std::vector<size_t> first(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    if (parent[i] != kNone) ++first[parent[i] + 1];
  }
  for (size_t p = 0; p < n; ++p) first[p + 1] += first[p];
  std::vector<size_t> children(first[n]);
  {
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      if (parent[i] != kNone) children[fill[parent[i]]++] = i;
    }
  }

  DeletionPlan plan;
  std::vector<size_t> depth(n, kNone);  // kNone: not reached yet
  std::vector<size_t> queue;
  queue.reserve(n);
  size_t max_depth = 0;
  auto walk_from = [&](size_t root) {
    size_t head = queue.size();
    depth[root] = 0;
    queue.push_back(root);
    for (; head < queue.size(); ++head) {
      const size_t p = queue[head];
      for (size_t k = first[p]; k < first[p + 1]; ++k) {
        const size_t c = children[k];
        // Only the root of this walk can be a reached child: the row whose
        // link to its parent was cut.
        if (depth[c] != kNone) continue;
        depth[c] = depth[p] + 1;
        if (depth[c] > max_depth) max_depth = depth[c];
        queue.push_back(c);
      }
    }
  };
  for (size_t i = 0; i < n; ++i) {
    if (parent[i] == kNone) walk_from(i);
  }

  // Rows still unreached lie in components without a root, each holding one
  // cycle. Walking up from such a row reaches the cycle; the first row met
  // twice is on it. Cutting that row's link makes the component a tree
  // rooted there, and its walk reaches every row the climb passed, so no
  // row is climbed twice.
  std::vector<size_t> seen_in_climb(n, kNone);
  for (size_t i = 0; i < n; ++i) {
    if (depth[i] != kNone) continue;
    size_t j = i;
    while (seen_in_climb[j] != i) {
      seen_in_climb[j] = i;
      j = parent[j];
    }
    plan.detach.push_back(j);
    walk_from(j);
  }

  // A counting sort on depth, deepest first.
  if (n == 0) return plan;
  std::vector<size_t> start(max_depth + 2, 0);
  for (size_t i = 0; i < n; ++i) ++start[max_depth - depth[i] + 1];
  for (size_t d = 0; d <= max_depth; ++d) start[d + 1] += start[d];
  plan.level_ends.assign(start.begin() + 1, start.end());
  plan.order.resize(n);
  for (size_t i = 0; i < n; ++i) plan.order[start[max_depth - depth[i]]++] = i;
  return plan;
}

constexpr std::string_view kDetachBlock = "UPDATE blocks SET parent_id = NULL WHERE id = ?1";

// A view that holds nothing, whose insert trigger deletes the block named:
// inserting a whole ordered list into it deletes the blocks one by one in
// that order within one statement. Temporary, so it lives on this
// connection only and never reaches the file. IF NOT EXISTS makes the
// cached statements no-ops once the objects are there.
constexpr std::string_view kDeletionView =
    "CREATE TEMP VIEW IF NOT EXISTS block_deletion_order(id) AS SELECT NULL WHERE 0";
constexpr std::string_view kDeletionTrigger =
    "CREATE TEMP TRIGGER IF NOT EXISTS block_deletion_order_run INSTEAD OF INSERT ON block_deletion_order "
    "BEGIN DELETE FROM blocks WHERE id = new.id; END";
// ?1 holds the levels, deepest first, each an array of ids. Inside a level
// the rows go by row id, the order a DELETE over the same ids visits them,
// so the change log sees the same sequence as a statement per level would
// give.
constexpr std::string_view kDeleteInOrder =
    "INSERT INTO block_deletion_order(id) SELECT b.id FROM json_each(?1) lv, json_each(lv.value) x "
    "JOIN blocks b ON b.id = x.value ORDER BY lv.key, b.rowid";

// Leaves first, row ids fall along every chain, and the full-text index
// writes a segment each time a row id is not above the last one: one per
// block of a chain. So the rows' entries go first, in one pass in rising
// row-id order, and the rows are listed for the delete trigger to skip
// (db/schema/fts_bulk_removal.cc). The list is emptied before the
// transaction ends, so no other deletion ever sees it filled.
constexpr std::string_view kListIndexRemovals =
    "INSERT INTO blocks_fts_bulk_removal(row_id) SELECT b.rowid FROM json_each(?1) lv, json_each(lv.value) x "
    "JOIN blocks b ON b.id = x.value";
constexpr std::string_view kRemoveIndexEntries =
    "INSERT INTO blocks_fts(blocks_fts, rowid, content) SELECT 'delete', b.rowid, b.content "
    "FROM blocks_fts_bulk_removal r JOIN blocks b ON b.rowid = r.row_id ORDER BY r.row_id";
constexpr std::string_view kClearIndexRemovals = "DELETE FROM blocks_fts_bulk_removal";

// Each deleted row adds a change, a tombstone and their index entries at
// places spread over a log that may hold millions, which outgrows the
// default cache within a few thousand rows; a deletion of a few blocks,
// the common one, keeps it.
constexpr size_t kLargeDeletion = 1000;

Status delete_blocks_leaves_first(Database& db, std::string_view links_sql, std::string_view param) {
  std::vector<ParentLink> rows;
  {
    Stmt stmt = db.statement(links_sql);
    stmt.bind(1, param);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      ParentLink row;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(row.id, row.parent_id));
      rows.push_back(std::move(row));
      return Status();
    }));
  }
  if (rows.empty()) return Status();
  const DeletionPlan plan = plan_leaves_first_deletion(rows);
  for (size_t i : plan.detach) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kDetachBlock, rows[i].id));
  }
  std::string levels = "[";
  size_t begin = 0;
  for (size_t end : plan.level_ends) {
    if (begin != 0) levels.push_back(',');
    levels.push_back('[');
    for (size_t k = begin; k < end; ++k) {
      if (k != begin) levels.push_back(',');
      jsontext::append(levels, rows[plan.order[k]].id);
    }
    levels.push_back(']');
    begin = end;
  }
  levels.push_back(']');
  std::optional<LargePass> pass;
  if (rows.size() >= kLargeDeletion) pass.emplace(db);
  TAVRIN_RETURN_IF_ERROR(db::run(db, kListIndexRemovals, levels));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRemoveIndexEntries));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeletionView));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeletionTrigger));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteInOrder, levels));
  return db::run(db, kClearIndexRemovals);
}

}  // namespace tavrin::db
