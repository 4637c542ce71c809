// Leaves-first deletion order over parent links: breadth-first walks from
// the roots give each row its depth, cycles are cut where a walk up meets
// itself, and the rows are then bucketed by depth, deepest first.
#include "db/tree_order.h"

#include <string_view>
#include <unordered_map>

#include "db/database.h"
#include "db/records.h"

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
constexpr std::string_view kDeleteBlocks = "DELETE FROM blocks WHERE id IN (SELECT value FROM json_each(?1))";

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
  size_t begin = 0;
  for (size_t end : plan.level_ends) {
    std::vector<std::string> level;
    level.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) level.push_back(std::move(rows[plan.order[k]].id));
    begin = end;
    TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteBlocks, level));
  }
  return Status();
}

}  // namespace tavrin::db
