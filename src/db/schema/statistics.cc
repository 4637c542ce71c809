// Statistics for SQLite's query planner, sampled at every open.
#include "db/database.h"
#include "db/schema/installer.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

// Each index is sampled, not read whole, so this stays a few milliseconds
// at a million blocks; the counts still tell the planner a page's blocks
// from every block, which decides whether a query walks the updated_at
// index or starts from a narrower one.
constexpr std::string_view kSampleStatistics = "PRAGMA analysis_limit = 400; ANALYZE; PRAGMA analysis_limit = 0;";

}  // namespace

Status refresh_planner_statistics(Database& db) {
  return db.exec(kSampleStatistics);
}

std::span<const TableClass> statistics_table_classes() {
  static constexpr TableClass kRows[] = {
      {"sqlite_stat1", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema
