// Block reads: the row mapping, the single and batch reads, and the batch
// loading of supertag ids and field values that completes every read.
// Positions, creation and edits are in blocks_write.cc; tree walks in
// blocks_tree.cc.
#include "db/blocks/blocks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/log.h"
#include "common/strings.h"
#include "db/blocks/block_count.h"
#include "db/blocks/blocks_internal.h"
#include "db/blocks/blocks_json.h"
#include "db/database.h"
#include "db/pages/pages.h"

namespace tavrin::blocks {

// Checks block text and reads blocks singly, by page, by id list or by page list. Rows become
// blocks through the Block shape, and supertag ids and field values then come from queries of
// their own, so a block with several tags does not repeat its row. The page read selects these
// extras by page id, while the read by ids completes its blocks through enrich_blocks. Failures
// are returned to the caller, except in resolve_relation_blocks, which leaves out what it cannot
// read.
Status check_block_text(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) return Status::invalid_argument(fmt::format("Block {} is not valid UTF-8", what));
  // NUL is valid UTF-8, so the check above lets it through and it needs this test of its own.
  if (text.find('\0') != std::string_view::npos) {
    return Status::invalid_argument(fmt::format("Block {} contains a NUL character", what));
  }
  return Status();
}

namespace internal {

// Reads the rows of a statement that is already bound. The blocks come back without supertag ids
// or field values; the caller completes them. expected_rows only reserves space, so a wrong guess
// costs memory or a reallocation, never rows. The first row that cannot be read ends the whole
// read with its status.
Result<std::vector<Block>> read_blocks(db::Stmt& stmt, size_t expected_rows) {
  std::vector<Block> out;
  out.reserve(expected_rows);
  const auto& shape = record_shape(static_cast<const Block*>(nullptr));
  Status st = stmt.for_each_row([&]() -> Status {
    auto b = shape.read_row(stmt);
    if (!b.ok()) return b.status();
    out.push_back(std::move(*b));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace internal

// Both in block id order, so that each row reaches its block by one
// forward walk over the blocks sorted by id, with no map of all of them.
constexpr std::string_view kSupertagIdsInIdOrder =
    "SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY block_id, supertag_id";
constexpr std::string_view kFieldValuesInIdOrder =
    "SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY block_id, field_def_id";

// Expects blocks whose tags and values are not filled in yet: tags are appended, so a second run
// over the same blocks would list them twice.
Status enrich_blocks(db::Database& db, std::vector<Block>& blocks, bool with_field_values) {
  if (blocks.empty()) return Status();
  // Positions sorted on (id, position): a block listed twice is completed
  // at its first position only.
  std::vector<std::pair<std::string_view, uint32_t>> order(blocks.size());
  // The views point into the blocks' own ids, so the vector must not grow or be reordered until
  // the walks are done. Ids b, a, b sort to (a,1), (b,0), (b,2); rows for b stop at the middle
  // entry and complete blocks[0], while blocks[2] stays as it was.
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = {blocks[k].id, k};
  std::sort(order.begin(), order.end());
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (const auto& entry : order) ids.push_back(std::string(entry.first));
  // Runs `sql` over the ids and hands each row with its block to `on_row`.
  auto walk = [&](std::string_view sql, auto&& on_row) -> Status {
    db::Stmt stmt = db.statement(sql);
    stmt.bind(1, ids);
    std::string id;
    // k only moves forward and is shared by all rows of one walk. This holds because SQL returns
    // the block ids in the same byte order as the sort above; rows in another order would be
    // passed over.
    size_t k = 0;
    return stmt.for_each_row([&]() -> Status {
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, id));
      while (k < order.size() && order[k].first < id) ++k;
      // A row without a matching block is skipped, not treated as an error. After a match k stays
      // put, since the next row may belong to the same block.
      if (k == order.size() || order[k].first != id) return Status();
      return on_row(stmt, blocks[order[k].second]);
    });
  };
  std::string tag;
  TAVRIN_RETURN_IF_ERROR(walk(kSupertagIdsInIdOrder, [&](db::Stmt& row, Block& b) -> Status {
    TAVRIN_RETURN_IF_ERROR(row.read(1, tag));
    b.supertag_ids.push_back(tag);
    return Status();
  }));
  if (!with_field_values) return Status();
  std::string field, value;
  return walk(kFieldValuesInIdOrder, [&](db::Stmt& row, Block& b) -> Status {
    TAVRIN_RETURN_IF_ERROR(row.read(1, field));
    TAVRIN_RETURN_IF_ERROR(row.read(2, value));
    // The map is created at the first value, so a block without values keeps an unset field_values
    // and not an empty map.
    if (!b.field_values) b.field_values.emplace();
    // Rows arrive by field id within a block, so the end of the map is the right hint and the
    // insert needs no search.
    b.field_values->insert_or_assign(b.field_values->end(), field, value);
    return Status();
  });
}


// A query may select columns of its own ahead of the block's; `first` is where the block's columns
// begin, for example 2 after two others.
Result<Block> block_from_row(const db::Stmt& row, int first) {
  return record_shape(static_cast<const Block*>(nullptr)).read_row(row, first);
}

constexpr std::string_view kGetBlock = db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE id = ?1">;
constexpr std::string_view kBlockFieldValues = "SELECT field_def_id, value FROM field_values WHERE block_id = ?1";

// Fails when no block has this id: step_row then returns an error before anything else is read.
Result<Block> get_block(db::Database& db, std::string_view id) {
  Block block;
  {
    // The inner scope finishes this statement before the tag and value statements start.
    db::Stmt stmt = db.statement(kGetBlock);
    stmt.bind(1, id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_ASSIGN_OR_RETURN(block, block_from_row(stmt));
  }
  TAVRIN_ASSIGN_OR_RETURN(block.supertag_ids, get_block_supertag_ids(db, id));
  db::Stmt values = db.statement(kBlockFieldValues);
  values.bind(1, id);
  std::map<std::string, std::string> map;
  TAVRIN_RETURN_IF_ERROR(values.for_each_row([&]() -> Status {
    std::string def, value;
    TAVRIN_RETURN_IF_ERROR(values.read_row(def, value));
    map[std::move(def)] = std::move(value);
    return Status();
  }));
  if (!map.empty()) block.field_values = std::move(map);
  return block;
}

// Sizes the page read (an index-only count).
constexpr std::string_view kPageBlockCount = "SELECT COUNT(*) FROM blocks WHERE page_id = ?1";
constexpr std::string_view kPageBlocks =
    db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE page_id = ?1 ORDER BY left_pos ASC">;
// Has to keep the same query text as kPageBlocks, or the logged plan would describe a different
// read.
constexpr std::string_view kPageBlocksPlan =
    db::sql<"EXPLAIN QUERY PLAN SELECT ", kBlockColumns, " FROM blocks WHERE page_id = ?1 ORDER BY left_pos ASC">;

// A page's tags and values from their local indexes by page
// (db/schema/query_indexes.cc): one range each, where a join from the
// page's blocks looks up every block, far apart in a large file. The same
// rows as those joins; a block's tags by tag id, as the join takes them.
constexpr std::string_view kPageSupertagIds =
    "SELECT block_id, supertag_id FROM page_block_tags WHERE page_id = ?1 ORDER BY block_id, supertag_id";
// Needs no ORDER BY: the values go into a std::map, which sorts by field id itself, whereas tags
// stay in row order and so are sorted in SQL.
constexpr std::string_view kPageFieldValues =
    "SELECT block_id, field_def_id, value FROM page_block_values WHERE page_id = ?1";

namespace {

// A block without tags has no entry in the result, so a lookup that finds nothing means no tags.
Result<std::unordered_map<std::string, std::vector<std::string>>> page_supertag_ids(db::Database& db,
                                                                                    std::string_view page_id) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  db::Stmt stmt = db.statement(kPageSupertagIds);
  stmt.bind(1, page_id);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block, tag;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(block, tag));
    out[std::move(block)].push_back(std::move(tag));
    return Status();
  }));
  return out;
}

Result<std::unordered_map<std::string, std::map<std::string, std::string>>> page_field_values(
    db::Database& db, std::string_view page_id) {
  std::unordered_map<std::string, std::map<std::string, std::string>> out;
  db::Stmt stmt = db.statement(kPageFieldValues);
  stmt.bind(1, page_id);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block, def, value;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(block, def, value));
    out[std::move(block)][std::move(def)] = std::move(value);
    return Status();
  }));
  return out;
}

// The detail text of the first plan row, or empty on any failure.
std::string page_blocks_plan(db::Database& db, std::string_view page_id) {
  db::Stmt stmt = db.statement(kPageBlocksPlan);
  stmt.bind(1, page_id);
  auto row = stmt.step();
  // EXPLAIN QUERY PLAN gives four columns, and the readable detail is the last one, index 3.
  if (!row.ok() || !*row || stmt.column_count() < 4) return std::string();
  return stmt.text(3);
}

}  // namespace

Result<int64_t> count_page_blocks(db::Database& db, std::string_view page_id) {
  db::Stmt count = db.statement(kPageBlockCount);
  count.bind(1, page_id);
  TAVRIN_RETURN_IF_ERROR(count.step_row());
  return count.int64(0);
}

// Returns the page's blocks by left_pos, complete with tags and values, and logs the time of each
// step when the read is slow. An empty or unknown page returns early, with no extra queries and no
// log line.
Result<std::vector<Block>> get_page_blocks(db::Database& db, std::string_view page_id) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = Clock::now();
  // The count only sizes the vector. Its time falls under "prepare" in the log line, because
  // t_prepare is taken after it.
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, count_page_blocks(db, page_id));
  const auto expected = static_cast<size_t>(count);
  db::Stmt stmt = db.statement(kPageBlocks);
  stmt.bind(1, page_id);
  const auto t_prepare = Clock::now();
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Block> blocks, internal::read_blocks(stmt, expected));
  const auto t_query = Clock::now();
  if (blocks.empty()) return blocks;
  // The page's blocks are the ones just read, so the enrichment selects
  // them by page: no id list to build and no JSON array to parse.
  const auto t_ids = Clock::now();
  TAVRIN_ASSIGN_OR_RETURN(auto tags, page_supertag_ids(db, page_id));
  const auto t_tags = Clock::now();
  TAVRIN_ASSIGN_OR_RETURN(auto values, page_field_values(db, page_id));
  const auto t_fields = Clock::now();
  for (Block& b : blocks) {
    if (!tags.empty()) {
      // extract takes the entry out of the map, so its vector can be moved into the block without
      // a copy. A block id occurs once on a page, so nothing looks for the entry again.
      if (auto node = tags.extract(b.id)) b.supertag_ids = std::move(node.mapped());
    }
    if (!values.empty()) {
      if (auto node = values.extract(b.id)) b.field_values = std::move(node.mapped());
    }
  }
  const auto t_assign = Clock::now();
  const double total = ms(t0, t_assign);
  // The total was taken before the plan lookup, so that extra query does not show in the reported
  // times. Exactly 5.0 ms is not logged.
  if (total > 5.0) {
    // The plan is looked up only for the report: a slow read is the one
    // worth explaining, and the fast path stays three statements.
    std::string plan = page_blocks_plan(db, page_id);
    log::line(
        fmt::format("[get_by_page] page_id={} PLAN=[{}] total={:.1f}ms prepare={:.1f}ms query={:.1f}ms ids={:.1f}ms "
                    "supertags={:.1f}ms fields={:.1f}ms assign={:.1f}ms",
                    page_id, plan, total, ms(t0, t_prepare), ms(t_prepare, t_query), ms(t_query, t_ids),
                    ms(t_ids, t_tags), ms(t_tags, t_fields), ms(t_fields, t_assign)));
  }
  return blocks;
}

