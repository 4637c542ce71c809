// The table catalogue's rows: those of every file of DDL gathered in name
// order, for the installer to hand to db (db/table_classes.h).
#include <algorithm>
#include <vector>

#include "db/schema/schema_internal.h"
#include "db/table_classes.h"

namespace tavrin::db::schema {

std::span<const TableClass> table_catalogue_rows() {
  static const auto* rows = [] {
    auto* out = new std::vector<TableClass>;
    for (auto part : {core_table_classes, fts_removal_table_classes, query_index_table_classes, statistics_table_classes,
                      automation_table_classes, board_table_classes, chain_table_classes, layout_table_classes,
                      reading_table_classes, semantic_table_classes, sync_table_classes, tag_table_classes,
                      workbench_table_classes}) {
      for (const TableClass& row : part()) out->push_back(row);
    }
    std::sort(out->begin(), out->end(), [](const TableClass& a, const TableClass& b) { return a.name < b.name; });
    return out;
  }();
  return *rows;
}

}  // namespace tavrin::db::schema
