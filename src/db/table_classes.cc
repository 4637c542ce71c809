// The installed table catalogue and the class of a name by row or prefix.
#include "db/table_classes.h"

#include <algorithm>
#include <atomic>

namespace tavrin::db {

namespace {

// One installed span, swapped whole: readers on any thread see either the
// old rows or the new ones.
struct InstalledCatalogue {
  std::span<const TableClass> rows;
};
std::atomic<const InstalledCatalogue*> g_table_catalogue{nullptr};

const TableClass* find_catalogue_row(std::string_view table) {
  std::span<const TableClass> rows = table_catalogue();
  auto it = std::lower_bound(rows.begin(), rows.end(), table,
                             [](const TableClass& row, std::string_view name) { return row.name < name; });
  return it != rows.end() && it->name == table ? &*it : nullptr;
}

}  // namespace

void install_table_catalogue(std::span<const TableClass> rows) {
  const InstalledCatalogue* current = g_table_catalogue.load(std::memory_order_acquire);
  if (current != nullptr && current->rows.data() == rows.data() && current->rows.size() == rows.size()) return;
  // Never freed: a reader may still hold the previous one, and the schema
  // installs one set of rows for the life of the process.
  g_table_catalogue.store(new InstalledCatalogue{rows}, std::memory_order_release);
}

std::span<const TableClass> table_catalogue() {
  const InstalledCatalogue* current = g_table_catalogue.load(std::memory_order_acquire);
  return current == nullptr ? std::span<const TableClass>() : current->rows;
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
