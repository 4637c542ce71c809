// Statistics for SQLite's query planner, sampled at every open.
#include <vector>

#include "db/database.h"
#include "db/planner_statistics.h"
#include "db/schema/installer.h"
#include "db/schema/schema_internal.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

Status refresh_planner_statistics(Database& db) {
  // Each index is sampled, not read whole, so this stays a few
  // milliseconds at a million blocks; the counts still tell the planner a
  // page's blocks from every block, which decides whether a query walks
  // the updated_at index or starts from a narrower one. The tables of the
  // keeper's refresh, not every table: the full-text index's own have no
  // index to sample, so each would be read whole. In one transaction, so
  // the open stores and loads them once.
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "planner_statistics"));
  std::vector<StatisticsRow> rows;
  for (std::string_view table : Database::statistics_tables()) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<StatisticsRow> sampled, sample_statistics(db, table));
    rows.insert(rows.end(), sampled.begin(), sampled.end());
  }
  TAVRIN_RETURN_IF_ERROR(store_statistics(db, rows));
  return txn.commit();
}

std::span<const TableClass> statistics_table_classes() {
  static constexpr TableClass kRows[] = {
      {"sqlite_stat1", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema
