// The table catalogue: the rows of every file of DDL gathered in name
// order, and the class of a name by row or by prefix.
#include <algorithm>
#include <vector>

#include "db/schema/schema_internal.h"
#include "db/table_classes.h"

namespace tavrin::db {

namespace {

const std::vector<TableClass>& catalogue_rows() {
  static const auto* rows = [] {
    auto* out = new std::vector<TableClass>;
    for (auto part : {schema::core_table_classes, schema::fts_removal_table_classes, schema::statistics_table_classes,
                      schema::automation_table_classes, schema::board_table_classes, schema::chain_table_classes,
                      schema::layout_table_classes, schema::reading_table_classes, schema::semantic_table_classes,
                      schema::sync_table_classes, schema::tag_table_classes, schema::workbench_table_classes}) {
      for (const TableClass& row : part()) out->push_back(row);
    }
    std::sort(out->begin(), out->end(), [](const TableClass& a, const TableClass& b) { return a.name < b.name; });
    return out;
  }();
  return *rows;
}

const TableClass* find_catalogue_row(std::string_view table) {
  const std::vector<TableClass>& rows = catalogue_rows();
  auto it = std::lower_bound(rows.begin(), rows.end(), table,
                             [](const TableClass& row, std::string_view name) { return row.name < name; });
  return it != rows.end() && it->name == table ? &*it : nullptr;
}

}  // namespace

std::span<const TableClass> table_catalogue() {
  return catalogue_rows();
}

TableClass table_class(std::string_view table) {
  if (const TableClass* row = find_catalogue_row(table)) return *row;
  if (table.starts_with("sync_") || table.starts_with("sqlite_") || table.starts_with("blocks_fts")) return {};
  return {{}, kTableSyncedRecorded};
}

bool in_table_catalogue(std::string_view table) {
  return find_catalogue_row(table) != nullptr;
}

}  // namespace tavrin::db
