// Sampling the planner's statistics without keeping the sample, and
// storing a refresh's samples with the floor.
#include "db/planner_statistics.h"

#include <string>

#include "db/database.h"
#include "db/transaction.h"

namespace tavrin::db {

namespace {

constexpr std::string_view kSampledRows = "SELECT idx, stat FROM sqlite_stat1 WHERE tbl = ?1";
constexpr std::string_view kForgetTable = "DELETE FROM sqlite_stat1 WHERE tbl = ?1";
constexpr std::string_view kStoreRow = "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)";
// The row count leads the text ("rows per-prefix... [options]"); below the
// floor it becomes the floor and the rest stays.
constexpr std::string_view kRaiseToFloor =
    "UPDATE sqlite_stat1 SET stat = ?1 || substr(stat, instr(stat || ' ', ' ')) WHERE CAST(stat AS INTEGER) < ?2";
// ANALYZE of SQLite's own schema table samples nothing and loads what
// sqlite_stat1 holds.
constexpr std::string_view kLoadStatistics = "ANALYZE sqlite_schema";

std::string floor_text() { return std::to_string(kStatisticsFloorRows); }

}  // namespace

Result<std::vector<StatisticsRow>> sample_statistics(Database& db, std::string_view table) {
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "sample_statistics"));
  TAVRIN_RETURN_IF_ERROR(db.refresh_statistics_of(table));
  std::vector<StatisticsRow> rows;
  {
    Stmt read = db.statement(kSampledRows);
    read.bind(1, table);
    TAVRIN_RETURN_IF_ERROR(read.for_each_row([&]() -> Status {
      rows.push_back({std::string(table), read.opt_text(0), read.text(1)});
      return Status();
    }));
  }
  if (rows.empty()) rows.push_back({std::string(table), std::nullopt, floor_text()});
  txn.rollback();
  return rows;
}

Status store_statistics(Database& db, const std::vector<StatisticsRow>& rows) {
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "store_statistics"));
  // Makes sqlite_stat1 where no sampling ever did.
  TAVRIN_RETURN_IF_ERROR(db.exec(kLoadStatistics));
  for (size_t i = 0; i < rows.size(); ++i) {
    const StatisticsRow& row = rows[i];
    if (i == 0 || rows[i - 1].table != row.table) {
      Stmt forget = db.statement(kForgetTable);
      forget.bind(1, row.table);
      TAVRIN_RETURN_IF_ERROR(forget.run());
    }
    Stmt store = db.statement(kStoreRow);
    store.bind(1, row.table).bind(2, row.index).bind(3, row.stat);
    TAVRIN_RETURN_IF_ERROR(store.run());
  }
  {
    Stmt raise = db.statement(kRaiseToFloor);
    raise.bind(1, floor_text()).bind(2, kStatisticsFloorRows);
    TAVRIN_RETURN_IF_ERROR(raise.run());
  }
  TAVRIN_RETURN_IF_ERROR(db.exec(kLoadStatistics));
  return txn.commit();
}

}  // namespace tavrin::db
