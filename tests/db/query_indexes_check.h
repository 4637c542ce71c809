// The reads' local indexes in answer order (src/db/schema/query_indexes.cc)
// against the synced rows they are derived from: what the tests of their
// triggers and of the reads that use them check after every write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace tavrin::testing {

// Each row of `sql` as its columns' texts (and types) joined, in order.
inline std::vector<std::string> row_texts(db::Database& db, std::string_view sql) {
  std::vector<std::string> out;
  db::Stmt s = db.prepare_uncached(sql);
  while (true) {
    auto row = s.step();
    if (!row.ok()) return {"error: " + row.status().message()};
    if (!*row) return out;
    std::string line;
    for (int i = 0; i < s.column_count(); ++i) {
      line += std::to_string(s.column_type(i)) + ":" + (s.is_null(i) ? "NULL" : s.text(i)) + "|";
    }
    out.push_back(std::move(line));
  }
}

// The entries of each index beside the join it stands for; equal when the
// index is exact.
struct QueryIndexContents {
  std::vector<std::string> tags, tags_from_rows, fields, fields_from_rows, backlinks, backlinks_from_rows, page_tags,
      page_tags_from_rows, page_values, page_values_from_rows;
};

inline QueryIndexContents query_index_contents(db::Database& db) {
  return {
      row_texts(db, "SELECT supertag_id, updated_at, block_rowid, id FROM query_tag_order ORDER BY 1, 2, 3"),
      row_texts(db,
                "SELECT bs.supertag_id, b.updated_at, b.rowid, b.id FROM block_supertags bs "
                "JOIN blocks b ON b.id = bs.block_id ORDER BY 1, 2, 3"),
      row_texts(db,
                "SELECT name, updated_at, block_rowid, field_def_id, id, value, number FROM query_field_order "
                "ORDER BY 1, 2, 3, 4"),
      row_texts(db,
                "SELECT fd.name, b.updated_at, b.rowid, fv.field_def_id, b.id, fv.value, CAST(fv.value AS REAL) "
                "FROM field_values fv "
                "JOIN blocks b ON b.id = fv.block_id JOIN field_definitions fd ON fd.id = fv.field_def_id "
                "ORDER BY 1, 2, 3, 4"),
      row_texts(db,
                "SELECT target_page_id, updated_at, source_block_id, link_rowid, block_rowid, link_type FROM "
                "backlink_order ORDER BY 1, 2, 3, 4"),
      row_texts(db,
                "SELECT l.target_page_id, b.updated_at, l.source_block_id, l.rowid, b.rowid, l.link_type FROM links l "
                "JOIN blocks b ON b.id = l.source_block_id WHERE l.target_page_id IS NOT NULL AND "
                "l.target_block_id IS NULL ORDER BY 1, 2, 3, 4"),
      row_texts(db, "SELECT page_id, block_id, supertag_id FROM page_block_tags ORDER BY 1, 2, 3"),
      row_texts(db,
                "SELECT b.page_id, b.id, bs.supertag_id FROM block_supertags bs JOIN blocks b ON b.id = bs.block_id "
                "ORDER BY 1, 2, 3"),
      row_texts(db, "SELECT page_id, block_id, field_def_id, value FROM page_block_values ORDER BY 1, 2, 3"),
      row_texts(db,
                "SELECT b.page_id, b.id, fv.field_def_id, fv.value FROM field_values fv "
                "JOIN blocks b ON b.id = fv.block_id ORDER BY 1, 2, 3"),
  };
}

}  // namespace tavrin::testing

// Every local index holds exactly the rows it is derived from.
#define EXPECT_QUERY_INDEXES_EXACT(database)                                                          \
  do {                                                                                                \
    const auto _c = ::tavrin::testing::query_index_contents(database);                                \
    EXPECT_EQ(_c.tags, _c.tags_from_rows) << "query_tag_order differs from its rows";                 \
    EXPECT_EQ(_c.fields, _c.fields_from_rows) << "query_field_order differs from its rows";           \
    EXPECT_EQ(_c.backlinks, _c.backlinks_from_rows) << "backlink_order differs from its rows";        \
    EXPECT_EQ(_c.page_tags, _c.page_tags_from_rows) << "page_block_tags differs from its rows";       \
    EXPECT_EQ(_c.page_values, _c.page_values_from_rows) << "page_block_values differs from its rows"; \
  } while (0)