constexpr std::string_view kBlocksByIds =
    db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE id IN (SELECT value FROM json_each(?1))">;

// Returns the blocks in the order of `ids`, each one once, and leaves unknown ids out. With x
// unknown, the list b, x, a, b gives b, a: the first b takes the block out of by_id, so the last
// finds nothing.
Result<std::vector<Block>> get_blocks_by_ids(db::Database& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Block>();
  std::vector<Block> found;
  {
    db::Stmt stmt = db.statement(kBlocksByIds);
    stmt.bind(1, ids);
    // The reservation is capped: 10 ids reserve 10 blocks, 100000 ids reserve 4096 and the vector
    // grows if more are found.
    TAVRIN_ASSIGN_OR_RETURN(found, internal::read_blocks(stmt, std::min<size_t>(ids.size(), 4096)));
  }
  TAVRIN_RETURN_IF_ERROR(enrich_blocks(db, found, true));
  std::unordered_map<std::string, Block> by_id;
  by_id.reserve(found.size());
  for (Block& b : found) {
    // The id is copied first because the block, its id included, is moved away in the next line.
    std::string key = b.id;
    by_id.emplace(std::move(key), std::move(b));
  }
  std::vector<Block> out;
  out.reserve(by_id.size());
  for (const std::string& id : ids) {
    if (auto node = by_id.extract(id)) out.push_back(std::move(node.mapped()));
  }
  return out;
}

// Pages come sorted by page id, not in the order the caller listed them; a caller that needs its
// own order has to regroup the blocks.
constexpr std::string_view kBlocksForPages =
    db::sql<"SELECT ", kBlockColumns,
            " FROM blocks WHERE page_id IN (SELECT value FROM json_each(?1)) ORDER BY page_id, left_pos">;

Result<std::vector<Block>> get_blocks_for_pages(db::Database& db, const std::vector<std::string>& page_ids) {
  if (page_ids.empty()) return std::vector<Block>();
  return internal::query_blocks(db, kBlocksForPages, page_ids);
}

// Only direct children count, and the join drops those without tags. A child with two tags gives
// two rows and so appears in both groups.
constexpr std::string_view kChildSupertags =
    "SELECT bs.supertag_id, b.id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id "
    "WHERE b.parent_id = ?1 ORDER BY bs.supertag_id, b.left_pos";

