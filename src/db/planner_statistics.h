// What SQLite's query planner is told of the tables: sampled statistics
// (sqlite_stat1), each table's size given a floor.
//
// The floor. A sample tells the planner a table's size as it was then. A
// table sampled while it held a handful of rows is planned as a handful:
// a statement that should find its rows by key scans the table instead,
// and each run of it costs more with every row the table gains, until
// the next sample; for a table never sampled again (the full-text index's
// own, which only the index's own statements read, by key) that never
// comes. At a few rows the planner already takes a scan over a key range
// (SQLite's default when a table was never sampled is a million). So no
// table is recorded below kStatisticsFloorRows rows: one that small costs
// next to nothing whichever plan it gets, and one that grows (a log that
// an import fills, the index that a bulk load fills) keeps its keyed plans
// however far it grows before it is sampled again. A table sampled empty
// gets a row of the floor too, since a connection keeps the size it last
// loaded for a table the statistics no longer name.
//
// Samples are read, never kept where they are taken: sample_statistics()
// rolls its sampling back, and store_statistics() writes what a refresh
// sampled in one transaction, so a refresh of every table is one commit
// (each commit of another connection empties the writing connection's
// page cache) and loads once (each load prepares every statement anew).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::db {

class Database;

inline constexpr int64_t kStatisticsFloorRows = 1000;

// One row of sqlite_stat1: the table, the index (none for the row of a
// table without one), and the sizes: rows, then rows per key prefix.
struct StatisticsRow {
  std::string table;
  std::optional<std::string> index;
  std::string stat;
};

// Samples `table` and its indexes as Database::refresh_statistics_of does
// and answers the rows that wrote, with nothing kept: inside a
// transaction of its own, rolled back (a savepoint inside the caller's).
// A table sampled empty answers one row of the floor. Takes the file's
// write lock for the span of the sample; fails busy when another
// connection holds it past the busy time-out.
Result<std::vector<StatisticsRow>> sample_statistics(Database& db, std::string_view table);

// In one transaction: replaces what sqlite_stat1 holds for the tables of
// `rows` (as sample_statistics() answers them, a table's rows together)
// with `rows`, raises every row still below the floor (those an earlier
// sampling wrote of other tables too), and has `db` plan with the result;
// its statements are prepared anew at their next run. Other connections
// load statistics only as they open (Database::statistics_refreshed()
// tells them theirs are outdated).
Status store_statistics(Database& db, const std::vector<StatisticsRow>& rows);

}  // namespace tavrin::db