Result<std::vector<ChildSupertagBlocks>> get_child_supertags(db::Database& db, std::string_view parent_id) {
  db::Stmt stmt = db.statement(kChildSupertags);
  stmt.bind(1, parent_id);
  // Ordered by supertag id in SQL; std::map keeps byte order regardless of
  // the column's collation.
  std::map<std::string, std::vector<std::string>> groups;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string tag, block;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(tag, block));
    // Rows of one tag arrive by left_pos, so each group keeps its children in that order.
    groups[std::move(tag)].push_back(std::move(block));
    return Status();
  }));
  std::vector<ChildSupertagBlocks> out;
  out.reserve(groups.size());
  // The tag is a map key and therefore const, so it is copied; the id list can be moved.
  for (auto& [tag, ids] : groups) out.push_back({tag, std::move(ids)});
  return out;
}

// Has no ORDER BY, so callers must not rely on the order of the tags.
constexpr std::string_view kBlockSupertagIds = "SELECT supertag_id FROM block_supertags WHERE block_id = ?1";

Result<std::vector<std::string>> get_block_supertag_ids(db::Database& db, std::string_view block_id) {
  db::Stmt stmt = db.statement(kBlockSupertagIds);
  stmt.bind(1, block_id);
  return stmt.read_text_column();
}

constexpr std::string_view kSupertagIdsForBlocks =
    "SELECT block_id, supertag_id FROM block_supertags WHERE block_id IN (SELECT value FROM json_each(?1))";

// Blocks without tags are absent from the map, so callers have to look ids up with find or at
// least expect a gap. An empty id list returns before any query is made.
Result<std::unordered_map<std::string, std::vector<std::string>>> get_supertag_ids_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  if (block_ids.empty()) return out;
  db::Stmt stmt = db.statement(kSupertagIdsForBlocks);
  stmt.bind(1, block_ids);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block, tag;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(block, tag));
    out[std::move(block)].push_back(std::move(tag));
    return Status();
  }));
  return out;
}

constexpr std::string_view kFieldValuesForBlocks =
    "SELECT block_id, field_def_id, value FROM field_values WHERE block_id IN (SELECT value FROM json_each(?1))";

// As with the tags, a block without values has no entry. The inner map is sorted by field id
// whatever order the rows come in.
Result<std::unordered_map<std::string, std::map<std::string, std::string>>> get_field_values_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::map<std::string, std::string>> out;
  if (block_ids.empty()) return out;
  db::Stmt stmt = db.statement(kFieldValuesForBlocks);
  stmt.bind(1, block_ids);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block, def, value;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(block, def, value));
    out[std::move(block)][std::move(def)] = std::move(value);  // a later row wins
    return Status();
  }));
  return out;
}

// Never reports an error: blocks that cannot be read are left out, and a failed title lookup only
// costs the titles.
std::vector<RelationBlock> resolve_relation_blocks(db::Database& db, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Block> by_id;
  auto batch = get_blocks_by_ids(db, ids);
  if (batch.ok()) {
    for (Block& b : *batch) {
      std::string key = b.id;
      by_id.emplace(std::move(key), std::move(b));
    }
  } else {
    // One unreadable block must not hide the others: read them one by one.
    for (const std::string& id : ids) {
      // A repeated id that was already read is not queried again.
      if (by_id.count(id) != 0) continue;
      auto b = get_block(db, id);
      if (b.ok()) by_id.emplace(id, std::move(*b));
    }
  }
  std::vector<std::string> page_ids;
  for (const auto& [id, b] : by_id) page_ids.push_back(b.page_id);
  auto titles = pages::get_page_titles(db, page_ids);
  std::vector<RelationBlock> out;
  // Walks the caller's list, so order and repeats are kept, unlike in get_blocks_by_ids: a, b, a
  // gives three entries. That is why the block is copied from by_id and not moved out.
  for (const std::string& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const Block& b = it->second;
    // The page id stands in as the title when the lookup failed or has no entry for the page.
    std::string title = b.page_id;
    if (titles.ok()) {
      auto t = titles->find(b.page_id);
      if (t != titles->end()) title = t->second;
    }
    out.push_back({b.id, b.content, b.page_id, std::move(title)});
  }
  return out;
}

// Makes one numbered placeholder per value; the values themselves are not read. With counter at 3,
// two values give ?3 and ?4 and leave counter at 5, ready for the next list in the same statement.
// The caller binds its values under these numbers.
std::vector<std::string> number_sql_placeholders(const std::vector<std::string>& values, int32_t& counter) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) out.push_back("?" + std::to_string(counter++));
  return out;
}

}  // namespace tavrin::blocks
